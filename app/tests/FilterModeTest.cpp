// The main window's filter modes on the offscreen platform: the mode buttons offer what the
// registered plug-ins serve, a filter mode shows its plug-in's page in the page area, switches
// ask before clearing the timeline, effect clips come from marks and from a plug-in's request
// (pointer-sized handles), keys reach the window's accelerators once while a page is current,
// and the timeline chart shows the edit's clips and filters.
#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QSpinBox>
#include <QTest>

#include "app/AppMessageBox.h"
#include "app/AppResources.h"
#include "app/CChartWnd.h"
#include "app/CMainDlg.h"
#include "app/PluginRequest.h"
#include "app/skin/CStripButton.h"
#include "app/tests/PluginKit.h"
#include "tests/harness/TestEnv.h"

namespace plugtest {
namespace {

// Screenshots go to $CW_SHOT_DIR when it is set (to look at them), else to a temporary folder.
std::string ShotDir() {
  const char* d = std::getenv("CW_SHOT_DIR");
  return d && *d ? std::string(d) : cwtest::MakeTempDir("shots");
}

int g_answer = IDYES;
QStringList g_asked;
int Answer(const QString& text, int) {
  g_asked << text;
  return g_answer;
}

class FilterModes : public PluginTest {
 protected:
  void SetUp() override {
    PluginTest::SetUp();
    ASSERT_TRUE(AppResources::Instance().Load());
    SetAppMessageSink(&Answer);
    g_asked.clear();
    g_answer = IDYES;
  }
  void TearDown() override {
    SetAppMessageSink(nullptr);
    AppResources::Instance().Unload();
    PluginTest::TearDown();
  }
  static CStripButton* Button(CMainDlg& d, int id) { return dynamic_cast<CStripButton*>(d.GetDlgItem(id)); }
  static void Click(CMainDlg& d, int id) {
    CStripButton* b = Button(d, id);
    b->SetCheck(b->GetCheck() ? 0 : 1);  // what the check button does on a click
    d.OnCommand(id);
  }
};

TEST_F(FilterModes, ModeButtonsOfferTheRegisteredPluginsAndShowTheirPages) {
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  for (int id : {1092, 1093, 1071, 1095}) {
    ASSERT_NE(nullptr, Button(dlg, id)) << id;
    EXPECT_TRUE(Button(dlg, id)->isVisible()) << id;
    EXPECT_TRUE(Button(dlg, id)->isEnabled()) << id;
  }
  ASSERT_NE(nullptr, dlg.FilterModeClass(3));
  EXPECT_EQ(CLSID_CwfxColourEffect, *dlg.FilterModeClass(3));
  EXPECT_EQ(CLSID_CwfxTitle, *dlg.FilterModeClass(1));
  EXPECT_EQ(CLSID_CwfxVolume, *dlg.FilterModeClass(2));
  EXPECT_EQ(CLSID_CwfxDissolve, *dlg.FilterModeClass(9));
  // The cut mode's radio stays checked when clicked again.
  Click(dlg, 1092);
  EXPECT_EQ(1, Button(dlg, 1092)->GetCheck());
  EXPECT_EQ(0, dlg.FilterMode());
  // EFFECT: its page in the page area.
  Click(dlg, 1095);
  EXPECT_EQ(3, dlg.FilterMode());
  EXPECT_EQ(3, dlg.ViewMode());
  ASSERT_NE(nullptr, dlg.CurrentPageHost());
  QWidget* page = dlg.findChild<QWidget*>("Colour");
  ASSERT_NE(nullptr, page);
  EXPECT_TRUE(page->isVisible());
  EXPECT_EQ(dlg.GetDlgItem(1077)->geometry(), page->geometry());
  EXPECT_FALSE(Button(dlg, 1011)->isVisible() && dlg.FilterMode() == 0);
  // To AUDIO without a question; the EFFECT page goes.
  Click(dlg, 1071);
  EXPECT_TRUE(g_asked.isEmpty());
  EXPECT_EQ(2, dlg.FilterMode());
  EXPECT_FALSE(page->isVisible());
  EXPECT_TRUE(dlg.findChild<QWidget*>("Volume")->isVisible());
  EXPECT_EQ(0, Button(dlg, 1095)->GetCheck());
  dlg.grab().save(QString::fromStdString(ShotDir() + "/audio_mode.png"));
  // Back to the cut view.
  Click(dlg, 1092);
  EXPECT_EQ(0, dlg.FilterMode());
  EXPECT_EQ(0, dlg.ViewMode());
  EXPECT_FALSE(dlg.findChild<QWidget*>("Volume")->isVisible());
}

TEST_F(FilterModes, EffectClipsFromMarksAndRequestsLieOnTheTimelineAndInTheChart) {
  if (!cwtest::HaveFixture("enc_a.mpg")) GTEST_SKIP();
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  KvObject* file = EngineOpenFile(cwtest::Fixture("enc_a.mpg").c_str(), nullptr);
  ASSERT_NE(nullptr, file);
  // A cut-mode clip first: the switch asks, and No keeps it.
  dlg.AddClipRange(file, 0.2, 1.0);
  ASSERT_EQ(1, dlg.ClipList()->count());
  g_answer = IDNO;
  Click(dlg, 1093);
  ASSERT_EQ(1, g_asked.size());
  EXPECT_EQ(AppString(1067), g_asked[0]);
  EXPECT_EQ(0, dlg.FilterMode());
  EXPECT_EQ(0, Button(dlg, 1093)->GetCheck());
  EXPECT_EQ(1, dlg.ClipList()->count());
  // Yes clears the timeline.
  g_answer = IDYES;
  Click(dlg, 1095);
  EXPECT_EQ(3, dlg.FilterMode());
  EXPECT_EQ(0, dlg.ClipList()->count());
  ASSERT_TRUE(dlg.SelectClip(file));
  KvObject* a = dlg.AddEffectRange(0.4, 0.8);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(dlg.Video1Track(), EngineGetParent(a));
  EXPECT_EQ(1, dlg.ClipList()->count());
  // A plug-in's request with a handle that needs all 64 bits.
  PluginRequestBlock block{reinterpret_cast<intptr_t>(dlg.Video1Track()), 1.2, 1.6, 0};
  CPluginRequestEvent ev(1, reinterpret_cast<intptr_t>(&block));
  QCoreApplication::sendEvent(&dlg, &ev);
  auto* b = reinterpret_cast<KvObject*>(ev.result);
  ASSERT_NE(nullptr, b);
  EXPECT_TRUE(EngineIsType(b, ENGINE_FILTER));
  EXPECT_DOUBLE_EQ(1.2, EngineGetStart(b));
  EXPECT_EQ(2, EngineGetFilterCount(dlg.Video1Track()));
  CPluginRequestEvent show(2, reinterpret_cast<intptr_t>(b));
  QCoreApplication::sendEvent(&dlg, &show);
  EXPECT_EQ(0, show.result);
  // The chart: lanes for the tracks, sized by hand (the window keeps it hidden).
  CChartWnd* chart = dlg.Chart();
  ASSERT_NE(nullptr, chart);
  EXPECT_EQ(dlg.EditTarget(), chart->Target());
  chart->setParent(nullptr);
  chart->resize(640, 400);
  chart->Refresh();
  chart->show();
  QImage shot = chart->grab().toImage();
  shot.save(QString::fromStdString(ShotDir() + "/chart.png"));
  auto at = [&](double t) { return static_cast<int>(t / 0.01 + 3 + 0.5); };  // 0.01 s a pixel
  // Lane 0 (Video 1) from y 30 to 70: the clip bar around y 50 spans 0 .. 2 s, and the two
  // filter bars (yellow, red ends in a filter mode) lie over it at their ranges.
  const QColor filterFill = ChartColour(0x00FFFF), red = ChartColour(0x0000FF);
  EXPECT_EQ(filterFill, shot.pixelColor(at(0.6), 50)) << "first filter";
  EXPECT_EQ(filterFill, shot.pixelColor(at(1.4), 50)) << "second filter";
  EXPECT_EQ(red, shot.pixelColor(at(0.4) + 1, 50)) << "filter's left end";
  EXPECT_NE(filterFill, shot.pixelColor(at(1.0), 50)) << "between the filters";
  // The clip bar's frame (grey in a filter mode) at its ends, and the lane background past it.
  EXPECT_EQ(ChartColour(0x808080), shot.pixelColor(at(1.0), 30 + 20 - 14));
  EXPECT_EQ(ChartColour(0xC8C8C8), shot.pixelColor(at(2.0) + 10, 50));
  // The ruler and the playhead.
  EXPECT_EQ(ChartColour(0x808080), shot.pixelColor(300, 6));
  EXPECT_EQ(red, shot.pixelColor(50, 200));
  // Zooming out shows five times as much time in the same width.
  chart->ZoomOut();
  shot = chart->grab().toImage();
  EXPECT_EQ(red, shot.pixelColor(static_cast<int>(0.6 / 0.05 + 3.5), 50));  // 8 pixels: the two ends
  EXPECT_EQ(ChartColour(0xC8C8C8), shot.pixelColor(static_cast<int>(0.6 / 0.01 + 3.5), 50));
  chart->setParent(&dlg);
}

TEST_F(FilterModes, KeysReachTheAcceleratorsOnceWhileAPageIsCurrent) {
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  QApplication::setActiveWindow(&dlg);
  Click(dlg, 1095);
  ASSERT_NE(nullptr, dlg.CurrentPageHost());
  auto* field = dlg.findChild<QSpinBox*>("Brightness");
  ASSERT_NE(nullptr, field);
  // Ctrl+C is one of the window's accelerators; with the page's field focused it goes through
  // the page and its site and is used once.
  field->setFocus();
  const int before = dlg.AcceleratorUses();
  QTest::keyClick(field, Qt::Key_C, Qt::ControlModifier);
  EXPECT_EQ(before + 1, dlg.AcceleratorUses());
  // A digit typed into the field is the page's own.
  QTest::keyClick(field, Qt::Key_5);
  EXPECT_EQ(before + 1, dlg.AcceleratorUses());
}

}  // namespace
}  // namespace plugtest
