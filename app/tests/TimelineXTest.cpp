// A person under a virtual X server, by real X input (xdotool): a double click on a clip of the
// clip list plays the timeline in the player; the timeline chart's scroll bars (buttons, track
// clicks, thumb drags), its playhead drag and double clicks.  Screenshots are saved (CW_SHOTS
// names the folder, else the test's own) and their paths printed.
#include <gtest/gtest.h>
#include <QApplication>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QPixmap>
#include <QScreen>
#include <QTest>
#include <functional>
#include <string>

#include "app/CChartWnd.h"
#include "app/CMainDlg.h"
#include "app/CPlayerWnd.h"
#include "app/skin/CSkinListCtrl.h"
#include "app/tests/SuiteWindow.h"
#include "engine/Engine.h"
#include "platform/qt/QtMediaBackends.h"
#include "tests/harness/TestEnv.h"

namespace {

int g_noDevice = 0;  // times the missing sound device was reported
int Answer(const QString& text, int buttons) {
  if (text == AppString(57353)) ++g_noDevice;
  return buttons == MB_YESNO ? IDYES : IDOK;
}

bool WaitFor(const std::function<bool()>& done, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < ms) QTest::qWait(20);
  return done();
}

std::string Xy(QPoint p) { return std::to_string(p.x()) + " " + std::to_string(p.y()); }

// Real input: the X server takes the events, the program reads them in its event loop.
void X(const std::string& args) {
  ASSERT_EQ(cwtest::RunCommand("xdotool " + args), 0) << args;
  QTest::qWait(300);
}

QString ShotFolder() {
  static const QString dir = qEnvironmentVariableIsSet("CW_SHOTS") ? qEnvironmentVariable("CW_SHOTS")
                                                                    : QString::fromStdString(cwtest::MakeTempDir("xtimeline"));
  return dir;
}

QImage Shot(QWidget* w, const char* name) {
  QImage img = w->screen()->grabWindow(w->winId()).toImage();
  const QString path = ShotFolder() + "/" + name;
  EXPECT_TRUE(img.save(path));
  std::printf("screenshot: %s\n", path.toUtf8().constData());
  return img;
}

// The spread of brightness over a rectangle of a picture: a played picture is not one colour.
int Spread(const QImage& img, const QRect& r) {
  int lo = 255, hi = 0;
  for (int y = r.top(); y <= r.bottom(); y += 2)
    for (int x = r.left(); x <= r.right(); x += 2) {
      const int v = qGray(img.pixel(x, y));
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
  return hi - lo;
}

class TimelineX : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (QGuiApplication::platformName() != "xcb") return;
    window = suitewindow::Open(&Answer);
  }
  static void TearDownTestSuite() {
    CMainDlg::SetAudioDeviceCounter(nullptr);
    if (window) suitewindow::Close(window);
  }
  void SetUp() override {
    if (QGuiApplication::platformName() != "xcb") GTEST_SKIP() << "needs an X server";
    for (const char* f : {"enc_a.mpg", "enc_b.avi"})
      if (!cwtest::HaveFixture(f)) GTEST_SKIP() << "fixture " << f << " missing";
    ASSERT_NE(window, nullptr);
    a = EngineOpenFile(cwtest::Fixture("enc_a.mpg").c_str(), nullptr);
    b = EngineOpenFile(cwtest::Fixture("enc_b.avi").c_str(), nullptr);
    ASSERT_TRUE(a && b);
    window->AddClipRange(a, 0.4, 1.2);
    window->AddClipRange(b, 0.2, 1.0);
    ASSERT_EQ(window->ListedClips().size(), 2u);
  }
  void TearDown() override {
    if (!window) return;
    window->ClosePlayerClip();
    window->ClearTimeline();
  }
  static CMainDlg* window;
  KvObject* a = nullptr;
  KvObject* b = nullptr;
};
CMainDlg* TimelineX::window = nullptr;

