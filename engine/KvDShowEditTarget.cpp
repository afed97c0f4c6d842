/*
 * Builds, describes and runs the edit target, which turns a timeline of video and audio tracks
 * into one MPEG, AVI, DV or Windows Media output. Settings arrive as a property string or through
 * the option dialogs, and both ways end in the same fields: output type, render mode and the
 * per-format values. Run reads those fields to pick a merge, a network render, a smart render or a
 * full render. Full renders and previews each give a filter graph to a fresh encoding instance,
 * which gets a copy of the settings and one track instance per track. A changed timeline is marked
 * by a flag that makes ComputeDuration measure it again.
 */
#include "engine/KvDShowEditTarget.h"

#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <vector>

#include "engine/Engine.h"
#include "engine/KvAviFile.h"
#include "engine/KvClip.h"
#include "engine/KvEditDialogs.h"
#include "engine/KvFilter.h"
#include "engine/KvJoblist.h"
#include "engine/KvMpegFile.h"
#include "engine/KvMpegMergeTarget.h"
#include "engine/KvMpegNetTarget.h"
#include "engine/KvMpegSmartTarget.h"
#include "engine/KvTargetFactory.h"
#include "engine/KvUserClip.h"
#include "engine/dshow/KvDShowEncodingInst.h"
#include "engine/dshow/SeekWrapper.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/win/NumberText.h"

namespace {

// Only these exact upper-case spellings count. IsYes and IsNo are not opposites: "yes" in lower
// case satisfies neither.
bool IsYes(const std::string& v) { return v == "YES" || v == "1" || v == "TRUE"; }
bool IsNo(const std::string& v) { return v == "NO" || v == "0" || v == "FALSE"; }

// Rounds v up to a multiple of m, and gives m itself for zero or less. RoundUp(350, 16) is 365 /
// 16 = 22, times 16 = 352, while 352 stays 352.
int RoundUp(int v, int m) { return v <= 0 ? m : (v + m - 1) / m * m; }

// The sample rates an output may have: any other is raised to the next of them.
DWORD NextSampleRate(DWORD rate) {
  // The search takes the first rate not below the request, so the table must stay in ascending
  // order. 24000 gives 32000, and 0 gives 8000.
  static const DWORD kRates[] = {8000, 11025, 22050, 32000, 44100, 48000};
  for (DWORD r : kRates)
    if (rate <= r) return r;
  // Reached only by rates above the table, which are lowered to its top entry.
  return 48000;
}

// A track can exist without clips, so callers test for children rather than for an empty track
// list.
bool HasChildren(const std::vector<KvClip*>& tracks) {
  for (KvClip* t : tracks)
    if (t->GetChildCount() > 0) return true;
  return false;
}

}  // namespace

KvTarget* MakeDShowEditTarget(KvJoblist* owner) { return new KvDShowEditTarget(owner); }

void InstallEditTargetClasses() { SetTargetMaker(KvTargetKind::DShowEdit, MakeDShowEditTarget); }

KvDShowEditTarget::KvDShowEditTarget(KvJoblist* owner) : KvTarget(owner) {
  // The clearing has to come before the matrices are set, as they live inside the same struct.
  std::memset(&mpeg_, 0, sizeof mpeg_);
  SetDefaultQuantMatrices(&mpeg_);
}

KvDShowEditTarget::~KvDShowEditTarget() = default;

// ---- settings from a property string

int KvDShowEditTarget::ApplyProperties() {
  // Starts from a full render, because only the MPEG branch below chooses another mode. The
  // defaults and forced values are written back into props_, so the base class call at the end
  // works with the completed set.
  renderMode_ = kRenderFull;
  auto value = [this](const char* key) -> std::string {
    auto it = props_.find(key);
    return it == props_.end() ? std::string() : it->second;
  };
  auto has = [this](const char* key) { return props_.count(key) != 0; };
  // Overwrites what the caller gave, for values that the chosen format dictates.
  auto force = [this](const char* key, const char* v) { props_[key] = v; };
  // emplace leaves an existing entry alone and returns it, so the caller's value wins and, among
  // several defaults for one key, the first one wins.
  auto byDefault = [this](const char* key, const char* v) -> std::string {
    return props_.emplace(key, v).first->second;
  };

  // A type that none of the branches knows leaves outputType_ as it was.
  const std::string type = byDefault("TYPE", "MPEG");
  if (type == "MPEG") {
    outputType_ = kTypeMpeg;
    // The output is a program stream, as every MPEG file that may be copied into it.
    mpeg_.programStream = 1;
    mpeg_.hasVideo = 1;
    mpeg_.hasAudio = 1;
    // Any value other than MERGE or SMART keeps the full render set above.
    const std::string render = byDefault("RENDER", "SMART");
    if (render == "MERGE") renderMode_ = kRenderMerge;
    else if (render == "SMART") renderMode_ = kRenderSmartMpeg;
    const std::string sub = byDefault("SUBTYPE", "VCD");
    struct Fixed {
      const char* name;
      int kind;
      const char* width;
      const char* ntscHeight;
      const char* palHeight;
      const char* sampleRate;
      const char* bitrate;
      bool mpeg2;
    };
    // Size, frame rate and sample rate are forced from this table, while the bit rate is only a
    // default. SVCD with NTSC set to NO becomes 480 x 576 at 25 frames, whatever WIDTH and HEIGHT
    // said.
    static const Fixed kFixed[] = {
        {"VCD", 1, "352", "240", "288", "44100", "1150000", false},
        {"SVCD", 3, "480", "480", "576", "44100", "2500000", true},
        {"DVD", 4, "720", "480", "576", "48000", "6000000", true},
    };
    bool matched = false;
    for (const Fixed& f : kFixed) {
      if (sub != f.name) continue;
      matched = true;
      const bool ntsc = IsYes(byDefault("NTSC", "YES"));
      mpeg_.kind = f.kind;
      force("WIDTH", f.width);
      force("HEIGHT", ntsc ? f.ntscHeight : f.palHeight);
      force("FRAMERATE", ntsc ? "29.97" : "25");
      force("SAMPLERATE", f.sampleRate);
      byDefault("BITRATE", f.bitrate);
      if (f.mpeg2) {
        byDefault("PROFILE", "4");
        byDefault("LEVEL", "8");
      }
    }
    // The two plain subtypes force neither size nor rates, so the caller's values stand.
    if (!matched && sub == "MPEG1") {
      mpeg_.kind = 0;
    } else if (!matched && sub == "MPEG2") {
      mpeg_.kind = 2;
      byDefault("PROFILE", "4");
      byDefault("LEVEL", "8");
    }
    // Read after the subtype loop so that a frame rate forced there is the one turned into a code.
    mpeg_.frameRateCode = MpegFrameRateCode(win::LeadingDouble(byDefault("FRAMERATE", "29.97")));
    // Has no effect for the subtypes in the table, which have already put their own default in
    // place: SVCD keeps 2500000.
    byDefault("BITRATE", "1150000");
    if (has("ASPECTRATIO")) mpeg_.aspectCode = static_cast<int32_t>(win::LeadingInt(value("ASPECTRATIO")));
    if (has("VBR") && IsYes(value("VBR"))) mpeg_.vbr = 1;
    if (has("PROFILE")) mpeg_.profile = static_cast<int32_t>(win::LeadingInt(value("PROFILE")));
    if (has("LEVEL")) mpeg_.level = static_cast<int32_t>(win::LeadingInt(value("LEVEL")));
    mpeg_.audioLayer = 2;
    mpeg_.audioMode = win::LeadingInt(byDefault("CHANNEL", "2")) == 2 ? 0 : 3;
    mpeg_.audioFrequencyIndex =
        MpegSampleRateIndex(static_cast<int>(win::LeadingInt(byDefault("SAMPLERATE", "44100"))));
    // Unlike the other defaults, 224 is not written back into props_.
    const int kbps = has("AUDIOBITRATE") ? static_cast<int>(win::LeadingInt(value("AUDIOBITRATE"))) : 224;
    mpeg_.audioBitRateIndex = MpegAudioBitrateIndex(2, kbps);
  } else if (type == "DVAVI") {
    outputType_ = kTypeDvAvi;
    dvType1_ = byDefault("SUBTYPE", "TYPE1") == "TYPE1" ? 1 : 0;
    dvNtsc_ = IsYes(byDefault("NTSC", "YES")) ? 1 : 0;
    // The standard alone decides the DV frame size and rate, so the caller's entries are replaced.
    force("WIDTH", "720");
    force("HEIGHT", dvNtsc_ ? "480" : "576");
    force("FRAMERATE", dvNtsc_ ? "29.97" : "25");
    dvAudioRate_ = static_cast<int>(win::LeadingInt(byDefault("SAMPLERATE", "48000")));
  } else if (type == "AVI") {
    outputType_ = kTypeAvi;
    aviVideoCompressor_ = byDefault("AVI_VIDEO", "");
    aviAudioCompressor_ = byDefault("AVI_AUDIO", "");
  } else if (type == "ASF") {
    outputType_ = kTypeWmv;
  }
  return KvTarget::ApplyProperties();
}

