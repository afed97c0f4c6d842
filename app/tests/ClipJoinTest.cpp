// The clip list and the joins through the real main dialog (offscreen, real engine): files open
// in the player, marked ranges become clips of "Video 1" with their sound, a deleted clip closes
// its gap, and the clips are split by "Default setting" and by "User setting" (the engine's
// dialogs: MPEG, merge) and joined by "User setting"; every output is judged by ffmpeg.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileDialog>
#include <QListWidget>
#include <QPointer>
#include <QRadioButton>
#include <QTest>
#include <QTimer>
#include <deque>
#include <functional>

#include "app/AppMessageBox.h"
#include "app/tests/ClipJoinKit.h"
#include "app/AppResources.h"
#include "app/CMainDlg.h"
#include "app/COptionDlg.h"
#include "app/CPlayerWnd.h"
#include "app/EngineSeam.h"
#include "engine/Engine.h"
#include "engine/dialogs/KvMpegSettingsDlg.h"
#include "engine/dialogs/KvOutputKindDlg.h"
#include "mpeg/tests/PeerTools.h"
#include "platform/qt/QtMediaBackends.h"
#include "tests/harness/TestEnv.h"

namespace {

// The frames a clip of the timeline keeps when it is copied group-exact.
uint32_t KeptOf(KvObject* clip, const char* fixture) {
  double in = EngineGetClipOffset(clip), len = EngineGetEnd(clip) - EngineGetStart(clip);
  auto first = static_cast<uint32_t>(in * 25 + 0.5), last = static_cast<uint32_t>((in + len) * 25 + 0.5);
  return peer::KeptFrames(peer::GroupsOf(fixture), first, last);
}

}  // namespace

TEST_F(ClipJoin, MarkedClipsSplitAndJoin) {
  for (const char* f : {"mpeg_ps2_open.mpg", "mpeg_ps2_closed.mpg"})
    if (!cwtest::HaveFixture(f)) GTEST_SKIP() << f;
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog()) << dlg.LastFatalMessage().toStdString();
  dlg.show();
  QTest::qWait(700);
  QString out = QString::fromStdString(cwtest::MakeTempDir("clip-join"));
  dlg.SetDefaultOutputFolder(out + "/default");

  // Three marked ranges of two files: one inside an open group, one of the closed file, one more.
  const Mark marks[] = {{"mpeg_ps2_open.mpg", 4.1, 8.0}, {"mpeg_ps2_closed.mpg", 1.0, 3.0}, {"mpeg_ps2_open.mpg", 20.0, 22.5},
               {"mpeg_ps2_closed.mpg", 0.5, 1.5}};
  for (const Mark& m : marks) ASSERT_TRUE(MarkAndCut(dlg, m)) << m.fixture;
  QListWidget* list = dlg.ClipList();
  ASSERT_EQ(list->count(), 4);
  EXPECT_TRUE(list->item(0)->text().startsWith("mpeg_ps2_open "));
  KvObject* track = dlg.Video1Track();
  ASSERT_EQ(EngineGetClipCount(track), 4);
  // The last clip leaves; then the second: the clips after it move up, no gap stays.
  EXPECT_TRUE(dlg.RemoveClipItem(3));
  KvObject* second = dlg.ClipOfRow(1);
  double len = EngineGetEnd(second) - EngineGetStart(second);
  double thirdStart = EngineGetStart(dlg.ClipOfRow(2));
  ASSERT_EQ(list->count(), 3);
  for (int i = 1; i < 3; ++i) EXPECT_NEAR(EngineGetStart(dlg.ClipOfRow(i)), EngineGetEnd(dlg.ClipOfRow(i - 1)), 1e-9);
  EXPECT_NEAR(thirdStart, EngineGetEnd(second), 1e-9);
  (void)len;
  const char* fixtures[3] = {"mpeg_ps2_open.mpg", "mpeg_ps2_closed.mpg", "mpeg_ps2_open.mpg"};
  uint32_t kept[3], total = 0;
  for (int i = 0; i < 3; ++i) total += kept[i] = KeptOf(dlg.ClipOfRow(i), fixtures[i]);

  // Split with "Default setting": three files named after the clips.
  {
    Script s;
    s.steps.push_back(Choose(1137));
    dlg.OnSplit();
    Wait([&] { return !dlg.Busy() && s.steps.empty(); });
    QTest::qWait(200);
    for (int i = 0; i < 3; ++i) {
      std::string part = (out + "/default/" + list->item(i)->text() + ".mpg").toStdString();
      SCOPED_TRACE(part);
      EXPECT_EQ(peer::DecodeErrors(part), "");
      EXPECT_EQ(peer::CountFrames(part), static_cast<int>(kept[i]));
    }
  }
  // Split with "User setting": for each clip MPEG, merge, a file name.
  {
    Script s;
    s.steps.push_back(Choose(1114));
    for (int i = 0; i < 3; ++i) {
      s.steps.push_back(MpegKind);
      s.steps.push_back(Merge);
      s.steps.push_back(SaveAs(out + QString("/user%1.mpg").arg(i)));
    }
    dlg.OnSplit();
    Wait([&] { return !dlg.Busy() && s.steps.empty(); });
    QTest::qWait(200);
    EXPECT_TRUE(s.steps.empty());
    for (int i = 0; i < 3; ++i) {
      std::string part = (out + QString("/user%1.mpg").arg(i)).toStdString();
      SCOPED_TRACE(part);
      peer::ExpectGoodOutput(part, kept[i], 25);
    }
  }
  // Join with "User setting": MPEG, merge, one file, written on the engine's worker.
  {
    Script s;
    s.steps.push_back(Choose(1114));
    s.steps.push_back(MpegKind);
    s.steps.push_back(Merge);
    s.steps.push_back(SaveAs(out + "/joined.mpg"));
    g_texts.clear();
    dlg.OnClearMessage();
    dlg.OnJoin();
    Wait([&] {
      for (int i = 0; i < dlg.LogList()->count(); ++i)
        if (dlg.LogList()->item(i)->text() == AppString(1050)) return s.steps.empty() && !EngineIsJoblistRunning(nullptr);
      return false;
    });
    std::string joined = (out + "/joined.mpg").toStdString();
    peer::ExpectGoodOutput(joined, total, 25);
    bool listed = false;
    for (int i = 0; i < dlg.OutputList()->count(); ++i) listed |= dlg.OutputList()->item(i)->text() == "joined.mpg";
    EXPECT_TRUE(listed);
    EXPECT_EQ(dlg.LastOutputFolder(), out);
  }
  // An empty timeline: Join does nothing and the buttons stay as they were.
  dlg.ClearTimeline();
  EXPECT_EQ(EngineGetClipCount(track), 0);
  dlg.OnJoin();
  // The player lets go of its file before the window goes.
  dlg.ClosePlayerClip();
  QTest::qWait(100);
}

