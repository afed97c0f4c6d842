#include "engine/dialogs/KvTemplateDialog.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include "engine/EditRes.h"
#include "platform/res/ResScript.h"

namespace {

constexpr uint32_t kVisible = 0x10000000u, kDisabled = 0x08000000u, kGroup = 0x00020000u;

QRect Pixels(int x, int y, int cx, int cy) {
  auto px = [](int v) { return (v * 6 + 2) / 4; };
  auto py = [](int v) { return (v * 13 + 4) / 8; };
  return QRect(px(x), py(y), px(cx), py(cy));
}

}  // namespace

KvTemplateDialog::KvTemplateDialog(int id, QWidget* parent) : QDialog(parent) {
  setModal(true);
  res::DialogTemplate tpl;
  if (!editres::LoadDialogTemplate(id, &tpl)) return;
  resize(Pixels(0, 0, tpl.cx, tpl.cy).size());
  setWindowTitle(QString::fromStdString(tpl.caption));
  QButtonGroup* group = nullptr;
  for (const res::DialogControl& c : tpl.controls) {
    const QString text = QString::fromStdString(c.text);
    const QString cls = QString::fromStdString(c.cls).toLower();
    const uint32_t kind = c.style & 0xF;
    QWidget* w = nullptr;
    if (cls == "button") {
      if (kind == 4 || kind == 9) {
        auto* r = new QRadioButton(text, this);
        if (!group || (c.style & kGroup)) {
          group = new QButtonGroup(this);
          groups_[c.id] = group;
        }
        group->addButton(r, static_cast<int>(group->buttons().size()));
        w = r;
      } else if (kind == 2 || kind == 3) {
        w = new QCheckBox(text, this);
      } else if (kind == 7) {
        w = new QGroupBox(text, this);
      } else {
        auto* b = new QPushButton(text, this);
        b->setDefault(kind == 1);
        b->setAutoDefault(false);
        if (c.id == 1) connect(b, &QPushButton::clicked, this, &QDialog::accept);
        if (c.id == 2) connect(b, &QPushButton::clicked, this, &QDialog::reject);
        w = b;
      }
    } else if (cls == "combobox") {
      auto* box = new QComboBox(this);
      if (!text.isEmpty()) box->addItems(text.split('|'));
      w = box;
    } else if (cls == "edit") {
      w = new QLineEdit(text, this);
    } else if (cls == "msctls_updown32") {
      w = new QSpinBox(this);
    } else {
      w = new QLabel(text, this);
    }
    if (cls != "button" || !(kind == 4 || kind == 9)) group = nullptr;
    QRect r = Pixels(c.x, c.y, c.cx, c.cy);
    // A drop-down list's template height is that of its open list.
    if (cls == "combobox") r.setHeight(Pixels(0, 0, 0, 13).height());
    w->setGeometry(r);
    w->setVisible((c.style & kVisible) != 0);
    w->setEnabled((c.style & kDisabled) == 0);
    if (c.id >= 0) {
      w->setProperty("controlId", c.id);
      items_[c.id] = w;
    }
  }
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
  return it == groups_.end() ? -1 : it->second->checkedId();
}

void KvTemplateDialog::SetRadioChoice(int firstId, int choice) {
  auto it = groups_.find(firstId);
  if (it == groups_.end()) return;
  if (QAbstractButton* b = it->second->button(choice)) b->setChecked(true);
}

QWidget* KvTemplateDialog::ParentOf(void* window) {
  if (window) return static_cast<QWidget*>(window);
  return QApplication::activeWindow();
}

void KvTemplateDialog::accept() {
  if (OnOK()) QDialog::accept();
}
