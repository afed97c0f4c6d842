/*
 * Runs the choice of how a file is cut: three radio buttons pick a mode, and one number belongs to
 * each. SelectMode sets the mode and brings members and edits in step; the edits are read back
 * only on OK. The two texts must be filled before the dialog starts, since OnInitDialog copies
 * them once.
 */
#include "app/CSplitOptionDlg.h"

#include <QAbstractButton>
#include <QLineEdit>
#include <QRegularExpressionValidator>

bool CSplitOptionDlg::OnInitDialog() {
  for (int spin : {1128, 1125, 1126})
    if (auto* u = Item<UpDownControl>(spin)) u->SetRange(1, 999);
  // The numbers are unsigned, without a range of their own.
  for (int edit : {1081, 1127, 1129})
    if (auto* e = Item<QLineEdit>(edit)) e->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,9}"), e));
  SetItemText(1133, timeText);
  SetItemText(1134, sizeText);
  SelectMode(1);
  if (auto* b = Item<QAbstractButton>(1130)) connect(b, &QAbstractButton::clicked, this, [this] { SelectMode(1); });
  if (auto* b = Item<QAbstractButton>(1131)) connect(b, &QAbstractButton::clicked, this, [this] { SelectMode(2); });
  if (auto* b = Item<QAbstractButton>(1132)) connect(b, &QAbstractButton::clicked, this, [this] { SelectMode(3); });
  return true;
}

// Every change of the radio resets all three numbers to 1 and enables only that mode's edit.
void CSplitOptionDlg::SelectMode(int m) {
  mode = m;
  EnableItem(1081, m == 1);
  EnableItem(1125, m == 1);
  EnableItem(1127, m == 2);
  EnableItem(1126, m == 2);
  EnableItem(1129, m == 3);
  EnableItem(1128, m == 3);
  // Setting the check from code does not raise clicked, so this cannot re-enter SelectMode.
  SetChecked(m == 1 ? 1130 : m == 2 ? 1131 : 1132, true);
  number = length = time = 1;
  WriteControls();
}

void CSplitOptionDlg::ReadControls() {
  // An empty edit passes the validator and reads as 0; the longest entry, 999999999, still fits an
  // unsigned.
  auto read = [this](int id) { return ItemText(id).toUInt(); };
  time = read(1081);
  number = read(1127);
  length = read(1129);
}

void CSplitOptionDlg::WriteControls() {
  SetItemText(1081, QString::number(time));
  SetItemText(1127, QString::number(number));
  SetItemText(1129, QString::number(length));
}

void CSplitOptionDlg::OnOK() {
  ReadControls();
  done(1);
}

void CSplitOptionDlg::OnCancel() {
  // Zero in all three numbers marks a cancelled dialog; mode keeps its last choice.
  number = length = time = 0;
  done(2);
}
