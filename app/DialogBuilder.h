#pragma once
// Builds a dialog's controls at run time from its template, every control registered by id.
#include <QWidget>
#include <functional>
#include <map>

#include "platform/res/ResScript.h"

// Makes the widget for one control of a template (nullptr: the builder's default widget).
using ControlFactory = std::function<QWidget*(const res::DialogControl&, QWidget* parent)>;

struct BuiltDialog {
  std::map<int, QWidget*> controls;  // control id -> widget
  QWidget* Item(int id) const {
    auto it = controls.find(id);
    return it == controls.end() ? nullptr : it->second;
  }
};

// Pixels of dialog units for the template font (8 point: 6 x 13 base units).
QRect DialogUnitsToPixels(int x, int y, int cx, int cy);
// Creates the controls of tpl as children of dialog, sizes the dialog and sets its caption.
BuiltDialog BuildDialog(QWidget* dialog, const res::DialogTemplate& tpl, const ControlFactory& factory);
