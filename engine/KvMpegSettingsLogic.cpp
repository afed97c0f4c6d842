/*
 * Keeps the rules of an MPEG settings dialog as plain functions on a state object, without any
 * window code. MpegSettingsInit must run first: it fills the lists and drops the source clips that
 * the masks do not allow. The render choices then go through MpegSettingsApplySelectedClip, which
 * picks a preset for the chosen clip, and MpegSettingsApplyPreset, which sets the size and rate
 * controls from it. Locks are set after that call, because it may enable controls again.
 * MpegSettingsAccept checks the outcome before it writes the chosen preset and size back.
 */
#include "engine/KvMpegSettingsLogic.h"

#include <cmath>
#include <cstdlib>

#include "engine/KvMpegFile.h"
#include "platform/win/NumberText.h"

namespace {

// The fields listBit and standard are tested against subtypeMask and standardMask when the list is
// built. A null size marks a free preset, whose size and rates the user may choose. The two entry
// fields are positions in the frame-rate and sample-rate lists: 3 is 29.97 and 1 is 48 KHz.
struct Preset {
  const char* text;
  int listBit;
  int standard;  // 0 none, 1 NTSC, 2 PAL
  const char* size;
  const char* bitrate;
  int frameRateEntry;
  int sampleRateEntry;
  int kind;
};

// A row's index is the preset number that list entries carry as their data. Other code leans on
// the order: free MPEG-1 comes first, free MPEG-2 last, and the rows from SVCD on are MPEG-2.
const Preset kPresets[8] = {
    {"MPEG1", 1, 0, nullptr, nullptr, 3, 0, 0},
    {"VCD (NTSC)", 2, 1, "352x240", "1150000", 3, 0, 1},
    {"VCD (PAL)", 2, 2, "352x288", "1150000", 2, 0, 1},
    {"SVCD (NTSC)", 4, 1, "480x480", "2500000", 3, 0, 3},
    {"SVCD (PAL)", 4, 2, "480x576", "2500000", 2, 0, 3},
    {"DVD (NTSC)", 8, 1, "720x480", "6000000", 3, 1, 4},
    {"DVD (PAL)", 8, 2, "720x576", "6000000", 2, 1, 4},
    {"MPEG2", 16, 0, nullptr, nullptr, 3, 1, 2},
};

const char* const kMpeg1Sizes[] = {"160x128", "320x240", "352x240", "352x288"};
const char* const kMpeg2Sizes[] = {"480x480", "480x576", "640x480", "720x480", "720x576"};

constexpr int kDefaultAudioEntry = 4;  // 224 kbit/s
constexpr int kDefaultFrameRateEntry = 3;  // 29.97
// The largest bit rate the 18-bit bit_rate field of the sequence header can carry (400 bit/s units).
constexpr int64_t kMaxBitRate = 0x3FFFE * 400LL;
constexpr int64_t kMinBitRate = 32000;

std::string SizeText(int w, int h) { return win::FormatInt(w) + "x" + win::FormatInt(h); }

// The results are written only when both halves parse, so a failed call leaves the caller's values
// alone.
bool ParseSize(const std::string& text, int* w, int* h) {
  size_t x = text.find('x');
  if (x == std::string::npos) return false;
  auto a = win::ParseInt(std::string_view(text).substr(0, x));
  auto b = win::ParseInt(std::string_view(text).substr(x + 1));
  if (!a || !b) return false;
  *w = static_cast<int>(*a);
  *h = static_cast<int>(*b);
  return true;
}

// Only code 4, 29.97, counts as NTSC; other rates, and a stream without video, fall on the PAL
// side.
bool IsNtsc(const MpegStreamInfo& info) { return info.hasVideo && info.frameRateCode == 4; }

bool StandardAllowed(const MpegStreamInfo& info, int standardMask) {
  return (standardMask & (IsNtsc(info) ? 1 : 2)) != 0;
}

// A preset's number is not its place in the list, since MpegSettingsInit leaves presets out: with
// only the DVD bit set and both standards allowed, DVD (PAL) is number 6 but entry 1.
int FindPresetEntry(const KvMpegSettingsState& s, int preset) {
  for (size_t i = 0; i < s.presets.data.size(); ++i)
    if (s.presets.data[i] == preset) return static_cast<int>(i);
  return -1;
}

// The audio bit-rate entry nearest to a rate in kbit/s (the higher of two as near).
int AudioEntryOfRate(int kbps) {
  const std::vector<int>& rates = MpegAudioRateEntries();
  if (kbps <= 0) return kDefaultAudioEntry;
  int best = 0;
  // The rates ascend and `<=` lets a later entry win a tie: 144 lies 16 from both 128 and 160 and
  // gives 160.
  for (int i = 1; i < static_cast<int>(rates.size()); ++i)
    if (std::abs(rates[static_cast<size_t>(i)] - kbps) <= std::abs(rates[static_cast<size_t>(best)] - kbps)) best = i;
  return best;
}

// The frame-rate entry of a rate text ("25", "29.97", "23.98"), -1 when none matches.
int FrameRateEntryOfText(const std::string& text) {
  auto v = win::ParseDouble(text);
  if (!v) return -1;
  // The tolerance accepts rounded texts but keeps neighbours apart: 23.98 is 0.004 from 23.976 and
  // is found, while 24 is 0.024 away from it. Codes start at 1 and entries at 0.
  for (int code = 1; code <= 8; ++code)
    if (std::fabs(MpegFrameRateFromCode(code) - *v) < 0.006) return code - 1;
  return -1;
}

// The sample-rate and audio-rate lists are left out on purpose of smart rendering, which may keep
// them open; MpegSettingsMerge locks them itself.
void LockFormatControls(KvMpegSettingsState& s) {
  s.presets.enabled = false;
  s.sizes.enabled = false;
  s.frameRates.enabled = false;
  s.bitRateEnabled = false;
}

}  // namespace

