/*
 * Writes an AVI file front to back, going back only to fill in sizes and final headers. The first
 * Write triggers BeginData, which lays down provisional headers; after that Write appends chunks
 * at pos_ and records them in memory. When the next chunk would push the part past the limit,
 * ClosePart turns those records into indexes and OpenPart starts another RIFF. Close finishes the
 * last part and rewrites the headers in exactly the space first taken. Once a write fails, failed_
 * stays set and Close only cleans up.
 */
#include "platform/vfw/AviWriter.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <limits>

namespace vfw {
namespace {

void PutLe16(std::vector<uint8_t>& b, uint16_t v) {
  b.push_back(static_cast<uint8_t>(v));
  b.push_back(static_cast<uint8_t>(v >> 8));
}
void PutLe32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
void PutLe64(std::vector<uint8_t>& b, uint64_t v) {
  PutLe32(b, static_cast<uint32_t>(v));
  PutLe32(b, static_cast<uint32_t>(v >> 32));
}
void PutBytes(std::vector<uint8_t>& b, const void* p, size_t n) {
  const auto* c = static_cast<const uint8_t*>(p);
  b.insert(b.end(), c, c + n);
}
void SetLe32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Opens a chunk or list; answers the position of its size field.
size_t OpenChunk(std::vector<uint8_t>& b, FOURCC id, FOURCC listType = 0) {
  PutLe32(b, id);
  size_t at = b.size();
  PutLe32(b, 0);
  if (listType) PutLe32(b, listType);
  return at;
}
void CloseChunk(std::vector<uint8_t>& b, size_t at) {
  // The size leaves out the 8 header bytes and the pad: 3 bytes of data give size 3, then one zero
  // byte. An enclosing list closed later does count that pad. Parity is taken from the whole
  // buffer, so the buffer must start at an even file offset.
  SetLe32(b, at, static_cast<uint32_t>(b.size() - at - 4));
  if (b.size() & 1) b.push_back(0);
}
int16_t Clamp16(LONG v) {
  return static_cast<int16_t>(std::clamp<LONG>(v, std::numeric_limits<int16_t>::min(),
                                               std::numeric_limits<int16_t>::max()));
}
uint32_t Clamp32(uint64_t v) { return static_cast<uint32_t>(std::min<uint64_t>(v, 0xFFFFFFFFu)); }

}  // namespace

AviWriter::~AviWriter() {
  if (IsOpen()) Close();
}

HRESULT AviWriter::Create(const char* path) {
  if (IsOpen() || !path) return AVIERR_BADPARAM;
  h_ = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h_ == INVALID_HANDLE_VALUE) return AVIERR_FILEOPEN;
  path_ = path;
  return S_OK;
}

HRESULT AviWriter::CreateOnSink(ByteSink sink) {
  if (IsOpen() || !sink) return AVIERR_BADPARAM;
  sink_ = std::move(sink);
  return S_OK;
}

HRESULT AviWriter::AddStream(const AVISTREAMINFOA& info, size_t* index) {
  if (!IsOpen()) return AVIERR_BADHANDLE;
  if (dataStarted_) return AVIERR_UNSUPPORTED;  // streams are fixed once samples are written
  // Chunk ids have two decimal digits for the stream, so 99 is the highest number.
  if (streams_.size() >= 100) return AVIERR_UNSUPPORTED;
  Stream s;
  s.info = info;
  s.info.dwLength = 0;
  s.info.szName[sizeof s.info.szName - 1] = 0;
  streams_.push_back(std::move(s));
  if (index) *index = streams_.size() - 1;
  return S_OK;
}

HRESULT AviWriter::SetFormat(size_t stream, const void* format, LONG size) {
  if (!IsOpen() || stream >= streams_.size()) return AVIERR_BADHANDLE;
  if (!format || size <= 0) return AVIERR_BADPARAM;
  if (dataStarted_) return AVIERR_UNSUPPORTED;  // no format changes within a stream
  const auto* p = static_cast<const uint8_t*>(format);
  streams_[stream].format.assign(p, p + size);
  return S_OK;
}

HRESULT AviWriter::Fail(HRESULT hr) {
  failed_ = true;
  return hr;
}