// ---- settings through the option dialogs

int KvDShowEditTarget::SetCapabilities(void* parent, const char* text) {
  // The base class stores the capabilities first, since caps_ is read from here on. With no clips
  // on any track the method stops before a dialog opens.
  KvTarget::SetCapabilities(parent, text);
  if (!HasChildren(videoTracks_) && !HasChildren(audioTracks_)) return 0;
  renderMode_ = kRenderFull;
  KvEditDialogs* dialogs = GetEditDialogs();

  // The output type: named by the capabilities, or chosen in the output-kind dialog.
  auto type = caps_.find("TYPE");
  // A TYPE entry with an empty list permits no output type at all. A list of one skips the
  // output-kind dialog, and a longer one limits its choices.
  if (type != caps_.end() && type->second.empty()) return 0;
  if (type != caps_.end() && type->second.size() == 1) {
    const std::string& t = type->second[0];
    if (t == "MPEG") outputType_ = kTypeMpeg;
    else if (t == "AVI") outputType_ = kTypeAvi;
    else if (t == "DVAVI") outputType_ = kTypeDvAvi;
    else if (t == "WMV" || t == "ASF") outputType_ = kTypeWmv;
  } else {
    KvOutputKindState kind;
    if (type != caps_.end()) {
      // Without a TYPE entry the dialog state keeps its own default mask. With one, the bits are
      // built from nothing: MPEG and ASF give 1 | 8 = 9.
      kind.enableMask = 0;
      for (const std::string& t : type->second) {
        if (t == "MPEG") kind.enableMask |= 1;
        else if (t == "AVI") kind.enableMask |= 2;
        else if (t == "DVAVI") kind.enableMask |= 4;
        else if (t == "WMV" || t == "ASF") kind.enableMask |= 8;
      }
    }
    if (!dialogs) {
      NotAvailable("The output settings dialog");
      return 0;
    }
    if (!dialogs->OutputKind(parent, kind)) return 0;
    switch (kind.choice) {
      case kOutputKindMpeg: outputType_ = kTypeMpeg; break;
      case kOutputKindDvAvi: outputType_ = kTypeDvAvi; break;
      case kOutputKindAvi: outputType_ = kTypeAvi; break;
      default: outputType_ = kTypeWmv; break;
    }
  }

  Reset();
  // A full MPEG render keeps these matrices. Merge and smart renders replace all of mpeg_,
  // matrices included, with the stream info of the selected clip.
  SetDefaultQuantMatrices(&mpeg_);
  if (!dialogs) {
    NotAvailable("The output settings dialog");
    return 0;
  }
  // Turns a capability list into dialog bits. A missing key allows everything, while a key with
  // only unknown values allows nothing. SUBTYPE with VCD and DVD gives 2 | 8 = 10, and no SUBTYPE
  // gives 31.
  auto mask = [this](const char* key, std::initializer_list<std::pair<const char*, int>> bits, int all) {
    auto it = caps_.find(key);
    if (it == caps_.end()) return all;
    int m = 0;
    for (const std::string& v : it->second)
      for (const auto& b : bits)
        if (v == b.first) m |= b.second;
    return m;
  };

  switch (outputType_) {
    case kTypeMpeg: {
      KvMpegSettingsState dlg;
      dlg.subtypeMask = mask("SUBTYPE", {{"MPEG1", 1}, {"VCD", 2}, {"SVCD", 4}, {"DVD", 8}, {"MPEG2", 16}}, 31);
      dlg.standardMask = 3;
      // Bit 1 allows NTSC and bit 2 allows the other standard. A list holding both YES and NO
      // gives 3, the same as no entry.
      if (auto it = caps_.find("NTSC"); it != caps_.end()) {
        dlg.standardMask = 0;
        for (const std::string& v : it->second) {
          if (IsYes(v)) dlg.standardMask |= 1;
          if (IsNo(v)) dlg.standardMask |= 2;
        }
      }
      dlg.renderMask = mask("RENDER", {{"MERGE", 1}, {"SMART", 2}}, 3);
      CollectMpegCandidates(dlg);
      if (!dialogs->MpegSettings(parent, dlg)) return 0;
      TakeMpegSettings(dlg);
      break;
    }
    case kTypeDvAvi: {
      KvDvSettingsState dlg;
      dlg.candidates = CollectAviCandidates(true);
      if (!dialogs->DvSettings(parent, dlg)) return 0;
      TakeDvSettings(dlg);
      break;
    }
    case kTypeAvi: {
      KvAviSettingsState dlg;
      // The first clip of the first track supplies the starting size and frame rate. The track,
      // the clip, its source and the file name may each be absent, and the dialog then keeps its
      // own defaults.
      if (KvClip* first = GetClip(0) ? GetClip(0)->GetChild(0) : nullptr; first && first->GetSource() &&
                                                                           !first->GetSource()->GetFileName().empty()) {
        dlg.width = first->GetSource()->GetWidth();
        dlg.height = first->GetSource()->GetHeight();
        dlg.frameRateText = first->GetSource()->FormatFrameRate();
      }
      dlg.candidates = CollectAviCandidates(false);
      // A negative answer means the dialog is unavailable and is reported, 0 ends the method
      // quietly, and only a positive one lets the settings be taken.
      int r = dialogs->AviSettings(parent, dlg);
      if (r < 0) NotAvailable("The AVI output settings dialog");
      if (r <= 0) return 0;
      TakeAviSettings(dlg);
      break;
    }
    case kTypeWmv: {
      KvWmvProfileState dlg;
      int r = dialogs->WmvProfile(parent, dlg);
      if (r < 0) NotAvailable("The Windows Media profile dialog");
      if (r <= 0) return 0;
      TakeWmvProfile(dlg);
      break;
    }
    default:
      break;
  }
  // Every output type passes here, so a rate taken from a dialog or a source clip ends up as one
  // of the listed rates before the format is derived.
  audio_.nSamplesPerSec = NextSampleRate(audio_.nSamplesPerSec);
  return DeriveFormat();
}

