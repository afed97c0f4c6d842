// A person under a virtual X server: a file open in the player, two ranges marked and cut into the
// clip list by real clicks (xdotool at the In, Out and Cut buttons' places on the screen), Split
// clicked and its choice confirmed by a real Return; both parts decode, and a screenshot of the
// window with the clip list, the output list and the log filled is saved (CW_SHOTS names the
// folder, else the test's own).
#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QListWidget>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <QTimer>
#include <functional>
#include "app/AppMessageBox.h"
#include "app/AppResources.h"
#include "app/CMainDlg.h"
#include "app/CPlayerWnd.h"
#include "app/EngineSeam.h"
#include "engine/Engine.h"
#include "mpeg/tests/PeerTools.h"
#include "platform/qt/QtMediaBackends.h"
#include "tests/harness/TestEnv.h"
namespace {
int Answer(const QString&, int buttons) { return buttons == MB_YESNO ? IDYES : IDOK; }
void Wait(std::function<bool()> done, int ms = 60000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QTest::qWait(20);
}
void ClickOn(QWidget* w) {
  ASSERT_NE(w, nullptr);
  QPoint p = w->mapToGlobal(w->rect().center());
  cwtest::RunCommand("xdotool mousemove " + std::to_string(p.x()) + " " + std::to_string(p.y()) + " click 1");
  QTest::qWait(300);
}
}
TEST(ClipSplitX, MarkTwoClipsAndSplitThemByRealClicks) {
  if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
  if (!cwtest::HaveFixture("mpeg_ps2_open.mpg")) GTEST_SKIP() << "fixture missing";
  ASSERT_TRUE(AppResources::Instance().Load());
  InstallQtVideoBackends();
  SetAppMessageSink(&Answer);
  AppEngineInit();
  {
    CMainDlg dlg;
    ASSERT_TRUE(dlg.OnInitDialog());
    dlg.show();
    QTest::qWait(1500);
    std::string path = cwtest::Fixture("mpeg_ps2_open.mpg");
    KvObject* file = EngineOpenFile(path.c_str(), nullptr);
    ASSERT_TRUE(dlg.SelectClip(file));
    QTest::qWait(500);
    QString out = QString::fromStdString(cwtest::MakeTempDir("xsplit"));
    dlg.SetDefaultOutputFolder(out);
    const double ranges[2][2] = {{4.1, 8.0}, {20.0, 22.5}};
    for (const auto& r : ranges) {
      dlg.Player()->SetPosition(r[0]);
      QTest::qWait(300);
      ClickOn(dlg.GetDlgItem(1007));
      dlg.Player()->SetPosition(r[1]);
      QTest::qWait(300);
      ClickOn(dlg.GetDlgItem(1008));
      ClickOn(dlg.GetDlgItem(1011));
    }
    ASSERT_EQ(dlg.ListedClips().size(), 2u);
    EXPECT_EQ(dlg.ClipList()->count(), 3);  // with the transition slot between them
    // The second clip dragged in front of the first by a real press, move and release.
    {
      std::vector<KvObject*> before = dlg.ListedClips();
      QListWidget* list = dlg.ClipList();
      QPoint from = list->viewport()->mapToGlobal(list->visualItemRect(list->item(2)).center());
      QPoint to = list->viewport()->mapToGlobal(QPoint(2, list->visualItemRect(list->item(0)).center().y()));
      auto xy = [](QPoint p) { return std::to_string(p.x()) + " " + std::to_string(p.y()); };
      cwtest::RunCommand("xdotool mousemove " + xy(from) + " mousedown 1 sleep 0.2 mousemove " + xy(from + QPoint(12, 0)) +
                         " sleep 0.2 mousemove " + xy(to) + " sleep 0.2 mouseup 1");
      Wait([&] { return dlg.ListedClips() != before; }, 5000);
      EXPECT_EQ(dlg.ListedClips(), (std::vector<KvObject*>{before[1], before[0]}));
      EXPECT_NEAR(EngineGetStart(dlg.ListedClips()[0]), 0, 1e-9);
    }
    // The choice dialog opens modally inside the click: a timer answers it with a real Return.
    QTimer answer;
    bool answered = false;
    QObject::connect(&answer, &QTimer::timeout, [&] {
      QWidget* choice = QApplication::activeModalWidget();
      if (!choice || answered) return;
      answered = true;
      choice->activateWindow();
      QTest::qWait(300);
      cwtest::RunCommand("xdotool key Return");
    });
    answer.start(50);
    ClickOn(dlg.GetDlgItem(1139));
    Wait([&] { return dlg.OutputList()->count() == 2 && !dlg.Busy(); }, 60000);
    QTest::qWait(500);
    EXPECT_EQ(dlg.OutputList()->count(), 2);
    for (KvObject* clip : dlg.ListedClips()) {
      std::string part = (out + "/" + dlg.ClipCaptionOf(clip) + ".mpg").toStdString();
      EXPECT_EQ(peer::DecodeErrors(part), "") << part;
    }
    QString shots = qEnvironmentVariableIsSet("CW_SHOTS") ? qEnvironmentVariable("CW_SHOTS") : out;
    QPixmap shot = dlg.screen()->grabWindow(dlg.winId());
    EXPECT_TRUE(shot.save(shots + "/clip_split.png"));
    std::printf("screenshot: %s/clip_split.png\n", shots.toUtf8().constData());
    dlg.ClosePlayerClip();
  }
  AppEngineExit();
}
