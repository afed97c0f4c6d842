/*
 * Collects what an AVI file says about its streams and answers questions about DV form and
 * compatibility from it. Probe walks the streams and keeps the first picture and the first sound
 * stream. An interleaved stream carries both, so its decoded formats come from a short run of a DV
 * splitter graph instead. The DV and compatibility queries call Probe themselves; the plain
 * getters in the header do not, so they need a probe beforehand.
 */
#include "engine/KvAviFile.h"

#include <chrono>
#include <algorithm>
#include <cstring>
#include <thread>

#include "engine/KvInfoWindows.h"
#include "engine/GraphHelpers.h"
#include "engine/KvFileFactory.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/dshow/filters/NullRenderer.h"
#include "platform/win/WinMediaTypes.h"
#include "platform/win/WinStrings.h"

namespace {

// One width serves both line systems; only the height differs.
struct DvSize {
  int width, ntscHeight, palHeight;
};
// One eighth of 525-line DV is 88 x 60, the size the DV encoder takes (one eighth of 480 lines).
constexpr DvSize kDvSizes[4] = {{720, 480, 576}, {360, 240, 288}, {180, 120, 144}, {88, 60, 72}};

// The lowest byte is the first character: 0x64737664 gives "dvsd".
std::string FourText(DWORD f) {
  std::string s(4, ' ');
  for (int i = 0; i < 4; ++i) s[static_cast<size_t>(i)] = static_cast<char>((f >> (8 * i)) & 0xFF);
  return s;
}

std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool IsDvHandler(const std::string& h) {
  std::string l = Lower(h);
  return l == "dvsd" || l == "dvhd" || l == "dvsl" || l == "dsvd";
}

// rate / scale, 0 when either is 0.
double Rate(DWORD rate, DWORD scale) {
  return rate && scale ? static_cast<double>(rate) / static_cast<double>(scale) : 0.0;
}

// The whole format block at `pos`, at its true size; empty when there is none.
std::vector<uint8_t> ReadFormat(PAVISTREAM s, LONG pos) {
  std::vector<uint8_t> block;
  LONG size = 0;
  // A null buffer asks for the size alone. More than 16 MiB (16 << 20 bytes) is treated as no
  // format, which keeps a damaged size from forcing a huge allocation.
  if (AVIStreamReadFormat(s, pos, nullptr, &size) != AVIERR_OK || size <= 0 || size > (16 << 20)) return block;
  block.assign(static_cast<size_t>(size), 0);
  LONG got = size;
  if (AVIStreamReadFormat(s, pos, block.data(), &got) != AVIERR_OK || got <= 0) return {};
  block.resize(static_cast<size_t>(got));
  return block;
}

// Clears the caller's pointer as well, so a second release of it does nothing.
template <class T>
void SafeRel(T*& p) {
  if (p) p->Release();
  p = nullptr;
}

}  // namespace

// Either output pointer may be null. Resolution 3 gives 88 x 60 with `ntsc` set and 88 x 72
// without.
int DvFrameSize(int resolution, int ntsc, int* width, int* height) {
  if (resolution < 0 || resolution > 3) return 0;
  if (width) *width = kDvSizes[resolution].width;
  if (height) *height = ntsc ? kDvSizes[resolution].ntscHeight : kDvSizes[resolution].palHeight;
  return 1;
}

void InstallAviEngineClasses() { SetFileMaker(KvFileKind::Avi, KvAviFile::Make); }

KvAviFile::KvAviFile(KvJoblist* owner) : KvFile(owner) {}

