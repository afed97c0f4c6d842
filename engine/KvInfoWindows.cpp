/*
 * Turns a file's probed data into the texts of an information window, keyed by control id, and
 * hands them to the installed show procedure. Show picks the field builder by template; each
 * builder first blanks the known rows, then probes, then fills the rows for the streams the file
 * has. The MPEG and AVI builders fall back to the plain one when the file is not of their class. A
 * failed probe reaches the show procedure as a null field map.
 */
#include "engine/KvInfoWindows.h"

#include <atomic>
#include <cstdio>

#include "engine/EditRes.h"
#include "engine/KvAviFile.h"
#include "engine/KvFile.h"
#include "engine/KvMpegFile.h"
#include "platform/vfw/AudioCompression.h"
#include "platform/vfw/VideoCompressor.h"
#include "platform/win/WinStrings.h"

namespace kvinfo {
namespace {
std::atomic<ShowProc> g_show{nullptr};

std::string Format(const char* f, double v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}
// The format must take a long long, as the value is passed on as one; text beyond 63 characters is
// cut.
std::string Int(const char* f, long long v) {
  char b[64];
  std::snprintf(b, sizeof b, f, v);
  return b;
}

std::string ChannelsText(int channels) {
  return editres::LoadText(channels >= 2 ? editres::IDS_MODE_STEREO : editres::IDS_MODE_SINGLE);
}

// Asks the Audio Compression Manager for the name of a format tag; a tag it does not know gives an
// empty text.
std::string TagName(int tag) {
  ACMFORMATTAGDETAILSA d{};
  d.cbStruct = sizeof d;
  d.dwFormatTag = static_cast<DWORD>(tag);
  if (acmFormatTagDetailsA(nullptr, &d, ACM_FORMATTAGDETAILSF_FORMATTAG) != 0) return {};
  // Forces an end on the fixed-size buffer before it is read as a C string.
  d.szFormatTag[sizeof d.szFormatTag - 1] = 0;
  return d.szFormatTag;
}

void VideoRows(KvFile* f, std::map<int, std::string>* out) {
  (*out)[1065] = Int("%lld", f->GetWidth());
  (*out)[1066] = Int("%lld", f->GetHeight());
  (*out)[1067] = Format("%4.2f", f->GetFrameRate());
}

void CommonStart(KvFile* f, std::map<int, std::string>* out) {
  out->clear();
  // Each row exists from the start, so one that is not filled later is passed on as an empty text.
  for (int id : {1061, 1062, 1063, 1065, 1066, 1067, 1068, 1069, 1070, 1071, 1072, 1075, 1076}) (*out)[id] = "";
  (*out)[1061] = f->GetFileName();
}

void WaveRows(KvFile* f, std::map<int, std::string>* out) {
  const WAVEFORMATEX* w = f->GetAudioFormat();
  if (!w) return;
  (*out)[1071] = ChannelsText(w->nChannels);
  (*out)[1072] = Int("%lld Hz", w->nSamplesPerSec);
  (*out)[1075] = TagName(w->wFormatTag);
}
}  // namespace

std::string SizeText(long long bytes) {
  if (bytes >= 1048576) return Format("%.2f MB", static_cast<double>(bytes) / 1048576.0);
  // Whole kilobytes, rounded down: 1536 bytes read "1 KB", while 1572864 bytes read "1.50 MB".
  if (bytes >= 1024) return Int("%lld KB", bytes / 1024);
  return Int("%lld byte", bytes);
}

std::string DurationText(double seconds) {
  // Counts sixtieths of a second, hence 216000 to the hour and 3600 to the minute: 3725.5 s gives
  // 223530, shown as "01:02:05". The fraction of a second is dropped.
  long long n = static_cast<long long>(seconds * 60);
  char b[64];
  std::snprintf(b, sizeof b, "%02lld:%02lld:%02lld", n / 216000, (n / 3600) % 60, (n / 60) % 60);
  return b;
}

bool FileFields(KvFile* f, std::map<int, std::string>* out) {
  CommonStart(f, out);
  if (!f->Probe()) return false;
  if (f->HasVideo()) VideoRows(f, out);
  if (f->HasAudio()) WaveRows(f, out);
  (*out)[1062] = SizeText(f->GetFileSize());
  (*out)[1076] = DurationText(f->GetDuration());
  return true;
}

bool MpegFields(KvFile* file, std::map<int, std::string>* out) {
  auto* f = dynamic_cast<KvMpegFile*>(file);
  if (!f) return FileFields(file, out);
  CommonStart(f, out);
  if (!f->Probe()) return false;
  const MpegStreamInfo* s = f->GetStreamInfo();
  if (!s) return false;
  static const char* const kKinds[] = {"MPEG-I", "VCD", "MPEG-II", "SVCD", "DVD"};
  // The range test guards the table; an unlisted kind leaves the row blank.
  if (s->kind >= 0 && s->kind <= 4) (*out)[1063] = kKinds[s->kind];
  if (s->hasVideo) {
    VideoRows(f, out);
    (*out)[1068] = Int("%lld bit/s", f->GetBitrate());
  }
  if (s->hasAudio) {
    static const uint32_t kModes[] = {editres::IDS_MODE_STEREO, editres::IDS_MODE_JOINT, editres::IDS_MODE_DUAL,
                                      editres::IDS_MODE_SINGLE};
    if (s->audioMode >= 0 && s->audioMode <= 3) (*out)[1071] = editres::LoadText(kModes[s->audioMode]);
    static const uint32_t kLayers[] = {editres::IDS_LAYER_RESERVED, editres::IDS_LAYER_3, editres::IDS_LAYER_2,
                                       editres::IDS_LAYER_1};
    // Layer 4 is outside the four-entry table and has to be caught before it.
    if (s->audioLayer == 4) (*out)[1069] = "AC3";
    else if (s->audioLayer >= 0 && s->audioLayer <= 3) (*out)[1069] = editres::LoadText(kLayers[s->audioLayer]);
    if (s->audioLayer >= 0 && s->audioLayer <= 4)
      (*out)[1070] = Int("%lld Kbit/s", MpegAudioBitrate(s->audioLayer, s->audioBitRateIndex));
    if (s->audioFrequencyIndex >= 0 && s->audioFrequencyIndex <= 2)
      (*out)[1072] = Int("%lld", MpegSampleRateFromIndex(s->audioFrequencyIndex));
  }
  (*out)[1062] = SizeText(f->GetFileSize());
  // The MPEG window shows the duration where the others show the audio format's name.
  (*out)[1075] = DurationText(f->GetDuration());
  return true;
}

bool AviFields(KvFile* file, std::map<int, std::string>* out) {
  auto* f = dynamic_cast<KvAviFile*>(file);
  if (!f) return FileFields(file, out);
  CommonStart(f, out);
  if (!f->Probe()) return false;
  if (f->IsDv() && f->IsDvType1()) (*out)[1063] = "DV-AVI Type1";
  else if (f->IsDv()) (*out)[1063] = "DV-AVI Type2";
  else (*out)[1063] = "AVI (" + f->VideoHandler() + ")";
  if (f->HasVideo()) {
    VideoRows(f, out);
    const std::string& h = f->VideoHandler();
    // A handler shorter than four characters cannot form a code; 0 then skips the codec lookup.
    DWORD fcc = h.size() >= 4 ? MAKEFOURCC(h[0], h[1], h[2], h[3]) : 0;
    // Opened for queries only, to read the codec's description. An opened handle must reach
    // ICClose below, whether or not ICGetInfo succeeds.
    if (HIC ic = fcc ? ICOpen(ICTYPE_VIDEO, fcc, ICMODE_QUERY) : nullptr) {
      ICINFO info{};
      info.dwSize = sizeof info;
      if (ICGetInfo(ic, &info, sizeof info)) {
        std::u16string d;
        // The description is copied up to its first zero, unit by unit, because the UTF-8
        // conversion takes 16-bit characters.
        for (WCHAR c : info.szDescription) {
          if (!c) break;
          d.push_back(static_cast<char16_t>(c));
        }
        (*out)[1069] = win::WideToUtf8(d);
      }
      ICClose(ic);
    }
  }
  if (f->HasAudio()) WaveRows(f, out);
  (*out)[1062] = SizeText(f->GetFileSize());
  (*out)[1076] = DurationText(f->GetDuration());
  return true;
}

void SetShowProc(ShowProc proc) { g_show.store(proc); }

void* Show(KvFile* file, int templateId, void* parent, void* window) {
  ShowProc show = g_show.load();
  // Tested first, so without a show procedure the file is not even probed.
  if (!show || !file) return nullptr;
  std::map<int, std::string> fields;
  // A template id other than the MPEG and AVI ones gets the plain fields.
  bool ok = templateId == kMpegInfo ? MpegFields(file, &fields)
            : templateId == kAviInfo ? AviFields(file, &fields)
                                     : FileFields(file, &fields);
  return show(templateId, ok ? &fields : nullptr, parent, window);
}

}  // namespace kvinfo