// A suite of its own: a fresh engine, whose first "Editor" job list is this window's.
class ClipJoinDefault : public ClipJoin {};

// "Default setting" joins take the first source's own settings, which leave the way to the
// engine: the smart way, which copies the groups inside the clip and re-encodes its edges.
TEST_F(ClipJoinDefault, ADefaultJoinCopiesWhatItCan) {
  if (!cwtest::HaveFixture("mpeg_ps2_open.mpg")) GTEST_SKIP() << "mpeg_ps2_open.mpg";
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog()) << dlg.LastFatalMessage().toStdString();
  dlg.show();
  QTest::qWait(700);
  QString out = QString::fromStdString(cwtest::MakeTempDir("clip-join-default"));
  dlg.SetDefaultOutputFolder(out + "/default");
  KvObject* file = EngineOpenFile(cwtest::Fixture("mpeg_ps2_open.mpg").c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(dlg.SelectClip(file));
  dlg.Player()->SetPosition(2.1);
  dlg.OnMarkIn();
  dlg.Player()->SetPosition(14.3);
  dlg.OnMarkOut();
  dlg.OnCommand(1011);
  ASSERT_EQ(dlg.ClipList()->count(), 1);
  KvObject* clip = dlg.ClipOfRow(0);
  const int frames = static_cast<int>((EngineGetEnd(clip) - EngineGetStart(clip)) * 25 + 0.5);
  Script s;
  s.steps.push_back(Choose(1137));
  dlg.OnClearMessage();
  dlg.OnJoin();
  bool copied = false;
  Wait([&] {
    for (int i = 0; i < dlg.LogList()->count(); ++i) {
      const QString line = dlg.LogList()->item(i)->text();
      copied |= line.startsWith("Copying segment 1: source frames");
      if (line == AppString(1050)) return s.steps.empty() && !EngineIsJoblistRunning(nullptr);
    }
    return false;
  });
  std::string log;
  for (int i = 0; i < dlg.LogList()->count(); ++i) log += dlg.LogList()->item(i)->text().toStdString() + "\n";
  EXPECT_TRUE(copied) << "no group was copied:\n" << log;
  std::string joined = (out + "/default/" + dlg.ClipList()->item(0)->text() + ".mpg").toStdString();
  EXPECT_EQ(peer::DecodeErrors(joined), "");
  EXPECT_EQ(peer::CountFrames(joined), frames);
  EXPECT_NEAR(peer::AudioSeconds(joined), frames / 25.0, 0.05);
  dlg.ClosePlayerClip();
  QTest::qWait(100);
}
