#include "engine/KvAviSmartTarget.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "engine/KvClip.h"
#include "engine/KvDShowEditTarget.h"
#include "engine/KvFile.h"
#include "engine/KvJoblist.h"

namespace {

// An AVI file opened for reading, released on every way out.
struct AviInput {
  PAVIFILE file = nullptr;
  explicit AviInput(const std::string& path) {
    if (AVIFileOpen(&file, path.c_str(), OF_READ | OF_SHARE_DENY_WRITE, nullptr) != AVIERR_OK) file = nullptr;
  }
  ~AviInput() {
    if (file) AVIFileRelease(file);
  }
  AviInput(const AviInput&) = delete;
  AviInput& operator=(const AviInput&) = delete;
};

struct Stream {
  PAVISTREAM s = nullptr;
  Stream() = default;
  ~Stream() {
    if (s) AVIStreamRelease(s);
  }
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;
};

// The first stream of a type among `types`, with its index in the file.
bool FirstStreamOf(PAVIFILE file, std::initializer_list<FOURCC> types, Stream& out, int* index, FOURCC* type) {
  for (LONG i = 0;; ++i) {
    PAVISTREAM s = nullptr;
    if (AVIFileGetStream(file, &s, 0, i) != AVIERR_OK || !s) return false;
    AVISTREAMINFO info{};
    if (AVIStreamInfo(s, &info, sizeof info) == AVIERR_OK)
      for (FOURCC t : types)
        if (info.fccType == t) {
          out.s = s;
          if (index) *index = static_cast<int>(i);
          if (type) *type = t;
          return true;
        }
    AVIStreamRelease(s);
  }
}

// MPEG-4 part 2: the place of the low_delay flag of each video object layer header in `p` (the
// bit number from p[0]), for the headers that carry it (vol_control_parameters set).  A stream
// whose flag is 0 may hold B pictures, and a decoder shows its pictures one frame late; a
// stream that joins it must say the same, or the decoder repeats a picture where the flag
// changes and drops one where it changes back.
std::vector<size_t> Mpeg4LowDelayBits(const uint8_t* p, size_t n) {
  std::vector<size_t> bits;
  for (size_t i = 0; i + 8 <= n; ++i) {
    if (p[i] != 0 || p[i + 1] != 0 || p[i + 2] != 1 || (p[i + 3] & 0xF0) != 0x20) continue;
    size_t bit = (i + 4) * 8;
    auto get = [&](int count) {
      uint32_t v = 0;
      for (int k = 0; k < count; ++k, ++bit) v = v << 1 | ((p[bit / 8] >> (7 - bit % 8)) & 1u);
      return v;
    };
    if ((i + 12) > n) break;  // the fields below lie in the next 8 bytes at most
    get(1);  // random_accessible_vol
    get(8);  // video_object_type_indication
    if (get(1)) get(7);  // is_object_layer_identifier: verid, priority
    if (get(4) == 15) {  // extended pixel aspect ratio
      if ((bit + 16 + 4) / 8 >= n) break;
      get(16);
    }
    if (get(1) && bit / 8 + 1 < n) {  // vol_control_parameters: chroma_format, then low_delay
      get(2);
      bits.push_back(bit);
    }
    i += 3;
  }
  return bits;
}

// The low_delay flag of the first header in `p` that has one: 0 or 1, -1 when none has.
int Mpeg4LowDelay(const uint8_t* p, size_t n) {
  const std::vector<size_t> bits = Mpeg4LowDelayBits(p, n);
  return bits.empty() ? -1 : (p[bits[0] / 8] >> (7 - bits[0] % 8)) & 1;
}

// Gives every header in `p` that has the flag the value `lowDelay`.
void SetMpeg4LowDelay(uint8_t* p, size_t n, int lowDelay) {
  for (size_t bit : Mpeg4LowDelayBits(p, n)) {
    const uint8_t mask = static_cast<uint8_t>(1u << (7 - bit % 8));
    p[bit / 8] = lowDelay ? (p[bit / 8] | mask) : (p[bit / 8] & ~mask);
  }
}

}  // namespace

