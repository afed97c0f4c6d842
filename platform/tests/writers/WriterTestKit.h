/*
 * Makes pictures and sound from formulas, plays them through a DirectShow source and measures what
 * comes back from the written files. Content is the shared description: Picture and Sample compute
 * a frame or a sample from it alone, so a test can work out the expected data again after the run
 * and compare it with what ffmpeg decoded. PatternSource pushes the data from its pins' streaming
 * threads, and the two sinks take whatever a chain delivers. BuildDvAvi joins such a source to the
 * encoder and the file writer; the source must already be in the graph when it is called.
 */
#pragma once
// The writing-filter tests' own pieces: a source of pictures and sound of known content (a
// smooth moving pattern with white flashes at marked frames, a quiet tone with loud beeps at
// the same times), a sink that writes what it gets into a file, and what outside tools say of a
// written file.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/dshow/CBaseRenderer.h"
#include "platform/dshow/CSource.h"
#include "platform/win/WinMediaTypes.h"
#include "tests/harness/TestEnv.h"

namespace wtest {

// PatternSource copies this when it is constructed, so a change made afterwards does not reach the
// pins, though it would alter what the checks expect.
struct Content {
  int width = 720, height = 576;
  int frames = 50;
  int rateNum = 25, rateDen = 1;  // frames per second as a fraction
  int sampleRate = 48000, channels = 2;
  std::vector<int> flashes{10, 37};  // frames shown white, with a beep at their start
  int cycle = 0;                      // >0: the pictures repeat every `cycle` frames (long runs)
  double Fps() const { return static_cast<double>(rateNum) / rateDen; }
  // Length of a frame in 100 ns units, rounded to the nearest: 25/1 gives 400000, and 30000/1001
  // gives 333667 from 333666.67.
  REFERENCE_TIME FrameTime() const { return static_cast<REFERENCE_TIME>(10000000.0 * rateDen / rateNum + 0.5); }
  // Sound samples per channel for the whole run. The product is formed in 64 bits before the
  // division, and a partial sample is dropped: 40 frames at 30000/1001 and 32000 Hz give 42709
  // from 42709.33.
  int64_t Samples() const { return static_cast<int64_t>(frames) * sampleRate * rateDen / rateNum; }
  bool IsFlash(int k) const {
    for (int f : flashes)
      if (f == k) return true;
    return false;
  }
};

// The picture of frame k, 24-bit bottom-up rows of (width * 3) bytes rounded to 4.
inline std::vector<uint8_t> Picture(const Content& c, int k) {
  const size_t stride = DibStride(c.width, 24);
  // The buffer starts zeroed, so the padding at the end of a row keeps a fixed value; the loops
  // below write only the picture bytes.
  std::vector<uint8_t> p(stride * static_cast<size_t>(c.height));
  for (int y = 0; y < c.height; ++y) {
    uint8_t* row = p.data() + static_cast<size_t>(c.height - 1 - y) * stride;  // y counts from the top
    for (int x = 0; x < c.width; ++x) {
      uint8_t* px = row + static_cast<size_t>(x) * 3;
      if (c.IsFlash(k)) {
        // A mean of 235 is above the 200 that FlashTimes asks for, while the patterned frames stay
        // far below it.
        px[0] = px[1] = px[2] = 235;
        continue;
      }
      const double u = static_cast<double>(x) / c.width, v = static_cast<double>(y) / c.height;
      // Bytes lie in the order blue, green, red. Only red depends on k: its wave moves by a
      // fiftieth of the width per frame, so unflashed pictures repeat after 50 frames. The
      // amplitudes keep red and green within 38 to 218 and blue within 68 to 188, so the casts
      // cannot overflow.
      px[2] = static_cast<uint8_t>(128 + 90 * std::sin(6.2831853 * (u + k / 50.0)));
      px[1] = static_cast<uint8_t>(128 + 90 * std::sin(6.2831853 * v * 1.5));
      px[0] = static_cast<uint8_t>(128 + 60 * std::cos(6.2831853 * (u + v) * 0.5));
    }
  }
  return p;
}

// Sample s of channel ch: a quiet tone, a loud 1 kHz beep for 40 ms from each flash.
inline int16_t Sample(const Content& c, int64_t s, int ch) {
  // The value depends on the sample's index and on no earlier call, so a test gets exactly the
  // numbers the source sent, in whatever order it asks.
  const double t = static_cast<double>(s) / c.sampleRate;
  for (int f : c.flashes) {
    const double start = f / c.Fps();
    // The beep starts at phase zero with its frame: frame 10 at 25 frames a second is 0.4 s, which
    // is sample 19200 at 48000 Hz, and it lasts about 1920 samples. It is the same on each channel
    // and replaces the tone. Its peak of 20000 passes the 8000 that BeepTimes looks for.
    if (t >= start && t < start + 0.04) return static_cast<int16_t>(20000 * std::sin(6.2831853 * 1000 * (t - start)));
  }
  // Channel 0 hums at 440 Hz and the others at 660 Hz, so swapped channels show up in a
  // sample-by-sample comparison. The peak of 1000 stays well under the beep threshold.
  return static_cast<int16_t>(1000 * std::sin(6.2831853 * (ch ? 660 : 440) * t));
}

// A push source with a pin for each kind of stream asked for. Each pin runs on its own thread and
// keeps its own position; picture and sound are tied together only by their time stamps, which
// both count from zero.
class PatternSource final : public CSource {
 public:
  class Video final : public CSourceStream {
   public:
    Video(PatternSource* f, HRESULT* phr) : CSourceStream("pattern video", phr, f, u"Video"), owner_(f) {}
    HRESULT GetMediaType(CMediaType* mt) override {
      const Content& c = owner_->content;
      mt->InitMediaType();
      mt->majortype = MEDIATYPE_Video;
      mt->subtype = MEDIASUBTYPE_RGB24;
      mt->formattype = FORMAT_VideoInfo;
      auto* vih = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
      // A test can announce a frame time that differs from the content's, 0 included, to see how a
      // filter answers the type. The stamps set in FillBuffer still follow the content's rate.
      vih->AvgTimePerFrame = owner_->declaredFrameTime >= 0 ? owner_->declaredFrameTime : c.FrameTime();
      vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      vih->bmiHeader.biWidth = c.width;
      // A positive height means bottom-up rows, which is how Picture lays them out.
      vih->bmiHeader.biHeight = c.height;
      vih->bmiHeader.biPlanes = 1;
      vih->bmiHeader.biBitCount = 24;
      vih->bmiHeader.biSizeImage = DibStride(c.width, 24) * static_cast<DWORD>(c.height);
      mt->SetSampleSize(vih->bmiHeader.biSizeImage);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = 3;
      // A buffer has to hold one whole padded picture, since FillBuffer copies it in a single
      // piece.
      req->cbBuffer = static_cast<LONG>(DibStride(owner_->content.width, 24) * static_cast<DWORD>(owner_->content.height));
      // Zero means that nobody downstream asked for an alignment; allocators want at least 1.
      if (req->cbAlign == 0) req->cbAlign = 1;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
    HRESULT OnThreadStartPlay() override {
      // Playing again after a stop starts from the first frame.
      next_ = 0;
      return S_OK;
    }
    HRESULT FillBuffer(IMediaSample* s) override {
      const Content& c = owner_->content;
      // S_FALSE tells the base class that the stream is over, and it then sends the end of stream
      // downstream.
      if (next_ >= c.frames) return S_FALSE;
      std::vector<uint8_t> fresh;
      const std::vector<uint8_t>* pic = &fresh;
      // The first cycle draws its pictures and later ones copy them: with a cycle of 25, frame 60
      // uses picture 10. Only the video pin touches the cache, so it needs no lock.
      if (c.cycle > 0) {
        auto& cache = owner_->pictures;
        const size_t k = static_cast<size_t>(next_ % c.cycle);
        if (cache.size() <= k) cache.resize(k + 1);
        if (cache[k].empty()) cache[k] = Picture(c, static_cast<int>(k));
        // The pointer is used only within this call, because a later resize may move the vectors.
        pic = &cache[k];
      } else {
        fresh = Picture(c, next_);
      }
      BYTE* p = nullptr;
      s->GetPointer(&p);
      std::memcpy(p, pic->data(), pic->size());
      s->SetActualDataLength(static_cast<LONG>(pic->size()));
      // Stamps are computed from the frame number and not by adding up FrameTime, so rounding does
      // not pile up: at 30000/1001 frame 3 starts at 1001000, while three times 333667 would be
      // 1001001. The end uses the same formula, so it meets the next frame's start.
      REFERENCE_TIME a = static_cast<REFERENCE_TIME>(next_ * 1e7 * c.rateDen / c.rateNum);
      REFERENCE_TIME b = static_cast<REFERENCE_TIME>((next_ + 1) * 1e7 * c.rateDen / c.rateNum);
      s->SetTime(&a, &b);
      // The pictures are uncompressed, so each one can be decoded by itself.
      s->SetSyncPoint(TRUE);
      ++next_;
      return S_OK;
    }

   private:
    PatternSource* owner_;
    int next_ = 0;
  };

