/*
 * Fills the About dialog and ties button 1082 to the homepage, enabling it only when string 61710
 * has a text.
 */
#include "app/CAboutDlg.h"

#include <QAbstractButton>
#include <QDesktopServices>
#include <QUrl>

#include "app/AppResources.h"

bool CAboutDlg::HaveHomepage() { return !AppResources::Instance().String(61710).isEmpty(); }

bool CAboutDlg::OpenHomepage() {
  QString address = AppResources::Instance().String(61710);
  if (address.isEmpty()) return false;
  return QDesktopServices::openUrl(QUrl(address));
}

bool CAboutDlg::OnInitDialog() {
  // The title is read once here, so a caller must change it before the dialog initialises.
  setWindowTitle(title);
  SetItemText(1100, title);
  EnableItem(1082, HaveHomepage());
  if (auto* b = Item<QAbstractButton>(1082)) connect(b, &QAbstractButton::clicked, this, [] { OpenHomepage(); });
  return true;
}
