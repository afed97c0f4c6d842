#pragma once
// The output-settings choice before a split or a join: "User setting" (re-encode with options)
// or "Default setting" (stream copy into the default output folder).
#include "app/CTemplateDialog.h"

class COptionDlg : public CTemplateDialog {
 public:
  explicit COptionDlg(QWidget* parent) : CTemplateDialog(104, parent) {}
  int mode = 0;  // 10/11 join, 20/21 split; the odd modes also offer "Default setting"
  // 0 user setting, 1 default setting, -1 cancelled.
  int GetChoice() const { return choice_; }

 protected:
  bool OnInitDialog() override;
  void OnCancel() override;

 private:
  int choice_ = -1;
};
