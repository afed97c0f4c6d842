// How fast our output graph writes DV-AVI: raw pictures and sound from files through the DV
// Video Encoder, the DV Mux (type 1) and the AVI Mux into the File Writer, as the DV-AVI output
// graph builds it.
// usage: cw_dvavi_bench PICTURES.bgr SOUND.s16 FRAMES OUT.avi TYPE   (TYPE 1 or 2; PAL 720x576,
//        48 kHz stereo; the pictures top-down BGR)  -> prints "frames N seconds S"
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/com/ComInit.h"
#include "platform/dshow/CSource.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/dshow/filters/DvEncoder.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"

namespace {

// Rows are 2160 bytes, already a multiple of four, so the packed rows of the file serve as DIB
// rows without padding. One picture is 720 * 576 * 3 = 1244160 bytes.
constexpr int kW = 720, kH = 576;
constexpr LONG kPicture = kW * kH * 3;

// A push source with one video and one sound pin. Both streams read the public fields below
// through a plain pointer, so main fills these before the graph runs.
class RawSource final : public CSource {
 public:
  class Stream final : public CSourceStream {
   public:
    // The pin names matter: main finds the two pins by "Video" and "Audio".
    Stream(RawSource* f, HRESULT* phr, bool video)
        : CSourceStream("raw", phr, f, video ? u"Video" : u"Audio"), owner_(f), video_(video) {}
    HRESULT GetMediaType(CMediaType* mt) override {
      mt->InitMediaType();
      if (video_) {
        mt->majortype = MEDIATYPE_Video;
        mt->subtype = MEDIASUBTYPE_RGB24;
        mt->formattype = FORMAT_VideoInfo;
        auto* v = reinterpret_cast<VIDEOINFOHEADER*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER)));
        // In units of 100 ns: 40 ms a picture, 25 pictures a second.
        v->AvgTimePerFrame = 400000;
        v->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
        v->bmiHeader.biWidth = kW;
        v->bmiHeader.biHeight = -kH;  // top-down, as ffmpeg writes them
        v->bmiHeader.biPlanes = 1;
        v->bmiHeader.biBitCount = 24;
        v->bmiHeader.biSizeImage = kPicture;
        mt->SetSampleSize(kPicture);
      } else {
        mt->majortype = MEDIATYPE_Audio;
        mt->subtype = MEDIASUBTYPE_PCM;
        mt->formattype = FORMAT_WaveFormatEx;
        auto* w = reinterpret_cast<WAVEFORMATEX*>(mt->AllocFormatBuffer(sizeof(WAVEFORMATEX)));
        w->wFormatTag = WAVE_FORMAT_PCM;
        w->nChannels = 2;
        w->nSamplesPerSec = 48000;
        w->wBitsPerSample = 16;
        // Two channels of two bytes make a 4-byte sample frame, and 48000 of these a second make
        // the 192000 below.
        w->nBlockAlign = 4;
        w->nAvgBytesPerSec = 192000;
        mt->SetSampleSize(4);
      }
      return S_OK;
    }
    // One buffer holds a whole picture, or 1152 sample frames of sound (4608 bytes), the most
    // FillBuffer writes at a time.
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = 4;
      req->cbBuffer = video_ ? kPicture : 1152 * 4;
      if (req->cbAlign == 0) req->cbAlign = 1;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
    // Each start of streaming counts from zero again, so the time stamps start at zero too.
    HRESULT OnThreadStartPlay() override {
      n_ = 0;
      return S_OK;
    }
    // Runs on the pin's own thread. S_FALSE tells the base class that the stream is over, and it
    // then sends end of stream downstream.
    HRESULT FillBuffer(IMediaSample* s) override {
      BYTE* p = nullptr;
      s->GetPointer(&p);
      if (video_) {
        if (n_ >= owner_->frames) return S_FALSE;
        // The stored pictures repeat until the asked number is sent: with 50 stored, picture 120
        // is stored picture 20.
        std::memcpy(p, owner_->pictures.data() + static_cast<size_t>(n_ % owner_->stored) * kPicture, kPicture);
        s->SetActualDataLength(kPicture);
        REFERENCE_TIME a = n_ * 400000LL, b = a + 400000;
        s->SetTime(&a, &b);
      } else {
        // 48000 / 25 = 1920 sample frames go with each picture, so sound and video end at the same
        // time.
        const int64_t total = static_cast<int64_t>(owner_->frames) * 1920;
        if (n_ >= total) return S_FALSE;
        // The last block may be short: for one picture the blocks are 1152 and 768 sample frames.
        const int64_t k = std::min<int64_t>(1152, total - n_);
        const size_t have = owner_->sound.size() / 4;
        // Copied one sample frame at a time, because the sound also repeats and a block may run
        // across its end.
        for (int64_t i = 0; i < k; ++i)
          std::memcpy(p + i * 4, owner_->sound.data() + static_cast<size_t>((n_ + i) % static_cast<int64_t>(have)) * 4, 4);
        s->SetActualDataLength(static_cast<LONG>(k * 4));
        // Both times come from the running count and not from a sum of durations, so a block
        // starts exactly where the last one ended. The first block runs from 0 to 240000.
        REFERENCE_TIME a = n_ * 10000000 / 48000, b = (n_ + k) * 10000000 / 48000;
        s->SetTime(&a, &b);
        // The shared increment below adds the last one, so sound advances by k in all.
        n_ += k - 1;
      }
      s->SetSyncPoint(TRUE);
      ++n_;
      return S_OK;
    }

   private:
    RawSource* owner_;
    bool video_;
    // Position in the stream: pictures for video, sample frames for sound.
    int64_t n_ = 0;
  };
  // The streams attach themselves to the filter in their base constructor, and the filter owns
  // them from then on, so the pointers are not kept here.
  RawSource() : CSource("raw source", nullptr, GUID_NULL) {
    HRESULT hr = S_OK;
    new Stream(this, &hr, true);
    new Stream(this, &hr, false);
  }
  std::vector<uint8_t> pictures, sound;
  // How many whole pictures the vector holds, and how many to send; the second may be larger.
  int stored = 0, frames = 0;
};