bool AviWriter::WriteAt(uint64_t off, const void* data, size_t n) {
  if (sink_) return sink_(off, data, n);
  LARGE_INTEGER p{static_cast<LONGLONG>(off)};
  if (!SetFilePointerEx(h_, p, nullptr, FILE_BEGIN)) return false;
  const auto* c = static_cast<const uint8_t*>(data);
  while (n > 0) {
    // WriteFile takes a 32-bit count, so large blocks go out in pieces of at most 1 GiB; a short
    // write counts as a failure.
    DWORD chunk = static_cast<DWORD>(std::min<size_t>(n, 1u << 30));
    DWORD done = 0;
    if (!WriteFile(h_, c, chunk, &done, nullptr) || done != chunk) return false;
    c += chunk;
    n -= chunk;
  }
  return true;
}

bool AviWriter::PatchLe32(uint64_t off, uint32_t v) {
  uint8_t b[4] = {static_cast<uint8_t>(v), static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v >> 16),
                  static_cast<uint8_t>(v >> 24)};
  return WriteAt(off, b, 4);
}

// Runs with zero counts in BeginData and with the final ones in Close. Its length may depend only
// on what is fixed by then: the streams, their formats and names, and the constant number of super
// index slots. Anything else of varying length would make Close fail.
std::vector<uint8_t> AviWriter::BuildHeader() const {
  std::vector<uint8_t> b;
  size_t riff = OpenChunk(b, kRiff, kAvi);
  size_t hdrl = OpenChunk(b, kList, kHdrl);

  // The main header describes the first video stream (or the first stream).
  const Stream* lead = streams_.empty() ? nullptr : &streams_[0];
  for (const Stream& s : streams_)
    if (s.info.fccType == streamtypeVIDEO || s.info.fccType == streamtypeINTERLEAVED) {
      lead = &s;
      break;
    }
  AviMainHeader m{};
  uint64_t allBytes = 0;
  uint32_t maxBuf = 0;
  for (const Stream& s : streams_) {
    allBytes += s.bytes;
    maxBuf = std::max({maxBuf, s.maxChunk, s.info.dwSuggestedBufferSize});
  }
  if (lead) {
    // Scale 1001 and rate 30000 give 1001000000 / 30000 = 33366 microseconds; a zero rate leaves
    // the field 0.
    if (lead->info.dwRate) m.dwMicroSecPerFrame = Clamp32(uint64_t{lead->info.dwScale} * 1000000u / lead->info.dwRate);
    const uint64_t ticks = lead->samples * uint64_t{lead->info.dwScale};  // seconds x rate
    // An average over the whole file: 300 samples at scale 1 and rate 30 last 10 seconds, so
    // 5000000 bytes give 500000 per second. On the first pass there are no samples yet and the
    // field stays 0.
    if (ticks && lead->info.dwRate)
      m.dwMaxBytesPerSec = Clamp32(static_cast<uint64_t>(static_cast<double>(allBytes) * lead->info.dwRate /
                                                         static_cast<double>(ticks)));
    m.dwTotalFrames = Clamp32(lead->firstPartSamples);
    LONG w = lead->info.rcFrame.right - lead->info.rcFrame.left;
    LONG hgt = lead->info.rcFrame.bottom - lead->info.rcFrame.top;
    BITMAPINFOHEADER bi{};
    // An empty frame rectangle falls back to the bitmap header, where a negative height marks a
    // top-down image and only its magnitude counts.
    if ((w <= 0 || hgt <= 0) && lead->format.size() >= sizeof bi && lead->info.fccType == streamtypeVIDEO) {
      std::memcpy(&bi, lead->format.data(), sizeof bi);
      w = bi.biWidth;
      hgt = bi.biHeight < 0 ? -bi.biHeight : bi.biHeight;
    }
    m.dwWidth = static_cast<DWORD>(std::max<LONG>(w, 0));
    m.dwHeight = static_cast<DWORD>(std::max<LONG>(hgt, 0));
  }
  m.dwFlags = kAvifHasIndex | kAvifTrustCkType;
  m.dwStreams = static_cast<DWORD>(streams_.size());
  m.dwSuggestedBufferSize = maxBuf;
  size_t at = OpenChunk(b, kAvih);
  PutBytes(b, &m, sizeof m);
  CloseChunk(b, at);

  for (const Stream& s : streams_) {
    size_t strl = OpenChunk(b, kList, kStrl);
    AviStreamHeader h{};
    h.fccType = s.info.fccType;
    h.fccHandler = s.info.fccHandler;
    h.dwFlags = s.info.dwFlags;
    h.wPriority = s.info.wPriority;
    h.wLanguage = s.info.wLanguage;
    h.dwInitialFrames = s.info.dwInitialFrames;
    h.dwScale = s.info.dwScale;
    h.dwRate = s.info.dwRate;
    h.dwStart = s.info.dwStart;
    h.dwLength = Clamp32(s.samples);
    h.dwSuggestedBufferSize = std::max(s.info.dwSuggestedBufferSize, s.maxChunk);
    h.dwQuality = s.info.dwQuality;
    h.dwSampleSize = s.info.dwSampleSize;
    h.rcLeft = Clamp16(s.info.rcFrame.left);
    h.rcTop = Clamp16(s.info.rcFrame.top);
    h.rcRight = Clamp16(s.info.rcFrame.right);
    h.rcBottom = Clamp16(s.info.rcFrame.bottom);
    at = OpenChunk(b, kStrh);
    PutBytes(b, &h, sizeof h);
    CloseChunk(b, at);
    at = OpenChunk(b, kStrf);
    PutBytes(b, s.format.data(), s.format.size());
    CloseChunk(b, at);
    const size_t nameLen = strnlen(s.info.szName, sizeof s.info.szName);
    if (nameLen) {
      at = OpenChunk(b, kStrn);
      PutBytes(b, s.info.szName, nameLen);
      b.push_back(0);
      CloseChunk(b, at);
    }
    // Super index with room for every part.
    at = OpenChunk(b, kIndx);
    PutLe16(b, 4);
    b.push_back(0);
    b.push_back(kIndexOfIndexes);
    PutLe32(b, static_cast<uint32_t>(s.super.size()));
    PutLe32(b, s.chunkId);
    PutLe32(b, 0);
    PutLe32(b, 0);
    PutLe32(b, 0);
    // Unused slots are written as zeros, so entries added as parts close fit in later without
    // moving the 'movi' data behind the headers.
    for (uint32_t i = 0; i < kSuperIndexEntries; ++i) {
      AviSuperIndexEntry e{};
      if (i < s.super.size()) e = s.super[i];
      PutBytes(b, &e, sizeof e);
    }
    CloseChunk(b, at);
    CloseChunk(b, strl);
  }
  size_t odml = OpenChunk(b, kList, kOdml);
  AviExtHeader x{};
  if (lead) x.dwGrandFrames = Clamp32(lead->samples);
  at = OpenChunk(b, kDmlh);
  PutBytes(b, &x, sizeof x);
  CloseChunk(b, at);
  CloseChunk(b, odml);
  CloseChunk(b, hdrl);
  SetLe32(b, riff, 0);  // the part's size is set when the part is closed
  return b;
}

