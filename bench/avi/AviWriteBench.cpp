// Writes pictures and sound read from raw files to an AVI through our graph: two source filters,
// the Motion JPEG compressor of the video compressor category, the AVI Mux and the File Writer.
// The pictures (bottom-up BGR, 720x576) are read in a loop; --raw makes the two raw files
// (ten seconds of pictures, SECONDS of sound) that a peer then encodes too.
// usage: avi_write OUT.avi SECONDS FRAMES.raw PCM.raw [--raw]
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/com/Moniker.h"
#include "platform/dshow/CSource.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"

namespace {

// Measures how long a DirectShow graph takes to turn raw pictures and sound into a Motion JPEG
// AVI. With the extra argument, main only calls WriteRaw, which makes the input files from Picture
// and Tone. Otherwise two Source filters read those files, the pictures pass through the
// compressor, and both streams meet in the mux, which the capture graph builder sets up together
// with the file writer. The sources end after a set number of units, and the graph's completion
// event stops the clock. The raw files must match the sizes and rates fixed here, as they carry no
// header.
constexpr int kW = 720, kH = 576, kRate = 48000;
// In units of 100 ns: 400000 is 40 ms, which gives the 25 pictures a second used for the counts
// below.
constexpr REFERENCE_TIME kFrame = 400000;

// Picture n: moving ramps and a bar, bottom-up BGR.
void Picture(int n, uint8_t* p) {
  for (int y = 0; y < kH; ++y) {
    uint8_t* row = p + static_cast<size_t>(y) * kW * 3;
    for (int x = 0; x < kW; ++x) {
      row[x * 3 + 0] = static_cast<uint8_t>((x + n * 4) & 0xFF);
      // Green is a vertical ramp; every other 32-pixel column has one bit flipped, and the columns
      // swap with each picture. At y = 288 the ramp gives 127, or 95 in a flipped column.
      row[x * 3 + 1] = static_cast<uint8_t>((y * 255 / kH) ^ ((x / 32 + n) & 1 ? 0x20 : 0));
      row[x * 3 + 2] = static_cast<uint8_t>(((x + y) / 3 + n * 2) & 0xFF);
    }
  }
}
// Takes the absolute index of the first sample, so the sine waves run on without a jump between
// one-second calls.
void Tone(int64_t first, int count, int16_t* out) {
  for (int i = 0; i < count; ++i) {
    const double t = static_cast<double>(first + i) / kRate;
    out[i * 2] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 440 * t));
    out[i * 2 + 1] = static_cast<int16_t>(8000 * std::sin(2 * M_PI * 660 * t));
  }
}