TEST_F(TimelineX, ADoubleClickOnAClipPlaysTheTimelineInThePlayer) {
  CMainDlg& dlg = *window;
  CMainDlg::SetAudioDeviceCounter([] { return 1; });
  QListWidget* list = dlg.ClipList();
  ASSERT_EQ(list->count(), 3);  // clip, slot, clip
  ASSERT_EQ(dlg.ClipOfRow(2), dlg.ListedClips()[1]);
  CPlayerWnd* player = dlg.Player();
  ASSERT_EQ(player->Graph(), nullptr);
  // The second clip, double-clicked.
  const QPoint second = list->viewport()->mapToGlobal(list->visualItemRect(list->item(2)).center());
  X("mousemove " + Xy(second) + " click --repeat 2 --delay 80 1");
  ASSERT_TRUE(WaitFor([&] { return player->Graph() != nullptr && player->GetState() == 2; }));
  EXPECT_EQ(player->GraphFromBuilder(), 1);  // the timeline's preview graph, not a file
  EXPECT_EQ(dlg.PlayerContentIndex(), 2);    // the item it was started from
  EXPECT_EQ(dlg.CurrentFile(), a);           // the first clip's source, for its frame rate
  EXPECT_NEAR(player->GetDuration(), 1.6, 0.05);
  auto* surface = player->findChild<CVideoSurfaceWidget*>();
  ASSERT_NE(surface, nullptr);
  ASSERT_TRUE(WaitFor([&] { return surface->PaintedSequence() > 3; }));
  EXPECT_EQ(surface->PaintedImage().size(), QSize(640, 480));
  EXPECT_TRUE(player->isVisible());
  QTest::qWait(200);
  // The picture in the player's area of the window.
  const QImage shot = Shot(&dlg, "clip_double_click.png");
  const QRect area(player->mapTo(&dlg, QPoint(0, 0)), player->size());
  ASSERT_TRUE(QRect(QPoint(0, 0), shot.size()).contains(area));
  EXPECT_GT(Spread(shot, area.adjusted(4, 4, -4, -4)), 0);
  EXPECT_GT(qGray(shot.pixel(area.center())), 40);  // clip A's grey picture, not the black around it
  // It plays to its end; the first clip double-clicked starts it again with index 0.
  ASSERT_TRUE(WaitFor([&] { return player->GetState() != 2; }, 30000));
  const QPoint first = list->viewport()->mapToGlobal(list->visualItemRect(list->item(0)).center());
  X("mousemove " + Xy(first) + " click --repeat 2 --delay 80 1");
  ASSERT_TRUE(WaitFor([&] { return player->Graph() != nullptr && player->GetState() == 2; }));
  EXPECT_EQ(dlg.PlayerContentIndex(), 0);
  // Without a sound device the double click only says so.
  dlg.ClosePlayerClip();
  CMainDlg::SetAudioDeviceCounter([] { return 0; });
  g_noDevice = 0;
  X("mousemove " + Xy(second) + " click --repeat 2 --delay 80 1");
  EXPECT_TRUE(WaitFor([&] { return g_noDevice == 1; }, 5000));
  EXPECT_EQ(player->Graph(), nullptr);
}