// The chunk ids must be set before BuildHeader, which copies them into the super indexes. A stream
// without a format is refused before anything is written and without setting failed_, so the
// caller can still supply it and call Write again.
HRESULT AviWriter::BeginData() {
  for (size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    if (s.format.empty()) return AVIERR_BADFORMAT;
    const char d0 = static_cast<char>('0' + i / 10), d1 = static_cast<char>('0' + i % 10);
    FOURCC kind = MAKEFOURCC(d0, d1, 'd', 'c');
    if (s.info.fccType == streamtypeAUDIO) {
      kind = MAKEFOURCC(d0, d1, 'w', 'b');
    } else if (s.info.fccType == streamtypeTEXT) {
      kind = MAKEFOURCC(d0, d1, 't', 'x');
    } else if (s.info.fccType == streamtypeVIDEO && s.format.size() >= sizeof(BITMAPINFOHEADER) &&
               GetLe32(s.format.data() + 16) == BI_RGB) {
      kind = MAKEFOURCC(d0, d1, 'd', 'b');
    }
    s.chunkId = kind;
  }
  std::vector<uint8_t> head = BuildHeader();
  headerSize_ = head.size();
  if (!WriteAt(0, head.data(), head.size())) return Fail(AVIERR_FILEWRITE);
  dataStarted_ = true;
  partStart_ = 0;
  pos_ = head.size();
  moviStart_ = pos_;
  std::vector<uint8_t> movi;
  OpenChunk(movi, kList, kMovi);
  if (!WriteAt(pos_, movi.data(), movi.size())) return Fail(AVIERR_FILEWRITE);
  pos_ += movi.size();
  return S_OK;
}

