#pragma once
// A remote processor of the network target, as the job list's name resolution uses it: a name
// and the opening of a stream for a path on that processor.  Nothing in the system registers
// one; the transport is the network target's concern.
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
  // The stream for a path on this processor, or NULL.
  virtual KvProviderStream* OpenStream(const std::string& path) = 0;
};