// ---- combo boxes

int KvComboState::Find(const std::string& text) const {
  for (size_t i = 0; i < items.size(); ++i)
    if (items[i] == text) return static_cast<int>(i);
  return -1;
}

// Texts and values are added in pairs, so that one index serves both vectors.
int KvComboState::Add(const std::string& text, int value) {
  items.push_back(text);
  data.push_back(value);
  return static_cast<int>(items.size()) - 1;
}

void KvComboState::Clear() {
  items.clear();
  data.clear();
  sel = -1;
}

void KvComboState::SelectOrAdd(const std::string& text) {
  int i = Find(text);
  sel = i >= 0 ? i : Add(text);
}

std::string KvComboState::Selected() const {
  return sel >= 0 && sel < static_cast<int>(items.size()) ? items[static_cast<size_t>(sel)] : std::string();
}

int KvComboState::SelectedData() const {
  return sel >= 0 && sel < static_cast<int>(data.size()) ? data[static_cast<size_t>(sel)] : -1;
}

const KvMpegCandidate* KvMpegSettingsState::SelectedCandidate() const {
  if (selected < 0 || selected >= static_cast<int>(candidates.size())) return nullptr;
  return &candidates[static_cast<size_t>(selected)];
}

// ---- tables

const std::vector<std::string>& MpegFrameRateEntries() {
  static const std::vector<std::string> v = {"23.976", "24", "25", "29.97", "30", "50", "59.94", "60"};
  return v;
}

const std::vector<std::string>& MpegSampleRateEntries() {
  static const std::vector<std::string> v = {"44.1 KHz", "48 KHz", "32 KHz"};
  return v;
}

const std::vector<int>& MpegAudioRateEntries() {
  static const std::vector<int> v = {112, 128, 160, 192, 224, 256, 320, 384};
  return v;
}

int MpegPresetKind(int preset) { return preset >= 0 && preset < 8 ? kPresets[preset].kind : 0; }

// Bit 16 admits the MPEG-2 kinds and bit 1 the MPEG-1 kinds without a look at the standard; the
// narrower bits admit only their own kind in an allowed standard. With subtype mask 8 and standard
// mask 1, a DVD stream at 29.97 passes and one at 25 does not.
bool MpegCandidateAllowed(const MpegStreamInfo& info, int subtypeMask, int standardMask) {
  if (info.programStream <= 0) return false;
  switch (info.kind) {
    case 2:
    case 3:
    case 4:
      if (subtypeMask & 16) return true;
      if (info.kind == 3 && (subtypeMask & 4)) return StandardAllowed(info, standardMask);
      if (info.kind == 4 && (subtypeMask & 8)) return StandardAllowed(info, standardMask);
      return false;
    case 0:
    case 1:
      if (subtypeMask & 1) return true;
      return info.kind == 1 && (subtypeMask & 2) && StandardAllowed(info, standardMask);
    default:
      return false;
  }
}