// Upper estimate of the indexes ClosePart will add if one more chunk goes in. The extra entry is
// counted for every stream because the caller does not say which one gets the chunk, and streams
// with no chunks in the part are counted though they get no index.
uint64_t AviWriter::PartIndexBytes() const {
  uint64_t n = 0;
  for (const Stream& s : streams_) n += 8 + sizeof(AviStdIndexHead) + 8 * (s.part.size() + 1);
  if (partNumber_ == 0) n += 8 + 16 * (old_.size() + 1);
  return n;
}

HRESULT AviWriter::Write(size_t stream, LONG samples, const void* data, LONG size, DWORD flags) {
  if (!IsOpen() || stream >= streams_.size()) return AVIERR_BADHANDLE;
  if (failed_) return AVIERR_FILEWRITE;
  if (size < 0 || (size > 0 && !data) || samples <= 0) return AVIERR_BADPARAM;
  Stream& s = streams_[stream];
  // Sample size 0 means one sample per chunk. Otherwise the bytes must match exactly: 100 samples
  // of 4 bytes need size 400. The product is taken in 64 bits so that it cannot wrap.
  if (s.info.dwSampleSize == 0 ? samples != 1
                               : uint64_t{s.info.dwSampleSize} * static_cast<uint64_t>(samples) !=
                                     static_cast<uint64_t>(size))
    return AVIERR_BADSIZE;
  if (!dataStarted_) {
    HRESULT hr = BeginData();
    if (FAILED(hr)) return hr;
  }
  const uint64_t need = 8 + static_cast<uint64_t>(size) + (size & 1) + 8;
  const bool partHasData =
      std::any_of(streams_.begin(), streams_.end(), [](const Stream& t) { return !t.part.empty(); });
  // A part without chunks is not closed for size, so a chunk larger than the limit is still
  // written instead of opening empty parts without end.
  if (partHasData) {
    if (pos_ + need + PartIndexBytes() - partStart_ > riffLimit_) {
      // No room for another part in the super index: the file cannot hold the rest, and a
      // file cut short there must not be completed as if it were whole.
      if (partNumber_ + 1 >= kSuperIndexEntries) return Fail(AVIERR_UNSUPPORTED);
      HRESULT hr = ClosePart();
      if (SUCCEEDED(hr)) hr = OpenPart();
      if (FAILED(hr)) return Fail(hr);
    }
  }
  uint8_t hdr[8];
  std::memcpy(hdr, &s.chunkId, 4);
  std::memcpy(hdr + 4, &size, 4);
  static const uint8_t pad = 0;
  const uint64_t at = pos_;
  if (!WriteAt(at, hdr, 8) || (size > 0 && !WriteAt(at + 8, data, static_cast<size_t>(size))) ||
      ((size & 1) && !WriteAt(at + 8 + static_cast<uint64_t>(size), &pad, 1)))
    return Fail(AVIERR_FILEWRITE);
  pos_ = at + 8 + static_cast<uint64_t>(size) + (size & 1);
  const bool key = (flags & AVIIF_KEYFRAME) != 0;
  s.part.push_back({at + 8, static_cast<uint32_t>(size), key});
  s.partSamples += static_cast<uint64_t>(samples);
  if (partNumber_ == 0) {
    // Offsets here count from the 'movi' type field, 8 bytes after 'LIST', so the first chunk, 12
    // bytes after 'LIST', gets 4.
    old_.push_back({s.chunkId, key ? kAviIfKeyFrame : 0u, static_cast<DWORD>(at - (moviStart_ + 8)),
                    static_cast<DWORD>(size)});
    s.firstPartSamples += static_cast<uint64_t>(samples);
  }
  s.samples += static_cast<uint64_t>(samples);
  s.bytes += static_cast<uint64_t>(size);
  s.maxChunk = std::max(s.maxChunk, static_cast<uint32_t>(size));
  s.info.dwLength = Clamp32(s.samples);
  return S_OK;
}

