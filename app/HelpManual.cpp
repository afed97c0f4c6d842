/*
 * Looks for the manual in each data folder in turn, the first folder holding it winning, and hands
 * the page to the desktop.
 */
#include "app/HelpManual.h"

#include <QDesktopServices>
#include <QFileInfo>
#include <QUrl>

#include "platform/win/WinModule.h"

QString HelpManualPath() {
  for (const std::string& dir : win::DataDirs()) {
    QString page = QString::fromStdString(dir) + "/help/index.html";
    if (QFileInfo(page).isFile()) return page;
  }
  return QString();
}

bool OpenHelpManual() {
  const QString page = HelpManualPath();
  return !page.isEmpty() && QDesktopServices::openUrl(QUrl::fromLocalFile(page));
}
