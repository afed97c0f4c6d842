/*
 * Turns a parsed dialog template into live Qt widgets. BuildDialog goes through the controls in
 * template order, offers each to the factory, falls back to DefaultWidget, then sets rectangle,
 * visibility and enabled state and records the widget by id. The order matters to UpDownControl,
 * which steps the last edit built before it. DefaultWidget's widgets are children of the dialog
 * and are deleted with it, so the returned plain pointers to them must not be used after that.
 */
#include "platform/res/widgets/DialogBuilder.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QToolButton>
#include <QVBoxLayout>

QRect DialogUnitsToPixels(int x, int y, int cx, int cy) {
  // The added half of the divisor rounds to nearest: 7 units across are 10.5 pixels, and (42 + 2)
  // / 4 gives 11.
  auto px = [](int v) { return (v * 6 + 2) / 4; };
  auto py = [](int v) { return (v * 13 + 4) / 8; };
  return QRect(px(x), py(y), px(cx), py(cy));
}

UpDownControl::UpDownControl(QWidget* parent) : QWidget(parent) {
  auto* box = new QVBoxLayout(this);
  box->setContentsMargins(0, 0, 0, 0);
  box->setSpacing(0);
  auto* up = new QToolButton(this);
  auto* down = new QToolButton(this);
  up->setArrowType(Qt::UpArrow);
  down->setArrowType(Qt::DownArrow);
  up->setObjectName("up");
  down->setObjectName("down");
  for (QToolButton* b : {up, down}) {
    b->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    b->setAutoRepeat(true);
    box->addWidget(b);
  }
  connect(up, &QToolButton::clicked, this, [this] { Step(1); });
  connect(down, &QToolButton::clicked, this, [this] { Step(-1); });
}

void UpDownControl::SetPos(int pos) {
  // The edit's text is the only record of the position. std::clamp requires lo_ <= hi_.
  if (buddy_) buddy_->setText(QString::number(std::clamp(pos, lo_, hi_)));
}

void UpDownControl::Step(int delta) {
  if (!buddy_) return;
  bool ok = false;
  // Works from what the edit holds: in 0..100 a typed 250 stepped down is 249 and becomes 100.
  // Text that is not a number restarts at lo_.
  int v = buddy_->text().toInt(&ok);
  SetPos(ok ? v + delta : lo_);
}

namespace {
QWidget* DefaultWidget(const res::DialogControl& c, QWidget* dialog) {
  QString cls = QString::fromStdString(c.cls).toLower();
  QString text = QString::fromStdString(c.text);
  if (cls == "button") {
    // The low four bits are the button type; flags above them, such as BS_PUSHLIKE, do not change
    // the widget.
    switch (c.style & 0xF) {
      case 2: case 3: case 5: case 6: return new QCheckBox(text, dialog);
      case 4: case 9: return new QRadioButton(text, dialog);
      case 7: return new QGroupBox(text, dialog);
      default: {
        auto* b = new QPushButton(text, dialog);
        // Push buttons in a QDialog are auto-default unless told otherwise, and Enter could then
        // press one other than the BS_DEFPUSHBUTTON.
        b->setAutoDefault(false);
        if ((c.style & 0xF) == 1) b->setDefault(true);
        return b;
      }
    }
  }
  if (cls == "edit") {
    auto* e = new QLineEdit(text, dialog);
    e->setReadOnly((c.style & 0x800) != 0);
    return e;
  }
  if (cls == "combobox") {
    // A drop-down list's entries may be given as the control's text, split by "|".
    auto* box = new QComboBox(dialog);
    if (!text.isEmpty()) box->addItems(text.split('|'));
    return box;
  }
  if (cls == "static") {
    uint32_t type = c.style & 0x1F;
    // Type 0xE is SS_BITMAP and gets a label, which can show a picture.
    if (type >= 4 && type <= 0x12 && type != 0xE) return new QFrame(dialog);  // frames and rectangles
    auto* l = new QLabel(text, dialog);
    l->setWordWrap(true);
    if (type == 1) l->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    if (type == 2) l->setAlignment(Qt::AlignRight | Qt::AlignTop);
    return l;
  }
  if (cls == "listbox") return new QListWidget(dialog);
  if (cls == "msctls_updown32") return new UpDownControl(dialog);
  if (cls == "syslistview32") return new QListWidget(dialog);
  if (cls == "msctls_progress32") return new QProgressBar(dialog);
  return new QFrame(dialog);
}
}  // namespace

BuiltDialog BuildDialog(QWidget* dialog, const res::DialogTemplate& tpl, const ControlFactory& factory) {
  BuiltDialog out;
  QRect r = DialogUnitsToPixels(tpl.x, tpl.y, tpl.cx, tpl.cy);
  dialog->resize(r.size());
  if (!tpl.caption.empty()) dialog->setWindowTitle(QString::fromStdString(tpl.caption));
  QLineEdit* lastEdit = nullptr;
  for (const res::DialogControl& c : tpl.controls) {
    QWidget* w = factory ? factory(c, dialog) : nullptr;
    if (!w) w = DefaultWidget(c, dialog);
    if (auto* e = dynamic_cast<QLineEdit*>(w)) lastEdit = e;
    if (auto* u = dynamic_cast<UpDownControl*>(w)) u->SetBuddy(lastEdit);
    // For a drop-down list the height becomes that of 13 units, (13 * 13 + 4) / 8 = 21 pixels.
    QRect r = DialogUnitsToPixels(c.x, c.y, c.cx, c.cy);
    // A drop-down list's template height is that of its open list.
    if (dynamic_cast<QComboBox*>(w)) r.setHeight(DialogUnitsToPixels(0, 0, 0, 13).height());
    w->setGeometry(r);
    // The bits are WS_VISIBLE and WS_DISABLED; a control without the first stays hidden when the
    // dialog is shown.
    w->setVisible((c.style & 0x10000000u) != 0);
    w->setEnabled((c.style & 0x08000000u) == 0);
    // With a repeated id the map keeps the later widget, though both exist in the dialog.
    if (c.id >= 0) {
      w->setProperty("controlId", c.id);
      out.controls[c.id] = w;
    }
  }
  return out;
}
