#include "app/CMainApp.h"

#include <QCoreApplication>
#include <QImage>
#include <QSettings>

#include "app/AppResources.h"
#include "app/CMainDlg.h"
#include "app/EngineSeam.h"
#include "app/skin/CRegionBitmapButton.h"
#include "platform/qt/QtMediaBackends.h"

bool CMainApp::InitInstance() {
  // The command line carries nothing the program depends on.
  // Resources: the program's own, with "localepack" in front when it is present.
  AppResources::Instance().Load();
  CRegionBitmapButton::SetResourceLoader([](UINT id) {
    auto data = AppResources::Instance().FindAppResource("BITMAP", static_cast<int>(id));
    if (!data) return QImage();
    return QImage::fromData(data->data(), static_cast<int>(data->size()));
  });
  // The profile lives under the maker's key.
  QCoreApplication::setOrganizationName("Tavolex");
  AppEngineInit();
  // The renderers' windows and sound, and the graphs' notices, go through Qt.
  InstallQtMediaBackends();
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
