#include "engine/KvEditDialogs.h"

#include <atomic>

#include "engine/KvAviFile.h"
#include "engine/KvClip.h"

namespace {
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
    default: return 0;
  }
}

int OutputKindFirstEnabled(int enableMask) {
  for (int choice = kOutputKindMpeg; choice <= kOutputKindWmv; ++choice)
    if (enableMask & OutputKindBit(choice)) return choice;
  return -1;
}

void OutputKindInit(KvOutputKindState& s) {
  // The dialog opens on a kind that can be chosen.
  if (!(s.enableMask & OutputKindBit(s.choice))) {
    int first = OutputKindFirstEnabled(s.enableMask);
    if (first >= 0) s.choice = first;
  }
}

void DvSettingsRefresh(KvDvSettingsState& s) {
  if (s.selected < 0 || s.selected >= static_cast<int>(s.candidates.size())) return;
  auto* src = dynamic_cast<KvAviFile*>(s.candidates[static_cast<size_t>(s.selected)]->GetSource());
  if (!src) return;
  int resolution = 0, ntsc = 1;
  if (src->GetDvResolution(&resolution, &ntsc)) {
    s.sizeKind = resolution;
    s.standardChoice = ntsc ? 0 : 1;
  }
  s.typeChoice = src->IsDvType1() ? 0 : 1;
  s.audioChoice = src->HasAudio() && src->GetAudioFormat()->nSamplesPerSec == 48000 ? 1 : 0;
}
