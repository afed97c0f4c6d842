/*
 * Turns requests and answers into byte frames and parses them back from a descriptor. Reader
 * gathers what poll and read deliver in one buffer, from which Line takes the header lines and
 * Bytes the counted payloads. Bytes beyond the current frame stay buffered for the next call, so
 * one Reader has to serve a descriptor throughout. After a failed read part of a frame may be
 * consumed, and the stream no longer stands at a frame boundary. The remaining helpers encode,
 * check and split the names and fields carried inside arguments.
 */
#include "engine/KvRenderChannel.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>

namespace renderchannel {
namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A socket is written without SIGPIPE, so that a peer that has gone is an answer, not the end
// of this process.
bool WriteAll(int fd, const char* p, size_t n) {
  // Pipes refuse send with ENOTSOCK before any byte is taken, so the same bytes are retried with
  // write.
  bool socket = true;
  while (n > 0) {
    ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL) : ::write(fd, p, n);
    if (w < 0 && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The whole text must be the number: "12x", " 12" and an empty text all fail.
template <typename T>
bool ParseNumber(const std::string& text, T& out) {
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, out);
  return ec == std::errc() && p == e;
}

}  // namespace

bool Reader::Fill(int64_t deadline) {
  if (at_ > 0 && at_ == buf_.size()) {
    buf_.clear();
    at_ = 0;
  }
  for (;;) {
    int wait = -1;
    if (deadline >= 0) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) {
        timedOut_ = true;
        return false;
      }
      // poll takes an int, so long waits are cut into slices of 1000 seconds and the loop works
      // out the rest.
      wait = static_cast<int>(left > 1000000 ? 1000000 : left);
    }
    pollfd p{fd_, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) continue;  // the deadline is checked above
    char block[65536];
    const ssize_t n = ::read(fd_, block, sizeof block);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    buf_.append(block, static_cast<size_t>(n));
    return true;
  }
}

bool Reader::Line(std::string& out, size_t limit, int64_t deadline) {
  for (;;) {
    const size_t nl = buf_.find('\n', at_);
    if (nl != std::string::npos) {
      if (nl - at_ > limit) return false;
      out.assign(buf_, at_, nl - at_);
      at_ = nl + 1;
      return true;
    }
    // Without a newline in sight this stops a peer from growing the buffer endlessly.
    if (buf_.size() - at_ > limit) return false;
    if (!Fill(deadline)) return false;
  }
}

bool Reader::Bytes(std::string& out, size_t count, int64_t deadline) {
  out.clear();
  while (out.size() < count) {
    // Fill runs only once the buffer is used up, so a count of 0 succeeds without touching the
    // descriptor.
    if (at_ == buf_.size() && !Fill(deadline)) return false;
    const size_t take = std::min(count - out.size(), buf_.size() - at_);
    out.append(buf_, at_, take);
    at_ += take;
  }
  return true;
}

bool Reader::ReadRequest(Request& out, int timeoutMs) {
  timedOut_ = false;
  // One deadline covers the whole frame; a peer sending byte by byte cannot extend it.
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  std::string len;
  if (!Line(out.command, kMaxCommand, deadline) || !Line(len, 20, deadline)) return false;
  long long n = 0;
  if (!ParseNumber(len, n) || n < -1 || n > static_cast<long long>(kMaxArgument)) return false;
  // Length 0 is an empty argument, -1 is none; both leave the string empty, so hasArgument tells
  // them apart.
  out.hasArgument = n >= 0;
  out.argument.clear();
  return n <= 0 || Bytes(out.argument, static_cast<size_t>(n), deadline);
}

bool Reader::ReadAnswer(Answer& out, int timeoutMs) {
  timedOut_ = false;
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  std::string head;
  if (!Line(head, 80, deadline)) return false;
  // For "5 3 0" the spaces are at 1 and 3, giving value 5, 3 bytes of text and no data. A further
  // space stays in the last field and fails the parse.
  const size_t s1 = head.find(' ');
  const size_t s2 = s1 == std::string::npos ? s1 : head.find(' ', s1 + 1);
  if (s2 == std::string::npos) return false;
  long long value = 0;
  size_t text = 0, data = 0;
  if (!ParseNumber(head.substr(0, s1), value) || !ParseNumber(head.substr(s1 + 1, s2 - s1 - 1), text) ||
      !ParseNumber(head.substr(s2 + 1), data) || text > kMaxText || data > kMaxData)
    return false;
  out.value = value;
  return Bytes(out.text, text, deadline) && Bytes(out.data, data, deadline);
}

bool WriteRequest(int fd, const std::string& command, const char* argument) {
  // A newline inside the command would make the reader take its remainder for the length line.
  if (command.size() > kMaxCommand || command.find('\n') != std::string::npos) return false;
  const size_t n = argument ? std::strlen(argument) : 0;
  if (n > kMaxArgument) return false;
  std::string frame = command + "\n" + (argument ? std::to_string(n) : std::string("-1")) + "\n";
  if (argument) frame.append(argument, n);
  return WriteAll(fd, frame.data(), frame.size());
}

bool WriteAnswer(int fd, const Answer& a) {
  // Oversized text is shortened, but oversized data refuses the answer before anything is written.
  const std::string text = a.text.size() > kMaxText ? a.text.substr(0, kMaxText) : a.text;
  if (a.data.size() > kMaxData) return false;
  std::string frame =
      std::to_string(a.value) + " " + std::to_string(text.size()) + " " + std::to_string(a.data.size()) + "\n";
  frame += text;
  frame += a.data;
  return WriteAll(fd, frame.data(), frame.size());
}

std::string EscapeName(const std::string& name) {
  std::string out;
  for (char c : name) {
    // Escaping the percent sign too keeps this reversible: "a%7C" becomes "a%257C" and comes back
    // as "a%7C".
    if (c == '%') out += "%25";
    else if (c == '|') out += "%7C";
    else out += c;
  }
  return out;
}

std::string UnescapeName(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    const bool percent = text.compare(i, 3, "%25") == 0;
    if (percent || text.compare(i, 3, "%7C") == 0 || text.compare(i, 3, "%7c") == 0) {
      out += percent ? '%' : '|';
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

bool IsWorkerTempName(const std::string& path) {
  static const char kTemp[] = "/kvee_tmp/";
  if (path.compare(0, sizeof(kTemp) - 1, kTemp) != 0) return false;
  const std::string name = path.substr(sizeof(kTemp) - 1);
  // Refusing a leading dot rules out "." and "..", and the loop below admits no further slash.
  if (name.empty() || name.size() > 200 || name[0] == '.') return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

bool SplitFields(const std::string& text, size_t count, std::string* fields) {
  size_t at = 0;
  // With count 2, "a|b|c" gives "a" and "b|c". The count must be at least 1, and earlier fields
  // may be overwritten even when the answer is false.
  for (size_t i = 0; i + 1 < count; ++i) {
    const size_t bar = text.find('|', at);
    if (bar == std::string::npos) return false;
    fields[i] = text.substr(at, bar - at);
    at = bar + 1;
  }
  fields[count - 1] = text.substr(at);
  return true;
}

}  // namespace renderchannel