// Gives the dialog one candidate for each group of compatible MPEG sources on the first track, and
// tells it whether all the clips could be joined unchanged. That needs a simple timeline and every
// clip matching the first.
void KvDShowEditTarget::CollectMpegCandidates(KvMpegSettingsState& dlg) {
  KvClip* track = GetClip(0);
  if (!track) return;
  auto describe = [](KvClip* clip, KvMpegFile* src) {
    KvMpegCandidate c;
    c.clip = clip;
    c.info = *src->GetStreamInfo();
    c.width = src->GetWidth();
    c.height = src->GetHeight();
    c.bitrate = src->GetBitrate();
    return c;
  };
  KvMpegFile* reference = nullptr;
  for (int i = 0; i < track->GetChildCount(); ++i) {
    KvClip* clip = track->GetChild(i);
    KvFile* file = clip->GetSource();
    auto* src = dynamic_cast<KvMpegFile*>(file);
    // The first clip also seeds the size and frame rate shown, even when it is not MPEG.
    if (i == 0) {
      if (file && !file->GetFileName().empty()) {
        dlg.width = file->GetWidth();
        dlg.height = file->GetHeight();
        dlg.frameRateText = file->FormatFrameRate();
      }
      if (src) {
        dlg.candidates.push_back(describe(clip, src));
        // reference and allCompatible are set together, because the comparison further down uses
        // reference whenever the flag is set.
        if (IsSimpleTimeline()) {
          reference = src;
          dlg.allCompatible = 1;
        }
      }
      continue;
    }
    // A single source that is not MPEG rules out joining, but the clips after it can still become
    // candidates.
    if (!src) {
      dlg.allCompatible = 0;
      continue;
    }
    // While everything matches the first clip, that clip already stands for the whole group and
    // nothing is added. The first mismatch clears the flag for good and falls through to the
    // candidate search.
    if (dlg.allCompatible) {
      if (reference->IsCompatible(src, 1, 1)) continue;
      dlg.allCompatible = 0;
    }
    bool known = false;
    for (const KvMpegCandidate& c : dlg.candidates)
      if (c.clip->GetSource()->IsCompatible(src, 1, 0)) known = true;
    if (!known) dlg.candidates.push_back(describe(clip, src));
  }
}

// Returns one clip per group of compatible AVI sources on the first track. The pointers still
// belong to the timeline.
std::vector<KvClip*> KvDShowEditTarget::CollectAviCandidates(bool dv) {
  std::vector<KvClip*> out;
  KvClip* track = GetClip(0);
  if (!track) return out;
  for (int i = 0; i < track->GetChildCount(); ++i) {
    KvClip* clip = track->GetChild(i);
    auto* src = dynamic_cast<KvAviFile*>(clip->GetSource());
    if (!src) continue;
    // For DV output a source must be DV with a resolution that can be read. For plain AVI only
    // type 1 DV is left out, so other DV files remain candidates.
    if (dv ? !(src->IsDv() && src->GetDvResolution(nullptr, nullptr)) : src->IsDvType1()) continue;
    bool known = false;
    for (KvClip* c : out)
      if (c->GetSource()->IsCompatible(src, 1, 0)) known = true;
    if (!known) out.push_back(clip);
  }
  return out;
}

