#pragma once
// What the MPEG encoding settings dialog and its two small dialogs (frame size, advanced)
// decide, without any window: the states of their controls (list entries, selections, enabled
// flags) and the handlers that change them.  The Qt dialogs show these states and call these
// handlers; the tests drive them directly, step by step.
#include <string>
#include <vector>

#include "mpeg/MpegStreamInfo.h"

class KvClip;

// A combo box: its entries (each with a value), the selection and whether it can be used.
struct KvComboState {
  std::vector<std::string> items;
  std::vector<int> data;
  int sel = -1;
  bool enabled = true;

  int Find(const std::string& text) const;
  int Add(const std::string& text, int value = 0);
  void Clear();
  // Selects the entry of `text`, adding it first when it is missing.
  void SelectOrAdd(const std::string& text);
  std::string Selected() const;
  int SelectedData() const;
};

// A clip whose format the output can take, with what its MPEG source says of itself.
struct KvMpegCandidate {
  KvClip* clip = nullptr;
  MpegStreamInfo info{};
  int width = 0, height = 0;
  int bitrate = 0;  // video bit rate, bit/s
};

// The render choice (the radio group merge, smart, full).
enum : int { kMpegRenderMerge = 0, kMpegRenderSmart = 1, kMpegRenderFull = 2 };

// Preset numbers (the preset list's item data).
enum : int {
  kPresetMpeg1 = 0,
  kPresetVcdNtsc = 1,
  kPresetVcdPal = 2,
  kPresetSvcdNtsc = 3,
  kPresetSvcdPal = 4,
  kPresetDvdNtsc = 5,
  kPresetDvdPal = 6,
  kPresetMpeg2 = 7,
};

struct KvMpegSettingsState {
  // Set by the caller before the dialog opens.
  int subtypeMask = 31;  // 1 MPEG-1, 2 VCD, 4 SVCD, 8 DVD, 16 MPEG-2
  int standardMask = 3;  // 1 NTSC, 2 PAL
  int renderMask = 3;    // 1 merge, 2 smart
  int width = 352, height = 240;
  std::string frameRateText = "29.97";
  int allCompatible = 0;
  std::vector<KvMpegCandidate> candidates;

  // The controls.
  KvComboState presets, sizes, frameRates, sampleRates, audioRates;
  std::string bitRateText = "1150000";
  bool bitRateEnabled = true;
  bool mergeEnabled = true, smartEnabled = true;
  int renderChoice = kMpegRenderSmart;
  bool spinEnabled = false;
  int spinPos = 0, spinMax = 0;

  // The rest of the dialog's members.
  int vbr = 0;         // no control sets it
  int searchMode = 1;  // no control sets it
  int interlace = 0;
  int topFirst = -1;
  int deinterlace = 0;
  int selected = -1;  // index into candidates, -1 for none
  std::string currentSizeText;
  int presetNumber = 0;

  const KvMpegCandidate* SelectedCandidate() const;
};

// The small dialog of interlace, field order and deinterlacing.
struct KvMpegAdvancedState {
  int interlace = 0;
  int fieldOrder = 0;  // 0 from the material, 1 bottom field first, 2 top field first
  int deinterlace = 0;
  int mpeg2 = 0;
  bool interlaceEnabled = true, fieldOrderEnabled = true;
};

// The fixed lists.
const std::vector<std::string>& MpegFrameRateEntries();  // index + 1 is the frame-rate code
const std::vector<std::string>& MpegSampleRateEntries();
const std::vector<int>& MpegAudioRateEntries();  // kbit/s of the audio bit-rate list

// Whether a candidate's source fits the subtype and standard masks.
bool MpegCandidateAllowed(const MpegStreamInfo& info, int subtypeMask, int standardMask);
// The suggested video bit rate of a picture size.
int MpegSuggestedBitRate(int width, int height);

// The handlers of the settings dialog.
void MpegSettingsInit(KvMpegSettingsState& s);
void MpegSettingsApplyPreset(KvMpegSettingsState& s);
void MpegSettingsSuggestBitRate(KvMpegSettingsState& s);
void MpegSettingsApplySelectedClip(KvMpegSettingsState& s, bool fromFullRadio);
void MpegSettingsMerge(KvMpegSettingsState& s);
void MpegSettingsSmart(KvMpegSettingsState& s);
void MpegSettingsFull(KvMpegSettingsState& s);
void MpegSettingsChooseClip(KvMpegSettingsState& s, int position);
void MpegSettingsSelectPreset(KvMpegSettingsState& s, int entry);
void MpegSettingsSelectSize(KvMpegSettingsState& s, int entry);
// After the frame-size dialog was confirmed with width x height.
void MpegSettingsCustomSize(KvMpegSettingsState& s, int width, int height);
// The advanced dialog's starting state (false while no preset is selected), and its answer.
bool MpegSettingsAdvancedBegin(const KvMpegSettingsState& s, KvMpegAdvancedState* adv);
void MpegSettingsAdvancedEnd(KvMpegSettingsState& s, const KvMpegAdvancedState& adv);
void MpegAdvancedInit(KvMpegAdvancedState& a);
void MpegAdvancedToggleInterlace(KvMpegAdvancedState& a, int checked);

// OK: why the dialog stays open, or kMpegAcceptOk when it closes (preset number, width and
// height are then set).
enum : int {
  kMpegAcceptOk = 0,
  kMpegAcceptNoPreset,
  kMpegAcceptNoSize,
  kMpegAcceptBadBitRate,
  kMpegAcceptNoFrameRate,
};
int MpegSettingsAccept(KvMpegSettingsState& s);

// What the target reads after OK.
int MpegSettingsFrameRateCode(const KvMpegSettingsState& s);      // 1..8, 0 when none
int MpegSettingsAudioBitRateIndex(const KvMpegSettingsState& s);  // of the Layer II table
int MpegSettingsBitRate(const KvMpegSettingsState& s);            // bit/s, 0 when not valid
int MpegPresetKind(int preset);                                   // 0 MPEG-1 ... 4 DVD

// The frame-size dialog's range check.
bool MpegFrameSizeValid(int width, int height);
