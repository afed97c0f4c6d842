/*
 * Offers the output kinds as one radio group, enables those in the state's mask and writes the
 * pick back on OK.
 */
#include "engine/dialogs/KvOutputKindDlg.h"

#include <QAbstractButton>

namespace {
enum : int { IDC_KIND_MPEG = 1114, IDC_KIND_DVAVI = 1115, IDC_KIND_AVI = 1116, IDC_KIND_WMV = 1117 };
}

KvOutputKindDlg::KvOutputKindDlg(KvOutputKindState& state, QWidget* parent)
    : KvTemplateDialog(548, parent), s_(state) {
  OutputKindInit(s_);
  if (!Built()) return;
  if (QWidget* wmv = Item(IDC_KIND_WMV)) wmv->setVisible(true);
  const int ids[4] = {IDC_KIND_MPEG, IDC_KIND_DVAVI, IDC_KIND_AVI, IDC_KIND_WMV};
  for (int choice = 0; choice < 4; ++choice) EnableItem(ids[choice], (s_.enableMask & OutputKindBit(choice)) != 0);
  SetRadioChoice(IDC_KIND_MPEG, s_.choice);
}

bool KvOutputKindDlg::OnOK() {
  int choice = RadioChoice(IDC_KIND_MPEG);
  // SetRadioChoice can check a disabled button, so the mask is tested again; no choice (-1) also
  // keeps the dialog open.
  if (choice < 0 || !(s_.enableMask & OutputKindBit(choice))) return false;
  s_.choice = choice;
  return true;
}