void KvDShowEditTarget::TakeMpegSettings(const KvMpegSettingsState& dlg) {
  // May be null when nothing is selected. A merge or smart choice then falls through to the full
  // render at the end.
  const KvMpegCandidate* sel = dlg.SelectedCandidate();
  if (dlg.renderChoice == kMpegRenderMerge && sel) {
    renderMode_ = kRenderMerge;
    SetFormatFromClip(sel->clip);
    return;
  }
  // MPEG codes pictures in macroblocks of 16 x 16 pixels, so a smart render is taken only for
  // sizes made of whole blocks. 352 x 240 passes, while 350 x 240 falls through to a full render.
  if (dlg.renderChoice == kMpegRenderSmart && sel && sel->width > 0 && sel->height > 0 && sel->width % 16 == 0 &&
      sel->height % 16 == 0) {
    renderMode_ = kRenderSmartMpeg;
    SetFormatFromClip(sel->clip);
    // Set after SetFormatFromClip, which overwrites all of mpeg_. The pictures keep the clip's
    // format while the sound follows the dialog.
    mpeg_.audioLayer = 2;
    mpeg_.audioMode = 0;
    mpeg_.audioBitRateIndex = MpegSettingsAudioBitRateIndex(dlg);
    mpeg_.audioFrequencyIndex = dlg.sampleRates.sel < 0 ? 0 : dlg.sampleRates.sel;
    searchMode_ = dlg.searchMode;
    interlace_ = topFirst_ = deinterlace_ = 0;
    audio_.nSamplesPerSec = static_cast<DWORD>(MpegSampleRateFromIndex(mpeg_.audioFrequencyIndex));
    audio_.nChannels = 2;
    return;
  }
  renderMode_ = kRenderFull;
  mpeg_.kind = MpegPresetKind(dlg.presetNumber);
  mpeg_.hasVideo = 1;
  mpeg_.hasAudio = 1;
  mpeg_.vbr = dlg.vbr;
  // Relies on the order of the preset numbers: everything from kPresetSvcdNtsc on is treated as
  // MPEG-2.
  const bool mpeg2 = dlg.presetNumber >= kPresetSvcdNtsc;
  mpeg_.profile = mpeg2 ? 4 : 0;
  mpeg_.level = mpeg2 ? 8 : 0;
  mpeg_.aspectCode = 0;
  mpeg_.frameRateCode = MpegSettingsFrameRateCode(dlg);
  bitrate_ = MpegSettingsBitRate(dlg);
  mpeg_.audioFrequencyIndex = dlg.sampleRates.sel < 0 ? 0 : dlg.sampleRates.sel;
  mpeg_.audioBitRateIndex = MpegSettingsAudioBitRateIndex(dlg);
  mpeg_.audioMode = 0;
  mpeg_.audioLayer = 2;
  interlace_ = dlg.interlace;
  topFirst_ = dlg.topFirst;
  deinterlace_ = dlg.deinterlace;
  searchMode_ = dlg.searchMode;
  // Derived from the code just stored, so the rate and the code cannot disagree. The sample rate
  // below is derived from its index in the same way.
  frameRate_ = MpegFrameRateFromCode(mpeg_.frameRateCode);
  audio_.nSamplesPerSec = static_cast<DWORD>(MpegSampleRateFromIndex(mpeg_.audioFrequencyIndex));
  audio_.nChannels = 2;
  video_.biWidth = RoundUp(dlg.width, 16);
  // In interlaced MPEG-2 each field has half the lines and still needs whole 16-line blocks, hence
  // 32. A height of 240 becomes 256 when interlaced and stays 240 otherwise.
  video_.biHeight = RoundUp(dlg.height, interlace_ ? 32 : 16);
}

void KvDShowEditTarget::TakeDvSettings(const KvDvSettingsState& dlg) {
  dvNtsc_ = dlg.standardChoice == 0 ? 1 : 0;
  dvType1_ = dlg.typeChoice == 0 ? 1 : 0;
  dvSizeKind_ = dlg.sizeKind;
  // The selected index is checked against the list, so -1 or a stale index leaves the render mode
  // alone.
  if (dlg.fromSourceClip && dlg.selected >= 0 && dlg.selected < static_cast<int>(dlg.candidates.size())) {
    renderMode_ = kRenderSmartAvi;
    SetFormatFromClip(dlg.candidates[static_cast<size_t>(dlg.selected)]);
    // Must follow SetFormatFromClip, which replaces the whole stream header. Type 1 DV carries
    // sound and pictures in one interleaved stream.
    aviVideoInfo_.fccType = dvType1_ ? streamtypeINTERLEAVED : streamtypeVIDEO;
  }
  dvAudioRate_ = dlg.audioChoice ? 48000 : 32000;
  // The frame size comes last, so the DV size and rate replace whatever the source clip brought
  // in.
  int w = 0, h = 0;
  DvFrameSize(dvSizeKind_, dvNtsc_, &w, &h);
  video_.biWidth = w;
  video_.biHeight = h;
  frameRate_ = dvNtsc_ ? 29.97 : 25.0;
  audio_.nSamplesPerSec = 48000;
}

void KvDShowEditTarget::TakeAviSettings(const KvAviSettingsState& dlg) {
  compressorState_ = dlg.compressorState;
  aviQuality_ = dlg.quality;
  aviKeyFrameRate_ = dlg.keyFrameRate;
  aviVideoCompressor_ = dlg.videoCompressor;
  aviAudioCompressor_ = dlg.audioCompressor;
  video_.biWidth = dlg.width;
  video_.biHeight = dlg.height;
  frameRate_ = win::LeadingDouble(dlg.frameRateText);
  if (dlg.sameAsSource && dlg.selected >= 0 && dlg.selected < static_cast<int>(dlg.candidates.size())) {
    renderMode_ = kRenderSmartAvi;
    // Replaces the stream headers and format blocks with the clip's. The dialog's audio format is
    // applied afterwards and so takes precedence over the clip's audio block.
    SetFormatFromClip(dlg.candidates[static_cast<size_t>(dlg.selected)]);
  }
  if (dlg.audioFormat.size() >= sizeof(WAVEFORMATEX)) {
    WAVEFORMATEX w;
    std::memcpy(&w, dlg.audioFormat.data(), sizeof w);
    // Keeps the header plus the cbSize extra bytes it announces, but no more than the dialog
    // supplied. With an 18-byte header and cbSize 12, a 50-byte block is cut to 30.
    size_t size = std::min(dlg.audioFormat.size(), sizeof(WAVEFORMATEX) + w.cbSize);
    audioBlock_.assign(dlg.audioFormat.begin(), dlg.audioFormat.begin() + static_cast<std::ptrdiff_t>(size));
  }
  // The block may come from the dialog, from the clip or from an earlier setting. Without a
  // complete header the rate falls back to 44100.
  if (audioBlock_.size() >= sizeof(WAVEFORMATEX)) {
    WAVEFORMATEX w;
    std::memcpy(&w, audioBlock_.data(), sizeof w);
    audio_.nSamplesPerSec = w.nSamplesPerSec;
  } else {
    audio_.nSamplesPerSec = 44100;
  }
}

void KvDShowEditTarget::TakeWmvProfile(const KvWmvProfileState& dlg) {
  video_.biWidth = dlg.width;
  video_.biHeight = dlg.height;
  frameRate_ = dlg.frameRate;
  audio_.nSamplesPerSec = static_cast<DWORD>(dlg.sampleRate);
  wmvProfile_ = dlg.profileIndex;
  audio_.nChannels = dlg.stereo ? 2 : 1;
}

