/*
 * Collects a time or a frame number and tells the time code display to go there. The constructor
 * registers the dialog with the display and builds the controls; OnInitDialog then shows the
 * values the public fields hold. The Go button and changes of the spin box lead to OnOK, which
 * reads the controls back into the fields before it notifies the display. Closing detaches the
 * dialog from the display and then schedules its deletion.
 */
#include "app/CGotoFrameDlg.h"

#include <QCheckBox>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "app/AppResources.h"
#include "app/CTimeCodeWnd.h"

namespace {
constexpr int kFrameEdit = 1105, kSpin = 1109, kHours = 1108, kMinutes = 1082, kSeconds = 1083, kSixtieths = 1084;
constexpr int kTimeRadio = 1106, kFrameRadio = 1107, kSecond = 1110;
const int kTimeEdits[] = {kHours, kMinutes, kSeconds, kSixtieths};

// UpdateData dereferences the result unchecked, which holds because each id in kTimeEdits has a
// case here; a new time edit needs both.
int* Field(CGotoFrameDlg* d, int id) {
  switch (id) {
    case kHours: return &d->hours;
    case kMinutes: return &d->minutes;
    case kSeconds: return &d->seconds;
    case kSixtieths: return &d->sixtieths;
    default: return nullptr;
  }
}
}  // namespace

CGotoFrameDlg::CGotoFrameDlg(CTimeCodeWnd* display, QWidget* parent) : QDialog(parent), display_(display) {
  if (display_) display_->AttachGotoDialog(this);
  const res::DialogTemplate* tpl = AppResources::Instance().Dialog(290);
  if (tpl) {
    controls_ = BuildDialog(this, *tpl, [this](const res::DialogControl& c, QWidget* p) -> QWidget* {
      QString cls = QString::fromStdString(c.cls).toLower();
      QString text = QString::fromStdString(c.text);
      if (cls == "edit" && c.id == kFrameEdit) {
        spin_ = new QSpinBox(p);
        spin_->setRange(0, 65536);
        return spin_;
      }
      if (cls == "edit") {
        auto* e = new QLineEdit(p);
        e->setValidator(new QIntValidator(e));
        return e;
      }
      if (cls == "msctls_updown32") {
        // QSpinBox brings its own arrows, so the template's separate up-down control becomes an
        // empty widget of no size.
        auto* hidden = new QWidget(p);
        hidden->setFixedSize(0, 0);
        return hidden;
      }
      if (cls == "static") return new QLabel(text, p);
      if (cls == "button") {
        // The low four bits choose the widget: a style of 0x50010009 masks to 9 and gives a radio
        // button, while values not listed give a push button.
        uint32_t kind = c.style & 0xF;
        if (kind == 9 || kind == 4) return new QRadioButton(text, p);
        if (kind == 3 || kind == 2) return new QCheckBox(text, p);
        auto* b = new QPushButton(text, p);
        b->setDefault(c.id == 1);
        return b;
      }
      return nullptr;
    });
  }
  if (auto* go = dynamic_cast<QPushButton*>(Item(1))) connect(go, &QPushButton::clicked, this, [this] { OnOK(); });
  if (auto* r = dynamic_cast<QRadioButton*>(Item(kTimeRadio)))
    connect(r, &QRadioButton::clicked, this, [this] { OnUnit(0); });
  if (auto* r = dynamic_cast<QRadioButton*>(Item(kFrameRadio)))
    connect(r, &QRadioButton::clicked, this, [this] { OnUnit(1); });
  // Every step of the spin arrows seeks at once.
  if (spin_)
    connect(spin_, &QSpinBox::valueChanged, this, [this] {
      // UpdateData also changes the spin box when it fills the controls; the flag keeps that from
      // counting as a request to seek.
      if (!initialising_) OnOK();
    });
}

CGotoFrameDlg::~CGotoFrameDlg() {
  // The comparison leaves the display alone when another dialog has been attached to it since.
  if (display_ && display_->GotoDialog() == this) display_->AttachGotoDialog(nullptr);
}

bool CGotoFrameDlg::UpdateData(bool save) {
  bool ok = true;
  for (int id : kTimeEdits) {
    auto* e = dynamic_cast<QLineEdit*>(Item(id));
    if (!e) continue;
    if (save) {
      bool good = false;
      int v = e->text().toInt(&good);
      // Text that is no number, such as an empty edit, leaves the field at its previous value; the
      // remaining controls are still read and the result becomes false.
      if (good) *Field(this, id) = v;
      else ok = false;
    } else {
      e->setText(QString::number(*Field(this, id)));
    }
  }
  if (spin_) {
    if (save) frame = spin_->value();
    else {
      initialising_ = true;
      spin_->setValue(frame);
      initialising_ = false;
    }
  }
  auto* time = dynamic_cast<QRadioButton*>(Item(kTimeRadio));
  auto* frames = dynamic_cast<QRadioButton*>(Item(kFrameRadio));
  if (save) {
    if (time && time->isChecked()) unit = 0;
    if (frames && frames->isChecked()) unit = 1;
  } else {
    if (time) time->setChecked(unit == 0);
    if (frames) frames->setChecked(unit == 1);
  }
  if (auto* c = dynamic_cast<QCheckBox*>(Item(kSecond))) {
    if (save) secondFlag = c->isChecked() ? 1 : 0;
    else c->setChecked(secondFlag != 0);
  }
  return ok;
}

void CGotoFrameDlg::OnInitDialog() {
  UpdateData(false);
  EnableUnitControls();
}

void CGotoFrameDlg::EnableUnitControls() {
  for (int id : kTimeEdits)
    if (QWidget* w = Item(id)) w->setEnabled(unit == 0);
  if (QWidget* w = Item(kFrameEdit)) w->setEnabled(unit == 1);
}

void CGotoFrameDlg::OnUnit(int newUnit) {
  unit = newUnit;
  EnableUnitControls();
}

void CGotoFrameDlg::OnOK() {
  UpdateData(true);
  if (display_) display_->NotifyGoTo(secondFlag);
}

void CGotoFrameDlg::OnCancel() {
  if (display_ && display_->GotoDialog() == this) display_->AttachGotoDialog(nullptr);
  // The deletion comes later, so the pointer is cleared now and the destructor does not touch the
  // display again.
  display_ = nullptr;
  // The qualified call is needed: this class's reject() calls OnCancel and would recurse without
  // end.
  QDialog::reject();
  // A closed dialog is destroyed, not kept hidden.
  deleteLater();
}
