/*
 * Keeps global memory blocks in byte vectors and offers an IStream that reads and writes such a
 * block in place. The handle points at the object holding the vector, so it stays the same while
 * the bytes move as the block grows. A stream stores just the handle and a position and asks the
 * block for its size on each call, so size changes made through the handle show up in it. The
 * stream's mutex covers calls made through that stream; the Global functions take no lock, so
 * using the handle at the same time needs outside coordination.
 */
#include "platform/com/ComStream.h"

#include <atomic>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <vector>

#include "platform/com/ComMemory.h"
#include "platform/com/ComObject.h"

// Resizing the vector may move its storage, so an address from GlobalLock is good only until the
// block next grows, whether by GlobalReAlloc or by a stream write.
struct GlobalMemoryBlock {
  std::vector<uint8_t> bytes;
  UINT flags = 0;
};

HGLOBAL GlobalAlloc(UINT flags, size_t bytes) {
  auto* b = new (std::nothrow) GlobalMemoryBlock;
  if (!b) return nullptr;
  // Callers expect a null handle and not an exception, so a failed allocation is turned into one
  // here.
  try {
    // The bytes are zeroed whatever the flags say; the flags are merely stored.
    b->bytes.assign(bytes, 0);
  } catch (...) {
    delete b;
    return nullptr;
  }
  b->flags = flags;
  return b;
}

HGLOBAL GlobalReAlloc(HGLOBAL block, size_t bytes, UINT) {
  if (!block) return nullptr;
  try {
    // Added bytes are zero. If growing fails, the block keeps its contents and still belongs to
    // the caller, despite the null result.
    block->bytes.resize(bytes, 0);
  } catch (...) {
    return nullptr;
  }
  return block;
}

void* GlobalLock(HGLOBAL block) {
  if (!block) return nullptr;
  // A block of no bytes still has an address to hand out.
  return block->bytes.empty() ? static_cast<void*>(block) : block->bytes.data();
}
BOOL GlobalUnlock(HGLOBAL) { return FALSE; }  // no lock counts: always unlocked afterwards
size_t GlobalSize(HGLOBAL block) { return block ? block->bytes.size() : 0; }
HGLOBAL GlobalFree(HGLOBAL block) {
  delete block;
  return nullptr;
}

namespace {

class MemoryStream final : public com::ComObject<IStream, &IID_IStream, &IID_ISequentialStream> {
 public:
  MemoryStream(HGLOBAL block, bool own) : block_(block), own_(own) {}

  HRESULT Read(void* buffer, ULONG bytes, ULONG* read) override {
    if (read) *read = 0;
    if (!buffer && bytes) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> g(mu_);
    const size_t size = block_->bytes.size();
    // With 10 bytes in the block and the position at 8, a request for 5 copies 2 and answers
    // S_FALSE. A position past the end is tested first, as the unsigned subtraction would
    // otherwise wrap.
    const size_t n = pos_ >= size ? 0 : std::min<size_t>(bytes, size - pos_);
    if (n) std::memcpy(buffer, block_->bytes.data() + pos_, n);
    pos_ += n;
    if (read) *read = static_cast<ULONG>(n);
    return n < bytes ? S_FALSE : S_OK;
  }
  HRESULT Write(const void* buffer, ULONG bytes, ULONG* written) override {
    if (written) *written = 0;
    if (!buffer && bytes) return STG_E_INVALIDPOINTER;
    std::lock_guard<std::mutex> g(mu_);
    // Writing beyond the end grows the block and fills the gap with zeros: 4 bytes, a seek to 10
    // and a write of 2 give 12 bytes, with 4 to 9 zero. If growing fails, contents and position
    // stay unchanged.
    if (pos_ + bytes > block_->bytes.size()) {
      try {
        block_->bytes.resize(pos_ + bytes, 0);
      } catch (...) {
        return STG_E_MEDIUMFULL;
      }
    }
    if (bytes) std::memcpy(block_->bytes.data() + pos_, buffer, bytes);
    pos_ += bytes;
    if (written) *written = bytes;
    return S_OK;
  }
  HRESULT Seek(LARGE_INTEGER move, DWORD origin, ULARGE_INTEGER* position) override {
    std::lock_guard<std::mutex> g(mu_);
    long long base;
    switch (origin) {
      case STREAM_SEEK_SET: base = 0; break;
      case STREAM_SEEK_CUR: base = static_cast<long long>(pos_); break;
      case STREAM_SEEK_END: base = static_cast<long long>(block_->bytes.size()); break;
      default: return STG_E_INVALIDFUNCTION;
    }
    // Computed as signed so that a move before the start is caught. With 10 bytes, -3 from the end
    // gives 7. A target past the end is accepted, and the block does not grow until something is
    // written.
    const long long to = base + move.QuadPart;
    if (to < 0) return STG_E_INVALIDFUNCTION;
    pos_ = static_cast<size_t>(to);
    if (position) position->QuadPart = pos_;
    return S_OK;
  }
  HRESULT SetSize(ULARGE_INTEGER size) override {
    std::lock_guard<std::mutex> g(mu_);
    if (size.QuadPart > std::numeric_limits<uint32_t>::max()) return STG_E_MEDIUMFULL;
    try {
      // The position is not moved when the block shrinks. It may then lie past the end, where Read
      // finds nothing and Write fills the gap.
      block_->bytes.resize(static_cast<size_t>(size.QuadPart), 0);
    } catch (...) {
      return STG_E_MEDIUMFULL;
    }
    return S_OK;
  }
  HRESULT CopyTo(IStream* to, ULARGE_INTEGER bytes, ULARGE_INTEGER* read, ULARGE_INTEGER* written) override {
    if (!to) return STG_E_INVALIDPOINTER;
    std::vector<uint8_t> chunk;
    {
      // The bytes are taken out under the lock, but the lock is dropped before the destination is
      // written. The mutex is not recursive, so copying a stream to itself would otherwise
      // deadlock.
      std::lock_guard<std::mutex> g(mu_);
      const size_t size = block_->bytes.size();
      const size_t n = pos_ >= size ? 0 : static_cast<size_t>(std::min<ULONGLONG>(bytes.QuadPart, size - pos_));
      chunk.assign(block_->bytes.begin() + static_cast<std::ptrdiff_t>(pos_),
                   block_->bytes.begin() + static_cast<std::ptrdiff_t>(pos_ + n));
      pos_ += n;
    }
    ULONG w = 0;
    HRESULT hr = to->Write(chunk.data(), static_cast<ULONG>(chunk.size()), &w);
    // The source has already advanced by this amount, even when the destination fails or accepts
    // less; comparing the two counts shows the difference.
    if (read) read->QuadPart = chunk.size();
    if (written) written->QuadPart = w;
    return hr;
  }
  HRESULT Commit(DWORD) override { return S_OK; }
  HRESULT Revert() override { return S_OK; }
  HRESULT LockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT UnlockRegion(ULARGE_INTEGER, ULARGE_INTEGER, DWORD) override { return STG_E_INVALIDFUNCTION; }
  HRESULT Stat(STATSTG* stat, DWORD) override {
    if (!stat) return STG_E_INVALIDPOINTER;
    std::memset(stat, 0, sizeof *stat);
    std::lock_guard<std::mutex> g(mu_);
    stat->type = STGTY_STREAM;
    stat->cbSize.QuadPart = block_->bytes.size();
    return S_OK;
  }
  HRESULT Clone(IStream** copy) override {
    if (!copy) return STG_E_INVALIDPOINTER;
    *copy = nullptr;
    return E_NOTIMPL;
  }
  HGLOBAL Block() const { return block_; }

