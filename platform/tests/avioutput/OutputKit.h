#pragma once
// The tests' own sources for output graphs: pictures and sound of known content, computed
// again by the checks; a graph that writes them to an AVI file through the capture graph
// builder, compressors bound from their monikers and the AVI Mux; the checks by ffprobe and
// ffmpeg.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/com/Moniker.h"
#include "platform/com/PropertyBag.h"
#include "platform/dshow/CSource.h"
#include "platform/dshow/CompressInterfaces.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"
#include "tests/harness/TestEnv.h"

namespace outkit {

// Frame `i` of w x h, bottom-up 24-bit BGR rows without padding (w is a multiple of 4 here):
// smooth ramps that move, and the frame number in a bar, so that frames can be told apart.
inline std::vector<uint8_t> Picture(int w, int h, int i) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * 3);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* px = &p[(static_cast<size_t>(y) * w + x) * 3];
      px[0] = static_cast<uint8_t>((x * 200 / w + i * 3) & 0xFF);
      px[1] = static_cast<uint8_t>(y * 200 / h + 20);
      px[2] = static_cast<uint8_t>(((x + y) * 100 / (w + h) + i * 7) & 0xFF);
      if (y < h / 8 && x < (i % 16 + 1) * w / 17) px[0] = px[1] = px[2] = 240;
    }
  return p;
}

// Sample `n` of channel `c`: a tone of its own per channel.
inline int16_t Tone(int64_t n, int c, int rate) {
  const double f = c == 0 ? 440.0 : 660.0;
  return static_cast<int16_t>(std::lround(9000.0 * std::sin(2 * M_PI * f * static_cast<double>(n) / rate)));
}

class VideoSource final : public CSource {
 public:
  class Stream final : public CSourceStream {
   public:
    Stream(VideoSource* f, HRESULT* phr) : CSourceStream("Test video", phr, f, u"Video"), f_(f) {}
    HRESULT GetMediaType(CMediaType* mt) override {
      VIDEOINFOHEADER v{};
      v.AvgTimePerFrame = f_->frameTime;
      v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
      v.bmiHeader.biWidth = f_->w;
      v.bmiHeader.biHeight = f_->h;
      v.bmiHeader.biPlanes = 1;
      v.bmiHeader.biBitCount = 24;
      v.bmiHeader.biCompression = BI_RGB;
      v.bmiHeader.biSizeImage = static_cast<DWORD>(f_->w * f_->h * 3);
      mt->InitMediaType();
      mt->SetType(&MEDIATYPE_Video);
      mt->SetSubtype(&MEDIASUBTYPE_RGB24);
      mt->SetFormatType(&FORMAT_VideoInfo);
      mt->SetSampleSize(v.bmiHeader.biSizeImage);
      mt->SetFormat(reinterpret_cast<BYTE*>(&v), sizeof v);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = 2;
      req->cbBuffer = f_->w * f_->h * 3;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
    HRESULT FillBuffer(IMediaSample* s) override {
      if (next_ >= f_->count) return S_FALSE;
      BYTE* p = nullptr;
      s->GetPointer(&p);
      std::vector<uint8_t> pic = Picture(f_->w, f_->h, next_);
      std::memcpy(p, pic.data(), pic.size());
      s->SetActualDataLength(static_cast<LONG>(pic.size()));
      REFERENCE_TIME a = next_ * f_->frameTime, b = a + f_->frameTime;
      s->SetTime(&a, &b);
      s->SetSyncPoint(TRUE);
      ++next_;
      return S_OK;
    }

   private:
    VideoSource* f_;
    int next_ = 0;
  };
  VideoSource(int w_, int h_, REFERENCE_TIME frame, int frames)
      : CSource("TestVideoSource", nullptr, GUID_NULL), w(w_), h(h_), frameTime(frame), count(frames) {
    HRESULT hr = S_OK;
    new Stream(this, &hr);
  }
  int w, h;
  REFERENCE_TIME frameTime;
  int count;
};

class AudioSource final : public CSource {
 public:
  class Stream final : public CSourceStream {
   public:
    Stream(AudioSource* f, HRESULT* phr) : CSourceStream("Test audio", phr, f, u"Audio"), f_(f) {}
    HRESULT GetMediaType(CMediaType* mt) override {
      WAVEFORMATEX w = f_->Format();
      CreateAudioMediaType(&w, mt, TRUE);
      return S_OK;
    }
    HRESULT DecideBufferSize(IMemAllocator* a, ALLOCATOR_PROPERTIES* req) override {
      req->cBuffers = 2;
      req->cbBuffer = 1152 * 2 * f_->channels;
      ALLOCATOR_PROPERTIES actual{};
      return a->SetProperties(req, &actual);
    }
    HRESULT FillBuffer(IMediaSample* s) override {
      if (next_ >= f_->samples) return S_FALSE;
      const int64_t n = std::min<int64_t>(1152, f_->samples - next_);
      BYTE* p = nullptr;
      s->GetPointer(&p);
      auto* o = reinterpret_cast<int16_t*>(p);
      for (int64_t i = 0; i < n; ++i)
        for (int c = 0; c < f_->channels; ++c) o[i * f_->channels + c] = Tone(next_ + i, c, f_->rate);
      s->SetActualDataLength(static_cast<LONG>(n * 2 * f_->channels));
      REFERENCE_TIME a = next_ * UNITS / f_->rate, b = (next_ + n) * UNITS / f_->rate;
      s->SetTime(&a, &b);
      s->SetSyncPoint(TRUE);
      next_ += n;
      return S_OK;
    }

