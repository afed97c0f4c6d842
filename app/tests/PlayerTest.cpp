// The player in the main window on the offscreen platform: files of every kind open, seeks and
// frame steps show the picture ffmpeg decodes at that time, the position display, go-to-frame
// and the marks follow the frame shown.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMenu>
#include <QTimer>
#include <QSpinBox>
#include <QTest>
#include <cmath>

#include "app/AppResources.h"
#include "app/CGotoFrameDlg.h"
#include "app/CMainDlg.h"
#include "app/CPlayerWnd.h"
#include "app/CTimeCodeWnd.h"
#include "engine/Engine.h"
#include "platform/qt/QtMediaBackends.h"
#include "platform/tests/filters/ChainKit.h"
#include "tests/harness/TestEnv.h"

namespace {
using namespace flt;

// The picture the surface showed last, as bottom-up BGR rows (ffmpeg's frames in PeerFrames).
std::string Shown(CVideoSurfaceWidget* s) {
  QImage img = s->PaintedImage().convertToFormat(QImage::Format_RGB888).mirrored(false, true);
  std::string out;
  for (int y = 0; y < img.height(); ++y) {
    const uchar* row = img.constScanLine(y);
    for (int x = 0; x < img.width(); ++x) {
      out.push_back(static_cast<char>(row[3 * x + 2]));
      out.push_back(static_cast<char>(row[3 * x + 1]));
      out.push_back(static_cast<char>(row[3 * x]));
    }
  }
  return out;
}

// Lets the window run until no new frame was painted for a while.
void Settle(CVideoSurfaceWidget* s, int quietMs = 400, int maxMs = 10000) {
  QElapsedTimer all, quiet;
  all.start();
  quiet.start();
  LONG seq = s ? s->PaintedSequence() : 0;
  while (all.elapsed() < maxMs) {
    QApplication::processEvents(QEventLoop::AllEvents, 10);
    QTest::qWait(5);
    LONG now = s ? s->PaintedSequence() : 0;
    if (now != seq) {
      seq = now;
      quiet.restart();
    }
    if (seq != 0 && quiet.elapsed() >= quietMs) return;
  }
}

std::string TimeCode(double t, double total) {
  auto part = [](double v, int* m, int* s, int* x) {
    long long ticks = static_cast<long long>(v * 60);
    *x = static_cast<int>(ticks % 60);
    *s = static_cast<int>(ticks / 60 % 60);
    *m = static_cast<int>(ticks / 3600 % 60);
  };
  int m, s, x, tm, ts, tx;
  part(t, &m, &s, &x);
  part(total, &tm, &ts, &tx);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%02d:%02d:%02d / %02d:%02d:%02d", m, s, x, tm, ts, tx);
  return buf;
}

class PlayerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_TRUE(AppResources::Instance().Load());
    InstallQtVideoBackends();
    EngineInit();
  }
  static void TearDownTestSuite() {
    EngineExit();
    AppResources::Instance().Unload();
  }
};

struct Media {
  const char* fixture;
  int width, height;
  std::vector<int> frames;  // frames to seek to
  // The MPEG-2 video decoder of a preview converts to RGB in libswscale's quick form; the other
  // decoders in its exact one.
  bool quickColours = false;
};