// Puts the indexes at pos_, then patches the 'movi' and RIFF sizes, which were left 0 at the
// opening. The order matters because each size is taken from pos_ at that moment: the standard
// indexes belong inside 'movi', and 'idx1' after it but inside the RIFF.
HRESULT AviWriter::ClosePart() {
  // One standard index per stream at the end of the part's 'movi'.
  for (size_t i = 0; i < streams_.size(); ++i) {
    Stream& s = streams_[i];
    if (s.part.empty()) continue;
    std::vector<uint8_t> b;
    const FOURCC ix = MAKEFOURCC('i', 'x', static_cast<char>('0' + i / 10), static_cast<char>('0' + i % 10));
    size_t at = OpenChunk(b, ix);
    PutLe16(b, 2);
    b.push_back(0);
    b.push_back(kIndexOfChunks);
    PutLe32(b, static_cast<uint32_t>(s.part.size()));
    PutLe32(b, s.chunkId);
    // The 64-bit base lets entries keep 32-bit offsets however far into the file the part lies.
    // Entries point at the data, not the chunk header, so the first chunk gets 12 + 8 = 20.
    PutLe64(b, moviStart_);
    PutLe32(b, 0);
    for (const Entry& e : s.part) {
      PutLe32(b, static_cast<uint32_t>(e.offset - moviStart_));
      // The not-key mark takes the top bit of the size, which is clear because Write accepts only
      // sizes that fit a non-negative LONG.
      PutLe32(b, e.size | (e.key ? 0u : kStdIndexNotKey));
    }
    CloseChunk(b, at);
    if (!WriteAt(pos_, b.data(), b.size())) return AVIERR_FILEWRITE;
    AviSuperIndexEntry se{};
    se.qwOffset = pos_;
    se.dwSize = static_cast<DWORD>(b.size());
    se.dwDuration = Clamp32(s.partSamples);
    s.super.push_back(se);
    pos_ += b.size();
    s.part.clear();
    s.partSamples = 0;
  }
  if (!PatchLe32(moviStart_ + 4, static_cast<uint32_t>(pos_ - moviStart_ - 8))) return AVIERR_FILEWRITE;
  if (partNumber_ == 0) {
    std::vector<uint8_t> b;
    size_t at = OpenChunk(b, kIdx1);
    for (const OldEntry& e : old_) PutBytes(b, &e, sizeof e);
    CloseChunk(b, at);
    if (!WriteAt(pos_, b.data(), b.size())) return AVIERR_FILEWRITE;
    pos_ += b.size();
  }
  const auto riffSize = static_cast<uint32_t>(pos_ - partStart_ - 8);
  if (!PatchLe32(partStart_ + 4, riffSize)) return AVIERR_FILEWRITE;
  // Kept for Close, which writes the headers over this field again and would otherwise put
  // BuildHeader's 0 there.
  if (partNumber_ == 0) firstRiffSize_ = riffSize;
  return S_OK;
}

HRESULT AviWriter::OpenPart() {
  ++partNumber_;
  std::vector<uint8_t> b;
  OpenChunk(b, kRiff, kAvix);
  partStart_ = pos_;
  // Taken while b holds just the 12-byte RIFF header: with pos_ at 1000, 'LIST' lies at 1012 and
  // the first chunk goes to 1024.
  moviStart_ = pos_ + b.size();
  OpenChunk(b, kList, kMovi);
  if (!WriteAt(pos_, b.data(), b.size())) return AVIERR_FILEWRITE;
  pos_ += b.size();
  return S_OK;
}

HRESULT AviWriter::Close() {
  if (!IsOpen()) return AVIERR_BADHANDLE;
  HRESULT hr = failed_ ? AVIERR_FILEWRITE : S_OK;
  // A writer that never got a sample still yields headers and an empty 'movi', unless a stream has
  // no format, which makes Close fail.
  if (SUCCEEDED(hr) && !dataStarted_) hr = BeginData();
  if (SUCCEEDED(hr)) hr = ClosePart();
  if (SUCCEEDED(hr)) {
    // The final headers have the same size as the ones written first; the first part's size
    // (set by ClosePart when it was closed) is kept.
    std::vector<uint8_t> head = BuildHeader();
    if (head.size() != headerSize_) {
      hr = AVIERR_INTERNAL;
    } else {
      SetLe32(head, 4, firstRiffSize_);
      if (!WriteAt(0, head.data(), head.size())) hr = AVIERR_FILEWRITE;
    }
  }
  if (sink_) {
    sink_ = nullptr;
    return hr;
  }
  if (!CloseHandle(h_) && SUCCEEDED(hr)) hr = AVIERR_FILEWRITE;
  h_ = INVALID_HANDLE_VALUE;
  std::error_code ec;
  // The handle has to be closed first, since it was opened without sharing and the deletion would
  // be refused. The regular-file test keeps a path that names something else, such as a device,
  // from being deleted.
  if (FAILED(hr) && std::filesystem::is_regular_file(path_, ec)) DeleteFileA(path_.c_str());
  return hr;
}

}  // namespace vfw