  class Audio final : public CSourceStream {
   public:
    Audio(PatternSource* f, HRESULT* phr) : CSourceStream("pattern audio", phr, f, u"Audio"), owner_(f) {}
    HRESULT GetMediaType(CMediaType* mt) override {
      const Content& c = owner_->content;
      mt->InitMediaType();
      mt->majortype = MEDIATYPE_Audio;
      mt->subtype = MEDIASUBTYPE_PCM;
      mt->formattype = FORMAT_WaveFormatEx;
      auto* w = reinterpret_cast<WAVEFORMATEX*>(mt->AllocFormatBuffer(sizeof(WAVEFORMATEX)));
      w->wFormatTag = WAVE_FORMAT_PCM;
      w->nChannels = static_cast<WORD>(c.channels);
      w->nSamplesPerSec = static_cast<DWORD>(c.sampleRate);
      w->wBitsPerSample = 16;
      w->nBlockAlign = static_cast<WORD>(2 * c.channels);
      w->nAvgBytesPerSec = w->nSamplesPerSec * w->nBlockAlign;
      mt->SetSampleSize(w->nBlockAlign);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = 4;
      // Room for 1152 samples per channel at two bytes each, 4608 bytes for stereo. FillBuffer
      // never writes more than this, so the two numbers 1152 must change together.
      req->cbBuffer = 1152 * 2 * owner_->content.channels;
      if (req->cbAlign == 0) req->cbAlign = 1;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
    HRESULT OnThreadStartPlay() override {
      next_ = 0;
      return S_OK;
    }
    HRESULT FillBuffer(IMediaSample* s) override {
      const Content& c = owner_->content;
      const int64_t total = c.Samples();
      if (next_ >= total) return S_FALSE;
      // The last buffer may be short: 42709 samples fill 37 buffers and leave 85 for the last one.
      const int64_t n = std::min<int64_t>(1152, total - next_);
      BYTE* p = nullptr;
      s->GetPointer(&p);
      auto* out = reinterpret_cast<int16_t*>(p);
      for (int64_t i = 0; i < n; ++i)
        for (int ch = 0; ch < c.channels; ++ch) out[i * c.channels + ch] = Sample(c, next_ + i, ch);
      s->SetActualDataLength(static_cast<LONG>(n * 2 * c.channels));
      // Both times come from absolute sample positions, so neighbouring buffers meet without gap
      // or overlap; 1152 samples at 48000 Hz last 240000 units.
      REFERENCE_TIME a = next_ * 10000000 / c.sampleRate, b = (next_ + n) * 10000000 / c.sampleRate;
      s->SetTime(&a, &b);
      s->SetSyncPoint(TRUE);
      next_ += n;
      return S_OK;
    }

   private:
    PatternSource* owner_;
    int64_t next_ = 0;
  };

