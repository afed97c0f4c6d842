// The clip list's transitions and the timeline preview through the real main dialog (offscreen,
// real engine): a click on the slot between two clips lays a transition over the end of the
// first clip and lets the second overlap it, its plug-in's feedback moves it within what the
// clips allow, deleting it closes the overlap; Preview clips plays the timeline in the player,
// whose pictures are the clips' frames at their mapped times.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QListWidget>
#include <QTest>
#include <cmath>

#include "app/AppMessageBox.h"
#include "app/AppResources.h"
#include "app/CMainDlg.h"
#include "app/tests/SuiteWindow.h"
#include "app/CPlayerWnd.h"
#include "app/CTimeCodeWnd.h"
#include "app/EngineSeam.h"
#include "engine/Engine.h"
#include "platform/qt/QtMediaBackends.h"
#include "tests/harness/TestEnv.h"

namespace {

QStringList g_texts;
int Answer(const QString& text, int) {
  g_texts << text;
  return IDOK;
}

// The tests' transition: the first input's picture, untouched.
int KeepFirst(void*, BITMAPINFOHEADER* format, const void* first, const void*, void* out, double, double, double) {
  std::memcpy(out, first, format->biSizeImage ? format->biSizeImage : static_cast<size_t>(format->biWidth) *
                                                                          std::abs(format->biHeight) * 3);
  return 1;
}

class ClipEdit : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    window = suitewindow::Open(&Answer);
    transition = EngineRegisterVideoTransition(&KeepFirst, nullptr, nullptr);
  }
  static void TearDownTestSuite() {
    CMainDlg::SetAudioDeviceCounter(nullptr);
    suitewindow::Close(window);
  }
  void SetUp() override {
    ASSERT_NE(window, nullptr);
    made = 0;
    dlg.SetTransitionMaker([](KvObject* track, double start, double end) {
      ++made;
      return EngineCreateFilter(track, transition, start, end, nullptr);
    });
  }
  void TearDown() override {
    dlg.ClosePlayerClip();
    dlg.ClearTimeline();
    QTest::qWait(50);
  }
  static inline KvObject* transition = nullptr;
  static inline int made = 0;
  static inline CMainDlg* window = nullptr;
  CMainDlg& dlg = *window;
};

double Length(KvObject* o) { return EngineGetEnd(o) - EngineGetStart(o); }

// A click on a row of the list, by mouse events on its viewport.
void Click(QListWidget* list, int row) {
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(row)).center());
  QTest::qWait(20);
}

}  // namespace