KvAviSmartTarget::KvAviSmartTarget(KvJoblist* owner) : KvTarget(owner) {}

KvAviSmartTarget::~KvAviSmartTarget() = default;

int KvAviSmartTarget::FindKeyRange(const std::string& path, bool dvForm, int* first, int* last, int* streamIndex) {
  AviInput f(path);
  Stream video;
  FOURCC type = 0;
  if (!f.file) return 0;
  if (dvForm ? !FirstStreamOf(f.file, {streamtypeINTERLEAVED, streamtypeVIDEO}, video, streamIndex, &type)
             : !FirstStreamOf(f.file, {streamtypeVIDEO}, video, streamIndex, &type))
    return 0;
  if (type == streamtypeINTERLEAVED) {
    // Interleaved DV is cut on whole multiples of 30 frames.
    *first = (*first + 29) / 30 * 30;
    *last = *last / 30 * 30;
    return *last >= *first + 30 ? 1 : 0;
  }
  const LONG a = AVIStreamFindSample(video.s, *first, FIND_KEY | FIND_NEXT);
  const LONG b = AVIStreamFindSample(video.s, *last, FIND_KEY | FIND_PREV);
  if (a < 0 || b < 0 || b < a + kSmartAviMargin) return 0;
  *first = static_cast<int>(a);
  *last = static_cast<int>(b);
  return 1;
}

long KvAviSmartTarget::VideoLength(const std::string& path, int* streamIndex) {
  AviInput f(path);
  Stream video;
  if (!f.file || !FirstStreamOf(f.file, {streamtypeVIDEO, streamtypeINTERLEAVED}, video, streamIndex, nullptr))
    return -1;
  return AVIStreamLength(video.s);
}

std::vector<unsigned> KvAviSmartTarget::ProgressWeights(const SmartSegmentList& list) const {
  std::vector<unsigned> w;
  unsigned total = 0;
  auto add = [&](const SmartSegment& s, unsigned per) {
    const int n = static_cast<int>(s.end - s.start);
    w.push_back(static_cast<unsigned>(n > 0 ? n : 0) * per);
    total += w.back();
  };
  for (const auto& s : list)
    if (s->kind == SmartSegment::kReencode) add(*s, 5);
  for (const auto& s : list)
    if (s->kind == SmartSegment::kCopy && NeedsConversion(*s)) add(*s, 1);
  for (const auto& s : list) add(*s, 1);
  for (int i = 0; i < FinalPasses(); ++i) w.push_back(total / 2);
  return w;
}

int KvAviSmartTarget::Fail(const char* what) {
  owner_->Error("%s", what);
  return 0;
}

bool KvAviSmartTarget::Stopped() {
  if (!stopped_ && !owner_->ShouldContinue()) stopped_ = true;
  return stopped_;
}

int KvAviSmartTarget::Run() {
  if (!edit_ || !owner_) return 0;
  KvJoblist* job = owner_;
  edit_->SetDone(0);
  AVIFileInit();
  SmartSegmentList list;
  int k = 0;
  const int result = RunSegments(list, k);
  // Copy segments point at their sources; every other piece is a working file of this run.
  for (auto& seg : list)
    if (seg->kind == SmartSegment::kReencode && !seg->outputPath.empty()) job->DeleteTempFile(seg->outputPath);
  list.clear();
  if (result) job->SetProgressStep(k, 0);  // past the last step: all done
  edit_->SetDone(result ? 1 : 0);
  AVIFileExit();
  return result;
}

