#pragma once
// The channel between the network target and a render worker: the worker's standard input and
// output, directly or through ssh.  A request is the command's text on a line of its own, the
// length of its argument on the next line (-1: no argument) and the argument's bytes.  An answer
// is one line "<number> <text length> <data length>" followed by the text (the worker's log lines
// since its last answer) and the data (the bytes of a stream read).
#include <cstdint>
#include <string>

namespace renderchannel {

// Largest argument, text and data a peer accepts; anything larger ends the channel.
constexpr size_t kMaxArgument = 1 << 20;
constexpr size_t kMaxText = 1 << 20;
constexpr size_t kMaxData = 1 << 20;
constexpr size_t kMaxCommand = 64;

struct Request {
  std::string command;
  bool hasArgument = false;
  std::string argument;
};

struct Answer {
  int64_t value = 0;
  std::string text;
  std::string data;
};

// Buffered reading of one descriptor with a deadline per call.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd) {}
  // timeoutMs < 0: wait for ever.  False on end of input, a read error, a time-out or a frame
  // that breaks the limits; TimedOut tells the time-out apart.
  bool ReadRequest(Request& out, int timeoutMs = -1);
  bool ReadAnswer(Answer& out, int timeoutMs);
  bool TimedOut() const { return timedOut_; }

 private:
  bool Fill(int64_t deadline);
  bool Line(std::string& out, size_t limit, int64_t deadline);
  bool Bytes(std::string& out, size_t count, int64_t deadline);

  int fd_;
  std::string buf_;
  size_t at_ = 0;
  bool timedOut_ = false;
};

// Whole writes; false when the peer has gone.
bool WriteRequest(int fd, const std::string& command, const char* argument);
bool WriteAnswer(int fd, const Answer& answer);

// The file part of an "add file" argument: "%" and "|" are written as "%25" and "%7C", so that
// the first "|" of the argument always ends the name.
std::string EscapeName(const std::string& name);
std::string UnescapeName(const std::string& text);

// A part's path on a worker: "/kvee_tmp/" and a plain file name (letters, digits, "_", "-" and
// "." not in front).  Anything else would reach outside the worker's job folder.
bool IsWorkerTempName(const std::string& path);

// Splits at the first `count` - 1 vertical bars; false when there are fewer.
bool SplitFields(const std::string& text, size_t count, std::string* fields);

}  // namespace renderchannel