// A timeline is simple when the first track of each kind has no filters and the further tracks
// hold no clips. Filters on further tracks are not looked at, and a timeline without tracks counts
// as simple.
int KvDShowEditTarget::IsSimpleTimeline() {
  for (const std::vector<KvClip*>* tracks : {&videoTracks_, &audioTracks_}) {
    for (size_t i = 0; i < tracks->size(); ++i) {
      KvClip* t = (*tracks)[i];
      if (i == 0 ? t->GetFilterCount() != 0 : t->GetChildCount() != 0) return 0;
    }
  }
  return 1;
}

// An MPEG source hands over its complete stream info, and an AVI source its stream headers and
// format blocks. For AVI that is not DV the base class is not called, so the size and rate taken
// from the dialog stay. Anything else, a null clip included, goes to the base class.
int KvDShowEditTarget::SetFormatFromClip(KvClip* clip) {
  KvFile* file = clip ? clip->GetSource() : nullptr;
  if (auto* mpeg = dynamic_cast<KvMpegFile*>(file)) {
    mpeg_ = *mpeg->GetStreamInfo();
    mpeg_.programStream = 1;
    KvTarget::SetFormatFromClip(clip);
  } else if (auto* avi = dynamic_cast<KvAviFile*>(file)) {
    // Probe comes before the stream headers and format blocks are read from the file object.
    avi->Probe();
    aviVideoInfo_ = avi->VideoStreamInfo();
    aviAudioInfo_ = avi->AudioStreamInfo();
    std::snprintf(aviVideoInfo_.szName, sizeof aviVideoInfo_.szName, "%s", "video#1");
    std::snprintf(aviAudioInfo_.szName, sizeof aviAudioInfo_.szName, "%s", "audio#1");
    videoBlock_ = avi->VideoFormatBlock();
    audioBlock_ = avi->AudioFormatBlock();
    if (avi->IsDv()) KvTarget::SetFormatFromClip(clip);
  } else {
    KvTarget::SetFormatFromClip(clip);
  }
  return 1;
}

// Joins the MPEG part, the base class part and the render mode, in that order. A smart MPEG
// target's string therefore ends in "render=smart;".
std::string KvDShowEditTarget::GetFormatString() {
  std::string s;
  if (outputType_ == kTypeMpeg) s = FormatMpegPropertyString(&mpeg_, &video_);
  s += KvTarget::GetFormatString();
  s += "render=";
  if (renderMode_ == kRenderSmartMpeg || renderMode_ == kRenderSmartAvi) s += "smart;";
  else if (renderMode_ == kRenderMerge) s += "merge;";
  else s += "full;";
  return s;
}

// ---- the timeline

int KvDShowEditTarget::AddClip(KvClip* clip) {
  // Takes both tracks and clips: one without a source is a track for stream 0 (video) or 1
  // (audio). One with a source goes on the first video track, and a linked duplicate carries its
  // sound on the first audio track. Missing tracks are made on the way. A return of 0 means the
  // clip was not taken.
  if (!clip) return 0;
  KvFile* src = clip->GetSource();
  if (!src) {
    const int stream = clip->GetStream();
    if (stream != 0 && stream != 1) return 0;
    if (!KvTarget::AddClip(clip)) return 0;
    (stream == 0 ? videoTracks_ : audioTracks_).push_back(clip);
    SetChanged(1);
    return 1;
  }
  // A user clip always counts as pictures without sound, whatever its source reports.
  const bool userClip = dynamic_cast<KvUserClip*>(clip) != nullptr;
  const bool video = userClip || src->HasVideo();
  const bool audio = !userClip && src->HasAudio();
  // The edit target places clips by their pictures; sound goes along on the audio track.
  if (!video) {
    if (owner_) {
      if (audio)
        owner_->Error("\"%s\" holds sound only: a clip needs pictures to go on the timeline.",
                      src->GetFileName().c_str());
      else
        owner_->Error("\"%s\" holds neither pictures nor sound that can be read.", src->GetFileName().c_str());
    }
    return 0;
  }
  // Calls AddClip again with a clip that has no source, which takes the track branch above and so
  // goes no deeper. A refused track has no owner yet and is deleted here.
  auto makeTrack = [this](int stream) {
    auto* track = new KvClip(stream, 0.0, 0.0);
    if (!AddClip(track)) {
      delete track;
      return false;
    }
    return true;
  };
  if (videoTracks_.empty() && !makeTrack(0)) return 0;
  if (audio && audioTracks_.empty()) {
    if (!makeTrack(1)) return 0;
    videoTracks_[0]->Link(audioTracks_[0], 1);
  }
  // Both streams are asked before either changes, so a refusal leaves the timeline as it was.
  if (!AskClipChange(0)) return 0;
  if (audio && !AskClipChange(1)) {
    // Stream 0 has already agreed to a change, so it is told with a null clip that none was made.
    TellClipChange(0, nullptr, 0);
    return 0;
  }
  videoTracks_[0]->AddChild(clip, 1);
  KvClip* dup = nullptr;
  if (audio) {
    dup = clip->Duplicate();
    audioTracks_[0]->AddChild(dup, 1);
    clip->Link(dup, 1);
  }
  // Told only once both tracks hold their clip and the two are linked, so a listener sees the
  // finished state.
  TellClipChange(0, clip, 1);
  if (audio) TellClipChange(1, dup, 1);
  SetChanged(1);
  return 1;
}

int64_t KvDShowEditTarget::ComputeDuration() {
  if (IsChanged()) {
    SetChanged(0);
    // The output timeline starts at 0: the render covers [0, latest end], so that is what is
    // measured (a seed of 100 units made a timeline starting later than 10 microseconds come
    // out 100 units short).
    earliestStart_ = 0;
    latestEnd_ = 0;
    // Converts seconds to 100 ns units. Clips at 2.0 to 5.0 and 4.0 to 9.5 give a latest end of
    // 95,000,000. Since the start is seeded with 0, only a negative start moves it.
    auto visit = [this](KvEditObj* o) {
      int64_t s = static_cast<int64_t>(o->GetStart() * 1e7);
      int64_t e = static_cast<int64_t>(o->GetEnd() * 1e7);
      if (s < earliestStart_) earliestStart_ = s;
      if (e > latestEnd_) latestEnd_ = e;
    };
    for (const std::vector<KvClip*>* tracks : {&videoTracks_, &audioTracks_}) {
      for (KvClip* t : *tracks) {
        for (int i = 0; i < t->GetChildCount(); ++i) visit(t->GetChild(i));
        // Track filters count as well: one that outlasts the clips lengthens the output.
        for (int i = 0; i < t->GetFilterCount(); ++i) visit(t->GetFilter(i));
      }
    }
  }
  return latestEnd_ - earliestStart_;
}

