#pragma once
// A processor of the network target: a render worker that takes the edit by text commands,
// renders the parts it is given and serves the files it made as streams.  The job list's name
// resolution uses its name and its streams; the network target registers its processors with
// the job list for the time of its run.
#include <cstdint>
#include <string>

// A stream opened by a processor.
class KvProviderStream {
 public:
  virtual ~KvProviderStream() = default;
  // origin 0: from the start.
  virtual int Seek(int64_t position, int origin) = 0;
  // Answers a count; above 0 is success.  *read gets the bytes read.
  virtual int Read(void* buffer, uint32_t count, uint32_t* read) = 0;
  virtual int64_t Size() = 0;
  // Called once when the stream is no longer used.
  virtual void Close() = 0;
};

class KvProcessor {
 public:
  virtual ~KvProcessor() = default;
  virtual std::string GetName() = 0;
  // Non-zero when the processor can take commands.
  virtual int Ready() { return 1; }
  // Sends a text command with its argument (NULL: none) and answers the processor's number;
  // below 0 when the processor cannot be reached any more.
  virtual int64_t Command(const std::string& command, const char* argument) {
    (void)command;
    (void)argument;
    return -1;
  }
  // The stream for a path on this processor, or NULL.
  virtual KvProviderStream* OpenStream(const std::string& path) = 0;
};
