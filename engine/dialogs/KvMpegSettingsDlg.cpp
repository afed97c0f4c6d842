/*
 * Shows an MPEG settings state in dialog controls and passes the user's actions back to the
 * MpegSettings functions. Connect wires each control to a handler that changes the state; where
 * other controls may be affected, Show then redraws them from it. The showing_ flag keeps that
 * redraw from being taken for user input. Two smaller dialogs edit the picture size and the
 * interlace options, and their results reach the state only when they are accepted.
 */
#include "engine/dialogs/KvMpegSettingsDlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QMessageBox>
#include <QRadioButton>
#include <QSpinBox>

namespace {

enum : int {
  IDC_MERGE = 1002,
  IDC_SMART = 1003,
  IDC_FULL = 1004,
  IDC_CLIP_SPIN = 1006,
  IDC_CUSTOM_SIZE = 1012,
  IDC_ADVANCED = 1023,
  IDC_PRESET = 1104,
  IDC_SIZE = 1105,
  IDC_FRAME_RATE = 1106,
  IDC_SAMPLE_RATE = 1111,
  IDC_AUDIO_RATE = 1112,
  IDC_BIT_RATE = 1113,
  IDC_WIDTH = 1018,
  IDC_HEIGHT = 1019,
  IDC_DEINTERLACE = 1010,
  IDC_FIELD_ORDER = 1021,
  IDC_INTERLACE = 1022,
};

// Rebuilds the list only when its texts differ from the state. The index is set afterwards because
// clear() drops the selection; an index of -1 leaves nothing selected.
void ShowCombo(QComboBox* box, const KvComboState& c) {
  if (!box) return;
  QStringList items;
  for (const std::string& t : c.items) items << QString::fromStdString(t);
  QStringList now;
  for (int i = 0; i < box->count(); ++i) now << box->itemText(i);
  if (now != items) {
    box->clear();
    box->addItems(items);
  }
  box->setCurrentIndex(c.sel);
  box->setEnabled(c.enabled);
}

}  // namespace

KvMpegSettingsDlg::KvMpegSettingsDlg(KvMpegSettingsState& state, QWidget* parent)
    : KvTemplateDialog(547, parent), s_(state) {
  MpegSettingsInit(s_);
  if (!Built()) return;
  Connect();
  Show();
}

void KvMpegSettingsDlg::Show() {
  // Setting an index or a spin value from code emits the same signals as a user's change. While
  // this flag is up the handlers return at once; without it Show would re-enter itself through
  // them.
  showing_ = true;
  ShowCombo(Combo(IDC_PRESET), s_.presets);
  ShowCombo(Combo(IDC_SIZE), s_.sizes);
  ShowCombo(Combo(IDC_FRAME_RATE), s_.frameRates);
  ShowCombo(Combo(IDC_SAMPLE_RATE), s_.sampleRates);
  ShowCombo(Combo(IDC_AUDIO_RATE), s_.audioRates);
  if (QLineEdit* e = Edit(IDC_BIT_RATE)) {
    // Equal text is not written again, since setText would move the cursor and clear the undo
    // history.
    if (e->text().toStdString() != s_.bitRateText) e->setText(QString::fromStdString(s_.bitRateText));
    e->setEnabled(s_.bitRateEnabled);
  }
  EnableItem(IDC_MERGE, s_.mergeEnabled);
  EnableItem(IDC_SMART, s_.smartEnabled);
  SetRadioChoice(IDC_MERGE, s_.renderChoice);
  if (QSpinBox* spin = Spin(IDC_CLIP_SPIN)) {
    // Shown counted from 1.
    spin->setRange(1, s_.spinMax + 1);
    // The range must be set first because setValue clamps to it. With spinMax 2 and spinPos 2 the
    // range is 1 to 3 and the box shows 3.
    spin->setValue(s_.spinPos + 1);
    spin->setEnabled(s_.spinEnabled);
  }
  showing_ = false;
}

void KvMpegSettingsDlg::Connect() {
  // Wraps a state change for the radio buttons: it is skipped during a redraw, and otherwise
  // followed by Show so that dependent controls catch up.
  auto handler = [this](auto fn) {
    return [this, fn]() {
      if (showing_) return;
      fn();
      Show();
    };
  };
  connect(Radio(IDC_MERGE), &QRadioButton::clicked, this, handler([this] { MpegSettingsMerge(s_); }));
  connect(Radio(IDC_SMART), &QRadioButton::clicked, this, handler([this] { MpegSettingsSmart(s_); }));
  connect(Radio(IDC_FULL), &QRadioButton::clicked, this, handler([this] { MpegSettingsFull(s_); }));
  connect(Combo(IDC_PRESET), &QComboBox::currentIndexChanged, this, [this](int i) {
    if (showing_) return;
    MpegSettingsSelectPreset(s_, i);
    Show();
  });
  connect(Combo(IDC_SIZE), &QComboBox::currentIndexChanged, this, [this](int i) {
    if (showing_) return;
    MpegSettingsSelectSize(s_, i);
    Show();
  });
  // The frame rate, sample rate and audio rate only record their index; no redraw follows.
  connect(Combo(IDC_FRAME_RATE), &QComboBox::currentIndexChanged, this, [this](int i) {
    if (!showing_) s_.frameRates.sel = i;
  });
  connect(Combo(IDC_SAMPLE_RATE), &QComboBox::currentIndexChanged, this, [this](int i) {
    if (!showing_) s_.sampleRates.sel = i;
  });
  connect(Combo(IDC_AUDIO_RATE), &QComboBox::currentIndexChanged, this, [this](int i) {
    if (!showing_) s_.audioRates.sel = i;
  });
  // textEdited fires for typing but not for setText, so this handler needs no showing_ check.
  connect(Edit(IDC_BIT_RATE), &QLineEdit::textEdited, this,
          [this](const QString& t) { s_.bitRateText = t.toStdString(); });
  connect(Spin(IDC_CLIP_SPIN), &QSpinBox::valueChanged, this, [this](int v) {
    if (showing_) return;
    // Back to counting from zero: a shown 3 selects clip 2.
    MpegSettingsChooseClip(s_, v - 1);
    Show();
  });
  connect(Button(IDC_CUSTOM_SIZE), &QAbstractButton::clicked, this, [this] { CustomSize(); });
  connect(Button(IDC_ADVANCED), &QAbstractButton::clicked, this, [this] { Advanced(); });
}

