#pragma once
// The DV-AVI options (template 288): sound sample rate, television standard and DV-AVI type.
#include "engine/KvEditDialogs.h"
#include "engine/dialogs/KvTemplateDialog.h"

class KvDvSettingsDlg : public KvTemplateDialog {
  Q_OBJECT
 public:
  KvDvSettingsDlg(KvDvSettingsState& state, QWidget* parent);

 protected:
  bool OnOK() override;

 private:
  void Refresh();
  void Store();
  KvDvSettingsState& s_;
};