TEST_F(PlayerTest, SeeksStepsGoToAndMarksShowTheFramesFfmpegDecodes) {
  const Media media[] = {
      {"flt_ps_mp2.mpg", 202, 150, {0, 13, 25, 40}, true},
      {"flt_vcd.mpg", 352, 288, {0, 13, 30}},
      {"avf_mjpeg_pcm.avi", 352, 288, {0, 12, 37}},
      {"avf_dv_type2.avi", 720, 576, {0, 7, 20}},
      {"avf_wmv2_wmav2.wmv", 352, 288, {0, 12, 30}},
  };
  Watchdog dog(600);
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog()) << dlg.LastFatalMessage().toStdString();
  dlg.show();
  QTest::qWait(700);  // the lists' restore timer
  for (const Media& m : media) {
    SCOPED_TRACE(m.fixture);
    if (!cwtest::HaveFixture(m.fixture)) GTEST_SKIP() << "fixture " << m.fixture;
    std::string path = cwtest::Fixture(m.fixture);
    std::vector<std::string> peer = PeerFrames(path, m.width, m.height, m.quickColours ? "" : kPeerRgbFlags);
    ASSERT_GT(peer.size(), 20u);
    KvObject* file = EngineOpenFile(path.c_str(), nullptr);
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(dlg.SelectClip(file));
    CPlayerWnd* player = dlg.Player();
    ASSERT_EQ(player->OpenState(), 4);
    ASSERT_EQ(player->AudioOnly(), 0);
    EXPECT_EQ(player->VideoSize(), QSize(m.width, m.height));
    const double rate = EngineGetFrameRate(file), total = EngineGetDuration(file);
    // The stream's own rate and where its first picture lies (the engine edits Windows Media
    // files at 29.97 frames per second whatever they hold).
    std::string fr;
    cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=r_frame_rate -of csv=p=0 '" + path + "'",
                       &fr);
    const double fps = std::atof(fr.c_str()) / std::max(1.0, std::atof(fr.substr(fr.find('/') + 1).c_str()));
    const double offset =
        Probe(path, "-select_streams v:0 -show_entries stream=start_time") - Probe(path, "-show_entries format=start_time");
    // The frame shown at t: the first whose start is not before t.
    auto frameAt = [&](double t) { return std::max(0, static_cast<int>(std::ceil((t - offset) * fps - 1e-3))); };
    auto* surface = player->findChild<CVideoSurfaceWidget*>();
    ASSERT_NE(surface, nullptr);

    auto expectShown = [&](int frame, const char* what) {
      Settle(surface);
      double diff = 0;
      int at = WhichFrame(peer, Shown(surface), &diff);
      EXPECT_EQ(at, frame) << what << " (difference " << diff << ")";
      EXPECT_LE(diff, 2.0) << what << " frame " << frame;
      EXPECT_EQ(player->GetState(), 1) << what;  // paused
    };
    for (int n : m.frames) {
      SCOPED_TRACE(n);
      double t = std::max(0.0, offset + n / fps);
      player->SetPosition(t);
      expectShown(n, "seek");
      EXPECT_EQ(dlg.TimeDisplay()->Text().toStdString(), TimeCode(t, total));
      double p = player->GetPosition();
      dlg.OnNextFrame();
      expectShown(frameAt(p + 1 / rate), "next frame");
      p = player->GetPosition();
      dlg.OnPrevFrame();
      expectShown(frameAt(p - 1 / rate), "previous frame");
    }
    // The marks take the position of the frame shown.
    player->SetPosition(offset + m.frames[1] / fps);
    Settle(surface);
    dlg.OnMarkIn();
    EXPECT_EQ(frameAt(dlg.MarkInTime()), m.frames[1]);
    player->SetPosition(offset + m.frames[2] / fps);
    Settle(surface);
    dlg.OnMarkOut();
    EXPECT_EQ(frameAt(dlg.MarkOutTime()), m.frames[2]);
    // Go to frame: the frame display, a right click, a frame number and "Go".
    CTimeCodeWnd* display = dlg.TimeDisplay();
    if (!display->FrameMode()) QTest::mouseClick(display, Qt::LeftButton);
    ASSERT_EQ(display->FrameMode(), 1);
    EXPECT_EQ(display->Text().toStdString(), std::to_string(static_cast<int>(player->GetPosition() * rate + 0.5)) + " / " +
                                                 std::to_string(static_cast<int>(rate * total + 0.5)));
    QTest::mouseClick(display, Qt::RightButton);
    CGotoFrameDlg* go = display->GotoDialog();
    ASSERT_NE(go, nullptr);
    QTest::mouseClick(display, Qt::RightButton);
    EXPECT_EQ(display->GotoDialog(), go);  // shown again, not made twice
    auto* spin = dynamic_cast<QSpinBox*>(go->Item(1105));
    ASSERT_NE(spin, nullptr);
    const int target = m.frames[1] + 2;
    spin->setValue(target);  // each step seeks at once
    expectShown(frameAt(target / rate), "go to frame");
    QTest::mouseClick(display, Qt::LeftButton);  // back to time codes
    // Cancel destroys the dialog; the next right click makes a new one.
    QPointer<CGotoFrameDlg> gone(go);
    go->OnCancel();
    EXPECT_EQ(display->GotoDialog(), nullptr);
    QTest::qWait(50);
    QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(gone.isNull());
    dlg.ClosePlayerClip();
    EXPECT_EQ(dlg.CurrentFile(), nullptr);
    EngineCloseFile(file);
  }
}

// What a right click on the window opens: the entries of the menu that pops up, and the one
// chosen (empty: none, the menu is closed).
std::vector<std::string> RightClick(CMainDlg& dlg, const QPoint& at, const QString& choose = QString()) {
  std::vector<std::string> entries;
  QTimer::singleShot(300, [&] {
    auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
    if (!menu) return;
    QAction* chosen = nullptr;
    for (QAction* a : menu->actions()) {
      if (a->isSeparator()) continue;
      entries.push_back(a->text().toStdString());
      if (a->text() == choose) chosen = a;
    }
    if (chosen) {
      menu->setActiveAction(chosen);
      QTest::keyClick(menu, Qt::Key_Return);
    } else {
      menu->close();
    }
  });
  QTest::mouseClick(&dlg, Qt::RightButton, Qt::NoModifier, at);
  QTest::qWait(400);
  return entries;
}

