#pragma once
// "Delete Icon": confirms removing icons from a file list, and whether to delete the files too.
#include "app/CTemplateDialog.h"

class CDeleteIconDlg : public CTemplateDialog {
 public:
  explicit CDeleteIconDlg(QWidget* parent) : CTemplateDialog(181, parent) {}
  int deleteFile = 0;  // the "Delete File" check box

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
};
