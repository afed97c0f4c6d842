#pragma once
// A modal dialog of the engine built from a dialog template of the engine resource library
// `editres`: its controls are made from the template and found by their ids.  Radio buttons
// form groups as in the template (a radio with WS_GROUP starts a new group).
#include <QDialog>
#include <map>

class QAbstractButton;
class QButtonGroup;
class QCheckBox;
class QComboBox;
class QLineEdit;
class QRadioButton;
class QSpinBox;

class KvTemplateDialog : public QDialog {
  Q_OBJECT
 public:
  // Builds template `id`; Built() is false when the library or the template is missing.
  KvTemplateDialog(int id, QWidget* parent);
  bool Built() const { return built_; }

  QWidget* Item(int id) const;
  QAbstractButton* Button(int id) const;
  QRadioButton* Radio(int id) const;
  QCheckBox* Check(int id) const;
  QComboBox* Combo(int id) const;
  QLineEdit* Edit(int id) const;
  QSpinBox* Spin(int id) const;
  void EnableItem(int id, bool on);
  // The radio group that starts at `firstId`: the checked position, or -1.
  int RadioChoice(int firstId) const;
  void SetRadioChoice(int firstId, int choice);

  // The parent for the engine's dialogs: the given window, else the active one.
  static QWidget* ParentOf(void* window);

 protected:
  // OK: the dialog ends only when this answers true.
  virtual bool OnOK() { return true; }
  void accept() override;

 private:
  bool built_ = false;
  std::map<int, QWidget*> items_;
  std::map<int, QButtonGroup*> groups_;  // first radio id -> its group
};
