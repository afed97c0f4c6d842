/*
 * Implements the AVIFile calls by wrapping an AviReader or an AviWriter in reference-counted file
 * and stream objects. AVIFileOpenA builds the file object around one of the two, and
 * AVIFileGetStream and AVIFileCreateStream hand out streams made of a file pointer and an index
 * into it. Queries on a stream go through Read(): a non-null result is the reader's parsed stream,
 * null means that the writer answers or that the call is refused. Callers see positions that begin
 * at StartOf, while chunk lookups count samples from 0, so AVIStreamRead and AVIStreamFindSample
 * convert between the two.
 */
#include "platform/vfw/AviFile.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <new>

#include "platform/vfw/AviReader.h"
#include "platform/vfw/AviWriter.h"

namespace vfw {

// One open AVI file: a reader, or a writer for a file being created.
class AviFileObject {
 public:
  ULONG AddRef() { return ++refs_; }
  ULONG Release() {
    ULONG n = --refs_;
    if (n == 0) {
      // The last handle finishes a written file: Close runs here, before the object goes, and so
      // also when that last handle was a stream's.
      if (writer && writer->IsOpen()) writer->Close();
      delete this;
    }
    return n;
  }
  // A file that AVIFileOpenA has handed out holds exactly one of these two. The accessors below
  // rely on it: they use the writer without a check whenever there is no reader.
  std::unique_ptr<AviReader> reader;
  std::unique_ptr<AviWriter> writer;

  size_t StreamCount() const { return reader ? reader->StreamCount() : writer->StreamCount(); }
  FOURCC StreamType(size_t i) const {
    return reader ? reader->Stream(i).header.fccType : writer->Info(i).fccType;
  }

 private:
  // Starts at 1, the reference owned by whoever receives the new object.
  std::atomic<ULONG> refs_{1};
};

// One stream of an open file; it keeps its file alive.
class AviStreamObject {
 public:
  // Taking a reference on the file lets a caller release the file handle first and go on using the
  // stream.
  AviStreamObject(AviFileObject* f, size_t i) : file(f), index(i) { file->AddRef(); }
  ULONG AddRef() { return ++refs_; }
  ULONG Release() {
    ULONG n = --refs_;
    if (n == 0) {
      // Gives back the reference taken in the constructor; if it was the last one, this also
      // closes and deletes the file.
      file->Release();
      delete this;
    }
    return n;
  }
  // Null marks a stream that is being written. The result points into the reader, so it must not
  // be used once the file is released.
  const AviStream* Read() const { return file->reader ? &file->reader->Stream(index) : nullptr; }

  AviFileObject* file;
  size_t index;

 private:
  std::atomic<ULONG> refs_{1};
};

}  // namespace vfw

using vfw::AviChunk;
using vfw::AviStream;

namespace {

std::atomic<int> g_initCount{0};

// Caps a 64-bit count at the largest LONG: 3,000,000,000 becomes 2,147,483,647 instead of turning
// negative.
LONG ClampLong(uint64_t v) { return static_cast<LONG>(std::min<uint64_t>(v, 0x7FFFFFFF)); }

// Index of the chunk holding sample `s` (0-based within the stream), or -1.
long ChunkOfSample(const AviStream& st, uint64_t s) {
  const std::vector<AviChunk>& c = st.chunks;
  if (c.empty()) return -1;
  // With sample size 0 a chunk is a sample, so the sample number is already the chunk index.
  if (st.header.dwSampleSize == 0) return s < c.size() ? static_cast<long>(s) : -1;
  // For fixed-size samples firstUnit is a byte position, so the search is by byte. Chunks of 8, 0
  // and 8 bytes begin at 0, 8 and 8; with 4-byte samples, sample 2 is byte 8, upper_bound runs
  // past all three and the step back lands on the third chunk, not on the empty one.
  const uint64_t byte = s * st.header.dwSampleSize;
  if (byte >= st.totalBytes) return -1;
  // Last chunk whose first byte is at or before `byte` and which holds bytes.
  auto it = std::upper_bound(c.begin(), c.end(), byte,
                             [](uint64_t b, const AviChunk& ch) { return b < ch.firstUnit; });
  long i = static_cast<long>(it - c.begin()) - 1;
  while (i >= 0 && c[static_cast<size_t>(i)].size == 0) --i;
  return i;
}

// First position of a stream: its start, held low enough that every position of the stream
// fits a LONG.
int64_t StartOf(const AviStream& st) {
  const uint64_t count = std::min<uint64_t>(st.SampleCount(), 0x7FFFFFFF);
  // With 10 samples and a stored start of 0xFFFFFFFF this answers 2,147,483,637, so the last
  // sample sits at 2,147,483,646.
  return static_cast<int64_t>(std::min<uint64_t>(st.header.dwStart, 0x7FFFFFFF - count));
}

bool SampleIsKey(const AviStream& st, uint64_t s) {
  // A sample that no chunk holds gives -1 and counts as not key.
  long c = ChunkOfSample(st, s);
  return c >= 0 && st.chunks[static_cast<size_t>(c)].key;
}

}  // namespace