// Looks at the first video track alone, so it can differ from GetDuration, which covers all tracks
// and their filters.
double KvDShowEditTarget::GetEndTime() {
  if (videoTracks_.empty()) return 0;
  return videoTracks_[0]->GetEndTime();
}

double KvDShowEditTarget::GetDuration() { return static_cast<double>(ComputeDuration()) * 1e-7; }

// The base class part is copied whatever the destination is, and 0 is returned when that is not an
// edit target. Tracks are not copied here: Estimate relies on this to try the settings on a
// timeline of its own. A new setting has to be added here and, if the encoder needs it, in
// EncodeSettings.
int KvDShowEditTarget::CopySettings(KvTarget* dest) {
  KvTarget::CopySettings(dest);
  auto* d = dynamic_cast<KvDShowEditTarget*>(dest);
  if (!d) return 0;
  if (d == this) return 1;
  d->outputType_ = outputType_;
  d->renderMode_ = renderMode_;
  d->mpeg_ = mpeg_;
  d->interlace_ = interlace_;
  d->topFirst_ = topFirst_;
  d->deinterlace_ = deinterlace_;
  d->searchMode_ = searchMode_;
  d->aviVideoCompressor_ = aviVideoCompressor_;
  d->aviAudioCompressor_ = aviAudioCompressor_;
  d->aviVideoInfo_ = aviVideoInfo_;
  d->aviAudioInfo_ = aviAudioInfo_;
  d->videoBlock_ = videoBlock_;
  d->audioBlock_ = audioBlock_;
  d->compressorState_ = compressorState_;
  d->aviQuality_ = aviQuality_;
  d->aviKeyFrameRate_ = aviKeyFrameRate_;
  d->dvType1_ = dvType1_;
  d->dvNtsc_ = dvNtsc_;
  d->dvSizeKind_ = dvSizeKind_;
  d->dvAudioRate_ = dvAudioRate_;
  d->wmvProfile_ = wmvProfile_;
  return 1;
}

// ---- the run

int KvDShowEditTarget::Run() {
  done_ = 0;
  std::string net;
  // Merging is tested before the network render because it only joins existing streams, and the
  // network way is taken for MPEG output alone. The flag is only ever set here, not cleared.
  if (owner_ && owner_->GetProperty("MpegNet", net) && win::LeadingInt(net) != 0) netFlag_ = 1;
  if (renderMode_ == kRenderMerge) return RunMerge();
  if (netFlag_ && outputType_ == kTypeMpeg) return RunNet();
  if (renderMode_ == kRenderSmartMpeg || renderMode_ == kRenderSmartAvi) return RunSmart();
  return RunFull();
}

// Joins the clips of the first track through a temporary merge target. It works on duplicates, so
// the timeline keeps its own clips. An accepted duplicate is left to the merge target, and a
// refused one is deleted here.
int KvDShowEditTarget::RunMerge() {
  CloseOutput();
  KvClip* track = GetClip(0);
  if (!owner_ || !track || track->GetChildCount() == 0) {
    if (owner_) owner_->Error("There are no clips to join.");
    return 0;
  }
  KvMpegMergeTarget merge(owner_);
  for (int i = 0; i < track->GetChildCount(); ++i) {
    KvClip* dup = track->GetChild(i)->Duplicate();
    // A clip the merge cannot copy would be missing from the output: the join fails instead
    // (the merge target has said why).
    if (!merge.AddClip(dup)) {
      delete dup;
      return 0;
    }
  }
  // The merge target is a local object, so the output is taken back straight after its run and
  // before the method returns.
  LendOutput(&merge);
  int result = merge.Run();
  TakeBackOutput(&merge);
  done_ = result ? 1 : 0;
  return result;
}

int KvDShowEditTarget::RunNet() {
  ComputeDuration();
  if (!HasChildren(videoTracks_)) return 0;
  KvMpegNetTarget net(owner_);
  net.SetEditTarget(this);
  net.SetSmart(renderMode_ == kRenderSmartMpeg ? 1 : 0);
  if (!net.Prepare()) return 0;
  if (net.GetConfiguredCount() == 0) {
    owner_->Log("No processor is configured for the network render; the timeline is rendered on this machine.");
    // The fallback keeps the chosen render mode, so a smart render stays smart on this machine.
    return renderMode_ == kRenderSmartMpeg ? RunSmart() : RunFull();
  }
  net.Run();
  // The job list keeps the output only for a good answer, so the answer follows the done flag.
  return done_;
}

// Only MPEG output has a smart renderer here. The other smart modes end with an error message and
// 0.
int KvDShowEditTarget::RunSmart() {
  ComputeDuration();
  if (!HasChildren(videoTracks_)) return 0;
  if (outputType_ == kTypeMpeg && renderMode_ == kRenderSmartMpeg) {
    KvMpegSmartTarget smart(owner_);
    smart.SetEditTarget(this);
    smart.Run();
    // The job list keeps the output only for a good answer, so the answer follows the done flag.
    return done_;
  }
  NotAvailable(outputType_ == kTypeDvAvi ? "Smart DV rendering" : "Smart AVI rendering");
  return 0;
}

int KvDShowEditTarget::RunFull() {
  if (!HasChildren(videoTracks_)) return 0;
  ComputeDuration();
  // NewGraph hands over a reference, which is released once the instance has finished with the
  // graph.
  IGraphBuilder* graph = NewGraph();
  if (!graph) return 0;
  done_ = RunInstance(graph, 0) ? 1 : 0;
  graph->Release();
  // The job list keeps the output only for a good answer, so the answer follows the done flag.
  return done_;
}

// Encodes part of the timeline to the given paths, with a graph of its own for each call. It
// returns the result directly and leaves done_ alone, so a caller working through several ranges
// must judge the whole itself.
int KvDShowEditTarget::EncodeRange(double start, double end, const char* videoPath, const char* audioPath,
                                   int audioOnly) {
  IGraphBuilder* graph = NewGraph();
  if (!graph) return 0;
  int r = RunInstanceRange(graph, start, end, videoPath, audioPath, audioOnly);
  graph->Release();
  return r;
}