int KvAviFile::Probe() {
  if (probed_) return 1;
  if (fileName_.find("://") != std::string::npos) {
    // A stream address is accepted without being opened: no stream fields are filled, and probed_
    // is not set here.
    networkName_ = 1;
    return 1;
  }
  PAVIFILE file = nullptr;
  if (AVIFileOpenA(&file, fileName_.c_str(), OF_READ, nullptr) != AVIERR_OK || !file) return 0;
  // The loop ends at the first index for which no stream is returned; a stream whose header cannot
  // be read is skipped.
  for (LONG i = 0;; ++i) {
    PAVISTREAM s = nullptr;
    if (AVIFileGetStream(file, &s, 0, i) != AVIERR_OK || !s) break;
    AVISTREAMINFO info{};
    if (AVIStreamInfoA(s, &info, sizeof info) != AVIERR_OK) {
      AVIStreamRelease(s);
      continue;
    }
    std::string type = Lower(FourText(info.fccType));
    if (type == "vids" && !hasVideo_) {
      hasVideo_ = 1;
      videoType_ = "vids";
      videoInfo_ = info;
      videoHandler_ = FourText(info.fccHandler);
      frameRate_ = Rate(info.dwRate, info.dwScale);
      videoBlock_ = ReadFormat(s, AVIStreamStart(s));
      if (videoBlock_.size() >= sizeof(BITMAPINFOHEADER)) {
        std::memcpy(&video_, videoBlock_.data(), sizeof(BITMAPINFOHEADER));
        // The compression code in the format block wins over the handler in the stream header, in
        // both the text and the record. Code 0 leaves the header's handler in place.
        if (video_.biCompression != 0) {
          videoHandler_ = FourText(video_.biCompression);
          videoInfo_.fccHandler = video_.biCompression;
        }
      } else {
        // No usable format: the picture from the header's frame rectangle.
        LONG w = info.rcFrame.right - info.rcFrame.left, h = info.rcFrame.bottom - info.rcFrame.top;
        video_ = BITMAPINFOHEADER{};
        video_.biSize = sizeof(BITMAPINFOHEADER);
        video_.biWidth = w < 0 ? -w : w;
        video_.biHeight = h < 0 ? -h : h;
        video_.biPlanes = 1;
        video_.biBitCount = 24;
        // Three bytes a pixel, to match the 24 bits above: 720 x 480 gives 1036800.
        video_.biSizeImage = static_cast<DWORD>(video_.biWidth) * static_cast<DWORD>(video_.biHeight) * 3;
      }
    } else if (type == "iavs") {
      // hasVideo_ and hasAudio_ are left alone here; ProbeDvSplitter sets them from what the
      // splitter delivers.
      interleaved_ = 1;
      videoType_ = "iavs";
      videoInfo_ = info;
      videoHandler_ = FourText(info.fccHandler);
      videoBlock_ = ReadFormat(s, AVIStreamStart(s));
    } else if (type == "auds" && !hasAudio_) {
      hasAudio_ = 1;
      audioType_ = "auds";
      audioInfo_ = info;
      audioHandler_ = FourText(info.fccHandler);
      audioRate_ = Rate(info.dwRate, info.dwScale);
      audioBlock_ = ReadFormat(s, AVIStreamStart(s));
      // Cleared first because a PCM block may be only 16 bytes long, without cbSize, which then
      // stays 0.
      audio_ = WAVEFORMATEX{};
      std::memcpy(&audio_, audioBlock_.data(), std::min(audioBlock_.size(), sizeof(WAVEFORMATEX)));
    }
    AVIStreamRelease(s);
  }
  AVIFileRelease(file);
  if (interleaved_) {
    ProbeDvSplitter();
    return KvFile::Probe();
  }
  if (hasAudio_) audioNot48k_ = audio_.nSamplesPerSec != 48000;
  return KvFile::Probe();
}

// Connects the source to a DV splitter and its outputs to null renderers, runs the graph for 200
// ms and reads the formats of the connected outputs. Failure is not reported to the caller: the
// fields then keep what Probe gave them.
void KvAviFile::ProbeDvSplitter() {
  IGraphBuilder* graph = nullptr;
  IBaseFilter* source = nullptr;
  IBaseFilter* split = nullptr;
  std::vector<IBaseFilter*> renderers;
  std::vector<IPin*> kept;
  IPin* srcOut = nullptr;
  IPin* splitIn = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_ALL, IID_IGraphBuilder,
                              reinterpret_cast<void**>(&graph)))) return;
  std::u16string wide = win::Utf8ToWide(fileName_);
  if (SUCCEEDED(graph->AddSourceFilter(wide.c_str(), nullptr, &source)) &&
      SUCCEEDED(CoCreateInstance(CLSID_DVSplitter, nullptr, CLSCTX_ALL, IID_IBaseFilter,
                                 reinterpret_cast<void**>(&split))) &&
      SUCCEEDED(graph->AddFilter(split, u"DV Splitter"))) {
    srcOut = dshow::FirstPin(source, PINDIR_OUTPUT);
    splitIn = dshow::FirstPin(split, PINDIR_INPUT);
    if (srcOut && splitIn && SUCCEEDED(graph->Connect(srcOut, splitIn))) {
      // `n` counts the splitter's outputs, kept.size() the connected ones: the loop ends when the
      // outputs run out or 10 are connected.
      for (int n = 0; kept.size() < 10; ++n) {
        IPin* out = dshow::NthPin(split, PINDIR_OUTPUT, n);
        if (!out) break;
        IBaseFilter* nr = nullptr;
        if (SUCCEEDED(CoCreateInstance(CLSID_NullRenderer, nullptr, CLSCTX_ALL, IID_IBaseFilter,
                                       reinterpret_cast<void**>(&nr)))) {
          renderers.push_back(nr);
          graph->AddFilter(nr, u"Null Renderer");
          IPin* in = dshow::FirstPin(nr, PINDIR_INPUT);
          if (in && SUCCEEDED(graph->Connect(out, in))) {
            // The reference moves to `kept`; clearing `out` keeps the release below from dropping
            // it.
            kept.push_back(out);
            out = nullptr;
          }
          SafeRel(in);
        }
        SafeRel(out);
      }
      IMediaControl* mc = nullptr;
      if (SUCCEEDED(graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc)))) {
        mc->Run();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
      }
      // Local flags, not hasVideo_ and hasAudio_, pick the first of each kind, so the splitter's
      // formats replace those of separate streams found earlier.
      bool gotVideo = false, gotAudio = false;
      for (IPin* p : kept) {
        AM_MEDIA_TYPE mt{};
        if (FAILED(p->ConnectionMediaType(&mt))) continue;
        if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER) && !gotVideo) {
          const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
          gotVideo = true;
          hasVideo_ = 1;
          video_ = vih->bmiHeader;
          // The frame time is in units of 100 ns: 400000 gives 25 frames per second. Zero keeps
          // the rate already there.
          if (vih->AvgTimePerFrame > 0) frameRate_ = 1e7 / static_cast<double>(vih->AvgTimePerFrame);
        } else if (mt.formattype == FORMAT_WaveFormatEx && mt.cbFormat >= sizeof(WAVEFORMATEX) && !gotAudio) {
          gotAudio = true;
          hasAudio_ = 1;
          std::memcpy(&audio_, mt.pbFormat, sizeof(WAVEFORMATEX));
          audioNot48k_ = audio_.nSamplesPerSec != 48000;
        }
        FreeMediaType(mt);
      }
      if (mc) {
        mc->Stop();
        mc->Release();
      }
    }
  }
  for (IBaseFilter* f : renderers) f->Release();
  for (IPin* p : kept) p->Release();
  SafeRel(splitIn);
  SafeRel(srcOut);
  // Connected pins hold their peers: break every connection before the graph goes.
  dshow::TakeGraphApart(graph, dshow::kTeardownRemoveFilters);
  SafeRel(split);
  SafeRel(source);
  SafeRel(graph);
}

