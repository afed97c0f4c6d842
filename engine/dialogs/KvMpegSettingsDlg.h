#pragma once
// The MPEG encoding settings dialog (template 547) and the two small dialogs that hang off it:
// a picture size of one's own (551) and interlace, field order and deinterlacing (552).  What
// the controls show and what their handlers do lives in KvMpegSettingsState; these dialogs show
// that state and hand it the user's actions.
#include "engine/KvMpegSettingsLogic.h"
#include "engine/dialogs/KvTemplateDialog.h"

class KvMpegSettingsDlg : public KvTemplateDialog {
  Q_OBJECT
 public:
  // Runs MpegSettingsInit on `state`; the state holds the choice after OK.
  KvMpegSettingsDlg(KvMpegSettingsState& state, QWidget* parent);
  // Shows the state in the controls.
  void Show();
  KvMpegSettingsState& State() { return s_; }

 protected:
  bool OnOK() override;

 private:
  void Connect();
  void CustomSize();
  void Advanced();
  KvMpegSettingsState& s_;
  bool showing_ = false;
};

class KvFrameSizeDlg : public KvTemplateDialog {
  Q_OBJECT
 public:
  KvFrameSizeDlg(int width, int height, QWidget* parent);
  int width = 352, height = 240;

 protected:
  bool OnOK() override;
};

class KvMpegAdvancedDlg : public KvTemplateDialog {
  Q_OBJECT
 public:
  KvMpegAdvancedDlg(KvMpegAdvancedState& state, QWidget* parent);

 protected:
  bool OnOK() override;

 private:
  KvMpegAdvancedState& a_;
};