void AVIFileInit() { ++g_initCount; }
void AVIFileExit() {
  if (g_initCount > 0) --g_initCount;
}

HRESULT AVIFileOpenA(PAVIFILE* ppfile, LPCSTR path, UINT mode, const CLSID* handler) {
  if (!ppfile) return AVIERR_BADPARAM;
  *ppfile = nullptr;
  if (!path || handler) return AVIERR_BADPARAM;
  // Until release() at the end, the unique_ptr owns the object, so the early returns below free it
  // and leave *ppfile null.
  std::unique_ptr<vfw::AviFileObject> f(new (std::nothrow) vfw::AviFileObject);
  if (!f) return AVIERR_MEMORY;
  if (mode & OF_CREATE) {
    // OF_CREATE on its own is refused; it has to come with OF_WRITE or OF_READWRITE.
    if (!(mode & (OF_WRITE | OF_READWRITE))) return AVIERR_BADFLAGS;
    f->writer = std::make_unique<vfw::AviWriter>();
    HRESULT hr = f->writer->Create(path);
    if (FAILED(hr)) return hr;
  } else {
    if (mode & (OF_WRITE | OF_READWRITE)) return AVIERR_READONLY;  // existing files are only read
    f->reader = std::make_unique<vfw::AviReader>();
    HRESULT hr = f->reader->Open(path);
    if (FAILED(hr)) return hr;
  }
  *ppfile = f.release();
  return S_OK;
}

ULONG AVIFileAddRef(PAVIFILE pfile) { return pfile ? pfile->AddRef() : 0; }
ULONG AVIFileRelease(PAVIFILE pfile) { return pfile ? pfile->Release() : 0; }

HRESULT AVIFileGetStream(PAVIFILE pfile, PAVISTREAM* ppstream, DWORD fccType, LONG index) {
  if (!ppstream) return AVIERR_BADPARAM;
  *ppstream = nullptr;
  if (!pfile) return AVIERR_BADHANDLE;
  if (index < 0) return AVIERR_NODATA;
  // Counts the streams of the wanted type passed so far. In a file of video, audio, audio, asking
  // for audio with index 1 passes the first audio stream at 0 and returns the third stream of the
  // file.
  LONG seen = 0;
  for (size_t i = 0; i < pfile->StreamCount(); ++i) {
    if (fccType != 0 && pfile->StreamType(i) != fccType) continue;
    if (seen++ == index) {
      *ppstream = new (std::nothrow) vfw::AviStreamObject(pfile, i);
      return *ppstream ? S_OK : AVIERR_MEMORY;
    }
  }
  return AVIERR_NODATA;
}

HRESULT AVIFileCreateStream(PAVIFILE pfile, PAVISTREAM* ppstream, const AVISTREAMINFOA* info) {
  if (!ppstream) return AVIERR_BADPARAM;
  *ppstream = nullptr;
  if (!pfile) return AVIERR_BADHANDLE;
  if (!info) return AVIERR_BADPARAM;
  // A file opened for reading has no writer, so it cannot gain streams.
  if (!pfile->writer) return AVIERR_READONLY;
  size_t index = 0;
  HRESULT hr = pfile->writer->AddStream(*info, &index);
  if (FAILED(hr)) return hr;
  *ppstream = new (std::nothrow) vfw::AviStreamObject(pfile, index);
  return *ppstream ? S_OK : AVIERR_MEMORY;
}