int KvAviSmartTarget::RunSegments(SmartSegmentList& list, int& k) {
  KvJoblist* job = owner_;
  const double rate = edit_->GetFrameRate();
  const int a = SmartTimeToFrame(rate, edit_->EarliestStart());
  const int b = SmartTimeToFrame(rate, edit_->LatestEnd());
  PlanEditTarget(edit_, kSmartAviMargin, CopyTest(), list);
  if (list.empty() || b <= a) return Fail("The timeline holds no frames to write.");
  job->Log("==============================================");
  job->LogResource(1108);

  // Copy segments move onto the key frames of their sources.  One that cannot be copied loses
  // its clip: closing the list again re-encodes its frames together with its neighbours.
  for (auto& segPtr : list) {
    SmartSegment& seg = *segPtr;
    if (seg.kind != SmartSegment::kCopy || !seg.clip) continue;
    KvClip* clip = seg.clip;
    const double r = clip->GetFrameRate();
    const double in = clip->GetInPoint(), cs = clip->GetStart(), ce = clip->GetEnd();
    int first = SmartRound(r * in) + static_cast<int>(seg.start) - SmartRound(r * cs);
    int last = SmartRound(r * (ce - cs + in)) + static_cast<int>(seg.end) - SmartRound(r * ce);
    const int plannedFirst = first, plannedLast = last;
    const std::string path = clip->GetSource()->GetFileName();
    int index = 0;
    if (first >= 0 && last > first && FindRange(path, &first, &last, &index)) {
      job->Message(" Real cut [%d,%d]", first, last);
      seg.outputPath = path;
      seg.streamIndex = index;
      seg.firstFrame = first;
      seg.lastFrame = last - 1;  // the key frame at `last` starts what follows
      // One offset between source and timeline frames for both ends, so that the stretch on the
      // timeline holds exactly the frames copied (two roundings of marks that fall between
      // frames could differ by one and overlap the next stretch).
      seg.start = SmartRound(r * cs) + first - SmartRound(r * in);
      seg.end = seg.start + (last - first);
    } else {
      job->Log("Source frames %d to %d could not be copied; they are re-encoded.", plannedFirst, plannedLast);
      seg.outputPath.clear();
      seg.clip = nullptr;
    }
  }
  CloseSegments(list, a, b);
  job->SetProgressWeights(ProgressWeights(list));

  for (auto& seg : list)
    if (seg->kind == SmartSegment::kReencode && !EncodeSegment(*seg, k)) return 0;
  if (!BeforeJoin(list, k)) return 0;
  job->LogResource(1026);
  return JoinSegments(list, k);
}

int KvAviSmartTarget::EncodeSegment(SmartSegment& seg, int& k) {
  KvJoblist* job = owner_;
  const double rate = edit_->GetFrameRate();
  seg.kind = SmartSegment::kReencode;
  seg.clip = nullptr;
  seg.outputPath = job->MakeTempFile("filted_v.avi");
  job->SetProgressStep(k, 1);
  ++k;
  job->LogResource(1103, k, static_cast<int>(seg.start), static_cast<int>(seg.end));
  if (seg.outputPath.empty()) return Fail("A working file for the re-encoded frames could not be made.");
  const int ok = edit_->EncodeRange(SmartFrameToSeconds(rate, seg.start), SmartFrameToSeconds(rate, seg.end),
                                    seg.outputPath.c_str(), nullptr, 0);
  if (Stopped()) return 0;
  const long frames = VideoLength(seg.outputPath, &seg.streamIndex);
  const long want = static_cast<long>(seg.end - seg.start);
  if (!ok || frames != want) {
    if (ok)
      job->Error("The re-encoded frames %d to %d hold %ld pictures where %ld were expected.",
                 static_cast<int>(seg.start), static_cast<int>(seg.end), frames, want);
    else
      job->Error("Frames %d to %d could not be re-encoded.", static_cast<int>(seg.start), static_cast<int>(seg.end));
    return Fail("The smart render stopped: a re-encoded stretch is missing.");
  }
  return 1;
}

