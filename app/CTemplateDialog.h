#pragma once
// A modal dialog built from a dialog template of the resources: its controls by id, OK (1) and
// Cancel (2) ending it through OnOK and OnCancel.
#include <QDialog>

#include "platform/res/widgets/DialogBuilder.h"

class CTemplateDialog : public QDialog {
 public:
  CTemplateDialog(int templateId, QWidget* parent);
  // Builds the controls and runs OnInitDialog, then the modal loop; IDOK or IDCANCEL.
  int DoModal();
  QWidget* GetDlgItem(int id) const { return controls_.Item(id); }
  template <class T>
  T* Item(int id) const {
    return dynamic_cast<T*>(GetDlgItem(id));
  }
  bool IsChecked(int id) const;
  void SetChecked(int id, bool on);
  void EnableItem(int id, bool on);
  QString ItemText(int id) const;
  void SetItemText(int id, const QString& text);

 protected:
  virtual bool OnInitDialog() { return true; }
  virtual void OnOK() { done(1); }
  virtual void OnCancel() { done(2); }
  void reject() override { OnCancel(); }

 private:
  int templateId_;
  BuiltDialog controls_;
};