// One class serves both kinds of input: the flag picks the media type, buffer size and reading
// rule in Stream, and units counts pictures for video but stereo sample pairs for sound.
class Source final : public CSource {
 public:
  class Stream final : public CSourceStream {
   public:
    Stream(Source* f, HRESULT* phr) : CSourceStream("Bench", phr, f, u"Out"), f_(f) {}
    HRESULT GetMediaType(CMediaType* mt) override {
      if (f_->video) {
        VIDEOINFOHEADER v{};
        v.AvgTimePerFrame = kFrame;
        // A positive height means bottom-up rows. A row is 720 * 3 = 2160 bytes, already a
        // multiple of 4, so the raw rows need no padding.
        v.bmiHeader = {sizeof(BITMAPINFOHEADER), kW, kH, 1, 24, BI_RGB, kW * kH * 3, 0, 0, 0, 0};
        mt->InitMediaType();
        mt->SetType(&MEDIATYPE_Video);
        mt->SetSubtype(&MEDIASUBTYPE_RGB24);
        mt->SetFormatType(&FORMAT_VideoInfo);
        mt->SetSampleSize(kW * kH * 3);
        mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof v);
      } else {
        WAVEFORMATEX w{WAVE_FORMAT_PCM, 2, kRate, kRate * 4, 4, 16, 0};
        CreateAudioMediaType(&w, mt, TRUE);
      }
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = 2;
      // The sound buffer holds 1920 sample pairs, 40 ms, the most that FillBuffer reads at once.
      req->cbBuffer = f_->video ? kW * kH * 3 : 1920 * 4;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
    // Reads one picture or sound block and stamps it with its time. S_FALSE tells the base class
    // that the stream has ended; E_FAIL reports a read that came up short.
    HRESULT FillBuffer(IMediaSample* s) override {
      BYTE* p = nullptr;
      s->GetPointer(&p);
      REFERENCE_TIME a = 0, b = 0;
      const size_t frame = static_cast<size_t>(kW) * kH * 3;
      if (f_->video) {
        if (n_ >= f_->units) return S_FALSE;
        if (std::fread(p, 1, frame, f_->file) != frame) {
          // The picture file may be shorter than the film: with 250 pictures stored, picture 250
          // finds the end and starts over from the first. A second short read means not even one
          // whole picture is there.
          std::rewind(f_->file);
          if (std::fread(p, 1, frame, f_->file) != frame) return E_FAIL;
        }
        s->SetActualDataLength(static_cast<LONG>(frame));
        a = n_ * kFrame;
        b = a + kFrame;
        ++n_;
      } else {
        if (n_ >= f_->units) return S_FALSE;
        const int count = static_cast<int>(std::min<int64_t>(1920, f_->units - n_));
        if (std::fread(p, 4, static_cast<size_t>(count), f_->file) != static_cast<size_t>(count)) return E_FAIL;
        s->SetActualDataLength(count * 4);
        // Times come from the running count, not from added-up durations, so rounding can't build
        // up and each block starts where the last one ended. The first runs from 0 to 1920 *
        // 10000000 / 48000 = 400000.
        a = n_ * UNITS / kRate;
        n_ += count;
        b = n_ * UNITS / kRate;
      }
      s->SetTime(&a, &b);
      s->SetSyncPoint(TRUE);
      return S_OK;
    }

   private:
    Source* f_;
    // Units delivered so far, counted as in Source::units.
    int64_t n_ = 0;
  };
  Source(bool v, int64_t u, FILE* f) : CSource("BenchSource", nullptr, GUID_NULL), video(v), units(u), file(f) {
    HRESULT hr = S_OK;
    // The pointer isn't kept here because the CSourceStream constructor adds the pin to the filter
    // it is given.
    new Stream(this, &hr);
  }
  bool video;
  int64_t units;
  FILE* file;
};

// Returns the first pin of the wanted direction, with its reference still held, or null when there
// is none. With freeOnly set, connected pins are passed over.
IPin* Pin(IBaseFilter* f, PIN_DIRECTION want, bool freeOnly) {
  IEnumPins* e = nullptr;
  f->EnumPins(&e);
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    IPin* other = nullptr;
    p->ConnectedTo(&other);
    const bool taken = other != nullptr;
    if (other) other->Release();
    if (SUCCEEDED(p->QueryDirection(&d)) && d == want && !(freeOnly && taken)) break;
    p->Release();
    p = nullptr;
  }
  e->Release();
  return p;
}

