#pragma once
// The edit target's option dialogs as Qt dialogs on the templates of `editres`.
#include "engine/KvEditDialogs.h"

class KvQtEditDialogs : public KvEditDialogs {
 public:
  int OutputKind(void* parent, KvOutputKindState& s) override;
  int MpegSettings(void* parent, KvMpegSettingsState& s) override;
  int DvSettings(void* parent, KvDvSettingsState& s) override;
  int AviSettings(void* parent, KvAviSettingsState& s) override;
  int WmvProfile(void* parent, KvWmvProfileState& s) override;
};

// Installs the Qt dialogs as the engine's option dialogs (once a QApplication exists).
void InstallEngineDialogs();