// Works in the caller's graph and does not release it. After a result of 1 the instance stays
// attached to the timeline.
int KvDShowEditTarget::RenderToGraph(IGraphBuilder* graph) {
  if (!KvTarget::RenderToGraph(graph)) return 0;
  ComputeDuration();
  return RunInstance(graph, 1) == 1 ? 1 : 0;
}

int KvDShowEditTarget::BuildPreview(IGraphBuilder** graph) {
  if (!graph) return 0;
  *graph = nullptr;
  if (!KvTarget::BuildPreview(graph)) return 0;
  // The preview graph lives inside a seeking wrapper, whose veto the instance answers.
  auto* wrapper = new SeekWrapper(CLSID_FilterGraph);
  // Holds the wrapper while the preview is built, apart from the reference that g takes.
  wrapper->AddRef();
  IGraphBuilder* g = nullptr;
  wrapper->QueryInterface(IID_IGraphBuilder, reinterpret_cast<void**>(&g));
  if (!g) {
    wrapper->Release();
    if (owner_) owner_->Error("The filter graph manager could not be created for the preview.");
    return 0;
  }
  ComputeDuration();
  KvDShowEncodingInst* inst = NewInstance(g);
  // Installed before the instance runs, so a seek during the run already meets the veto.
  wrapper->SetVeto(&KvDShowEncodingInst::SeekVetoCallback, inst);
  const int r = inst->Run(1);
  if (r != 1) inst->Detach();
  inst->Release();
  wrapper->Release();  // the graph's interface holds the wrapper from here on
  if (r != 1) {
    g->Release();
    return 0;
  }
  *graph = g;
  return 1;
}

namespace {

// The noise clip of the size estimate: a fresh pseudo-random picture every fourth frame.
struct NoiseClip {
  int width = 0, height = 0;
  // Rows of 24-bit pixels, sized by NoiseBegin and freed by NoiseEnd.
  std::vector<uint8_t> frame;
  int counter = 0;
  uint32_t seed = 1;
};

BITMAPINFOHEADER NoiseFormat(const NoiseClip* n) {
  BITMAPINFOHEADER h{};
  h.biSize = 40;
  h.biWidth = n->width;
  h.biHeight = n->height;
  h.biPlanes = 1;
  h.biBitCount = 24;
  // Bitmap rows are padded to a multiple of 4 bytes. At 352 x 288 a row takes 1056 bytes and the
  // picture 304,128. NoiseFrame must use the same row length or it would write outside the buffer.
  h.biSizeImage = static_cast<DWORD>(((n->width * 3 + 3) & ~3) * n->height);
  return h;
}

int NoiseFormatProc(void* data, BITMAPINFOHEADER* format) {
  *format = NoiseFormat(static_cast<NoiseClip*>(data));
  return 1;
}

int NoiseBegin(void* data, BITMAPINFOHEADER* format) {
  auto* n = static_cast<NoiseClip*>(data);
  *format = NoiseFormat(n);
  if (n->frame.empty()) n->frame.assign(format->biSizeImage, 0);
  // Zero makes the first NoiseFrame call draw a picture instead of handing out the blank buffer.
  n->counter = 0;
  n->seed = static_cast<uint32_t>(std::time(nullptr));
  return 1;
}

// Ignores the time and goes by the call count: calls 0, 4 and 8 draw a new picture and those
// between repeat it. This gives the encoder both hard changes and still frames.
int NoiseFrame(void* data, double, void** frame) {
  auto* n = static_cast<NoiseClip*>(data);
  if (n->counter % 4 == 0) {
    const int row = (n->width * 3 + 3) & ~3;
    for (int y = 0; y < n->height; ++y) {
      uint8_t* p = n->frame.data() + static_cast<size_t>(y) * row;
      // Writes runs of five equal bytes and stops short of the row's end. With 1056 bytes the last
      // run starts at 1050, and byte 1055 keeps its initial 0.
      for (int x = 0; x + 5 <= row - 1; x += 5) {
        n->seed = n->seed * 1103515245u + 12345u;
        // Takes 15 of the upper bits, as the low bits of such a generator repeat quickly, and
        // scales them to 0 to 255: 16384 gives 127.
        const int v = static_cast<int>((n->seed >> 16) & 0x7FFF) * 255 / 32767;
        std::memset(p + x, v, 5);
      }
    }
  }
  ++n->counter;
  *frame = n->frame.data();
  return 1;
}

// Nothing to free per frame, since NoiseFrame only lends out the buffer that NoiseEnd gives back.
void NoiseRelease(void*) {}
void NoiseEnd(void* data) {
  auto* n = static_cast<NoiseClip*>(data);
  n->frame.clear();
  // clear alone would keep the memory. The empty vector also makes the next NoiseBegin allocate
  // again.
  n->frame.shrink_to_fit();
}

EngineHandle g_noiseClass = nullptr;  // made once, on the user interface's thread

}  // namespace

