#pragma once
// Which kind of output file to write (template 548): MPEG, DV-AVI, AVI or Windows Media; only
// the kinds of the enable mask can be chosen.
#include "engine/KvEditDialogs.h"
#include "engine/dialogs/KvTemplateDialog.h"

class KvOutputKindDlg : public KvTemplateDialog {
  Q_OBJECT
 public:
  KvOutputKindDlg(KvOutputKindState& state, QWidget* parent);

 protected:
  bool OnOK() override;

 private:
  KvOutputKindState& s_;
};
