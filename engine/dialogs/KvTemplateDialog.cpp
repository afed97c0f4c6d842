/*
 * Builds a dialog from a resource template and gives derived classes access to its controls by id.
 * The constructor loads the template, creates the controls, connects OK and Cancel, and sorts the
 * radio buttons into groups keyed by their first id. Derived constructors check Built() before
 * they touch controls, and override OnOK to store or refuse the input.
 */
#include "engine/dialogs/KvTemplateDialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "engine/EditRes.h"
#include "platform/res/ResScript.h"
#include "platform/res/widgets/DialogBuilder.h"

namespace {
constexpr uint32_t kGroup = 0x00020000u;

bool IsRadio(const res::DialogControl& c) {
  // The low four bits of a button's style hold its type: 4 is BS_RADIOBUTTON and 9 is
  // BS_AUTORADIOBUTTON.
  const uint32_t kind = c.style & 0xF;
  return QString::fromStdString(c.cls).compare("button", Qt::CaseInsensitive) == 0 && (kind == 4 || kind == 9);
}
}  // namespace

KvTemplateDialog::KvTemplateDialog(int id, QWidget* parent) : QDialog(parent) {
  setModal(true);
  res::DialogTemplate tpl;
  if (!editres::LoadDialogTemplate(id, &tpl)) return;
  // The engine's dialogs step their numbers with a spin box; the rest is the shared builder's.
  BuiltDialog built = BuildDialog(this, tpl, [](const res::DialogControl& c, QWidget* p) -> QWidget* {
    if (QString::fromStdString(c.cls).compare("msctls_updown32", Qt::CaseInsensitive) == 0) return new QSpinBox(p);
    return nullptr;
  });
  items_ = built.controls;
  // 1 and 2 are the standard IDOK and IDCANCEL. accept is virtual, so the click arrives in the
  // override below and passes through OnOK.
  if (auto* ok = qobject_cast<QPushButton*>(Item(1))) connect(ok, &QPushButton::clicked, this, &QDialog::accept);
  if (auto* cancel = qobject_cast<QPushButton*>(Item(2))) connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
  // Radio buttons form groups as the template orders them: WS_GROUP, or anything between, starts one.
  QButtonGroup* group = nullptr;
  for (const res::DialogControl& c : tpl.controls) {
    auto* radio = IsRadio(c) ? qobject_cast<QRadioButton*>(Item(c.id)) : nullptr;
    if (!radio) {
      group = nullptr;
      continue;
    }
    if (!group || (c.style & kGroup)) {
      group = new QButtonGroup(this);
      groups_[c.id] = group;
    }
    // The group's size before the insertion becomes the button's id, so ids are positions from 0.
    // If 1114, 1115 and 1116 form a group, checking 1116 makes RadioChoice(1114) return 2.
    group->addButton(radio, static_cast<int>(group->buttons().size()));
  }
  // Set last, so an early return for a template that did not load leaves Built() false.
  built_ = true;
}

QWidget* KvTemplateDialog::Item(int id) const {
  auto it = items_.find(id);
  return it == items_.end() ? nullptr : it->second;
}

QAbstractButton* KvTemplateDialog::Button(int id) const { return qobject_cast<QAbstractButton*>(Item(id)); }
QRadioButton* KvTemplateDialog::Radio(int id) const { return qobject_cast<QRadioButton*>(Item(id)); }
QCheckBox* KvTemplateDialog::Check(int id) const { return qobject_cast<QCheckBox*>(Item(id)); }
QComboBox* KvTemplateDialog::Combo(int id) const { return qobject_cast<QComboBox*>(Item(id)); }
QLineEdit* KvTemplateDialog::Edit(int id) const { return qobject_cast<QLineEdit*>(Item(id)); }
QSpinBox* KvTemplateDialog::Spin(int id) const { return qobject_cast<QSpinBox*>(Item(id)); }

void KvTemplateDialog::EnableItem(int id, bool on) {
  if (QWidget* w = Item(id)) w->setEnabled(on);
}

int KvTemplateDialog::RadioChoice(int firstId) const {
  auto it = groups_.find(firstId);
  // -1 means either that no group starts at this id or that nothing in it is checked.
  return it == groups_.end() ? -1 : it->second->checkedId();
}

void KvTemplateDialog::SetRadioChoice(int firstId, int choice) {
  auto it = groups_.find(firstId);
  if (it == groups_.end()) return;
  if (QAbstractButton* b = it->second->button(choice)) b->setChecked(true);
}

QWidget* KvTemplateDialog::ParentOf(void* window) {
  // The pointer must have been made from a QWidget*, because a cast from void* cannot adjust the
  // address of another base.
  if (window) return static_cast<QWidget*>(window);
  return QApplication::activeWindow();
}

void KvTemplateDialog::accept() {
  if (OnOK()) QDialog::accept();
}
