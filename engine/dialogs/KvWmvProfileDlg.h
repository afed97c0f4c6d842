#pragma once
// The Windows Media profile dialog (template 549): the system profiles by name, and the picture
// size, frame rate, sample rate, sound bit rate and channels of the chosen one.
#include "engine/KvEditDialogs.h"
#include "engine/dialogs/KvTemplateDialog.h"

class KvWmvProfileDlg : public KvTemplateDialog {
  Q_OBJECT
 public:
  KvWmvProfileDlg(KvWmvProfileState& state, QWidget* parent);

 protected:
  bool OnOK() override;

 private:
  void ShowProfile();
  KvWmvProfileState& s_;
};
