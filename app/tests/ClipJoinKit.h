#pragma once
// What the joins through the real main dialog share: a script that answers the modal dialogs
// in turn, the steps for the option and file dialogs, the marking of clips in the player, the
// wait, a join by "User setting", and the test suite that opens one main window on the
// program's engine.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>
#include <vector>

#include "app/AppMessageBox.h"
#include "app/AppResources.h"
#include "app/CMainDlg.h"
#include "app/COptionDlg.h"
#include "app/CPlayerWnd.h"
#include "app/EngineSeam.h"
#include "app/tests/SuiteWindow.h"
#include "engine/Engine.h"
#include "engine/dialogs/KvMpegSettingsDlg.h"
#include "engine/dialogs/KvOutputKindDlg.h"
#include "platform/qt/QtMediaBackends.h"
#include "tests/harness/TestEnv.h"

namespace {

inline QStringList g_texts;
inline int Answer(const QString& text, int buttons) {
  g_texts << text;
  return buttons == MB_YESNO ? IDYES : IDOK;
}

// Runs the steps, one on each of the next modal dialogs in turn.
struct Script {
  std::deque<std::function<bool(QWidget*)>> steps;  // a step answers false when the dialog is not its own
  QTimer timer;
  Script() {
    timer.setInterval(10);
    QObject::connect(&timer, &QTimer::timeout, [this] {
      QWidget* w = QApplication::activeModalWidget();
      if (!w || steps.empty() || w->property("cwScripted").toBool()) return;
      if (steps.front()(w)) {
        w->setProperty("cwScripted", true);
        steps.pop_front();
      }
    });
    timer.start();
  }
};

inline std::function<bool(QWidget*)> Choose(int radio) {
  return [radio](QWidget* w) {
    auto* d = dynamic_cast<COptionDlg*>(w);
    if (!d) return false;
    d->Item<QAbstractButton>(radio)->click();
    d->Item<QAbstractButton>(1)->click();
    return true;
  };
}
inline bool MpegKind(QWidget* w) {
  auto* d = dynamic_cast<KvOutputKindDlg*>(w);
  if (!d) return false;
  d->Radio(1114)->click();
  d->Button(1)->click();
  return true;
}
inline bool Merge(QWidget* w) {
  auto* d = dynamic_cast<KvMpegSettingsDlg*>(w);
  if (!d) return false;
  EXPECT_TRUE(d->Radio(1002)->isEnabled());
  d->Radio(1002)->click();
  d->Button(1)->click();
  return true;
}
inline std::function<bool(QWidget*)> SaveAs(QString path) {
  return [path](QWidget* w) {
    auto* d = dynamic_cast<QFileDialog*>(w);
    if (!d) return false;
    d->selectFile(path);
    static_cast<QDialog*>(d)->accept();
    return true;
  };
}

// The suite's one main window on the program's engine; each test starts with no player file and
// an empty timeline.
class ClipJoin : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { window = suitewindow::Open(&Answer); }
  static void TearDownTestSuite() { suitewindow::Close(window); }
  void SetUp() override {
    ASSERT_NE(window, nullptr);
    window->ClosePlayerClip();
    window->ClearTimeline();
  }
  static inline CMainDlg* window = nullptr;
};

// Marks a range of a file in the player and cuts it into the clip list.
inline void MarkAndCut(CMainDlg& dlg, const char* fixture, double in, double out) {
  KvObject* file = EngineOpenFile(cwtest::Fixture(fixture).c_str(), nullptr);
  ASSERT_NE(file, nullptr) << fixture;
  ASSERT_TRUE(dlg.SelectClip(file)) << fixture;
  dlg.Player()->SetPosition(in);
  dlg.OnMarkIn();
  dlg.Player()->SetPosition(out);
  dlg.OnMarkOut();
  dlg.OnCommand(1011);  // Cut marked frames
}

inline void Wait(std::function<bool()> done, int ms = 120000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QTest::qWait(20);
}

// Join, "User setting", the given dialogs' answers (output kind, its settings), the file name:
// the join runs on the engine's worker until the window reports "Successfully Done!".
inline bool JoinByUserSetting(CMainDlg& dlg, const std::vector<std::function<bool(QWidget*)>>& steps,
                              const QString& path, int ms = 300000) {
  Script s;
  s.steps.push_back(Choose(1114));
  for (const auto& step : steps) s.steps.push_back(step);
  s.steps.push_back(SaveAs(path));
  dlg.OnClearMessage();
  dlg.OnJoin();
  auto done = [&] {
    for (int i = 0; i < dlg.LogList()->count(); ++i)
      if (dlg.LogList()->item(i)->text() == AppString(1050)) return s.steps.empty() && !EngineIsJoblistRunning(nullptr);
    return false;
  };
  Wait(done, ms);
  return done();
}

}  // namespace
