/*
 * Turns a dialog template into live widgets. It sizes the dialog, then makes, places and registers
 * the controls in template order. The factory gets the first say on each control, and a lookup by
 * class name covers what it declines.
 */
#include "app/DialogBuilder.h"

#include <QFrame>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>

QRect DialogUnitsToPixels(int x, int y, int cx, int cy) {
  // A horizontal unit is a quarter of the base width, a vertical one an eighth of the base height.
  // Adding half the divisor rounds to nearest: 50 x 14 units give 302 / 4 = 75 by 186 / 8 = 23
  // pixels.
  auto px = [](int v) { return (v * 6 + 2) / 4; };
  auto py = [](int v) { return (v * 13 + 4) / 8; };
  return QRect(px(x), py(y), px(cx), py(cy));
}

BuiltDialog BuildDialog(QWidget* dialog, const res::DialogTemplate& tpl, const ControlFactory& factory) {
  BuiltDialog out;
  QRect r = DialogUnitsToPixels(tpl.x, tpl.y, tpl.cx, tpl.cy);
  dialog->resize(r.size());
  if (!tpl.caption.empty()) dialog->setWindowTitle(QString::fromStdString(tpl.caption));
  for (const res::DialogControl& c : tpl.controls) {
    QWidget* w = factory ? factory(c, dialog) : nullptr;
    if (!w) {
      QString cls = QString::fromStdString(c.cls).toLower();
      if (cls == "button") w = new QPushButton(QString::fromStdString(c.text), dialog);
      else if (cls == "syslistview32") w = new QListWidget(dialog);
      else if (cls == "msctls_progress32") w = new QProgressBar(dialog);
      else w = new QFrame(dialog);
    }
    w->setGeometry(DialogUnitsToPixels(c.x, c.y, c.cx, c.cy));
    w->setVisible((c.style & 0x10000000u) != 0);
    w->setEnabled((c.style & 0x08000000u) == 0);
    // Controls with a negative id are created but cannot be looked up; of two with the same id,
    // the later one is kept.
    if (c.id >= 0) {
      w->setProperty("controlId", c.id);
      out.controls[c.id] = w;
    }
  }
  return out;
}
