#pragma once
// "Split Option": how the automatic split cuts a file (by playback time, number of files or
// file length), with the file's size and playback time shown above.
#include <QString>

#include "app/CTemplateDialog.h"

class CSplitOptionDlg : public CTemplateDialog {
 public:
  explicit CSplitOptionDlg(QWidget* parent) : CTemplateDialog(314, parent) {}
  int mode = 1;          // 1 by playback time, 2 by file number, 3 by file length
  unsigned number = 1;   // files (edit 1127)
  unsigned length = 1;   // megabytes (edit 1129)
  unsigned time = 1;     // minutes (edit 1081)
  QString sizeText;      // static 1134
  QString timeText;      // static 1133

 protected:
  bool OnInitDialog() override;
  void OnOK() override;
  void OnCancel() override;

 private:
  void ReadControls();
  void WriteControls();
  void SelectMode(int m);
};
