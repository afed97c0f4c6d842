/*
 * Keeps the open modeless information windows in g_open and fills them with texts keyed by control
 * id. InstallInfoDialogs registers Show, which finds or creates the window of a template, writes
 * the fields and returns the window as a pointer. The constructor enters a built window in the
 * map, and OnCancel or the destructor takes it out again.
 */
#include "engine/dialogs/KvInfoDialogs.h"

#include <QLabel>
#include <QLineEdit>

#include "engine/KvInfoWindows.h"

namespace {
std::map<int, KvInfoDialog*> g_open;  // template -> its window; UI thread only

// Compares the pointer with the open windows without dereferencing it, so one whose window has
// already closed gives null.
KvInfoDialog* Ours(void* window) {
  for (auto& [id, w] : g_open)
    if (w && static_cast<void*>(static_cast<QWidget*>(w)) == window) return w;
  return nullptr;
}

void* Show(int templateId, const std::map<int, std::string>* fields, void* parent, void* window) {
  KvInfoDialog* given = Ours(window);
  KvInfoDialog* own = KvInfoDialog::Open(templateId);
  // A window of another kind that the caller had open closes.
  if (given && given != own) given->close();
  if (!own) {
    own = new KvInfoDialog(templateId, KvTemplateDialog::ParentOf(parent));
    if (!own->Built()) {
      delete own;
      return nullptr;
    }
  }
  // A null field map is a request to close: the window is cancelled and the caller gets null.
  if (!fields) {
    own->OnCancel();
    return nullptr;
  }
  own->ShowFields(*fields);
  return static_cast<QWidget*>(own);
}
}  // namespace

KvInfoDialog::KvInfoDialog(int templateId, QWidget* parent) : KvTemplateDialog(templateId, parent), templateId_(templateId) {
  setModal(false);
  if (Built()) g_open[templateId] = this;
}

KvInfoDialog::~KvInfoDialog() {
  auto it = g_open.find(templateId_);
  // OnCancel defers the deletion, so a new window for the same template may be registered before
  // this destructor runs; the identity check leaves that newer entry in place.
  if (it != g_open.end() && it->second == this) g_open.erase(it);
}

KvInfoDialog* KvInfoDialog::Open(int templateId) {
  auto it = g_open.find(templateId);
  return it == g_open.end() ? nullptr : it->second;
}

void KvInfoDialog::ShowFields(const std::map<int, std::string>& fields) {
  for (auto& [id, text] : fields) {
    QWidget* w = Item(id);
    if (auto* l = qobject_cast<QLabel*>(w)) l->setText(QString::fromStdString(text));
    else if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(QString::fromStdString(text));
  }
  for (int id : {1073, 1074})
    if (QWidget* w = Item(id)) w->hide();
  show();
  raise();
}

QString KvInfoDialog::Text(int id) const {
  QWidget* w = Item(id);
  if (auto* l = qobject_cast<QLabel*>(w)) return l->text();
  if (auto* e = qobject_cast<QLineEdit*>(w)) return e->text();
  return {};
}

void KvInfoDialog::OnCancel() {
  auto it = g_open.find(templateId_);
  if (it != g_open.end() && it->second == this) g_open.erase(it);
  QDialog::reject();
  // Closed windows are destroyed, not kept hidden.
  deleteLater();
}

void InstallInfoDialogs() { kvinfo::SetShowProc(&Show); }
