/*
 * Holds the logic behind the output option dialogs, apart from their windows: which output kind is
 * selected, which DV settings a chosen clip suggests, and what a Windows Media system profile
 * contains. The functions work on plain state structures that the dialog code fills and reads
 * back. The profile list and the profile details both go through one helper that fixes the profile
 * version, so an index from the list means the same profile when its details are loaded. The
 * dialogs themselves are reached through one process-wide pointer.
 */
#include "engine/KvEditDialogs.h"

#include <atomic>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "engine/KvAviFile.h"
#include "engine/KvClip.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/win/WinStrings.h"
#include "platform/wmf/WmProfile.h"

namespace {
// Null until set. Being atomic, it can be set and read from different threads, but it does not own
// the object, which must outlive its use.
std::atomic<KvEditDialogs*> g_dialogs{nullptr};
}

void SetEditDialogs(KvEditDialogs* dialogs) { g_dialogs.store(dialogs); }
KvEditDialogs* GetEditDialogs() { return g_dialogs.load(); }

int OutputKindBit(int choice) {
  switch (choice) {
    case kOutputKindMpeg: return 1;
    case kOutputKindAvi: return 2;
    case kOutputKindDvAvi: return 4;
    case kOutputKindWmv: return 8;
    // An unknown choice has no bit, so it never passes as enabled.
    default: return 0;
  }
}

int OutputKindFirstEnabled(int enableMask) {
  // Relies on the kinds lying between these two constants, both included. A mask of 8 gives
  // kOutputKindWmv, and a mask of 0 gives -1.
  for (int choice = kOutputKindMpeg; choice <= kOutputKindWmv; ++choice)
    if (enableMask & OutputKindBit(choice)) return choice;
  return -1;
}

void OutputKindInit(KvOutputKindState& s) {
  // The dialog opens on a kind that can be chosen.
  if (!(s.enableMask & OutputKindBit(s.choice))) {
    // With nothing enabled the choice stays as it was.
    int first = OutputKindFirstEnabled(s.enableMask);
    if (first >= 0) s.choice = first;
  }
}

void DvSettingsRefresh(KvDvSettingsState& s) {
  // Without a valid selection or an AVI source the state is left untouched.
  if (s.selected < 0 || s.selected >= static_cast<int>(s.candidates.size())) return;
  auto* src = dynamic_cast<KvAviFile*>(s.candidates[static_cast<size_t>(s.selected)]->GetSource());
  if (!src) return;
  int resolution = 0, ntsc = 1;
  // If the resolution cannot be read, the earlier size and standard stay, while type and sound
  // below are still set.
  if (src->GetDvResolution(&resolution, &ntsc)) {
    s.sizeKind = resolution;
    s.standardChoice = ntsc ? 0 : 1;
  }
  s.typeChoice = src->IsDvType1() ? 0 : 1;
  // Choice 1 stands for 48000 Hz; any other rate, or no sound, gives 0.
  s.audioChoice = src->HasAudio() && src->GetAudioFormat()->nSamplesPerSec == 48000 ? 1 : 0;
}

namespace {

// The profile manager set to the version-8.0 system profiles (NULL without the runtime).
IWMProfileManager* ProfileManager() {
  // The caller releases the manager. The version decides which system profiles exist and in what
  // order, so it is set here for every user.
  IWMProfileManager* m = nullptr;
  if (FAILED(KvDShowEncodingInst::CreateWmProfileManager(&m)) || !m) return nullptr;
  IWMProfileManager2* m2 = nullptr;
  if (SUCCEEDED(m->QueryInterface(IID_IWMProfileManager2, reinterpret_cast<void**>(&m2))) && m2) {
    m2->SetSystemProfileVersion(WMT_VER_8_0);
    m2->Release();
  }
  return m;
}

// The media type of a profile stream of a major type, or an empty block.
std::vector<uint8_t> StreamType(IWMProfile* p, DWORD index, const GUID& major) {
  std::vector<uint8_t> block;
  IWMStreamConfig* cfg = nullptr;
  if (FAILED(p->GetStream(index, &cfg)) || !cfg) return block;
  GUID type{};
  IWMMediaProps* props = nullptr;
  DWORD size = 0;
  // Called twice, first for the size and then for the data. The format bytes lie in the same
  // buffer behind the structure and pbFormat points at them, so the block must stay alive,
  // uncopied, while the type is read.
  if (SUCCEEDED(cfg->GetStreamType(&type)) && type == major &&
      SUCCEEDED(cfg->QueryInterface(IID_IWMMediaProps, reinterpret_cast<void**>(&props))) && props &&
      SUCCEEDED(props->GetMediaType(nullptr, &size)) && size >= sizeof(WM_MEDIA_TYPE)) {
    block.resize(size);
    if (FAILED(props->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(block.data()), &size))) block.clear();
  }
  if (props) props->Release();
  cfg->Release();
  return block;
}

}  // namespace