  // The new pins are not lost: the CSourceStream constructor adds each one to this filter, which
  // deletes it at its own end. The content is already in place when they are made, because members
  // are initialised before the body runs.
  PatternSource(const Content& c, bool video, bool audio) : CSource("PatternSource", nullptr, GUID_NULL), content(c) {
    HRESULT hr = S_OK;
    if (video) new Video(this, &hr);
    if (audio) new Audio(this, &hr);
  }
  Content content;
  REFERENCE_TIME declaredFrameTime = -1;  // the frame time the type names; -1: the content's
  std::vector<std::vector<uint8_t>> pictures;  // the cycle's pictures, made once
};

// Writes every sample into a file (in order), whatever its type.
class DumpSink final : public CBaseRenderer {
 public:
  explicit DumpSink(const std::string& path) : CBaseRenderer(GUID_NULL, "dump sink", nullptr, &hr_), f_(path, std::ios::binary) {}
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  // The base class is given no clock, so samples are rendered as soon as they arrive instead of at
  // their time stamps, and a test need not run in real time.
  HRESULT SetSyncSource(IReferenceClock*) override { return CBaseRenderer::SetSyncSource(nullptr); }
  HRESULT DoRenderSample(IMediaSample* s) override {
    BYTE* p = nullptr;
    s->GetPointer(&p);
    f_.write(reinterpret_cast<const char*>(p), s->GetActualDataLength());
    // Flushing before the count goes up means that each sample counted has already left the
    // stream's buffer, even while the sink is still alive.
    f_.flush();
    ++samples;
    return S_OK;
  }
  // Atomic because the streaming thread counts while the test's thread reads.
  std::atomic<int> samples{0};

