/*
 * Lets the user pick a folder from a list or type its path. ShowFolder fills folder_, chain_ and
 * subs_, which give the list rows their meaning, and WorkingPath turns the selected row back into
 * a path by the same order. OnOK works from the text field alone, offers to create a missing
 * folder, and sets chosenFolder before it closes the dialog with 1.
 */
#include "app/CChooseDir.h"

#include <QDir>
#include <QLineEdit>
#include <QListWidget>

#include "app/AppMessageBox.h"

CChooseDir::CChooseDir(const QString& initialFolder, QWidget* parent) : CTemplateDialog(185, parent) {
  folder_ = initialFolder;
}

bool CChooseDir::OnInitDialog() {
  QString start = folder_;
  if (start.isEmpty() || !QDir(start).exists()) start = QDir::homePath();
  ShowFolder(start);
  if (auto* list = Item<QListWidget>(1121)) {
    connect(list, &QListWidget::currentRowChanged, this, [this] { OnSelChanged(); });
    connect(list, &QListWidget::itemDoubleClicked, this, [this] { ShowFolder(WorkingPath()); });
    list->setFocus();
  }
  return true;
}

void CChooseDir::ShowFolder(const QString& folder) {
  folder_ = QDir::cleanPath(QDir(folder).absolutePath());
  chain_ = folder_.split('/', Qt::SkipEmptyParts);
  subs_ = QDir(folder_).entryList(QDir::Dirs | QDir::NoDotAndDotDot, QDir::Name | QDir::IgnoreCase);
  auto* list = Item<QListWidget>(1121);
  if (!list) return;
  // Without this, clearing and refilling the list would run OnSelChanged on half-built rows.
  QSignalBlocker quiet(list);
  list->clear();
  list->addItem("/");
  for (int i = 0; i < chain_.size(); ++i) list->addItem(QString(2 * (i + 1), ' ') + chain_[i]);
  for (const QString& s : subs_) list->addItem(QString(2 * (chain_.size() + 1), ' ') + s);
  list->setCurrentRow(chain_.size());
  if (auto* e = Item<QLineEdit>(1000)) e->setText(folder_);
}

QString CChooseDir::WorkingPath() const {
  auto* list = Item<QListWidget>(1121);
  int s = list ? list->currentRow() : -1;
  if (s < 0) return folder_;
  // Row 0 is the root, the next chain_.size() rows lead down to the folder, and its subfolders
  // follow. In /data/video, row 1 gives /data, and row 3 gives subfolder 3 - 2 - 1 = 0.
  if (s <= chain_.size()) return "/" + chain_.mid(0, s).join('/');
  // The root is replaced by an empty text so that the result does not begin with two slashes.
  return (folder_ == "/" ? QString() : folder_) + "/" + subs_.value(s - chain_.size() - 1);
}

void CChooseDir::OnSelChanged() {
  if (auto* e = Item<QLineEdit>(1000)) e->setText(WorkingPath());
}

void CChooseDir::OnOK() {
  QString t = ItemText(1000).trimmed();
  // Characters no folder name may hold here ("/" separates the folders of the path).
  for (QChar c : QStringLiteral("*?|<>\""))
    if (t.contains(c)) {
      AppMessageBox(this, AppString(1063, {t}));
      return;
    }
  if (t.isEmpty()) {
    AppMessageBox(this, AppString(1063, {t}));
    return;
  }
  // A relative text is resolved against the process's current directory.
  QString path = QDir::cleanPath(QDir(t).absolutePath());
  if (!QDir(path).exists()) {
    if (AppMessageBox(this, AppString(1064, {t}), MB_YESNO) != IDYES) return;
    // Only the last folder of the path is created.
    if (!QDir().mkdir(path)) {
      AppMessageBox(this, AppString(1065, {t}));
      return;
    }
  }
  chosenFolder = path;
  done(1);
}
