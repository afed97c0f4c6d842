#pragma once
// The modeless go-to-frame dialog (template 290): a time (hours, minutes, seconds, sixtieths)
// or a frame number, and "Go", which tells the owner display.  It frees itself when its window
// closes.
#include <QDialog>

#include "platform/res/widgets/DialogBuilder.h"

class CTimeCodeWnd;
class QSpinBox;
class QLineEdit;

class CGotoFrameDlg : public QDialog {
 public:
  CGotoFrameDlg(CTimeCodeWnd* display, QWidget* parent);
  ~CGotoFrameDlg() override;

  int frame = 0;
  int hours = 0;
  int minutes = 0;
  int sixtieths = 0;
  int seconds = 0;
  int unit = 1;  // 0 time, 1 frame
  int secondFlag = 0;

  // Writes the fields into the controls (true) or reads them back (false).
  bool UpdateData(bool save);
  void OnInitDialog();
  void OnOK();
  void OnCancel();
  void OnUnit(int newUnit);
  QWidget* Item(int id) const { return controls_.Item(id); }
  CTimeCodeWnd* Display() const { return display_; }

 protected:
  void reject() override { OnCancel(); }
  void accept() override { OnOK(); }

 private:
  void EnableUnitControls();

  BuiltDialog controls_;
  CTimeCodeWnd* display_;
  QSpinBox* spin_ = nullptr;
  bool initialising_ = false;
};