TEST_F(TimelineX, TheChartsScrollBarsPlayheadAndDoubleClicksByRealInput) {
  CMainDlg& dlg = *window;
  // A chart of the window's edit target, on the screen by itself (the window keeps its own
  // hidden): its two tracks twice, so the lanes are taller than the client and scroll.
  std::vector<KvObject*> lanes;
  for (CChartTrack* t : dlg.Chart()->Root().client->tracks) lanes.push_back(t->handle);
  ASSERT_EQ(lanes.size(), 2u);
  lanes.push_back(lanes[0]);
  lanes.push_back(lanes[1]);
  CChartWnd chart;
  chart.setWindowTitle("Chart");
  chart.SetTarget(dlg.EditTarget(), lanes);
  chart.setGeometry(100, 100, 640, 150);
  chart.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&chart));
  QTest::qWait(300);
  CChartClient& client = *chart.Root().client;
  CChartScrollBar& hbar = *chart.Root().hbar;
  CChartScrollBar& vbar = *chart.Root().vbar;
  // Client (0, 30, 620, 130) with 160 pixels of lanes; bars (620, 30, 640, 130) and (50, 130, 620, 150).
  ASSERT_EQ(client.rect.bottom, 130);
  ASSERT_EQ(client.contentHeight, 160);
  ASSERT_EQ(client.firstPaint, 0);
  // Until the first zoom the horizontal range is the start value, 60 s.
  const double largest = client.largestScroll;
  EXPECT_EQ(largest, 60.0);
  EXPECT_EQ(hbar.rangeMax, largest);
  auto at = [&](int x, int y) { return Xy(chart.mapToGlobal(QPoint(x, y))); };

  // Horizontal bar: its right button scrolls the client by five pixels' time, the thumb stays.
  X("mousemove " + at(50 + 557, 140) + " click 1");
  EXPECT_NEAR(client.leftTime, 0.05, 1e-9);
  EXPECT_EQ(hbar.pos, 0.0);
  EXPECT_EQ(hbar.thumb.left, 23);
  X("mousemove " + at(50 + 13, 140) + " click 1");
  EXPECT_NEAR(client.leftTime, 0.0, 1e-9);
  // A click at the far end of its track: the largest position; the client stops a span before it.
  X("mousemove " + at(50 + 540, 140) + " click 1");
  EXPECT_NEAR(hbar.pos, hbar.rangeMax, 1e-9);
  EXPECT_EQ(hbar.thumb.left, 517);
  EXPECT_NEAR(client.leftTime, largest - client.Span(), 1e-9);
  // The thumb dragged back to x = 100 of the bar: the value there, and the client follows.
  X("mousemove " + at(50 + 532, 140) + " mousedown 1 sleep 0.1 mousemove " + at(50 + 300, 140) +
    " sleep 0.1 mousemove " + at(50 + 100, 140) + " sleep 0.1 mouseup 1");
  const double dragged = (100.0 - 23) / 494 * hbar.rangeMax;
  EXPECT_NEAR(hbar.pos, dragged, 1e-9);
  EXPECT_EQ(hbar.thumb.left, 100);
  EXPECT_NEAR(client.leftTime, dragged, 1e-9);
  // A double click on the right button steps once: the second press is the double click.
  X("mousemove " + at(50 + 557, 140) + " click --repeat 2 --delay 80 1");
  EXPECT_NEAR(client.leftTime, dragged + 0.05, 1e-9);

  // Vertical bar: its lower button scrolls one pixel, its track's end the most (160 - 100).
  X("mousemove " + at(630, 130 - 13) + " click 1");
  EXPECT_EQ(client.scrollOffset, 1);
  X("mousemove " + at(630, 30 + 70) + " click 1");  // below the thumb (23 .. 53)
  EXPECT_EQ(client.scrollOffset, 60);
  EXPECT_EQ(vbar.pos, 160.0);
  X("mousemove " + at(630, 30 + 13) + " click 1");
  EXPECT_EQ(client.scrollOffset, 59);

  // The playhead: grabbed in the ruler at x = 50 and dragged to x = 300.
  ASSERT_EQ(chart.PlayheadX(), 50);
  X("mousemove " + at(50, 15) + " mousedown 1 sleep 0.1 mousemove " + at(150, 40) + " sleep 0.1 mousemove " +
    at(300, 60) + " sleep 0.1 mouseup 1");
  EXPECT_EQ(chart.PlayheadX(), 300);
  const double left = client.leftTime;
  const int offset = client.scrollOffset;
  QImage shot = Shot(&chart, "chart_playhead.png");
  auto red = [&](int x, int y) {
    const QColor c = shot.pixelColor(x, y);
    return c.red() > 200 && c.green() < 60 && c.blue() < 60;
  };
  EXPECT_TRUE(red(300, 80));
  EXPECT_FALSE(red(50, 80));
  // A double click on the playhead neither moves it nor leaves a drag behind; a later drag
  // elsewhere on the client does not take it along.
  X("mousemove " + at(300, 100) + " click --repeat 2 --delay 80 1");
  X("mousemove " + at(400, 100) + " mousedown 1 sleep 0.1 mousemove " + at(450, 90) + " sleep 0.1 mouseup 1");
  EXPECT_EQ(chart.PlayheadX(), 300);
  EXPECT_EQ(client.leftTime, left);
  EXPECT_EQ(client.scrollOffset, offset);
  // Dragged out of the window to the left it stops at the client's left edge.
  X("mousemove " + at(300, 60) + " mousedown 1 sleep 0.1 mousemove " + at(100, 60) + " sleep 0.1 mousemove " +
    at(-80, 60) + " sleep 0.1 mouseup 1");
  EXPECT_EQ(chart.PlayheadX(), 0);
  Shot(&chart, "chart_playhead_left.png");

  // A zoom while the chart is narrow sets a range shorter than the wide chart's span: scrolling
  // then keeps the timeline's start at the left edge.
  chart.resize(200, 150);
  QTest::qWait(200);
  chart.ZoomIn();
  EXPECT_NEAR(client.largestScroll, EngineGetTargetDuration(dlg.EditTarget()) + (180 - 6 - 50) * 0.01, 1e-9);
  chart.resize(640, 150);
  QTest::qWait(300);
  X("mousemove " + at(50 + 557, 140) + " click 1");
  EXPECT_EQ(client.leftTime, 0.0);
}

}  // namespace
