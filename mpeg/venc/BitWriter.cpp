/*
 * Packs codes, highest bit first, into bytes or big-endian 32-bit words that go to a file or stay
 * in memory. ByteWriter keeps its whole position in one state struct, so that state and the
 * buffered bytes are enough to go back to an earlier point. WordWriter and CodedWordBuffer share
 * PutWordBits and differ in what StoreWord does with a full accumulator. Putting bits reports
 * nothing: a failure sets a flag that Failed and Close pass on. Open must succeed before bits are
 * put.
 */
#include "mpeg/venc/BitWriter.h"

#include <algorithm>
#include <new>

#include <cstring>
#include <new>

namespace venc {

ByteWriter::~ByteWriter() { Close(); }

bool ByteWriter::Open(const char* path) {
  Close();
  s_ = State{};
  fileEnd_ = 0;
  file_ = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
  if (file_ == INVALID_HANDLE_VALUE) return false;
  buffer_.reset(new (std::nothrow) uint8_t[kWriterBufferSize]);
  if (!buffer_) {
    CloseHandle(file_);
    file_ = INVALID_HANDLE_VALUE;
    return false;
  }
  return true;
}

void ByteWriter::WriteBuffer() {
  if (s_.buffered == 0) return;
  if (!s_.error) {
    DWORD done = 0;
    // A short write counts as a failure. The buffer is emptied below even then, so later bytes
    // cannot run past its end.
    if (!WriteFile(file_, buffer_.get(), s_.buffered, &done, nullptr) || done != s_.buffered) s_.error = true;
    else {
      s_.written += s_.buffered;
      // After a restore, written lies behind bytes already in the file, so fileEnd_ moves forward
      // only when the writer passes them.
      if (s_.written > fileEnd_) fileEnd_ = s_.written;
    }
  }
  s_.buffered = 0;
}

void ByteWriter::FlushByte() {
  if (!s_.error) {
    buffer_[s_.buffered++] = s_.current;
    if (s_.buffered == kWriterBufferSize) WriteBuffer();
  }
  s_.current = 0;
  s_.bitsLeft = 8;
}

void ByteWriter::PutBits(uint32_t value, int n) {
  // Same result as putting the bits one by one, highest first.
  while (n > 0) {
    // Each round takes what fits in the current byte. Five bits 10110 with three places left put
    // 101 into this byte and 10 into the next.
    int take = n < s_.bitsLeft ? n : s_.bitsLeft;
    uint32_t bits = (value >> (n - take)) & ((1u << take) - 1u);
    s_.current = static_cast<uint8_t>((s_.current << take) | bits);
    s_.bitsLeft -= take;
    s_.bitCount += static_cast<uint64_t>(take);
    n -= take;
    if (s_.bitsLeft == 0) FlushByte();
  }
}

void ByteWriter::AlignBits() {
  if (s_.bitsLeft != 8) PutBits(0, s_.bitsLeft);
}

bool ByteWriter::Close() {
  bool ok = true;
  if (file_ != INVALID_HANDLE_VALUE) {
    if (buffer_) WriteBuffer();
    ok = !s_.error;
    // After a restore the file may hold bytes of an abandoned coding past the stream's end.
    if (ok && fileEnd_ > s_.written) {
      LARGE_INTEGER pos;
      pos.QuadPart = s_.written;
      // SetEndOfFile cuts at the file pointer, so the seek must come first.
      if (!SetFilePointerEx(file_, pos, nullptr, FILE_BEGIN) || !SetEndOfFile(file_)) ok = false;
    }
    if (!CloseHandle(file_)) ok = false;
    file_ = INVALID_HANDLE_VALUE;
    s_.error = !ok;
  }
  buffer_.reset();
  return ok;
}

bool ByteWriter::AllocSnapshot(Snapshot* save) {
  save->buffer.reset(new (std::nothrow) uint8_t[kWriterBufferSize]);
  return save->buffer != nullptr;
}

// Copies just the buffered bytes; a partly filled byte travels in the state. The file pointer must
// agree with written, because Restore seeks back to that position.
void ByteWriter::TakeSnapshot(Snapshot* save) {
  std::memcpy(save->buffer.get(), buffer_.get(), s_.buffered);
  s_.position = s_.written;
  int64_t tell = win::FileTell(file_);
  if (tell < 0 || tell != s_.written) s_.error = true;
  save->state = s_;
}

void ByteWriter::Restore(const Snapshot& save) {
  std::memcpy(buffer_.get(), save.buffer.get(), save.state.buffered);
  bool err = s_.error;
  s_ = save.state;
  // A failure since the snapshot stays on record although the rest of the state goes back.
  // fileEnd_ is not part of the state for a similar reason: Close needs it to find leftover bytes.
  s_.error = s_.error || err;
  LARGE_INTEGER pos;
  pos.QuadPart = s_.position;
  if (!SetFilePointerEx(file_, pos, nullptr, FILE_BEGIN)) s_.error = true;
}

static inline void StoreBigEndian(uint8_t* p, uint32_t w) {
  p[0] = static_cast<uint8_t>(w >> 24);
  p[1] = static_cast<uint8_t>(w >> 16);
  p[2] = static_cast<uint8_t>(w >> 8);
  p[3] = static_cast<uint8_t>(w);
}

WordWriter::~WordWriter() { Close(); }

bool WordWriter::Open(const char* path) {
  Close();
  words_.reset(new (std::nothrow) uint8_t[kWriterBufferSize]);
  if (!words_) return false;
  wordCount_ = 0;
  free_ = 32;
  acc_ = 0;
  byteCount_ = 0;
  error_ = false;
  file_ = CreateFileA(path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                      nullptr);
  return file_ != INVALID_HANDLE_VALUE;
}

void WordWriter::StoreWord() {
  StoreBigEndian(words_.get() + 4 * wordCount_, acc_);
  ++wordCount_;
  byteCount_ += 4;
  if (wordCount_ * 4 == kWriterBufferSize) {
    DWORD done = 0;
    if (!error_ && (!WriteFile(file_, words_.get(), kWriterBufferSize, &done, nullptr) || done != kWriterBufferSize))
      error_ = true;
    wordCount_ = 0;
  }
}

// Shifting a 32-bit value by 32 is undefined, so a full mask is a case of its own.
static inline uint32_t Mask(int k) { return k >= 32 ? 0xFFFFFFFFu : ((1u << k) - 1u); }

// Places the low n bits of value below the bits the accumulator holds; a full word goes to
// `store` first. Shared by the two word writers.
template <class Store>
static inline void PutWordBits(uint32_t& acc, int& free, uint32_t value, int n, Store store) {
  // A code that exactly fills the word takes the longer path, so the word is stored at once and
  // free returns to 32. With 5 places free, the 8 bits 10101011 put 10101 into this word, which is
  // stored, and 011 at the top of the next.
  if (n < free) {
    free -= n;
    acc |= (value << free) & Mask(free + n);
    return;
  }
  int old = free;
  acc |= (n - old >= 32 ? 0 : (value >> (n - old))) & Mask(old);
  store();
  int rest = n - old;
  free = 32 - rest;
  acc = rest == 0 ? 0 : ((value & Mask(rest)) << free);
}

void WordWriter::PutBits(uint32_t value, int n) { PutWordBits(acc_, free_, value, n, [this] { StoreWord(); }); }

void WordWriter::AlignBits() {
  // Free bits modulo 8 are the bits missing from the current byte: 29 free needs 5 zeros, leaving
  // 24.
  int k = free_ % 8;
  if (k) PutBits(0, k);
}

bool WordWriter::Close() {
  if (file_ == INVALID_HANDLE_VALUE) {
    words_.reset();
    return !error_;
  }
  // Filling the last word with zeros makes the file a multiple of four bytes long.
  if (free_ != 32) PutBits(0, free_);
  if (wordCount_) {
    DWORD done = 0;
    if (!error_ && (!WriteFile(file_, words_.get(), wordCount_ * 4, &done, nullptr) || done != wordCount_ * 4))
      error_ = true;
  }
  wordCount_ = 0;
  if (!CloseHandle(file_)) error_ = true;
  file_ = INVALID_HANDLE_VALUE;
  words_.reset();
  return !error_;
}

bool CodedWordBuffer::Open(const char*) {
  wordCount_ = 0;
  trim_ = 0;
  free_ = 32;
  acc_ = 0;
  byteCount_ = 0;
  error_ = false;
  try {
    bytes_.assign(kWriterBufferSize, 0);
  } catch (const std::bad_alloc&) {
    error_ = true;
  }
  return !error_;
}

void CodedWordBuffer::StoreWord() {
  size_t at = static_cast<size_t>(wordCount_) * 4;
  if (at + 4 > bytes_.size()) {
    try {
      bytes_.resize(std::max<size_t>(bytes_.size() * 2, kWriterBufferSize));
    } catch (const std::bad_alloc&) {
      // Without memory the word is dropped and the counts stay as they are; the flag reports it.
      error_ = true;
      return;
    }
  }
  StoreBigEndian(bytes_.data() + at, acc_);
  ++wordCount_;
  byteCount_ += 4;
}

void CodedWordBuffer::PutBits(uint32_t value, int n) {
  PutWordBits(acc_, free_, value, n, [this] { StoreWord(); });
}

void CodedWordBuffer::AlignBits() {
  if (int k = free_ % 8) PutBits(0, k);
}

// The next stored word overwrites the array from its start, so the caller must use Data before
// putting more bits. Bits still in the accumulator are not counted.
uint32_t CodedWordBuffer::TakeBytes() {
  uint32_t n = wordCount_ * 4 - trim_;
  wordCount_ = 0;
  trim_ = 0;
  return n;
}

bool CodedWordBuffer::Close() {
  if (free_ != 32) {
    // Only the bytes that hold bits of the stream are handed over.
    int used = (32 - free_ + 7) / 8;
    PutBits(0, free_);
    // With 21 bits free the word holds 11 bits, which take 2 bytes, so TakeBytes leaves off the
    // other 2.
    trim_ = static_cast<uint32_t>(4 - used);
  }
  return !error_;
}

}  // namespace venc
