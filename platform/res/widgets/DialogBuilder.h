#pragma once
// Builds a dialog's controls at run time from its template, every control registered by id (the
// program's dialogs and the engine's alike).
#include <QWidget>
#include <functional>
#include <map>

#include "platform/res/ResScript.h"

class QLineEdit;

// Makes the widget for one control of a template (nullptr: the builder's default widget).
using ControlFactory = std::function<QWidget*(const res::DialogControl&, QWidget* parent)>;

struct BuiltDialog {
  std::map<int, QWidget*> controls;  // control id -> widget
  QWidget* Item(int id) const {
    auto it = controls.find(id);
    return it == controls.end() ? nullptr : it->second;
  }
};

// The up-down control ("msctls_updown32"): two arrow buttons that step the number in the edit
// before it in the template (its buddy) within a range; the edit itself takes any number.
class UpDownControl : public QWidget {
 public:
  explicit UpDownControl(QWidget* parent);
  void SetBuddy(QLineEdit* edit) { buddy_ = edit; }
  QLineEdit* Buddy() const { return buddy_; }
  void SetRange(int lo, int hi) { lo_ = lo, hi_ = hi; }
  void SetPos(int pos);
  void Step(int delta);

 private:
  QLineEdit* buddy_ = nullptr;
  int lo_ = 0, hi_ = 100;
};

// Pixels of dialog units for the template font (8 point: 6 x 13 base units).
QRect DialogUnitsToPixels(int x, int y, int cx, int cy);
// Creates the controls of tpl as children of dialog, sizes the dialog and sets its caption.
// Without a factory's widget a control becomes the Qt widget of its class and button type
// (push button, check box, radio button, group box, edit, drop-down list, static text, list box,
// up-down, progress bar, list view).
BuiltDialog BuildDialog(QWidget* dialog, const res::DialogTemplate& tpl, const ControlFactory& factory);
