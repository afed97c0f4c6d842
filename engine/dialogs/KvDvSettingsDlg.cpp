#include "engine/dialogs/KvDvSettingsDlg.h"

#include <QCheckBox>

namespace {
enum : int {
  IDC_SAME_AS_SOURCE = 1003,
  IDC_TYPE1 = 1102,
  IDC_PAL = 1105,
  IDC_AUDIO32 = 1106,
  IDC_NTSC = 1108,
};
}

KvDvSettingsDlg::KvDvSettingsDlg(KvDvSettingsState& state, QWidget* parent)
    : KvTemplateDialog(288, parent), s_(state) {
  if (!Built()) return;
  SetRadioChoice(IDC_AUDIO32, s_.audioChoice ? 1 : 0);
  SetRadioChoice(IDC_NTSC, s_.standardChoice);
  SetRadioChoice(IDC_TYPE1, s_.typeChoice);
  // The smart DV way is not part of this build: the source clip is not offered (check box
  // 1003 stays hidden), so the output is always encoded.
  connect(Check(IDC_SAME_AS_SOURCE), &QCheckBox::clicked, this, [this](bool on) {
    if (!on) Refresh();
  });
  Refresh();
}

void KvDvSettingsDlg::Store() {
  s_.audioChoice = RadioChoice(IDC_AUDIO32) == 1 ? 1 : 0;
  s_.standardChoice = RadioChoice(IDC_NTSC) == 1 ? 1 : 0;
  s_.typeChoice = RadioChoice(IDC_TYPE1) == 1 ? 1 : 0;
}

void KvDvSettingsDlg::Refresh() {
  if (s_.selected >= 0) {
    Store();
    DvSettingsRefresh(s_);
    SetRadioChoice(IDC_AUDIO32, s_.audioChoice ? 1 : 0);
    SetRadioChoice(IDC_NTSC, s_.standardChoice);
    SetRadioChoice(IDC_TYPE1, s_.typeChoice);
  }
  EnableItem(IDC_NTSC, true);
  EnableItem(IDC_PAL, true);
}

bool KvDvSettingsDlg::OnOK() {
  Store();
  return true;
}