ULONG AVIStreamAddRef(PAVISTREAM pstream) { return pstream ? pstream->AddRef() : 0; }
ULONG AVIStreamRelease(PAVISTREAM pstream) { return pstream ? pstream->Release() : 0; }

HRESULT AVIStreamInfoA(PAVISTREAM pstream, AVISTREAMINFOA* info, LONG size) {
  if (!pstream) return AVIERR_BADHANDLE;
  if (!info || size < 0) return AVIERR_BADPARAM;
  // Zeroed first, so the fields that the stream header has no source for (dwCaps, dwEditCount,
  // dwFormatChangeCount) read as 0.
  AVISTREAMINFOA r{};
  if (const AviStream* st = pstream->Read()) {
    const vfw::AviStreamHeader& h = st->header;
    r.fccType = h.fccType;
    r.fccHandler = h.fccHandler;
    r.dwFlags = h.dwFlags;
    r.wPriority = h.wPriority;
    r.wLanguage = h.wLanguage;
    r.dwScale = h.dwScale;
    r.dwRate = h.dwRate;
    r.dwStart = static_cast<DWORD>(StartOf(*st));
    r.dwLength = static_cast<DWORD>(ClampLong(st->SampleCount()));
    r.dwInitialFrames = h.dwInitialFrames;
    r.dwSuggestedBufferSize = h.dwSuggestedBufferSize;
    r.dwQuality = h.dwQuality;
    r.dwSampleSize = h.dwSampleSize;
    r.rcFrame = RECT{h.rcLeft, h.rcTop, h.rcRight, h.rcBottom};
    // Copies at most 63 characters; the last byte stays 0 from the initialisation and ends a
    // longer name.
    std::strncpy(r.szName, st->name.c_str(), sizeof r.szName - 1);
  } else {
    r = pstream->file->writer->Info(pstream->index);
  }
  // A caller with a smaller record gets its leading bytes, and a larger `size` writes no more than
  // the 140 bytes of the record.
  std::memcpy(info, &r, std::min<size_t>(static_cast<size_t>(size), sizeof r));
  return S_OK;
}

LONG AVIStreamStart(PAVISTREAM pstream) {
  if (!pstream) return -1;
  if (const AviStream* st = pstream->Read()) return static_cast<LONG>(StartOf(*st));
  return ClampLong(pstream->file->writer->Info(pstream->index).dwStart);
}

LONG AVIStreamLength(PAVISTREAM pstream) {
  if (!pstream) return -1;
  if (const AviStream* st = pstream->Read()) return ClampLong(st->SampleCount());
  return pstream->file->writer->Length(pstream->index);
}

HRESULT AVIStreamReadFormat(PAVISTREAM pstream, LONG /*pos*/, LPVOID format, LONG* size) {
  if (!pstream) return AVIERR_BADHANDLE;
  if (!size) return AVIERR_BADPARAM;
  const std::vector<uint8_t>& f =
      pstream->Read() ? pstream->Read()->format : pstream->file->writer->Format(pstream->index);
  const LONG full = ClampLong(f.size());
  if (!format) {
    *size = full;
    return S_OK;
  }
  // Checked after the NULL-buffer case, where *size is output and may hold anything on entry.
  if (*size < 0) return AVIERR_BADPARAM;
  const LONG n = std::min(*size, full);
  if (n > 0) std::memcpy(format, f.data(), static_cast<size_t>(n));
  *size = n;
  return n < full ? AVIERR_BUFFERTOOSMALL : S_OK;
}

HRESULT AVIStreamSetFormat(PAVISTREAM pstream, LONG pos, LPVOID format, LONG size) {
  if (!pstream) return AVIERR_BADHANDLE;
  if (!pstream->file->writer) return AVIERR_READONLY;
  if (pos != 0) return AVIERR_UNSUPPORTED;  // one format per stream
  return pstream->file->writer->SetFormat(pstream->index, format, size);
}