int MpegSuggestedBitRate(int w, int h) {
  if (w == 352 && (h == 240 || h == 288)) return 1150000;
  if (w == 480 && (h == 480 || h == 576)) return 2500000;
  if (w == 720 && (h == 480 || h == 576)) return 6000000;
  // Other sizes are rated by pixel count in steps of 10000 bit/s, with bends at the pixel counts
  // of 352x240, 480x480 and 720x480. For 640x480, 307200 pixels, 250 + 76800 * 350 / 115200 is
  // 483.33, cut to 483, which gives 4830000.
  const double p = static_cast<double>(w) * h;
  double f;
  if (p <= 84480) f = p * 115 / 84480;
  else if (p <= 230400) f = 115 + (p - 84480) * 135 / (230400 - 84480);
  else if (p <= 345600) f = 250 + (p - 230400) * 350 / (345600 - 230400);
  else f = p * 600 / 345600;
  return static_cast<int>(f) * 10000;
}

bool MpegFrameSizeValid(int width, int height) {
  return width >= 160 && width <= 1208 && height >= 120 && height <= 1024;
}

// ---- the settings dialog

void MpegSettingsInit(KvMpegSettingsState& s) {
  s.currentSizeText = SizeText(s.width, s.height);
  s.presets.Clear();
  for (int p = 0; p < 8; ++p) {
    const Preset& pr = kPresets[p];
    if (!(s.subtypeMask & pr.listBit)) continue;
    if (pr.standard && !(s.standardMask & pr.standard)) continue;
    s.presets.Add(pr.text, p);
  }
  s.presets.sel = s.presets.items.size() > 1 ? 1 : static_cast<int>(s.presets.items.size()) - 1;
  s.frameRates.Clear();
  for (const std::string& t : MpegFrameRateEntries()) s.frameRates.Add(t);
  s.frameRates.sel = kDefaultFrameRateEntry;
  s.sampleRates.Clear();
  for (const std::string& t : MpegSampleRateEntries()) s.sampleRates.Add(t);
  s.sampleRates.sel = 0;
  s.audioRates.Clear();
  for (int r : MpegAudioRateEntries()) s.audioRates.Add(win::FormatInt(r), r);
  s.audioRates.sel = kDefaultAudioEntry;

  // Dropping candidates shifts their positions, so the selection and the spin range are set afresh
  // from the filtered list.
  std::vector<KvMpegCandidate> kept;
  for (const KvMpegCandidate& c : s.candidates)
    if (MpegCandidateAllowed(c.info, s.subtypeMask, s.standardMask)) kept.push_back(c);
  s.candidates = std::move(kept);
  s.selected = s.candidates.empty() ? -1 : 0;
  s.spinMax = s.candidates.empty() ? 0 : static_cast<int>(s.candidates.size()) - 1;
  s.spinPos = 0;
  s.spinEnabled = s.candidates.size() > 1;

  // Merging copies the first clip's format: it needs every clip compatible and that clip kept.
  s.mergeEnabled = s.allCompatible && (s.renderMask & 1) && !s.candidates.empty();
  // Smart rendering does not ask for compatible clips, only for one kept clip and bit 2 of
  // renderMask.
  s.smartEnabled = !s.candidates.empty() && (s.renderMask & 2);
  s.renderChoice = kMpegRenderFull;
  MpegSettingsFull(s);
}

void MpegSettingsApplyPreset(KvMpegSettingsState& s) {
  const int preset = s.presets.SelectedData();
  // Cleared before the range check, so that without a valid preset no earlier size stays selected.
  s.sizes.Clear();
  if (preset < 0 || preset > 7) return;
  const Preset& pr = kPresets[preset];
  if (pr.size) {
    s.sizes.sel = s.sizes.Add(pr.size);
    s.sizes.enabled = false;
    s.bitRateText = pr.bitrate;
    s.bitRateEnabled = false;
    s.frameRates.sel = pr.frameRateEntry;
    s.frameRates.enabled = false;
    s.sampleRates.sel = pr.sampleRateEntry;
    s.sampleRates.enabled = false;
    s.audioRates.sel = kDefaultAudioEntry;
    s.audioRates.enabled = false;
    return;
  }
  if (preset == kPresetMpeg1)
    for (const char* t : kMpeg1Sizes) s.sizes.Add(t);
  else
    for (const char* t : kMpeg2Sizes) s.sizes.Add(t);
  s.sizes.SelectOrAdd(s.currentSizeText);
  s.sizes.enabled = true;
  s.bitRateEnabled = true;
  s.frameRates.enabled = true;
  int fr = FrameRateEntryOfText(s.frameRateText);
  s.frameRates.sel = fr >= 0 ? fr : kDefaultFrameRateEntry;
  s.sampleRates.sel = pr.sampleRateEntry;
  s.sampleRates.enabled = true;
  s.audioRates.sel = kDefaultAudioEntry;
  s.audioRates.enabled = true;
  // Comes last because it needs the selected size and returns at once while bitRateEnabled is
  // false.
  MpegSettingsSuggestBitRate(s);
}