 private:
  HRESULT hr_ = S_OK;
  std::ofstream f_;
};

// Counts the samples and bytes it gets, whatever their type.
class CountSink final : public CBaseRenderer {
 public:
  CountSink() : CBaseRenderer(GUID_NULL, "count sink", nullptr, &hr_) {}
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  // Without a clock, as in DumpSink, the graph runs as fast as its filters can.
  HRESULT SetSyncSource(IReferenceClock*) override { return CBaseRenderer::SetSyncSource(nullptr); }
  HRESULT DoRenderSample(IMediaSample* s) override {
    ++samples;
    bytes += static_cast<size_t>(s->GetActualDataLength());
    return S_OK;
  }
  std::atomic<int> samples{0};
  std::atomic<size_t> bytes{0};

 private:
  HRESULT hr_ = S_OK;
};

// ffprobe's entries of one stream ("v:0", "a:0") as key=value.
inline std::map<std::string, std::string> StreamInfo(const std::string& path, const std::string& stream,
                                                     bool count = false) {
  // With count set, ffprobe decodes the whole stream to give a number in nb_read_frames; that is
  // slow, so callers ask for it only where they check it.
  std::string out;
  cwtest::RunCommand("ffprobe -v error " + std::string(count ? "-count_frames " : "") + "-select_streams " + stream +
                         " -show_streams -of default=nw=1 '" + path + "'",
                     &out);
  std::map<std::string, std::string> m;
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(pos, nl - pos);
    size_t eq = line.find('=');
    // The line is split at its first '=', so a value may contain more of them. A key ffprobe did
    // not print reads as an empty string through operator[], which makes a comparison fail instead
    // of the test crash.
    if (eq != std::string::npos) m[line.substr(0, eq)] = line.substr(eq + 1);
    pos = nl + 1;
  }
  return m;
}

// What `ffmpeg -v error -xerror` says while decoding every stream (empty: clean).
inline std::string DecodeErrors(const std::string& path) {
  std::string out;
  int rc = cwtest::RunCommand("ffmpeg -nostdin -v error -xerror -threads 1 -i '" + path + "' -f null - 2>&1", &out);
  // A failure that printed nothing still gives a text, so an empty result means both exit code 0
  // and no message.
  if (rc != 0 && out.empty()) out = "exit " + std::to_string(rc);
  return out;
}

// The decoded pictures (bottom-up BGR rows without padding) and sound (interleaved s16).
inline std::vector<std::vector<uint8_t>> DecodedPictures(const std::string& path, int w, int h) {
  std::string raw;
  // Passthrough stops ffmpeg from repeating or dropping pictures to even out the rate, so the
  // count is that of the decoded frames. The flip turns ffmpeg's top-down rows into Picture's
  // bottom-up order. There is no 2>&1 here, since a message among the raw bytes would shift the
  // pictures.
  cwtest::RunCommand("ffmpeg -nostdin -v error -threads 1 -i '" + path +
                         "' -map 0:v:0 -fps_mode passthrough -vf vflip -f rawvideo -pix_fmt bgr24 -",
                     &raw);
  const size_t size = static_cast<size_t>(w) * static_cast<size_t>(h) * 3;
  std::vector<std::vector<uint8_t>> v;
  // Cuts the output into pictures of equal size, 230400 bytes each for 320 x 240. An incomplete
  // rest is dropped, so callers check the number of pictures.
  for (size_t off = 0; off + size <= raw.size(); off += size)
    v.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(off), raw.begin() + static_cast<std::ptrdiff_t>(off + size));
  return v;
}

// ffmpeg converts to the channels and rate named here, so pass the file's own values when samples
// are to be compared exactly.
inline std::vector<int16_t> DecodedSound(const std::string& path, int channels, int rate) {
  std::string raw;
  cwtest::RunCommand("ffmpeg -nostdin -v error -threads 1 -i '" + path + "' -map 0:a:0 -f s16le -ac " +
                         std::to_string(channels) + " -ar " + std::to_string(rate) + " -",
                     &raw);
  // An odd last byte is dropped. The bytes are copied as they are, which gives the right values on
  // a little-endian machine.
  std::vector<int16_t> s(raw.size() / 2);
  std::memcpy(s.data(), raw.data(), s.size() * 2);
  return s;
}

// PSNR of a decoded picture (unpadded rows) against the source picture of frame k.
inline double Psnr(const Content& c, int k, const std::vector<uint8_t>& decoded) {
  // Made anew from the formula. For content with a cycle, k has to be the index within the cycle,
  // because that is what the source drew.
  std::vector<uint8_t> pic = Picture(c, k);
  // The source rows are padded to 4 bytes and the decoded ones are not, so each side needs its own
  // step. The decoded buffer must hold height times row bytes.
  const size_t stride = DibStride(c.width, 24), row = static_cast<size_t>(c.width) * 3;
  double se = 0;
  for (int y = 0; y < c.height; ++y)
    for (size_t i = 0; i < row; ++i) {
      const double d = static_cast<double>(pic[static_cast<size_t>(y) * stride + i]) - decoded[static_cast<size_t>(y) * row + i];
      se += d * d;
    }
  const double mse = se / (static_cast<double>(row) * c.height);
  // Equal pictures would divide by zero, so 99 stands for a perfect match. A mean squared error of
  // 6.5025 gives 65025 / 6.5025 = 10000, which is 40 dB.
  return mse <= 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

// Times (seconds) of the flashes in decoded pictures and of the beeps' starts in decoded sound.
inline std::vector<double> FlashTimes(const std::vector<std::vector<uint8_t>>& pics, double fps) {
  std::vector<double> t;
  for (size_t k = 0; k < pics.size(); ++k) {
    double sum = 0;
    for (uint8_t b : pics[k]) sum += b;
    // A picture counts as a flash when its mean byte is over 200. Bright pictures within 0.2 s of
    // the last recorded time belong to the same flash; the default frames 10 and 37 at 25 frames a
    // second give 0.4 and 1.48.
    if (sum / static_cast<double>(pics[k].size()) > 200 && (t.empty() || k / fps - t.back() > 0.2)) t.push_back(k / fps);
  }
  return t;
}
// Looks at the first channel only, which is enough because a beep is the same on each channel.
inline std::vector<double> BeepTimes(const std::vector<int16_t>& s, int channels, int rate) {
  std::vector<double> t;
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(channels)) {
    if (std::abs(s[i]) > 8000) {
      const double at = static_cast<double>(i / static_cast<size_t>(channels)) / rate;
      // A 1 kHz beep crosses the threshold many times in its 40 ms; the 0.2 s gap reduces them to
      // one entry. The time found lies slightly after the true start, about 0.07 ms, as the sine
      // first has to climb from 0 to 8000.
      if (t.empty() || at - t.back() > 0.2) t.push_back(at);
    }
  }
  return t;
}

}  // namespace wtest