HRESULT AVIStreamRead(PAVISTREAM pstream, LONG start, LONG samples, LPVOID buffer, LONG bufferSize, LONG* bytes,
                      LONG* samplesRead) {
  // Cleared before any check, so a failed call reports 0 unless the path that fails fills in the
  // sizes.
  if (bytes) *bytes = 0;
  if (samplesRead) *samplesRead = 0;
  if (!pstream) return AVIERR_BADHANDLE;
  const AviStream* st = pstream->Read();
  if (!st) return AVIERR_UNSUPPORTED;  // streams being written are not read back
  if (bufferSize < 0 || (samples < 0 && samples != AVISTREAMREAD_CONVENIENT)) return AVIERR_BADPARAM;
  // Done in 64 bits, since a very negative `start` minus the stream's start would overflow a LONG.
  const int64_t rel = static_cast<int64_t>(start) - StartOf(*st);
  const uint64_t count = st->SampleCount();
  if (rel < 0 || static_cast<uint64_t>(rel) >= count) return AVIERR_NODATA;
  const uint64_t s0 = static_cast<uint64_t>(rel);
  const uint32_t ss = st->header.dwSampleSize;
  auto* out = static_cast<uint8_t*>(buffer);

  if (ss == 0) {  // one chunk is one sample
    // In range because s0 is below the sample count, which is the number of chunks here. One call
    // delivers one chunk, even if `samples` asks for more.
    const AviChunk& c = st->chunks[s0];
    if (buffer) {
      if (static_cast<uint64_t>(bufferSize) < c.size) {
        if (bytes) *bytes = ClampLong(c.size);
        if (samplesRead) *samplesRead = 1;
        return AVIERR_BUFFERTOOSMALL;
      }
      if (!pstream->file->reader->ReadChunkBytes(pstream->index, s0, 0, out, c.size)) return AVIERR_FILEREAD;
    }
    if (bytes) *bytes = ClampLong(c.size);
    if (samplesRead) *samplesRead = 1;
    return S_OK;
  }

  // Fixed-size samples: a run of bytes over the chunks.
  uint64_t want = count - s0;
  if (samples == AVISTREAMREAD_CONVENIENT) {
    const long ci = ChunkOfSample(*st, s0);
    if (ci < 0) return AVIERR_NODATA;
    const AviChunk& c = st->chunks[static_cast<size_t>(ci)];
    const uint64_t chunkEnd = c.firstUnit + c.size;
    // Whole samples left in the chunk. With 4-byte samples and a chunk over bytes 16 to 31, sample
    // 5 starts at byte 20 and gives (32 - 20) / 4 = 3. A chunk that ends inside the sample gives
    // 0, raised to 1; the copy loop then takes the rest from the next chunk.
    want = std::max<uint64_t>(1, (chunkEnd - s0 * ss) / ss);
  } else {
    want = std::min<uint64_t>(want, static_cast<uint64_t>(samples));
  }
  if (buffer) {
    // Rounds down to whole samples, so a sample is not delivered in part: 10 bytes hold two 4-byte
    // samples.
    const uint64_t fit = static_cast<uint64_t>(bufferSize) / ss;
    if (fit == 0) {
      if (bytes) *bytes = ClampLong(want * ss);
      if (samplesRead) *samplesRead = ClampLong(want);
      return AVIERR_BUFFERTOOSMALL;
    }
    want = std::min(want, fit);
  }
  // Keeps want * ss within a LONG, also when only sizes are asked; 4-byte samples stop at
  // 536,870,911.
  want = std::min<uint64_t>(want, 0x7FFFFFFFu / ss);
  if (buffer) {
    uint64_t byte = s0 * ss, left = want * ss;
    long ci = ChunkOfSample(*st, s0);
    while (left > 0 && ci >= 0 && static_cast<size_t>(ci) < st->chunks.size()) {
      const AviChunk& c = st->chunks[static_cast<size_t>(ci)];
      // Passes over empty chunks and keeps `off` inside the chunk. A sample may span two chunks:
      // with 10-byte chunks and 4-byte samples, sample 2 takes bytes 8 and 9 of the first chunk
      // and two bytes of the second.
      if (byte < c.firstUnit + c.size) {
        const uint32_t off = static_cast<uint32_t>(byte - c.firstUnit);
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, c.size - off));
        if (!pstream->file->reader->ReadChunkBytes(pstream->index, static_cast<size_t>(ci), off, out, n))
          return AVIERR_FILEREAD;
        out += n;
        byte += n;
        left -= n;
      }
      ++ci;
    }
    // The chunks ran out early. The buffer may be partly filled, but the counts stay 0.
    if (left > 0) return AVIERR_FILEREAD;
  }
  if (bytes) *bytes = ClampLong(want * ss);
  if (samplesRead) *samplesRead = ClampLong(want);
  return S_OK;
}