TEST_F(PlayerTest, TheRightClickMenusAndTheSlidersPageNotice) {
  const char* fx = "flt_ps_mp2.mpg";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP() << "fixture " << fx;
  Watchdog dog(300);
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog()) << dlg.LastFatalMessage().toStdString();
  dlg.show();
  QTest::qWait(700);  // the lists' restore timer
  const QRect area = dlg.PlayerArea();
  ASSERT_FALSE(area.isEmpty());
  const QPoint onPlayer = area.center();
  // Nothing in the player: only "View message".
  EXPECT_EQ(RightClick(dlg, onPlayer), std::vector<std::string>{"View message"});
  // Elsewhere on the window: the options menu.
  QPoint elsewhere;
  for (int y = 2; y < dlg.height() && elsewhere.isNull(); y += 3)
    for (int x = 2; x < dlg.width() && elsewhere.isNull(); x += 3)
      if (!dlg.childAt(x, y) && !area.contains(x, y)) elsewhere = QPoint(x, y);
  ASSERT_FALSE(elsewhere.isNull());
  EXPECT_EQ(RightClick(dlg, elsewhere), (std::vector<std::string>{"&Select temp folder", "&About KV Cutweave..."}));

  // A file of the input list in the player, another list focused and nothing selected.
  const std::string path = cwtest::Fixture(fx);
  auto* file = reinterpret_cast<KvObject*>(dlg.AddMediaFile(dlg.InputList(), QString::fromStdString(path), false, false));
  ASSERT_NE(file, nullptr);
  ASSERT_TRUE(dlg.SelectClip(file));
  dlg.InputList()->clearSelection();
  dlg.SetFocusedList(dlg.OutputList());
  // The player's file became the only selected item of the focused input list, so
  // "Properties.." is about it; "Close" closes the file.
  EXPECT_EQ(RightClick(dlg, onPlayer, "Close"), (std::vector<std::string>{"Close", "View message", "Properties.."}));
  EXPECT_EQ(dlg.GetFocusedList(), dlg.InputList());
  ASSERT_EQ(dlg.InputList()->selectedItems().size(), 1);
  EXPECT_EQ(dlg.InputList()->selectedItems().first()->text().toStdString(), "flt_ps_mp2.mpg");
  EXPECT_TRUE(dlg.IsCommandEnabled(32771));
  EXPECT_EQ(dlg.CurrentFile(), nullptr);
  EXPECT_FALSE(dlg.Player()->isVisible());
  EXPECT_EQ(dlg.Player()->Graph(), nullptr);
  // "View message" puts the log in the player's place; the player's menu then has nothing to
  // close.
  ASSERT_TRUE(dlg.SelectClip(file));
  RightClick(dlg, onPlayer, "View message");
  EXPECT_TRUE(dlg.LogList()->isVisible());
  EXPECT_FALSE(dlg.Player()->isVisible());
  EXPECT_EQ(RightClick(dlg, onPlayer), std::vector<std::string>{"View message"});

  // The slider's page notice follows the display's text; one page shows none.
  ASSERT_TRUE(dlg.SelectClip(file));
  dlg.OnSliderPageNotice(3, 2);
  EXPECT_TRUE(dlg.TimeDisplay()->Text().endsWith(" (2/3)")) << dlg.TimeDisplay()->Text().toStdString();
  dlg.OnSliderPageNotice(1, 1);
  EXPECT_FALSE(dlg.TimeDisplay()->Text().contains("(")) << dlg.TimeDisplay()->Text().toStdString();
  dlg.ClosePlayerClip();
}

TEST_F(PlayerTest, ThePictureKeepsItsAspectInsideTheClientArea) {
  EXPECT_EQ(CPlayerWnd::FitRect(640, 480, 352, 240), QRect(144, 120, 352, 240));
  EXPECT_EQ(CPlayerWnd::FitRect(360, 300, 720, 480), QRect(0, 30, 360, 240));
}

TEST_F(PlayerTest, TheTimeDisplayFormats) {
  EXPECT_EQ(CMainDlg::FormatPosition(false, 3725.5, 4000, 25).toStdString(), "01:02:05:30 / 01:06:40:00");
  EXPECT_EQ(CMainDlg::FormatPosition(false, 65.25, 100, 25).toStdString(), "01:05:15 / 01:40:00");
  EXPECT_EQ(CMainDlg::FormatPosition(false, 65.25, 4000, 25).toStdString(), "01:05:15 / 01:06:40:00");
  EXPECT_EQ(CMainDlg::FormatPosition(true, 10, 20, 29.97).toStdString(), "300 / 599");
}
}  // namespace