// A file that cannot be opened gives an empty vector, which main turns into exit code 1.
std::vector<uint8_t> ReadAll(const char* path) {
  std::ifstream f(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

IBaseFilter* Make(const GUID& clsid) {
  IBaseFilter* f = nullptr;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f));
  return f;
}

}  // namespace

// Exit codes: 0 when the graph completed, 2 for wrong usage, 3 when the AVI Mux is not registered,
// 1 for other failures.
int main(int argc, char** argv) {
  if (argc < 6) {
    std::fprintf(stderr, "usage: cw_dvavi_bench PICTURES.bgr SOUND.s16 FRAMES OUT.avi TYPE\n");
    return 2;
  }
  CoInitializeEx(nullptr, 0);
  auto* src = new RawSource;
  src->pictures = ReadAll(argv[1]);
  src->sound = ReadAll(argv[2]);
  src->stored = static_cast<int>(src->pictures.size() / kPicture);
  src->frames = std::atoi(argv[3]);
  const bool type1 = std::atoi(argv[5]) == 1;
  // FillBuffer takes remainders by both counts, so neither may be zero.
  if (src->stored == 0 || src->sound.size() < 4) return 1;
  IGraphBuilder* g = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
  ICaptureGraphBuilder2* cgb = nullptr;
  CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC_SERVER, IID_ICaptureGraphBuilder2,
                   reinterpret_cast<void**>(&cgb));
  if (!g || !cgb || FAILED(cgb->SetFiltergraph(g))) return 1;
  IBaseFilter* srcF = nullptr;
  // Takes the counted reference that the release of srcF at the end gives back.
  src->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&srcF));
  g->AddFilter(srcF, u"Source");
  IBaseFilter* mux = nullptr;
  IFileSinkFilter* sink = nullptr;
  const std::u16string out = win::Utf8ToWide(argv[4]);
  // Adds the AVI Mux and the File Writer to the graph and hands back a reference to each.
  const HRESULT made = cgb->SetOutputFileName(&MEDIASUBTYPE_Avi, out.c_str(), &mux, &sink);
  if (made == REGDB_E_CLASSNOTREG) return 3;  // no AVI Mux in this build
  if (FAILED(made)) return 1;
  IFileSinkFilter2* sink2 = nullptr;
  sink->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink2));
  sink2->SetMode(AM_FILE_OVERWRITE);
  // The filter both streams are rendered into. For type 1 the DV Mux joins picture and sound into
  // one stream for a single AVI Mux input; for type 2 the AVI Mux takes them as two streams.
  IBaseFilter* target = mux;
  if (type1) {
    target = Make(CLSID_DVMux);
    g->AddFilter(target, u"DV Mux");
    IPin* o = dshow::FirstPin(target, PINDIR_OUTPUT);
    IPin* i = dshow::FirstPin(mux, PINDIR_INPUT);
    if (FAILED(g->Connect(o, i))) return 1;
    o->Release();
    i->Release();
  }
  IBaseFilter* enc = Make(CLSID_DVVidEnc);
  IDVEnc* dv = nullptr;
  enc->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dv));
  // Set before the pins are connected, since it decides the encoder's output type. The 720x480
  // value stands for full size, which in PAL is 720x576.
  dv->put_IFormatResolution(DVENCODERVIDEOFORMAT_PAL, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, 0, nullptr);
  g->AddFilter(enc, u"Compressor0");
  IPin* vOut = nullptr;
  IPin* aOut = nullptr;
  srcF->FindPin(u"Video", &vOut);
  srcF->FindPin(u"Audio", &aOut);
  if (FAILED(cgb->RenderStream(nullptr, nullptr, vOut, enc, target))) return 1;
  if (FAILED(cgb->RenderStream(nullptr, nullptr, aOut, nullptr, target))) return 1;
  IMediaControl* mc = nullptr;
  IMediaEvent* ev = nullptr;
  g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
  g->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&ev));
  // Loading the files and building the graph stay out of the measured time; stopping the graph is
  // in it.
  const auto t0 = std::chrono::steady_clock::now();
  if (FAILED(mc->Run())) return 1;
  LONG code = 0;
  // Waits ten minutes at most. On a timeout the code is not EC_COMPLETE, so the figures are still
  // printed but the exit code is 1.
  ev->WaitForCompletion(600000, &code);
  mc->Stop();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf("frames %d seconds %.3f\n", src->frames, secs);
  vOut->Release();
  aOut->Release();
  ev->Release();
  mc->Release();
  dv->Release();
  enc->Release();
  // For type 2 target is the same pointer as mux with no reference of its own, so a release here
  // would be one too many.
  if (target != mux) target->Release();
  sink2->Release();
  sink->Release();
  mux->Release();
  srcF->Release();
  cgb->Release();
  g->Release();
  return code == EC_COMPLETE ? 0 : 1;
}