void MpegSettingsSuggestBitRate(KvMpegSettingsState& s) {
  if (!s.bitRateEnabled || s.sizes.sel < 0) return;
  int w = 0, h = 0;
  if (!ParseSize(s.sizes.Selected(), &w, &h)) return;
  s.bitRateText = win::FormatInt(MpegSuggestedBitRate(w, h));
}

void MpegSettingsApplySelectedClip(KvMpegSettingsState& s, bool fromFullRadio) {
  const KvMpegCandidate* c = s.SelectedCandidate();
  if (!c) {
    // Without a source clip the width decides: from 640 up the last entry is taken, below that the
    // first.
    s.presets.sel = s.presets.items.empty() ? -1 : (s.width >= 640 ? static_cast<int>(s.presets.items.size()) - 1 : 0);
    MpegSettingsApplyPreset(s);
    MpegSettingsSuggestBitRate(s);
    return;
  }
  const MpegStreamInfo& info = c->info;
  const bool ntsc = IsNtsc(info);
  int entry = -1;
  auto pick = [&](int ntscPreset, int palPreset) {
    // The clip's own standard is tried first, then the other one; when neither is listed, entry
    // stays -1 for the fallback below.
    entry = FindPresetEntry(s, ntsc ? ntscPreset : palPreset);
    if (entry < 0) entry = FindPresetEntry(s, ntsc ? palPreset : ntscPreset);
  };
  switch (info.kind) {
    case 1: pick(kPresetVcdNtsc, kPresetVcdPal); break;
    case 3: pick(kPresetSvcdNtsc, kPresetSvcdPal); break;
    case 4: pick(kPresetDvdNtsc, kPresetDvdPal); break;
    default: break;
  }
  // A source whose own preset is not offered falls to the free preset of its family.
  if (entry < 0 && !s.presets.items.empty()) {
    const bool mpeg2 = info.kind >= 2;
    entry = mpeg2 ? static_cast<int>(s.presets.items.size()) - 1 : 0;
  }
  s.presets.sel = entry;
  MpegSettingsApplyPreset(s);
  // These values follow MpegSettingsApplyPreset, which would overwrite them. In a full render a
  // VCD, SVCD or DVD clip skips this block and keeps what the preset set, while merge and smart
  // show the clip's own values.
  if (info.kind == 0 || info.kind == 2 || !fromFullRadio) {
    s.sizes.SelectOrAdd(SizeText(c->width, c->height));
    // Rates outside the list (no video, an unknown code) leave the list without selection.
    s.frameRates.sel = info.frameRateCode >= 1 && info.frameRateCode <= 8 ? info.frameRateCode - 1 : -1;
    s.bitRateText = win::FormatInt(c->bitrate);
    s.sampleRates.sel = info.audioFrequencyIndex >= 0 && info.audioFrequencyIndex <= 2 ? info.audioFrequencyIndex : 0;
    s.audioRates.sel = AudioEntryOfRate(MpegAudioBitrate(info.audioLayer, info.audioBitRateIndex));
  }
}

void MpegSettingsMerge(KvMpegSettingsState& s) {
  s.renderChoice = kMpegRenderMerge;
  MpegSettingsApplySelectedClip(s, false);
  LockFormatControls(s);
  s.sampleRates.enabled = false;
  s.audioRates.enabled = false;
  s.spinEnabled = false;
}

// The sound lists keep the state the preset gave them, so under a free preset the audio can still
// be changed.
void MpegSettingsSmart(KvMpegSettingsState& s) {
  s.renderChoice = kMpegRenderSmart;
  MpegSettingsApplySelectedClip(s, false);
  LockFormatControls(s);
  s.spinEnabled = s.candidates.size() > 1;
}

void MpegSettingsFull(KvMpegSettingsState& s) {
  s.renderChoice = kMpegRenderFull;
  s.presets.enabled = true;
  MpegSettingsApplySelectedClip(s, true);
  s.spinEnabled = false;
}

// The spin position is the index into the filtered candidates; one outside them changes nothing.
// The render choice is left as it is, and the format is locked again after the preset has been
// applied.
void MpegSettingsChooseClip(KvMpegSettingsState& s, int position) {
  if (position < 0 || position >= static_cast<int>(s.candidates.size())) return;
  s.spinPos = position;
  s.selected = position;
  MpegSettingsApplySelectedClip(s, false);
  LockFormatControls(s);
}

void MpegSettingsSelectPreset(KvMpegSettingsState& s, int entry) {
  if (entry < 0 || entry >= static_cast<int>(s.presets.items.size())) return;
  s.presets.sel = entry;
  MpegSettingsApplyPreset(s);
}

