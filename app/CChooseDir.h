#pragma once
// The folder chooser ("Select temp folder"): a folder list from the root down to the working
// folder and its subfolders, an edit with the chosen path, and OK checks that may create the
// last folder of the path.  It never changes the process's current folder.
#include <QString>
#include <QStringList>

#include "app/CTemplateDialog.h"

class CChooseDir : public CTemplateDialog {
 public:
  CChooseDir(const QString& initialFolder, QWidget* parent);
  // The chosen folder after IDOK (without a trailing "/", except for the root itself).
  QString chosenFolder;
  // The path the folder list's current selection names.
  QString WorkingPath() const;
  // Shows a folder: the root, each folder on the way down, then its subfolders.
  void ShowFolder(const QString& folder);

 protected:
  bool OnInitDialog() override;
  void OnOK() override;

 private:
  void OnSelChanged();
  QString folder_;
  QStringList chain_;  // folders from the root down to folder_
  QStringList subs_;   // subfolders of folder_
};
