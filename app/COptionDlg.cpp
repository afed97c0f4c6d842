/*
 * Runs the choice between user and default settings: the mode decides which buttons are enabled
 * and checked, and clicks update choice_.
 */
#include "app/COptionDlg.h"

#include <QAbstractButton>

#include "app/AppResources.h"

bool COptionDlg::OnInitDialog() {
  bool user = true, byDefault = false;
  int pre = 0, title = 0;
  switch (mode) {
    case 10: title = 57352; break;
    case 11: title = 57352, byDefault = true, pre = 1; break;
    case 20: title = 57351; break;
    case 21: title = 57351, byDefault = true, pre = 1; break;
    default: user = false, pre = -1; break;
  }
  EnableItem(1114, user);
  EnableItem(1137, byDefault);
  if (pre == 0) SetChecked(1114, true);
  if (pre == 1) SetChecked(1137, true);
  // The preset counts as a choice without any click: mode 20 gives 0, mode 21 gives 1, an unlisted
  // mode -1.
  choice_ = pre;
  setWindowTitle(title ? AppResources::Instance().String(title) : QStringLiteral("Cutweave Option"));
  if (auto* b = Item<QAbstractButton>(1114)) connect(b, &QAbstractButton::clicked, this, [this] { choice_ = 0; });
  if (auto* b = Item<QAbstractButton>(1137)) connect(b, &QAbstractButton::clicked, this, [this] { choice_ = 1; });
  return true;
}

void COptionDlg::OnCancel() {
  choice_ = -1;
  // Mode must be set again before the next use.
  mode = 0;
  done(2);
}