std::vector<std::string> WmvProfileNames() {
  std::vector<std::string> names;
  IWMProfileManager* m = ProfileManager();
  if (!m) return names;
  DWORD count = 0;
  m->GetSystemProfileCount(&count);
  for (DWORD i = 0; i < count; ++i) {
    IWMProfile* p = nullptr;
    // Stops instead of skipping, because a name's position in the list must equal its profile
    // index. For the same reason a profile whose name cannot be read still adds an empty one.
    if (FAILED(m->LoadSystemProfile(i, &p)) || !p) break;
    DWORD len = 0;
    std::u16string name;
    if (SUCCEEDED(p->GetName(nullptr, &len)) && len > 0) {
      name.resize(len);
      if (FAILED(p->GetName(name.data(), &len))) name.clear();
      while (!name.empty() && name.back() == 0) name.pop_back();
    }
    p->Release();
    names.push_back(win::WideToUtf8(name));
  }
  m->Release();
  return names;
}

// Clears the details first, so a return of 0 leaves zeros that WmvProfileAcceptable refuses.
int WmvProfileShow(KvWmvProfileState& s, int index) {
  s.profileIndex = index;
  s.width = s.height = s.sampleRate = s.audioBitrate = s.stereo = 0;
  s.frameRate = 0;
  IWMProfileManager* m = ProfileManager();
  if (!m) return 0;
  IWMProfile* p = nullptr;
  const bool loaded = index >= 0 && SUCCEEDED(m->LoadSystemProfile(static_cast<DWORD>(index), &p)) && p;
  m->Release();
  if (!loaded) return 0;
  // Sound is expected in stream 0 and picture in stream 1; with another layout the fields
  // concerned stay 0.
  std::vector<uint8_t> a = StreamType(p, 0, WMMEDIATYPE_Audio);
  if (!a.empty()) {
    const auto* t = reinterpret_cast<const WM_MEDIA_TYPE*>(a.data());
    if (t->formattype == FORMAT_WaveFormatEx && t->pbFormat && t->cbFormat >= sizeof(WAVEFORMATEX) - 2) {
      WAVEFORMATEX w{};
      std::memcpy(&w, t->pbFormat, std::min<size_t>(sizeof w, t->cbFormat));
      // Bytes to bits per second: 8000 becomes 64000.
      s.audioBitrate = static_cast<int>(w.nAvgBytesPerSec * 8);
      s.sampleRate = static_cast<int>(w.nSamplesPerSec);
      s.stereo = w.nChannels == 2 ? 1 : 0;
    }
  }
  std::vector<uint8_t> v = StreamType(p, 1, WMMEDIATYPE_Video);
  if (!v.empty()) {
    const auto* t = reinterpret_cast<const WM_MEDIA_TYPE*>(v.data());
    if (t->formattype == FORMAT_VideoInfo && t->pbFormat && t->cbFormat >= sizeof(VIDEOINFOHEADER)) {
      VIDEOINFOHEADER vih;
      std::memcpy(&vih, t->pbFormat, sizeof vih);
      // A header without a positive size falls back on the source rectangle.
      s.width = vih.bmiHeader.biWidth >= 1 ? vih.bmiHeader.biWidth : vih.rcSource.right - vih.rcSource.left;
      s.height = vih.bmiHeader.biHeight > 0 ? vih.bmiHeader.biHeight : vih.rcSource.bottom - vih.rcSource.top;
      // The exact rate; a profile without a frame time has none.
      s.frameRate = vih.AvgTimePerFrame > 0 ? 1e7 / static_cast<double>(vih.AvgTimePerFrame) : 0;
      // 29.97 and the other broadcast rates come back as they are named.
      const double rounded = std::round(s.frameRate * 100) / 100;
      // A frame time of 333667 gives about 29.97000003 and becomes 29.97. One of 417083 gives
      // about 23.97604, which is too far from 23.98 and stays exact.
      if (std::fabs(rounded - s.frameRate) < 1e-3) s.frameRate = rounded;
    }
  }
  p->Release();
  return 1;
}

int WmvProfileAcceptable(const KvWmvProfileState& s) {
  // The sound's bit rate and channel count are not asked for, but a profile without a sample rate
  // is refused.
  return s.profileIndex >= 0 && s.width > 0 && s.height > 0 && s.sampleRate != 0 && s.frameRate > 0 ? 1 : 0;
}

std::string WmvFrameRateText(double fps) {
  char text[32];
  // A rate of 25 gives "25fps" and 29.97 gives "29.97fps"; the tolerance absorbs floating-point
  // error in whole rates.
  if (std::fabs(fps - std::round(fps)) < 1e-9) {
    std::snprintf(text, sizeof text, "%dfps", static_cast<int>(std::lround(fps)));
  } else {
    std::snprintf(text, sizeof text, "%.2ffps", fps);
  }
  return text;
}