HRESULT AVIStreamWrite(PAVISTREAM pstream, LONG start, LONG samples, LPVOID buffer, LONG bufferSize, DWORD flags,
                       LONG* samplesWritten, LONG* bytesWritten) {
  if (samplesWritten) *samplesWritten = 0;
  if (bytesWritten) *bytesWritten = 0;
  if (!pstream) return AVIERR_BADHANDLE;
  vfw::AviWriter* w = pstream->file->writer.get();
  if (!w) return AVIERR_READONLY;
  const AVISTREAMINFOA& info = w->Info(pstream->index);
  // Samples are appended: `start` must be the stream's end (or -1 for it).
  if (start != -1 && static_cast<int64_t>(start) != static_cast<int64_t>(info.dwStart) + w->Length(pstream->index))
    return AVIERR_UNSUPPORTED;
  HRESULT hr = w->Write(pstream->index, samples, buffer, bufferSize, flags);
  if (FAILED(hr)) return hr;
  // Set after the writer has succeeded; both simply echo what the caller passed in.
  if (samplesWritten) *samplesWritten = samples;
  if (bytesWritten) *bytesWritten = bufferSize;
  return S_OK;
}

LONG AVIStreamFindSample(PAVISTREAM pstream, LONG pos, LONG flags) {
  if (!pstream) return -1;
  const AviStream* st = pstream->Read();
  if (!st) return -1;
  if ((flags & FIND_RET) != FIND_POS) return -1;  // only positions are answered
  const LONG type = flags & FIND_TYPE;
  if (type == FIND_FORMAT) return -1;  // one format per stream: no format changes to find
  const int64_t count = static_cast<int64_t>(st->SampleCount());
  if (count == 0) return -1;
  const int64_t first = StartOf(*st);
  // From here on `p` counts from 0; `first` is added back on return.
  int64_t p = static_cast<int64_t>(pos) - first;
  auto matches = [&](int64_t s) { return type == FIND_ANY || SampleIsKey(*st, static_cast<uint64_t>(s)); };
  const LONG dir = flags & FIND_DIR;
  // Tested before FIND_PREV, so it wins if both bits are set, and then goes on to the forward
  // search below. With no direction bit the search is forward too.
  if (dir & FIND_FROM_START) {
    p = 0;
  } else if (dir & FIND_PREV) {
    if (p < 0) return -1;
    // A position past the end searches back from the last sample.
    p = std::min(p, count - 1);
    for (; p >= 0; --p) {
      if (st->header.dwSampleSize == 0) {
        if (matches(p)) return static_cast<LONG>(p + first);
      } else {
        // Jump chunk by chunk: the samples of one chunk share its flag.
        const long ci = ChunkOfSample(*st, static_cast<uint64_t>(p));
        if (ci < 0) return -1;
        const AviChunk& c = st->chunks[static_cast<size_t>(ci)];
        if (type == FIND_ANY || c.key) return static_cast<LONG>(p + first);
        // Moves to the chunk's first sample, and the loop's --p then enters the chunk before: from
        // a chunk starting at byte 32 with 4-byte samples, p becomes 8, then 7.
        p = static_cast<int64_t>(c.firstUnit / st->header.dwSampleSize);
      }
    }
    return -1;
  }
  if (p < 0) p = 0;
  for (; p < count; ++p) {
    if (st->header.dwSampleSize == 0) {
      if (matches(p)) return static_cast<LONG>(p + first);
    } else {
      const long ci = ChunkOfSample(*st, static_cast<uint64_t>(p));
      if (ci < 0) return -1;
      const AviChunk& c = st->chunks[static_cast<size_t>(ci)];
      if (type == FIND_ANY || c.key) return static_cast<LONG>(p + first);
      // Stops one short of the next chunk because the loop adds 1: a chunk ending at byte 48 with
      // 4-byte samples gives 11, then 12. The max keeps the search moving when a chunk ends inside
      // sample p: end 50 at p = 12 would otherwise give 11 and repeat forever.
      p = std::max(p, static_cast<int64_t>((c.firstUnit + c.size) / st->header.dwSampleSize) - 1);
    }
  }
  return -1;
}