   private:
    AudioSource* f_;
    int64_t next_ = 0;
  };
  AudioSource(int rate_, int channels_, int64_t samples_)
      : CSource("TestAudioSource", nullptr, GUID_NULL), rate(rate_), channels(channels_), samples(samples_) {
    HRESULT hr = S_OK;
    new Stream(this, &hr);
  }
  WAVEFORMATEX Format() const {
    WAVEFORMATEX w{};
    w.wFormatTag = WAVE_FORMAT_PCM;
    w.nChannels = static_cast<WORD>(channels);
    w.nSamplesPerSec = static_cast<DWORD>(rate);
    w.wBitsPerSample = 16;
    w.nBlockAlign = static_cast<WORD>(2 * channels);
    w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
    return w;
  }
  int rate, channels;
  int64_t samples;
};

template <class T>
void SafeRelease(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

inline IPin* FirstPin(IBaseFilter* f, PIN_DIRECTION want, bool freeOnly = false) {
  IEnumPins* e = nullptr;
  if (!f || FAILED(f->EnumPins(&e))) return nullptr;
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    IPin* other = nullptr;
    p->ConnectedTo(&other);
    const bool connected = other != nullptr;
    SafeRelease(other);
    if (SUCCEEDED(p->QueryDirection(&d)) && d == want && !(freeOnly && connected)) break;
    p->Release();
    p = nullptr;
  }
  e->Release();
  return p;
}

// A compressor bound from its display name (NULL when the name binds to nothing).
inline IBaseFilter* BindCompressor(const std::string& displayName) {
  IBindCtx* bc = nullptr;
  CreateBindCtx(0, &bc);
  IMoniker* m = nullptr;
  ULONG eaten = 0;
  IBaseFilter* f = nullptr;
  const std::u16string w = win::Utf8ToWide(displayName);
  if (SUCCEEDED(MkParseDisplayName(bc, w.c_str(), &eaten, &m)) && m)
    m->BindToObject(bc, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f));
  SafeRelease(m);
  SafeRelease(bc);
  return f;
}

// The display names of a compressor category, by friendly name.
inline std::vector<std::pair<std::string, std::string>> CategoryEntries(REFGUID category) {
  std::vector<std::pair<std::string, std::string>> out;
  ICreateDevEnum* de = nullptr;
  CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum, reinterpret_cast<void**>(&de));
  IEnumMoniker* e = nullptr;
  if (de && de->CreateClassEnumerator(category, &e, 0) == S_OK) {
    IMoniker* m = nullptr;
    while (e->Next(1, &m, nullptr) == S_OK) {
      IPropertyBag* bag = nullptr;
      std::string friendly;
      if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) {
        com::ReadPropertyString(bag, u"FriendlyName", &friendly);
        bag->Release();
      }
      LPOLESTR name = nullptr;
      m->GetDisplayName(nullptr, nullptr, &name);
      out.emplace_back(friendly, name ? win::WideToUtf8(name) : std::string());
      CoTaskMemFree(name);
      m->Release();
    }
    e->Release();
  }
  SafeRelease(de);
  return out;
}

inline std::string VideoCompressorName(const std::string& code) {
  return "@device:cm:" + com::GuidToString(CLSID_VideoCompressorCategory) + "\\" + code;
}
inline std::string AudioCompressorName(WORD tag) {
  for (auto& [friendly, display] : CategoryEntries(CLSID_AudioCompressorCategory))
    if (display.find("\\" + std::to_string(tag) + friendly) != std::string::npos) return display;
  return {};
}

struct OutputSpec {
  int w = 160, h = 120;
  REFERENCE_TIME frameTime = 400000;
  int frames = 25;
  int rate = 44100, channels = 2;
  int64_t samples = 44100;
  bool video = true, audio = true;
  std::string videoCompressor;  // display name, empty: none
  std::string audioCompressor;
  std::vector<uint8_t> audioFormat;  // WAVEFORMATEX to set through IAMStreamConfig
  uint64_t riffLimit = 0;            // 0: the default
  double quality = -1;               // set through IAMVideoCompression when not negative
};

struct OutputResult {
  HRESULT build = S_OK;
  LONG event = 0;          // EC_COMPLETE or EC_ERRORABORT
  LONG_PTR eventParam = 0;
  std::string why;
};

// Builds and runs source(s) -> [compressor] -> AVI Mux -> File Writer into `path`.
OutputResult WriteAvi(const std::string& path, const OutputSpec& spec);

// Decoded pictures (bottom-up BGR, as Picture gives them) and sound (s16, interleaved).
std::vector<std::vector<uint8_t>> DecodeFrames(const std::string& path, int w, int h);
std::vector<int16_t> DecodeSound(const std::string& path, int channels, int rate);
double Psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
std::string ProbeStream(const std::string& path, const char* selector, const char* entries);
// `ffmpeg -v error -xerror` decodes the whole file: empty when it does, else its messages.
std::string DecodeErrors(const std::string& path);

}  // namespace outkit