void KvMpegSettingsDlg::CustomSize() {
  // Starts from the selected size if its text contains an x, otherwise from the state's width and
  // height. For "720x480" the first atoi stops at the x and gives 720, and the second starts just
  // after it and gives 480.
  int w = s_.width, h = s_.height;
  std::string size = s_.sizes.Selected();
  if (size.find('x') != std::string::npos) {
    w = std::atoi(size.c_str());
    h = std::atoi(size.c_str() + size.find('x') + 1);
  }
  KvFrameSizeDlg dlg(w, h, this);
  if (!dlg.Built() || dlg.exec() != QDialog::Accepted) return;
  MpegSettingsCustomSize(s_, dlg.width, dlg.height);
  Show();
}

void KvMpegSettingsDlg::Advanced() {
  // The box edits a local copy, so cancelling it leaves the settings as they were.
  KvMpegAdvancedState adv;
  if (!MpegSettingsAdvancedBegin(s_, &adv)) return;
  KvMpegAdvancedDlg dlg(adv, this);
  if (!dlg.Built() || dlg.exec() != QDialog::Accepted) return;
  MpegSettingsAdvancedEnd(s_, adv);
}

bool KvMpegSettingsDlg::OnOK() {
  int why = MpegSettingsAccept(s_);
  if (why == kMpegAcceptOk) return true;
  // The dialog stays open on the control that is not complete.
  QApplication::beep();
  // Maps the reason for the refusal to the control that gets the focus; a reason not named here
  // falls through to the preset list.
  int id = why == kMpegAcceptBadBitRate    ? IDC_BIT_RATE
           : why == kMpegAcceptNoFrameRate ? IDC_FRAME_RATE
           : why == kMpegAcceptNoSize      ? IDC_SIZE
                                           : IDC_PRESET;
  if (QWidget* w = Item(id)) w->setFocus();
  if (QLineEdit* e = Edit(IDC_BIT_RATE); e && id == IDC_BIT_RATE) e->selectAll();
  return false;
}

// ---- picture size

KvFrameSizeDlg::KvFrameSizeDlg(int w, int h, QWidget* parent) : KvTemplateDialog(551, parent), width(w), height(h) {
  if (!Built()) return;
  Edit(IDC_WIDTH)->setText(QString::number(width));
  Edit(IDC_HEIGHT)->setText(QString::number(height));
}

bool KvFrameSizeDlg::OnOK() {
  bool okW = false, okH = false;
  // toInt reports failure through its flag for empty or non-numeric text, so such input is refused
  // like a number out of range.
  int w = Edit(IDC_WIDTH)->text().trimmed().toInt(&okW);
  int h = Edit(IDC_HEIGHT)->text().trimmed().toInt(&okH);
  if (!okW || w < 160 || w > 1208) {
    QMessageBox::warning(this, windowTitle(), tr("Please enter a width from 160 to 1208."));
    Edit(IDC_WIDTH)->setFocus();
    return false;
  }
  // The width has passed its own check by now, so a refusal here is reported against the height.
  if (!okH || !MpegFrameSizeValid(w, h)) {
    QMessageBox::warning(this, windowTitle(), tr("Please enter a height from 120 to 1024."));
    Edit(IDC_HEIGHT)->setFocus();
    return false;
  }
  // The public members change only after both checks pass; CustomSize reads them once exec()
  // returns accepted.
  width = w;
  height = h;
  return true;
}

// ---- interlace

KvMpegAdvancedDlg::KvMpegAdvancedDlg(KvMpegAdvancedState& state, QWidget* parent)
    : KvTemplateDialog(552, parent), a_(state) {
  if (!Built()) return;
  Check(IDC_INTERLACE)->setChecked(a_.interlace != 0);
  Check(IDC_DEINTERLACE)->setChecked(a_.deinterlace != 0);
  Combo(IDC_FIELD_ORDER)->setCurrentIndex(a_.fieldOrder);
  EnableItem(IDC_INTERLACE, a_.interlaceEnabled);
  EnableItem(IDC_FIELD_ORDER, a_.fieldOrderEnabled);
  connect(Check(IDC_INTERLACE), &QCheckBox::clicked, this, [this](bool on) {
    // The state decides whether a field order applies, and the list's enabling follows it at each
    // click.
    MpegAdvancedToggleInterlace(a_, on);
    EnableItem(IDC_FIELD_ORDER, a_.fieldOrderEnabled);
  });
}

bool KvMpegAdvancedDlg::OnOK() {
  a_.interlace = Check(IDC_INTERLACE)->isChecked() ? 1 : 0;
  a_.deinterlace = Check(IDC_DEINTERLACE)->isChecked() ? 1 : 0;
  // A list with no selection reports -1, which is stored as 0.
  a_.fieldOrder = Combo(IDC_FIELD_ORDER)->currentIndex() < 0 ? 0 : Combo(IDC_FIELD_ORDER)->currentIndex();
  return true;
}
