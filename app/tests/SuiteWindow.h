#pragma once
// One main window for a whole test suite, with the program's resources and engine: the window's
// "Editor" job list is the engine's default job list for the life of the engine, so a second
// window in the same process would run its joins on the first one's list.
#include <gtest/gtest.h>

#include <QTest>

#include "app/AppMessageBox.h"
#include "app/AppResources.h"
#include "app/CMainDlg.h"
#include "app/EngineSeam.h"
#include "platform/qt/QtMediaBackends.h"

namespace suitewindow {

// Resources, video backends, the message sink, the engine with its dialogs, then the window.
inline CMainDlg* Open(int (*messages)(const QString&, int)) {
  EXPECT_TRUE(AppResources::Instance().Load());
  InstallQtVideoBackends();
  SetAppMessageSink(messages);
  AppEngineInit();  // the engine with its option dialogs, as the program starts it
  auto* window = new CMainDlg;
  EXPECT_TRUE(window->OnInitDialog()) << window->LastFatalMessage().toStdString();
  window->show();
  QTest::qWait(700);  // the lists' restore timer
  return window;
}

inline void Close(CMainDlg*& window) {
  if (window) window->ClosePlayerClip();  // the player lets go of its file before the window goes
  QTest::qWait(100);
  delete window;
  window = nullptr;
  AppEngineExit();
  SetAppMessageSink(nullptr);
  AppResources::Instance().Unload();
}

}  // namespace suitewindow