int KvAviFile::IsDv() { return Probe() && IsDvHandler(videoHandler_) ? 1 : 0; }

int KvAviFile::IsDvType1() {
  Probe();
  return interleaved_;
}

int KvAviFile::GetDvResolution(int* resolution, int* ntsc) {
  if (!IsDv()) return 0;
  // The height is negative for a picture stored top row first.
  LONG h = video_.biHeight < 0 ? -video_.biHeight : video_.biHeight;
  for (int r = 0; r < 4; ++r) {
    if (video_.biWidth != kDvSizes[r].width) continue;
    // A picture of 720 x 576 matches entry 0 by its second height, so the resolution is 0 and
    // `ntsc` is 0. The outputs are written on a match only.
    if (h == kDvSizes[r].ntscHeight || h == kDvSizes[r].palHeight) {
      if (resolution) *resolution = r;
      if (ntsc) *ntsc = h == kDvSizes[r].ntscHeight ? 1 : 0;
      return 1;
    }
  }
  return 0;
}

int KvAviFile::IsCompatible(KvFile* other, int compareVideo, int compareAudio) {
  auto* o = dynamic_cast<KvAviFile*>(other);
  if (!o || !Probe() || !o->Probe()) return 0;
  // DV form and type must agree even when neither picture nor sound is to be compared.
  if (IsDv() != o->IsDv() || IsDvType1() != o->IsDvType1()) return 0;
  if (compareVideo) {
    if (!hasVideo_ || !o->hasVideo_) return 0;
    // The comparison is exact: 30000/1001 and 2997/100 count as different rates.
    if (frameRate_ != o->frameRate_) return 0;
    if (video_.biCompression != o->video_.biCompression || video_.biWidth != o->video_.biWidth ||
        video_.biHeight != o->video_.biHeight || video_.biBitCount != o->video_.biBitCount)
      return 0;
  }
  if (compareAudio) {
    if (!hasAudio_ || !o->hasAudio_) return 0;
    if (audio_.wFormatTag != o->audio_.wFormatTag || audio_.nSamplesPerSec != o->audio_.nSamplesPerSec ||
        audio_.wBitsPerSample != o->audio_.wBitsPerSample || audio_.nChannels != o->audio_.nChannels)
      return 0;
  }
  return 1;
}

std::string KvAviFile::BuildProperties() {
  std::string s = KvFile::BuildProperties();
  // IsDv runs Probe first, so interleaved_ is settled when the subtype is chosen.
  if (IsDv()) s += interleaved_ ? "TYPE=DVAVI;SUBTYPE=TYPE1;" : "TYPE=DVAVI;SUBTYPE=TYPE2;";
  else s += "TYPE=AVI;";
  return s;
}

void* KvAviFile::ShowInfo(void* parent, void* window) { return kvinfo::Show(this, kvinfo::kAviInfo, parent, window); }