// Encodes three seconds of noise with this target's settings in a job list of its own and scales
// the size and time to the full length. Returns 0, leaving the outputs untouched, for timelines
// under 60 seconds or when the trial fails.
int KvDShowEditTarget::Estimate(int64_t* size, int64_t* secondSize, double* seconds) {
  const double d = static_cast<double>(ComputeDuration()) * 1e-7;
  if (d < 60 || !owner_) return 0;
  int w = 0, h = 0;
  if (!videoTracks_.empty())
    for (int i = 0; i < videoTracks_[0]->GetChildCount(); ++i) {
      KvClip* c = videoTracks_[0]->GetChild(i);
      // User clips are passed over, so the first clip with an ordinary source gives the trial its
      // picture size.
      if (dynamic_cast<KvUserClip*>(c) || !c->GetSource()) continue;
      w = c->GetSource()->GetWidth();
      h = c->GetSource()->GetHeight();
      break;
    }
  if (w <= 0 || h <= 0) {
    w = video_.biWidth;
    // A bitmap height may be negative for top-down rows, and only its size matters here.
    h = std::abs(video_.biHeight);
  }
  if (w <= 0 || h <= 0) return 0;
  EngineHandle test = EngineCreateJoblist("Test", nullptr, nullptr, owner_->GetTempFolder().c_str());
  if (!test) return 0;
  if (!g_noiseClass) g_noiseClass = EngineRegisterUserClipClass(&NoiseFormatProc, &NoiseBegin, &NoiseFrame, &NoiseRelease, &NoiseEnd);
  // The job list's user clip points at this local object, so the list must be deleted before the
  // method returns.
  NoiseClip noise;
  // Rounds the width up to a multiple of 8 and the height to an even number: 350 x 241 becomes 352
  // x 242.
  noise.width = (w + 7) / 8 * 8;
  noise.height = (h + 1) / 2 * 2;
  int answer = 0;
  std::string file;
  EngineHandle t = EngineCreateTarget(test, 3);
  EngineHandle vt = t ? EngineAddTrack(t, 1, 0) : nullptr;
  if (vt && EngineAddTrack(t, 0, 0) && g_noiseClass && EngineAddUserClip(vt, g_noiseClass, 0, 3.0, &noise)) {
    EngineSetJoblistProperty(test, "ProgressView", "");
    CopySettings(dynamic_cast<KvTarget*>(t));
    file = owner_->MakeTempFile("_estimate.tmp");
    if (!file.empty() && EngineOpenTargetOutput(t, file.c_str())) {
      const auto t0 = std::chrono::steady_clock::now();
      EngineRunJoblist(test, nullptr, nullptr, t);
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      struct stat st {};
      // A size is trusted only if the run succeeded and left a file that is not empty.
      if (EngineTargetSucceeded(t) && ::stat(file.c_str(), &st) == 0 && st.st_size > 0) {
        const double r = d / 3;
        // Whole mebibytes, rounded up, from the truncated ratio. For 100 seconds r is 33.3 and
        // counts as 33, so a 2,000,000-byte trial gives 66,000,000 bytes, or 63. The time below
        // uses the untruncated ratio: 1500 ms become 50 seconds.
        const int64_t mib = (static_cast<int64_t>(r) * static_cast<int64_t>(st.st_size) + 1048575) / 1048576;
        if (size) *size = mib;
        if (secondSize) *secondSize = outputType_ == kTypeMpeg || renderMode_ != kRenderFull ? mib : 0;
        if (seconds) *seconds = ms * 0.001 * r;
        answer = 1;
      }
    }
  }
  // From the creation of the test job list on there is no early return, so this cleanup runs
  // whether the trial worked or not.
  if (!file.empty()) owner_->DeleteTempFile(file);
  EngineDeleteJoblist(test);
  return answer;
}

// The encoding instance drives the re-encoding ways; until it is part of the build they fail
// with a message and write nothing.
KvEncodeSettings KvDShowEditTarget::EncodeSettings() {
  // The instance gets a copy, so later changes to the target's settings do not reach a running
  // encode.
  KvEncodeSettings s;
  s.outputType = outputType_;
  s.kind = mpeg_.kind;
  s.vbr = mpeg_.vbr;
  s.frameRateCode = mpeg_.frameRateCode;
  s.bitrate = GetBitrate();
  s.aspect = mpeg_.aspectCode;
  s.profile = mpeg_.profile;
  s.level = mpeg_.level;
  std::memcpy(s.intraMatrix, mpeg_.intraMatrix, 64);
  std::memcpy(s.interMatrix, mpeg_.nonIntraMatrix, 64);
  s.interlace = interlace_;
  s.topFirst = topFirst_;
  s.deinterlace = deinterlace_;
  s.search = searchMode_;
  s.audioBitrateIndex = mpeg_.audioBitRateIndex;
  s.audioMode = mpeg_.audioMode;
  s.sampleRateIndex = mpeg_.audioFrequencyIndex;
  s.aviVideoCompressor = aviVideoCompressor_;
  s.aviAudioCompressor = aviAudioCompressor_;
  s.compressorState = compressorState_;
  s.aviAudioFormat = audioBlock_;
  s.aviQuality = aviQuality_;
  s.aviKeyFrameRate = aviKeyFrameRate_;
  s.dvType1 = dvType1_;
  s.dvNtsc = dvNtsc_;
  s.dvSizeKind = dvSizeKind_;
  s.dvAudioRate = dvAudioRate_;
  s.wmvProfile = wmvProfile_;
  // The duration is the exception to the copy: it is asked for when needed and so follows timeline
  // edits during a preview. The callback holds a plain pointer to this target and must not be
  // called after the target is gone.
  s.computeDuration = [this] { return ComputeDuration(); };
  return s;
}

// Makes an instance with one track instance per track, in track order, video before audio. The
// caller owns the reference and must release it, after Detach where the timeline is no longer to
// be observed.
KvDShowEncodingInst* KvDShowEditTarget::NewInstance(IGraphBuilder* graph) {
  auto* inst = new KvDShowEncodingInst(this, graph, EncodeSettings());
  for (KvClip* t : videoTracks_) inst->AddTrackInst(0, t->CreateTrackInst(inst, graph));
  for (KvClip* t : audioTracks_) inst->AddTrackInst(1, t->CreateTrackInst(inst, graph));
  return inst;
}

int KvDShowEditTarget::RunInstance(IGraphBuilder* graph, int preview) {
  KvDShowEncodingInst* inst = NewInstance(graph);
  const int r = inst->Run(preview);
  // An encode's instance is done with the timeline; a preview's keeps observing it until the
  // caller lets its graph go.
  if (!preview || r != 1) inst->Detach();
  inst->Release();
  return r;
}

// Unlike RunInstance this always detaches, since a range is an encode and leaves no preview
// behind.
int KvDShowEditTarget::RunInstanceRange(IGraphBuilder* graph, double start, double end, const char* videoPath,
                                        const char* audioPath, int audioOnly) {
  KvDShowEncodingInst* inst = NewInstance(graph);
  const int r = inst->RenderRange(start, end, videoPath, audioPath, audioOnly);
  inst->Detach();
  inst->Release();
  return r;
}

// Returns a graph whose reference the caller must release, or null after the error has been
// reported.
IGraphBuilder* KvDShowEditTarget::NewGraph() {
  IGraphBuilder* graph = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&graph));
  if (FAILED(hr) || !graph) {
    if (owner_) owner_->Error("The filter graph manager could not be created (error 0x%08X).", static_cast<unsigned>(hr));
    return nullptr;
  }
  return graph;
}

// Only reports, and says nothing without an owner. The callers return 0 themselves.
void KvDShowEditTarget::NotAvailable(const char* what) {
  if (owner_) owner_->Error("%s is not available in this version of the program.", what);
}