void MpegSettingsSelectSize(KvMpegSettingsState& s, int entry) {
  if (entry < 0 || entry >= static_cast<int>(s.sizes.items.size())) return;
  s.sizes.sel = entry;
  MpegSettingsSuggestBitRate(s);
}

void MpegSettingsCustomSize(KvMpegSettingsState& s, int width, int height) {
  // Both sides are rounded up to multiples of 16, the macroblock size: 350x250 becomes 352x256.
  s.sizes.SelectOrAdd(SizeText((width + 15) / 16 * 16, (height + 15) / 16 * 16));
  MpegSettingsSuggestBitRate(s);
}

bool MpegSettingsAdvancedBegin(const KvMpegSettingsState& s, KvMpegAdvancedState* adv) {
  const int preset = s.presets.SelectedData();
  if (preset < 0) return false;
  adv->interlace = s.interlace;
  // The advanced state counts the field order one higher than topFirst, and
  // MpegSettingsAdvancedEnd takes the one off again, so the two must change together.
  adv->fieldOrder = s.topFirst + 1;
  adv->deinterlace = s.deinterlace;
  adv->mpeg2 = preset >= kPresetSvcdNtsc ? 1 : 0;
  MpegAdvancedInit(*adv);
  return true;
}

void MpegSettingsAdvancedEnd(KvMpegSettingsState& s, const KvMpegAdvancedState& adv) {
  s.interlace = adv.interlace;
  s.topFirst = adv.fieldOrder - 1;
  s.deinterlace = adv.deinterlace;
}

void MpegAdvancedInit(KvMpegAdvancedState& a) {
  if (a.mpeg2) {
    a.interlaceEnabled = true;
    // The field order can be chosen only while interlacing is on; MpegAdvancedToggleInterlace
    // keeps to the same rule.
    a.fieldOrderEnabled = a.interlace != 0;
  } else {
    a.interlaceEnabled = false;
  }
}

void MpegAdvancedToggleInterlace(KvMpegAdvancedState& a, int checked) {
  a.interlace = checked ? 1 : 0;
  a.fieldOrderEnabled = checked != 0;
}

int MpegSettingsAccept(KvMpegSettingsState& s) {
  if (s.presets.sel < 0) return kMpegAcceptNoPreset;
  if (s.sizes.sel < 0) return kMpegAcceptNoSize;
  // Merging copies the source as it is; every other way encodes with these values.
  if (s.renderChoice != kMpegRenderMerge) {
    if (MpegSettingsBitRate(s) == 0) return kMpegAcceptBadBitRate;
    if (MpegSettingsFrameRateCode(s) == 0) return kMpegAcceptNoFrameRate;
  } else if (s.bitRateText.empty()) {
    return kMpegAcceptBadBitRate;
  }
  // The size is parsed into locals, so that a refusal at any check leaves the stored preset
  // number, width and height as they were.
  int w = 0, h = 0;
  if (!ParseSize(s.sizes.Selected(), &w, &h)) return kMpegAcceptNoSize;
  s.presetNumber = s.presets.SelectedData();
  s.width = w;
  s.height = h;
  return kMpegAcceptOk;
}

int MpegSettingsFrameRateCode(const KvMpegSettingsState& s) {
  // The code is the entry plus one: 29.97 at entry 3 gives 4. A missing selection gives 0, which
  // MpegSettingsAccept refuses unless the clips are merged.
  return s.frameRates.sel >= 0 && s.frameRates.sel < 8 ? s.frameRates.sel + 1 : 0;
}

int MpegSettingsAudioBitRateIndex(const KvMpegSettingsState& s) {
  const std::vector<int>& rates = MpegAudioRateEntries();
  // A selection outside the list falls back to 224 kbit/s, and the index is then looked up for
  // audio layer 2.
  int entry = s.audioRates.sel >= 0 && s.audioRates.sel < static_cast<int>(rates.size()) ? s.audioRates.sel
                                                                                          : kDefaultAudioEntry;
  return MpegAudioBitrateIndex(2, rates[static_cast<size_t>(entry)]);
}

int MpegSettingsBitRate(const KvMpegSettingsState& s) {
  auto v = win::ParseInt(s.bitRateText);
  // The answer 0 covers both text that is no number and a rate outside 32000 to 104856800 bit/s;
  // since 0 is below the minimum, it cannot be mistaken for a valid rate.
  if (!v || *v < kMinBitRate || *v > kMaxBitRate) return 0;
  return static_cast<int>(*v);
}
