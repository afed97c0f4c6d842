#pragma once
// Writer of RIFF AVI files with the OpenDML extensions.  Streams and their formats are fixed
// before the first sample; samples are written as data chunks as they come.  The file is split
// into RIFF parts of at most the RIFF size limit (the first 'AVI ', then 'AVIX' parts); each
// part's 'movi' list ends with one OpenDML standard index per stream, listed in the stream's
// super index, and the first part also carries the 'idx1' index of its chunks, so that readers
// without OpenDML still find the first gigabyte.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/vfw/AviFile.h"
#include "platform/vfw/AviLayout.h"
#include "platform/win/WinFile.h"

namespace vfw {

class AviWriter {
 public:
  static constexpr uint64_t kDefaultRiffLimit = 1ull << 30;
  // Room in each stream's super index: parts of up to the RIFF size limit each.
  static constexpr uint32_t kSuperIndexEntries = 256;

  explicit AviWriter(uint64_t riffLimit = kDefaultRiffLimit) : riffLimit_(riffLimit) {}
  ~AviWriter();
  AviWriter(const AviWriter&) = delete;
  AviWriter& operator=(const AviWriter&) = delete;

  HRESULT Create(const char* path);
  // Writes through `sink` (byte offset, data, size; false on a failure) in place of a file:
  // the bytes of one offset may be written more than once (headers are completed at the end).
  // On a failure nothing is removed; the sink's owner decides.
  using ByteSink = std::function<bool(uint64_t offset, const void* data, size_t size)>;
  HRESULT CreateOnSink(ByteSink sink);
  HRESULT AddStream(const AVISTREAMINFOA& info, size_t* index);
  HRESULT SetFormat(size_t stream, const void* format, LONG size);
  // One chunk of `samples` samples (1 for a stream of sample size 0; otherwise the bytes must
  // be samples x sample size).
  HRESULT Write(size_t stream, LONG samples, const void* data, LONG size, DWORD flags);
  // Completes the file (indexes, headers).  After a failed write or completion the file is
  // removed, so no broken file is left behind as if it were good.
  HRESULT Close();

  size_t StreamCount() const { return streams_.size(); }
  const AVISTREAMINFOA& Info(size_t stream) const { return streams_[stream].info; }
  const std::vector<uint8_t>& Format(size_t stream) const { return streams_[stream].format; }
  LONG Length(size_t stream) const { return static_cast<LONG>(streams_[stream].samples); }
  bool IsOpen() const { return h_ != INVALID_HANDLE_VALUE || sink_ != nullptr; }
  // Bytes written so far (the end of the file).
  uint64_t BytesWritten() const { return pos_; }
  uint32_t PartCount() const { return partNumber_ + 1; }

 private:
  struct Entry {
    uint64_t offset;  // of the data
    uint32_t size;
    bool key;
  };
  struct OldEntry {
    FOURCC id;
    DWORD flags;
    DWORD offset;  // of the chunk header, from the 'movi' type field
    DWORD size;
  };
  struct Stream {
    AVISTREAMINFOA info{};
    std::vector<uint8_t> format;
    FOURCC chunkId = 0;
    uint64_t samples = 0;
    uint64_t bytes = 0;
    uint64_t firstPartSamples = 0;
    uint32_t maxChunk = 0;
    std::vector<Entry> part;  // chunks of the current RIFF part
    uint64_t partSamples = 0;
    std::vector<AviSuperIndexEntry> super;
  };

  HRESULT BeginData();
  HRESULT ClosePart();
  HRESULT OpenPart();
  std::vector<uint8_t> BuildHeader() const;
  bool WriteAt(uint64_t off, const void* data, size_t n);
  bool PatchLe32(uint64_t off, uint32_t v);
  uint64_t PartIndexBytes() const;
  HRESULT Fail(HRESULT hr);

  uint64_t riffLimit_;
  HANDLE h_ = INVALID_HANDLE_VALUE;
  ByteSink sink_;
  uint32_t firstRiffSize_ = 0;  // the first part's RIFF size once that part is closed
  std::string path_;
  std::vector<Stream> streams_;
  std::vector<OldEntry> old_;
  bool dataStarted_ = false;
  bool failed_ = false;
  size_t headerSize_ = 0;
  uint64_t pos_ = 0;        // end of what is written
  uint64_t partStart_ = 0;  // 'RIFF' of the current part
  uint64_t moviStart_ = 0;  // 'LIST' of the current part's 'movi'
  uint32_t partNumber_ = 0;
};

}  // namespace vfw