TEST_F(ClipEdit, TransitionsSitBetweenClipsWithinWhatTheClipsAllow) {
  if (!cwtest::HaveFixture("app_closed_72s.mpg")) GTEST_SKIP();
  KvObject* file = EngineOpenFile(cwtest::Fixture("app_closed_72s.mpg").c_str(), nullptr);
  ASSERT_NE(file, nullptr);
  QListWidget* list = dlg.ClipList();
  struct Case {
    double first, second;  // the clips' lengths
    double length;         // the transition's, -1 for none
  } cases[] = {{2, 10, 1.5}, {20, 20, 3}, {4, 8, 3}, {0.4, 5, -1}, {0.5, 5, -1}, {0.6, 0.05, 0.05}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.first << " s and " << c.second << " s");
    dlg.ClearTimeline();
    dlg.AddClipRange(file, 1, 1 + c.first);
    dlg.AddClipRange(file, 30, 30 + c.second);
    ASSERT_EQ(list->count(), 3);
    ASSERT_TRUE(CMainDlg::IsSlotRow(dlg.ClipList(), 1));
    KvObject* a = dlg.ClipOfRow(0);
    KvObject* b = dlg.ClipOfRow(2);
    int before = made;
    Click(list, 1);  // the empty slot
    KvObject* t = dlg.ClipOfRow(1);
    if (c.length < 0) {
      // A first clip of half a second or less keeps its whole length: no transition, no filter.
      EXPECT_EQ(t, nullptr);
      EXPECT_EQ(made, before);
      EXPECT_NEAR(EngineGetStart(b), EngineGetEnd(a), 1e-9);
      continue;
    }
    ASSERT_NE(t, nullptr);
    EXPECT_TRUE(EngineIsType(t, ENGINE_FILTER));
    EXPECT_NEAR(EngineGetStart(t), EngineGetEnd(a) - c.length, 1e-9);
    EXPECT_NEAR(EngineGetEnd(t), EngineGetEnd(a), 1e-9);
    EXPECT_NEAR(EngineGetStart(b), EngineGetEnd(a) - c.length, 1e-9);  // the second overlaps the first
    EXPECT_NEAR(Length(b), c.second, 1e-9);
    EXPECT_NEAR(EngineGetEnd(a) - EngineGetStart(a), c.first, 1e-9);
  }
  // The plug-in's feedback: 5 s between clips of 4 s and 8 s is held at 4 s, -1 s removes the overlap.
  dlg.ClearTimeline();
  dlg.AddClipRange(file, 1, 5);
  dlg.AddClipRange(file, 30, 38);
  dlg.AddClipRange(file, 50, 52);
  ASSERT_TRUE(dlg.CreateTransition(1));
  KvObject* a = dlg.ClipOfRow(0);
  KvObject* b = dlg.ClipOfRow(2);
  KvObject* c = dlg.ClipOfRow(4);
  KvObject* t = dlg.ClipOfRow(1);
  EXPECT_EQ(dlg.OnTransitionFeedback(1, 5), 1);
  EXPECT_NEAR(EngineGetStart(t), 0, 1e-9);
  EXPECT_NEAR(EngineGetEnd(t), EngineGetEnd(a), 1e-9);
  EXPECT_NEAR(EngineGetStart(b), 0, 1e-9);
  EXPECT_NEAR(EngineGetStart(c), 8, 1e-9);  // what follows moves with it
  dlg.OnTransitionFeedback(1, 2);
  EXPECT_NEAR(EngineGetStart(b), 2, 1e-9);
  EXPECT_NEAR(EngineGetStart(t), 2, 1e-9);
  EXPECT_NEAR(EngineGetStart(c), 10, 1e-9);
  dlg.OnTransitionFeedback(1, -1);
  EXPECT_NEAR(EngineGetStart(b), 4, 1e-9);
  EXPECT_NEAR(Length(t), 0, 1e-9);
  // Deleted from the list: the slot stays, empty, and the overlap closes.
  dlg.OnTransitionFeedback(1, 1);
  list->clearSelection();
  list->item(1)->setSelected(true);
  dlg.SetFocusedList(dlg.ClipList());
  dlg.OnEditDelete();
  EXPECT_EQ(dlg.ClipOfRow(1), nullptr);
  EXPECT_EQ(EngineGetFilterCount(dlg.Video1Track()), 0);
  EXPECT_NEAR(EngineGetStart(b), 4, 1e-9);
  EXPECT_NEAR(EngineGetStart(c), 12, 1e-9);
  // A clip deleted beside a transition takes it along; the clips close up.
  ASSERT_TRUE(dlg.CreateTransition(3));
  EXPECT_NEAR(EngineGetStart(c), 10, 1e-9);  // overlaps b by min(2, 8 - 0.5)
  EXPECT_TRUE(dlg.RemoveClipItem(2));
  EXPECT_EQ(list->count(), 3);
  EXPECT_EQ(EngineGetFilterCount(dlg.Video1Track()), 0);
  EXPECT_EQ(dlg.ClipOfRow(1), nullptr);
  EXPECT_NEAR(EngineGetStart(c), 4, 1e-9);
  // Deleting the first of three back-to-back clips moves the others so that the new first starts at 0.
  dlg.AddClipRange(file, 60, 61);
  ASSERT_EQ(list->count(), 5);
  EXPECT_TRUE(dlg.RemoveClipItem(0));
  EXPECT_NEAR(EngineGetStart(dlg.ClipOfRow(0)), 0, 1e-9);
  EXPECT_NEAR(EngineGetStart(dlg.ClipOfRow(2)), 2, 1e-9);
}