int WriteRaw(int seconds, const char* framesPath, const char* pcmPath) {
  FILE* f = std::fopen(framesPath, "wb");
  FILE* a = std::fopen(pcmPath, "wb");
  if (!f || !a) return 1;
  std::vector<uint8_t> pic(static_cast<size_t>(kW) * kH * 3);
  // At most ten seconds of pictures are written, as the reader loops over them: 60 seconds still
  // give 250 pictures, but a full 60 seconds of sound.
  for (int n = 0; n < std::min(seconds, 10) * 25; ++n) {
    Picture(n, pic.data());
    if (std::fwrite(pic.data(), 1, pic.size(), f) != pic.size()) return 1;
  }
  std::vector<int16_t> pcm(static_cast<size_t>(kRate) * 2);
  for (int s = 0; s < seconds; ++s) {
    Tone(static_cast<int64_t>(s) * kRate, kRate, pcm.data());
    std::fwrite(pcm.data(), 2, pcm.size(), a);
  }
  std::fclose(a);
  // Closing flushes the last buffered picture data, so a failure at this point counts too.
  return std::fclose(f) == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 && argc != 6) {
    std::fprintf(stderr, "usage: %s OUT.avi SECONDS FRAMES.raw PCM.raw [--raw]\n", argv[0]);
    return 2;
  }
  const int seconds = std::atoi(argv[2]);
  // OUT.avi isn't touched in this mode.
  if (argc == 6) return WriteRaw(seconds, argv[3], argv[4]);
  FILE* frames = std::fopen(argv[3], "rb");
  FILE* pcm = std::fopen(argv[4], "rb");
  if (!frames || !pcm) {
    std::fprintf(stderr, "cannot open the raw files\n");
    return 1;
  }
  CoInitialize(nullptr);
  IGraphBuilder* graph = nullptr;
  ICaptureGraphBuilder2* cgb = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&graph));
  CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                   reinterpret_cast<void**>(&cgb));
  // Must come before SetOutputFileName, which adds the mux and the file writer to this graph.
  cgb->SetFiltergraph(graph);
  IBaseFilter* mux = nullptr;
  IFileSinkFilter* sink = nullptr;
  const std::u16string out = win::Utf8ToWide(argv[1]);
  if (FAILED(cgb->SetOutputFileName(&MEDIASUBTYPE_Avi, out.c_str(), &mux, &sink))) return 1;
  IFileSinkFilter2* sink2 = nullptr;
  sink->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink2));
  // Replaces an existing output file, so repeated runs can use the same name.
  sink2->SetMode(AM_FILE_OVERWRITE);
  auto* video = new Source(true, seconds * 25, frames);
  auto* audio = new Source(false, static_cast<int64_t>(seconds) * kRate, pcm);
  // Base class filters start with a count of zero; this reference keeps them alive whatever the
  // graph does with its own.
  video->NonDelegatingAddRef();
  audio->NonDelegatingAddRef();
  graph->AddFilter(video, u"Video");
  graph->AddFilter(audio, u"Audio");
  IBindCtx* bc = nullptr;
  CreateBindCtx(0, &bc);
  IMoniker* m = nullptr;
  ULONG eaten = 0;
  // A device moniker's display name: the category's GUID, then the compressor's name within it.
  const std::u16string name = win::Utf8ToWide("@device:cm:" + com::GuidToString(CLSID_VideoCompressorCategory) + "\\MJPG");
  IBaseFilter* mjpg = nullptr;
  if (FAILED(MkParseDisplayName(bc, name.c_str(), &eaten, &m)) ||
      FAILED(m->BindToObject(bc, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&mjpg)))) {
    std::fprintf(stderr, "no Motion JPEG compressor\n");
    return 1;
  }
  graph->AddFilter(mjpg, u"Compressor0");
  // The order matters: the video link takes a mux input first, so the sound has to ask for one
  // that is still free.
  if (FAILED(graph->Connect(Pin(video, PINDIR_OUTPUT, false), Pin(mjpg, PINDIR_INPUT, false))) ||
      FAILED(graph->Connect(Pin(mjpg, PINDIR_OUTPUT, false), Pin(mux, PINDIR_INPUT, true))) ||
      FAILED(graph->Connect(Pin(audio, PINDIR_OUTPUT, false), Pin(mux, PINDIR_INPUT, true)))) {
    std::fprintf(stderr, "the graph could not be connected\n");
    return 1;
  }
  IMediaControl* control = nullptr;
  IMediaEventEx* events = nullptr;
  graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control));
  graph->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events));
  const auto t0 = std::chrono::steady_clock::now();
  if (FAILED(control->Run())) return 1;
  LONG code = 0;
  for (;;) {
    LONG_PTR p1 = 0, p2 = 0;
    // No event within 1000 ms just means waiting again.
    if (events->GetEvent(&code, &p1, &p2, 1000) != S_OK) continue;
    events->FreeEventParams(code, p1, p2);
    if (code == EC_COMPLETE || code == EC_ERRORABORT) break;
  }
  // Taken before Stop, so the time runs from just before Run to the final event.
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  control->Stop();
  std::printf("%.3f\n", secs);
  return code == EC_COMPLETE ? 0 : 1;
}