#include "platform/com/ComCreate.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/filters/DvEncoder.h"
#include "platform/win/WinStrings.h"

namespace wtest {

// The DV-AVI output graph as the encoding instance builds it, behind a source filter's "Video"
// and "Audio" pins: the capture graph builder's AVI Mux and File Writer, the DV Video Encoder,
// for type 1 the DV Mux.  The graph holds everything; false on any failure.
inline bool BuildDvAvi(IGraphBuilder* g, IBaseFilter* src, const std::string& path, bool type1, bool ntsc) {
  // A name the filter does not have leaves a null pointer, which is tested before the pin is
  // rendered.
  auto pin = [](IBaseFilter* f, const char16_t* name) {
    IPin* p = nullptr;
    f->FindPin(name, &p);
    return p;
  };
  // Returns the first pin of the wanted direction with a reference the caller must release, or
  // null. Pins passed over are released on the way.
  auto first = [](IBaseFilter* f, PIN_DIRECTION want) -> IPin* {
    IEnumPins* e = nullptr;
    f->EnumPins(&e);
    IPin* p = nullptr;
    while (e && e->Next(1, &p, nullptr) == S_OK) {
      PIN_DIRECTION d;
      p->QueryDirection(&d);
      if (d == want) break;
      p->Release();
      p = nullptr;
    }
    if (e) e->Release();
    return p;
  };
  ICaptureGraphBuilder2* cgb = nullptr;
  CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                   reinterpret_cast<void**>(&cgb));
  if (!cgb || FAILED(cgb->SetFiltergraph(g))) return false;
  IBaseFilter* mux = nullptr;
  IFileSinkFilter* sink = nullptr;
  // The builder creates the AVI Mux and the File Writer, puts them into the graph and connects
  // them; both come back with references of their own.
  bool ok = SUCCEEDED(cgb->SetOutputFileName(&MEDIASUBTYPE_Avi, win::Utf8ToWide(path).c_str(), &mux, &sink));
  // Both streams are rendered into this filter. For type 2 it is the AVI Mux, which stores picture
  // and sound as two streams; for type 1 it becomes the DV Mux, which joins them into one.
  IBaseFilter* target = mux;
  IBaseFilter* dvMux = nullptr;
  if (ok && type1) {
    CoCreateInstance(CLSID_DVMux, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&dvMux));
    ok = dvMux && SUCCEEDED(g->AddFilter(dvMux, u"DV Mux"));
    IPin* o = ok ? first(dvMux, PINDIR_OUTPUT) : nullptr;
    IPin* i = ok ? first(mux, PINDIR_INPUT) : nullptr;
    // The DV Mux is connected to the AVI Mux before it has any input, so the two RenderStream
    // calls need to reach no further than the DV Mux.
    ok = ok && o && i && SUCCEEDED(g->Connect(o, i));
    if (o) o->Release();
    if (i) i->Release();
    target = dvMux;
  }
  IBaseFilter* enc = nullptr;
  CoCreateInstance(CLSID_DVVidEnc, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&enc));
  IDVEnc* dv = nullptr;
  // The standard has to be set before the encoder is connected, because it refuses a change
  // afterwards. The 720x480 constant serves PAL as well, where it means 720 x 576.
  ok = ok && enc && SUCCEEDED(enc->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dv))) &&
       SUCCEEDED(dv->put_IFormatResolution(ntsc ? DVENCODERVIDEOFORMAT_NTSC : DVENCODERVIDEOFORMAT_PAL,
                                           DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, 0, nullptr)) &&
       SUCCEEDED(g->AddFilter(enc, u"Compressor0"));
  IPin* v = pin(src, u"Video");
  IPin* a = pin(src, u"Audio");
  // The picture passes through the encoder on its way to the target, while the sound goes there
  // with no filter named in between.
  ok = ok && v && SUCCEEDED(cgb->RenderStream(nullptr, nullptr, v, enc, target));
  ok = ok && a && SUCCEEDED(cgb->RenderStream(nullptr, nullptr, a, nullptr, target));
  // Failures after the builder is set up end here too, so whatever was obtained is released once.
  // The graph keeps its filters alive by its own references.
  for (IUnknown* u : std::initializer_list<IUnknown*>{v, a, dv, enc, dvMux, sink, mux, cgb})
    if (u) u->Release();
  return ok;
}

}  // namespace wtest