namespace {

// Lets the window run until the player's surface painted no new frame for a while.
void Settle(CVideoSurfaceWidget* s, int quietMs = 400, int maxMs = 10000) {
  QElapsedTimer all, quiet;
  all.start();
  quiet.start();
  LONG seq = s->PaintedSequence();
  while (all.elapsed() < maxMs) {
    QTest::qWait(10);
    if (s->PaintedSequence() != seq) {
      seq = s->PaintedSequence();
      quiet.restart();
    }
    if (seq != 0 && quiet.elapsed() >= quietMs) return;
  }
}

// The mean of each colour over the picture.
void Means(const QImage& img, double* r, double* g, double* b) {
  QImage rgb = img.convertToFormat(QImage::Format_RGB888);
  double sr = 0, sg = 0, sb = 0;
  for (int y = 0; y < rgb.height(); ++y) {
    const uchar* row = rgb.constScanLine(y);
    for (int x = 0; x < rgb.width(); ++x) sr += row[3 * x], sg += row[3 * x + 1], sb += row[3 * x + 2];
  }
  double n = static_cast<double>(rgb.width()) * rgb.height();
  *r = sr / n, *g = sg / n, *b = sb / n;
}

}  // namespace

TEST_F(ClipEdit, PreviewPlaysTheTimelineWithTheClipsFramesAtTheirMappedTimes) {
  for (const char* f : {"enc_a.mpg", "enc_b.avi"})
    if (!cwtest::HaveFixture(f)) GTEST_SKIP() << f;
  // Pictures whose brightness is 20 + 4 n at frame n; clip B's are blue.
  KvObject* a = EngineOpenFile(cwtest::Fixture("enc_a.mpg").c_str(), nullptr);
  KvObject* b = EngineOpenFile(cwtest::Fixture("enc_b.avi").c_str(), nullptr);
  ASSERT_TRUE(a && b);
  dlg.AddClipRange(a, 0.4, 1.2);  // source frames 10-30 at 0-0.8 s
  dlg.AddClipRange(b, 0.2, 1.0);  // source frames 5-25 at 0.8-1.6 s
  ASSERT_EQ(dlg.ListedClips().size(), 2u);
  // Without a sound device the preview is refused with its message.
  CMainDlg::SetAudioDeviceCounter([] { return 0; });
  g_texts.clear();
  dlg.OnCommand(1023);
  EXPECT_EQ(g_texts, QStringList{AppString(57353)});
  EXPECT_EQ(dlg.Player()->Graph(), nullptr);
  // With one: Preview clips plays the timeline.
  CMainDlg::SetAudioDeviceCounter([] { return 1; });
  dlg.OnCommand(1023);
  CPlayerWnd* player = dlg.Player();
  ASSERT_NE(player->Graph(), nullptr);
  EXPECT_EQ(player->GraphFromBuilder(), 1);
  EXPECT_EQ(dlg.PlayerContentIndex(), 0);
  EXPECT_EQ(dlg.CurrentFile(), a);  // the first clip's source, for its frame rate
  EXPECT_NEAR(player->GetDuration(), 1.6, 0.05);
  EXPECT_EQ(player->GetState(), 2);
  auto* surface = player->findChild<CVideoSurfaceWidget*>();
  ASSERT_NE(surface, nullptr);
  QTest::qWait(300);
  dlg.PausePlayback();
  EXPECT_TRUE(dlg.TimeDisplay()->Text().endsWith("/ 00:01:36")) << dlg.TimeDisplay()->Text().toStdString();
  struct At {
    int frame;   // of the timeline
    bool blue;   // clip B
    int source;  // the source frame it shows
  } at[] = {{2, false, 12}, {12, false, 22}, {19, false, 29}, {21, true, 6}, {35, true, 20}, {5, false, 15}};
  for (const At& x : at) {
    SCOPED_TRACE(x.frame);
    player->SetPosition(x.frame / 25.0);
    Settle(surface);
    QImage shown = surface->PaintedImage();
    EXPECT_EQ(shown.size(), QSize(640, 480));
    double r, g, bl;
    Means(shown, &r, &g, &bl);
    EXPECT_EQ(bl > 200, x.blue) << "blue " << bl;
    EXPECT_NEAR((r + g) / 2, 20 + 4 * x.source, 5) << "brightness of source frame " << x.source;
  }
  dlg.ClosePlayerClip();
  EXPECT_EQ(player->Graph(), nullptr);
}