int KvAviSmartTarget::CopySamples(PAVISTREAM out, LONG* position, const SmartSegment& seg, PAVISTREAM source,
                                  int lowDelay) {
  KvJoblist* job = owner_;
  const bool copy = seg.kind == SmartSegment::kCopy;
  const LONG first = copy ? seg.firstFrame : 0;
  const LONG last = copy ? seg.lastFrame : AVIStreamLength(source) - 1;
  std::vector<uint8_t> buffer;
  bool haveBuffer = false;
  LONG e = first;
  auto failed = [&](const char* what, HRESULT hr) {
    job->Error("Sample %ld of \"%s\" could not be %s (error 0x%08X).", static_cast<long>(e), seg.outputPath.c_str(),
               what, static_cast<unsigned>(hr));
    return Fail("The smart render stopped: the pieces of the picture could not be joined.");
  };
  while (e <= last) {
    LONG bytes = 0, samples = 0;
    HRESULT hr = AVIStreamRead(source, e, AVISTREAMREAD_CONVENIENT, nullptr, 0, &bytes, &samples);
    if (hr == AVIERR_OK && samples > 0 && e + samples - 1 > last) {
      samples = last - e + 1;
      hr = AVIStreamRead(source, e, samples, nullptr, 0, &bytes, &samples);
    }
    if (hr != AVIERR_OK || samples <= 0 || bytes < 0) return failed("read", hr == AVIERR_OK ? AVIERR_NODATA : hr);
    if (!haveBuffer || buffer.size() != static_cast<size_t>(bytes)) {
      buffer.assign(static_cast<size_t>(bytes), 0);
      haveBuffer = true;
    }
    LONG got = 0, gotSamples = 0;
    hr = AVIStreamRead(source, e, samples, buffer.data(), bytes, &got, &gotSamples);
    if (hr != AVIERR_OK || gotSamples <= 0) return failed("read", hr == AVIERR_OK ? AVIERR_NODATA : hr);
    const bool key = AVIStreamFindSample(source, e, FIND_KEY | FIND_PREV) == e;
    // A re-encoded picture's stream headers say what the copied pictures' say about B pictures.
    if (!copy && lowDelay >= 0 && key && got > 0) SetMpeg4LowDelay(buffer.data(), static_cast<size_t>(got), lowDelay);
    hr = AVIStreamWrite(out, *position, gotSamples, buffer.data(), got, key ? AVIIF_KEYFRAME : 0, nullptr, nullptr);
    if (hr != AVIERR_OK) return failed("written", hr);
    *position += gotSamples;
    e += gotSamples;
    job->ReportProgress(static_cast<double>(e - first) * 100.0 / static_cast<double>(last - first + 1));
    if (Stopped()) return 0;
  }
  return 1;
}

int KvAviSmartTarget::SoundPass(const std::string& joined, int& k) {
  KvJoblist* job = owner_;
  edit_->CloseOutput();
  job->LogResource(1032);
  job->SetProgressStep(k, 1);
  ++k;
  const int result = edit_->EncodeRange(static_cast<double>(edit_->EarliestStart()) * 1e-7,
                                        static_cast<double>(edit_->LatestEnd()) * 1e-7, joined.c_str(), nullptr, 1);
  if (Stopped()) return 0;
  if (!result) return Fail("The smart render stopped: the sound could not be added to the picture.");
  return 1;
}

