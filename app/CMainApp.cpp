#include "app/CMainApp.h"

#include <QCoreApplication>
#include <QImage>
#include <QMessageBox>
#include <QSettings>

#include <cstdio>

#include "app/AppResources.h"
#include "app/CMainDlg.h"
#include "app/EngineSeam.h"
#include "app/OwnFilterRegistration.h"
#include "app/skin/CRegionBitmapButton.h"

bool CMainApp::InitInstance() {
  // The command line carries nothing the program depends on.
  // Resources: the program's own, with "localepack" in front when it is present.
  if (!AppResources::Instance().Load()) {
    ReportMissingBundle("cutweave");
    exitCode_ = 1;
    return false;
  }
  for (const std::string& problem : RegisterOwnFilters()) std::fprintf(stderr, "cutweave: %s\n", problem.c_str());
  CRegionBitmapButton::SetResourceLoader([](UINT id) {
    auto data = AppResources::Instance().FindAppResource("BITMAP", static_cast<int>(id));
    if (!data) return QImage();
    return QImage::fromData(data->data(), static_cast<int>(data->size()));
  });
  // The profile lives under the maker's key.
  QCoreApplication::setOrganizationName("Tavolex");
  AppEngineInit();
  {
    CMainDlg dlg(nullptr);
    if (dlg.OnInitDialog()) dlg.exec();
  }
  // Every way out of the dialog, the early ones included, ends here, so the engine always
  // removes its temporary files.
  AppEngineExit();
  AppResources::Instance().Unload();
  return false;
}

void CMainApp::ReportMissingBundle(const std::string& name) {
  const QString text = AppResources::MissingBundleText(name);
  std::fprintf(stderr, "cutweave: %s\n", text.toLocal8Bit().constData());
  QMessageBox::critical(nullptr, "Cutweave", text);
}