 private:
  // Private, so a stream ends through Release. A block the stream does not own must outlive it.
  ~MemoryStream() {
    if (own_) GlobalFree(block_);
  }
  std::mutex mu_;
  HGLOBAL block_;
  bool own_;
  size_t pos_ = 0;
};

}  // namespace

HRESULT CreateStreamOnHGlobal(HGLOBAL block, BOOL deleteOnRelease, IStream** stream) {
  if (!stream) return E_INVALIDARG;
  *stream = nullptr;
  // With no block given, the stream starts on a new empty one. If deleteOnRelease is false, the
  // caller fetches it with GetHGlobalFromStream and frees it.
  if (!block) {
    block = GlobalAlloc(GMEM_MOVEABLE, 0);
    if (!block) return E_OUTOFMEMORY;
  }
  auto* s = new (std::nothrow) MemoryStream(block, deleteOnRelease != FALSE);
  if (!s) return E_OUTOFMEMORY;
  *stream = s;
  return S_OK;
}

// The handle is lent, not handed over: a stream made with deleteOnRelease still frees the block at
// its last release.
HRESULT GetHGlobalFromStream(IStream* stream, HGLOBAL* block) {
  if (!stream || !block) return E_INVALIDARG;
  // Only our own memory streams have a block; they are the only IStream made here.
  auto* s = dynamic_cast<MemoryStream*>(stream);
  if (!s) return E_INVALIDARG;
  *block = s->Block();
  return S_OK;
}

namespace com {
HRESULT ReadExactly(IStream* stream, void* buffer, ULONG bytes) {
  ULONG got = 0;
  HRESULT hr = stream->Read(buffer, bytes, &got);
  if (FAILED(hr)) return hr;
  // S_FALSE passes a SUCCEEDED test, so callers that need all the bytes must compare with S_OK.
  return got == bytes ? S_OK : S_FALSE;
}

// Measures by seeking to the end and then back to where the stream was. At 4 of 10 bytes the
// answer is 6; at 12 of 10 it is 0, not a wrapped difference.
ULONGLONG BytesLeft(IStream* stream) {
  ULARGE_INTEGER here{0}, end{0};
  if (FAILED(stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_CUR, &here))) return 0;
  if (FAILED(stream->Seek(LARGE_INTEGER{0}, STREAM_SEEK_END, &end))) return 0;
  LARGE_INTEGER back{static_cast<LONGLONG>(here.QuadPart)};
  stream->Seek(back, STREAM_SEEK_SET, nullptr);
  return end.QuadPart > here.QuadPart ? end.QuadPart - here.QuadPart : 0;
}
}  // namespace com