int KvAviSmartTarget::CopyAll(SmartSegmentList& list, int& k, const std::string& path, bool streamOfFirstPiece) {
  KvJoblist* job = owner_;
  LONG position = 0;
  {
    PAVIFILE out = nullptr;
    if (AVIFileOpen(&out, path.c_str(), OF_CREATE | OF_WRITE, nullptr) != AVIERR_OK || !out)
      return Fail("The joined picture file could not be made.");
    struct OutFile {
      PAVIFILE f;
      ~OutFile() { AVIFileRelease(f); }
    } outFile{out};
    Stream stream;
    // MPEG-4 part 2 copied with B pictures: the low_delay flag of the copied pictures' headers,
    // which the re-encoded pictures' headers and the stream's format then carry too.
    int lowDelay = -1;
    for (auto& segPtr : list) {
      const SmartSegment& seg = *segPtr;
      if (seg.kind != SmartSegment::kCopy || seg.outputPath.empty()) continue;
      AviInput src(seg.outputPath);
      Stream piece;
      LONG bytes = 0, samples = 0;
      if (src.file && AVIFileGetStream(src.file, &piece.s, 0, seg.streamIndex) == AVIERR_OK && piece.s &&
          AVIStreamRead(piece.s, seg.firstFrame, 1, nullptr, 0, &bytes, &samples) == AVIERR_OK && bytes > 0) {
        std::vector<uint8_t> first(static_cast<size_t>(bytes));
        if (AVIStreamRead(piece.s, seg.firstFrame, 1, first.data(), bytes, &bytes, &samples) == AVIERR_OK)
          lowDelay = Mpeg4LowDelay(first.data(), static_cast<size_t>(bytes)) == 0 ? 0 : -1;
      }
      break;
    }
    // The stream as the edit target describes it, or as the first piece's own.
    auto makeStream = [&](PAVISTREAM first) {
      AVISTREAMINFO info = edit_->AviVideoStreamInfo();
      std::vector<uint8_t> format = edit_->VideoFormatBlock();
      if (first) {
        LONG size = 0;
        if (AVIStreamInfo(first, &info, sizeof info) != AVIERR_OK ||
            AVIStreamReadFormat(first, AVIStreamStart(first), nullptr, &size) != AVIERR_OK || size <= 0)
          return false;
        std::snprintf(info.szName, sizeof info.szName, "%s", "stream#1");
        format.assign(static_cast<size_t>(size), 0);
        if (AVIStreamReadFormat(first, AVIStreamStart(first), format.data(), &size) != AVIERR_OK) return false;
      }
      if (lowDelay >= 0 && format.size() > sizeof(BITMAPINFOHEADER))
        SetMpeg4LowDelay(format.data() + sizeof(BITMAPINFOHEADER), format.size() - sizeof(BITMAPINFOHEADER), lowDelay);
      return AVIFileCreateStream(out, &stream.s, &info) == AVIERR_OK && !format.empty() &&
             AVIStreamSetFormat(stream.s, 0, format.data(), static_cast<LONG>(format.size())) == AVIERR_OK;
    };
    if (!streamOfFirstPiece && !makeStream(nullptr)) return Fail("The stream of the joined picture could not be made.");
    int m = k;
    for (auto& segPtr : list) {
      SmartSegment& seg = *segPtr;
      job->SetProgressStep(k, 1);
      ++k;
      if (seg.outputPath.empty()) return Fail("The smart render stopped: a piece of the picture is missing.");
      AviInput src(seg.outputPath);
      Stream piece;
      if (!src.file || AVIFileGetStream(src.file, &piece.s, 0, seg.streamIndex) != AVIERR_OK || !piece.s) {
        job->Error("The piece \"%s\" of the picture could not be opened.", seg.outputPath.c_str());
        return Fail("The smart render stopped: a piece of the picture is missing.");
      }
      if (!stream.s && !makeStream(piece.s)) return Fail("The stream of the joined picture could not be made.");
      if (seg.kind == SmartSegment::kCopy) {
        job->LogResource(1101, m + 1, seg.firstFrame, seg.lastFrame);
        ++m;
      }
      if (!CopySamples(stream.s, &position, seg, piece.s, lowDelay)) return 0;
    }
  }
  // The file is complete once released: read back, it must hold every frame of the timeline.
  const double rate = edit_->GetFrameRate();
  const long frames = static_cast<long>(SmartTimeToFrame(rate, edit_->LatestEnd()) -
                                        SmartTimeToFrame(rate, edit_->EarliestStart()));
  const long written = VideoLength(path);
  if (written != position || position != frames) {
    job->Error("The joined picture holds %ld frames where %ld were expected.", written, frames);
    return Fail("The smart render stopped: the pieces of the picture could not be joined.");
  }
  return 1;
}

int KvAviSmartTarget::JoinSegments(SmartSegmentList& list, int& k) {
  KvJoblist* job = owner_;
  const std::string joined = job->MakeTempFile("vidFull.avi");
  if (joined.empty()) return Fail("A working file for the joined picture could not be made.");
  const int result = CopyAll(list, k, joined, false) && SoundPass(joined, k);
  job->DeleteTempFile(joined);
  return result;
}
