#pragma once
// The encoder's two bit writers: the byte writer (128 KB buffer, write-failure flag, snapshot
// and restore for the group re-encode), the word writer (32-bit words, no snapshot) and the
// in-memory coded word buffer that a caller empties after every frame.
#include <cstdint>
#include <memory>
#include <vector>

#include "platform/win/WinFile.h"

namespace venc {

class BitSink {
 public:
  virtual ~BitSink() = default;
  virtual bool Open(const char* path) = 0;
  // Closes the file; false when any write, seek or the final flush failed.
  virtual bool Close() = 0;
  virtual void PutBits(uint32_t value, int n) = 0;
  virtual void AlignBits() = 0;
  virtual uint64_t BitCount() const = 0;
  virtual bool Failed() const = 0;
};

constexpr uint32_t kWriterBufferSize = 131072;

class ByteWriter final : public BitSink {
 public:
  struct State {
    uint32_t buffered = 0;
    uint8_t current = 0;
    int bitsLeft = 8;
    int64_t position = 0;  // file position recorded by the last snapshot
    uint64_t bitCount = 0;
    int64_t written = 0;   // bytes in the file up to the writer's end (for the final length)
    bool error = false;
  };
  struct Snapshot {
    State state;
    std::unique_ptr<uint8_t[]> buffer;
  };
  ~ByteWriter() override;
  bool Open(const char* path) override;
  bool Close() override;
  void PutBits(uint32_t value, int n) override;
  void AlignBits() override;
  uint64_t BitCount() const override { return s_.bitCount; }
  bool Failed() const override { return s_.error; }
  // The save area must be allocated by the caller (AllocSnapshot) before use.
  static bool AllocSnapshot(Snapshot* save);
  void TakeSnapshot(Snapshot* save);
  void Restore(const Snapshot& save);

 private:
  void FlushByte();
  void WriteBuffer();
  State s_;
  std::unique_ptr<uint8_t[]> buffer_;
  HANDLE file_ = INVALID_HANDLE_VALUE;
  int64_t fileEnd_ = 0;  // furthest byte written to the file
};

class WordWriter final : public BitSink {
 public:
  ~WordWriter() override;
  bool Open(const char* path) override;
  bool Close() override;
  void PutBits(uint32_t value, int n) override;
  // PutBits for callers that hold the writer by its own type: bits that fit in the accumulator
  // are placed here, the rest goes through PutBits.
  void PutBitsInline(uint32_t value, int n) {
    if (n < free_) {
      free_ -= n;
      acc_ |= (value & ((1u << n) - 1u)) << free_;
      return;
    }
    PutBits(value, n);
  }
  void AlignBits() override;
  uint64_t BitCount() const override { return byteCount_ * 8 + static_cast<uint64_t>(32 - free_); }
  bool Failed() const override { return error_; }

 private:
  void StoreWord();
  std::unique_ptr<uint8_t[]> words_;
  uint32_t wordCount_ = 0;
  int free_ = 32;
  uint32_t acc_ = 0;
  uint64_t byteCount_ = 0;
  bool error_ = false;
  HANDLE file_ = INVALID_HANDLE_VALUE;
};

// Coded output kept in memory as big-endian 32-bit words. The caller takes the bytes of the
// complete words after every frame; the array grows as a picture needs (it is never overrun)
// and Close hands over the last partial word, padded with zero bits, too.
class CodedWordBuffer final : public BitSink {
 public:
  bool Open(const char*) override;
  bool Close() override;
  void PutBits(uint32_t value, int n) override;
  void AlignBits() override;
  uint64_t BitCount() const override { return byteCount_ * 8 + static_cast<uint64_t>(32 - free_); }
  bool Failed() const override { return error_; }
  // The words stored since the last Take, as bytes in stream order.
  const uint8_t* Data() const { return bytes_.data(); }
  // Bytes of complete words stored since the last call; the next words start the array again.
  uint32_t TakeBytes();

 private:
  void StoreWord();
  std::vector<uint8_t> bytes_;
  uint32_t wordCount_ = 0;
  uint32_t trim_ = 0;  // zero bytes of the last word that follow the stream's end
  int free_ = 32;
  uint32_t acc_ = 0;
  uint64_t byteCount_ = 0;
  bool error_ = false;
};

}  // namespace venc
