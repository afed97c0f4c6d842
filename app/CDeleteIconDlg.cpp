/*
 * Carries the delete-files choice between deleteFile and check box 1075.
 */
#include "app/CDeleteIconDlg.h"

bool CDeleteIconDlg::OnInitDialog() {
  SetChecked(1075, deleteFile != 0);
  return true;
}

void CDeleteIconDlg::OnOK() {
  deleteFile = IsChecked(1075) ? 1 : 0;
  done(1);
}
