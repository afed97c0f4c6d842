#include "app/CMainApp.h"

#include <QCoreApplication>
#include <QImage>
#include <QMessageBox>
#include <QSettings>

#include <cstdio>
#include <cstring>

#include "app/AppResources.h"
#include "app/CMainDlg.h"
#include "app/CSplashWnd.h"
#include "app/EngineSeam.h"
#include "app/OwnFilterRegistration.h"
#include "app/skin/CRegionBitmapButton.h"
#include "engine/dialogs/KvInfoDialogs.h"
#include "platform/qt/QtMediaBackends.h"

int CMainApp::ParseCommandLine(int argc, char** argv) {
  static const char kUsage[] =
      "Usage: cutweave [OPTION]... [FILE]...\n"
      "Cuts video files into parts and joins clips into one file.\n"
      "Every FILE is added to the input list as if it had been dropped on the window.\n"
      "\n"
      "  --help     show this text and exit\n"
      "  --version  show the program's version and exit\n";
  bool options = true;
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    if (options && std::strcmp(a, "--") == 0) {
      options = false;
    } else if (options && (std::strcmp(a, "--help") == 0 || std::strcmp(a, "-h") == 0)) {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (options && std::strcmp(a, "--version") == 0) {
      std::printf("KV Cutweave %s\n", CW_VERSION);
      return 0;
    } else if (options && a[0] == '-' && a[1] != 0) {
      std::fprintf(stderr, "cutweave: unknown option %s\n%s", a, kUsage);
      return 2;
    } else {
      startupFiles << QString::fromLocal8Bit(a);
    }
  }
  return -1;
}

bool CMainApp::InitInstance() {
  // The program shows no splash window; the facility only keeps the setting.
  CSplashWnd::EnableSplash(true);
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
  // The renderers' windows and sound, and the graphs' notices, go through Qt.
  InstallQtMediaBackends();
  InstallInfoDialogs();
  {
    CMainDlg dlg(nullptr);
    dlg.SetStartupFiles(startupFiles);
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
