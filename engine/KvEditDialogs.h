#pragma once
// The option dialogs of the DirectShow edit target, as the target sees them: each is handed
// its state, shows it modally and answers 1 when the user confirmed (the state then holds the
// choice).  The Qt dialogs install themselves here; without them the target's option dialogs
// cannot be shown and its configuration fails with a message.
#include <string>
#include <vector>

#include "engine/KvMpegSettingsLogic.h"

class KvClip;

// The output-kind dialog: the radio choice and which kinds may be chosen.
enum : int { kOutputKindMpeg = 0, kOutputKindDvAvi = 1, kOutputKindAvi = 2, kOutputKindWmv = 3 };
struct KvOutputKindState {
  int choice = 0;
  int enableMask = 15;  // 1 MPEG, 2 AVI, 4 DV-AVI, 8 WMV
};
// The mask bit of a choice, and the first choice the mask enables (-1 when none).
int OutputKindBit(int choice);
int OutputKindFirstEnabled(int enableMask);
void OutputKindInit(KvOutputKindState& s);

// The DV-AVI options.
struct KvDvSettingsState {
  int audioChoice = 0;     // 0 32000 Hz, other 48000 Hz
  int standardChoice = 0;  // 0 NTSC, 1 PAL
  int typeChoice = 0;      // 0 DV type 1, 1 DV type 2
  int sizeKind = 0;        // 0 full, 1 half, 2 quarter, 3 eighth size
  int fromSourceClip = 0;  // copy the selected clip's DV format (the smart DV way)
  int selected = -1;       // index into candidates
  std::vector<KvClip*> candidates;
};
// Takes the choices from the selected candidate's DV source (nothing when none is selected).
void DvSettingsRefresh(KvDvSettingsState& s);

// The AVI output settings (and the Windows Media profile, whose dialog is not part of this build).
struct KvAviSettingsState {
  int width = 352, height = 240;
  std::string frameRateText = "29.97";
  std::vector<KvClip*> candidates;
  int sameAsSource = 0;
  int selected = -1;
  std::string videoCompressor, audioCompressor;
  std::vector<uint8_t> compressorState;
  std::vector<uint8_t> audioFormat;
  int quality = -1, keyFrameRate = -1;
};
struct KvWmvProfileState {
  int width = 0, height = 0;
  double frameRate = 0;  // frames per second of the profile's picture, as it stands (29.97 stays 29.97)
  int sampleRate = 0, audioBitrate = 0, stereo = 0, profileIndex = -1;
};
// The names of the Windows Media system profiles (version 8.0) in profile order; empty when the
// Windows Media runtime is missing.
std::vector<std::string> WmvProfileNames();
// Reads profile `index` into the state: the sound from stream 0 when it is audio, the picture
// from stream 1 when it is video; what cannot be read stays 0.  0 when the profile cannot be
// loaded.
int WmvProfileShow(KvWmvProfileState& s, int index);
// Whether the dialog may close with this profile: a picture and a sound.
int WmvProfileAcceptable(const KvWmvProfileState& s);
// "%dfps" with the rate's decimals when it has any ("25fps", "29.97fps").
std::string WmvFrameRateText(double fps);

class KvEditDialogs {
 public:
  virtual ~KvEditDialogs() = default;
  virtual int OutputKind(void* parent, KvOutputKindState& s) = 0;
  virtual int MpegSettings(void* parent, KvMpegSettingsState& s) = 0;
  virtual int DvSettings(void* parent, KvDvSettingsState& s) = 0;
  // These two answer -1 when the dialog is not available.
  virtual int AviSettings(void*, KvAviSettingsState&) { return -1; }
  virtual int WmvProfile(void*, KvWmvProfileState&) { return -1; }
};

// The process's option dialogs (NULL until installed).  The caller keeps ownership.
void SetEditDialogs(KvEditDialogs* dialogs);
KvEditDialogs* GetEditDialogs();
