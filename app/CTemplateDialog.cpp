/*
 * Runs a modal dialog whose widgets exist only once DoModal has built them from the template.
 * Subclasses fill them in OnInitDialog and read them in OnOK, through accessors that look an id up
 * and cast it to the widget type wanted. An id that is missing or of another type is ignored on
 * writing and reads as unchecked or empty.
 */
#include "app/CTemplateDialog.h"

#include <QAbstractButton>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "app/AppResources.h"

CTemplateDialog::CTemplateDialog(int templateId, QWidget* parent) : QDialog(parent), templateId_(templateId) {}

int CTemplateDialog::DoModal() {
  if (const res::DialogTemplate* tpl = AppResources::Instance().Dialog(templateId_)) {
    controls_ = BuildDialog(this, *tpl, nullptr);
  }
  if (auto* ok = Item<QAbstractButton>(1)) connect(ok, &QAbstractButton::clicked, this, [this] { OnOK(); });
  if (auto* cancel = Item<QAbstractButton>(2)) connect(cancel, &QAbstractButton::clicked, this, [this] { OnCancel(); });
  setModal(true);
  // A false return skips the modal loop and counts as cancel, as does an exec result other than 1.
  if (!OnInitDialog()) return 2;
  return exec() == 1 ? 1 : 2;
}

bool CTemplateDialog::IsChecked(int id) const {
  auto* b = Item<QAbstractButton>(id);
  return b && b->isChecked();
}

void CTemplateDialog::SetChecked(int id, bool on) {
  if (auto* b = Item<QAbstractButton>(id)) b->setChecked(on);
}

void CTemplateDialog::EnableItem(int id, bool on) {
  if (QWidget* w = GetDlgItem(id)) w->setEnabled(on);
}

QString CTemplateDialog::ItemText(int id) const {
  if (auto* e = Item<QLineEdit>(id)) return e->text();
  if (auto* l = Item<QLabel>(id)) return l->text();
  if (auto* b = Item<QAbstractButton>(id)) return b->text();
  return QString();
}

void CTemplateDialog::SetItemText(int id, const QString& text) {
  if (auto* e = Item<QLineEdit>(id)) e->setText(text);
  else if (auto* l = Item<QLabel>(id)) l->setText(text);
  else if (auto* b = Item<QAbstractButton>(id)) b->setText(text);
  else if (auto* g = Item<QGroupBox>(id)) g->setTitle(text);
}
