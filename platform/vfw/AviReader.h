#pragma once
// Reader of RIFF AVI files with the OpenDML extensions: main and stream headers, format
// blocks, and an index of every data chunk of every stream, taken from the OpenDML super
// indexes, else from the 'idx1' index (with the chunks of any 'AVIX' parts after it), else
// rebuilt by walking the 'movi' lists.  Every size and offset read from the file is checked
// against the file before use.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/vfw/AviLayout.h"
#include "platform/win/WinTypes.h"

namespace vfw {

// Random-access bytes: a file or a memory block.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t Size() const = 0;
  // Reads exactly n bytes at off; false when any of them lies outside the source.
  virtual bool ReadAt(uint64_t off, void* buf, size_t n) = 0;
};
std::unique_ptr<ByteSource> OpenFileSource(const char* path);
std::unique_ptr<ByteSource> MemorySource(const uint8_t* data, size_t size);

struct AviChunk {
  uint64_t offset = 0;     // of the chunk's data in the file
  uint32_t size = 0;       // bytes of data
  bool key = false;        // key frame (every audio chunk counts as one unless its index says no)
  uint64_t firstUnit = 0;  // samples (sample size 0) or bytes before this chunk in the stream
};

struct AviStream {
  AviStreamHeader header{};        // as stored (missing trailing fields zero)
  std::vector<uint8_t> format;     // 'strf' with its true size
  std::vector<uint8_t> extraData;  // 'strd'
  std::string name;                // 'strn'
  std::vector<AviChunk> chunks;
  uint64_t totalBytes = 0;
  // Number of samples: chunks when the sample size is 0, else bytes / sample size.
  uint64_t SampleCount() const;
};

// Which DV layout a file has.
enum class DvKind { None = 0, Type1 = 1, Type2 = 2 };

class AviReader {
 public:
  // Parses the file; S_OK or an AVIERR_* value (AVIERR_FILEOPEN, AVIERR_FILEREAD,
  // AVIERR_BADFORMAT).
  HRESULT Open(const char* path);
  HRESULT OpenMemory(const uint8_t* data, size_t size);
  // Parses the bytes of any source (a pin's reader); the reader keeps the source.
  HRESULT OpenSource(std::unique_ptr<ByteSource> source);

  const AviMainHeader& MainHeader() const { return main_; }
  size_t StreamCount() const { return streams_.size(); }
  const AviStream& Stream(size_t i) const { return streams_[i]; }
  // True when the file carries OpenDML parts: 'AVIX' lists or super indexes that were used.
  bool IsOpenDml() const { return openDml_; }
  // Total frames from the OpenDML 'dmlh' header, 0 without one.
  uint32_t GrandFrames() const { return grandFrames_; }
  // Type 1: an interleaved 'iavs' stream; type 2: a 'vids' stream with a DV handler or
  // compression code.
  DvKind DvType() const;

  // Reads `n` bytes at `offset` of chunk `chunk` of stream `stream`; false outside the chunk.
  bool ReadChunkBytes(size_t stream, size_t chunk, uint32_t offset, void* buf, uint32_t n);

 private:
  HRESULT Parse();
  bool ParseHeaderList(uint64_t begin, uint64_t end);
  bool ParseStreamList(uint64_t begin, uint64_t end);
  bool LoadSuperIndexes();
  bool LoadOldIndex(uint64_t idxBegin, uint32_t idxSize, uint64_t moviType);
  void ScanMovi(uint64_t begin, uint64_t end);
  void AddChunk(FOURCC id, uint64_t dataOffset, uint32_t size, bool key);
  void FinishStreams();

  std::unique_ptr<ByteSource> src_;
  AviMainHeader main_{};
  std::vector<AviStream> streams_;
  std::vector<std::vector<uint8_t>> superIndexes_;  // raw 'indx' of each stream (may be empty)
  struct Movi {
    uint64_t begin;  // first byte after the 'movi' type
    uint64_t end;
  };
  std::vector<Movi> movis_;
  bool openDml_ = false;
  uint32_t grandFrames_ = 0;
};

// Stream number of a data chunk id ("01wb" -> 1), or -1 when the id is not a data chunk.
int StreamOfChunkId(FOURCC id);

}  // namespace vfw
