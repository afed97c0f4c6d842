#pragma once
// The file information windows on the templates 553, 174 and 550 of `editres`: modeless, at most
// one per template, destroyed (not hidden) when they are closed.
#include <map>
#include <string>

#include "engine/dialogs/KvTemplateDialog.h"

class KvInfoDialog : public KvTemplateDialog {
  Q_OBJECT
 public:
  KvInfoDialog(int templateId, QWidget* parent);
  ~KvInfoDialog() override;
  // Writes the texts into the controls and shows the window.
  void ShowFields(const std::map<int, std::string>& fields);
  // The cancel operation: the template's window is gone and this one is destroyed.
  void OnCancel();
  int TemplateId() const { return templateId_; }
  QString Text(int id) const;
  // The open window of a template, or NULL.
  static KvInfoDialog* Open(int templateId);

 protected:
  void reject() override { OnCancel(); }

 private:
  int templateId_;
};

// Installs the windows as the engine's information windows (once a QApplication exists).
void InstallInfoDialogs();
