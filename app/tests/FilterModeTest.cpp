// The main window's filter modes on the offscreen platform: the mode buttons offer what the
// registered plug-ins serve, a filter mode shows its plug-in's page in the page area, switches
// ask before clearing the timeline, effect clips come from marks and from a plug-in's request
// (pointer-sized handles), keys reach the window's accelerators once while a page is current,
// and the timeline chart shows the edit's clips and filters.
#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QLabel>
#include <QListWidget>
#include <QPainter>
#include <QSpinBox>
#include <QTest>

#include "app/AppMessageBox.h"
#include "app/AppResources.h"
#include "app/CChartWnd.h"
#include "app/CFilterPageHost.h"
#include "app/CMainDlg.h"
#include "app/PluginRequest.h"
#include "app/skin/CSkinObj.h"
#include "app/skin/CSkinWindow.h"
#include "app/skin/CStripButton.h"
#include "app/skin/CZoomSlider.h"
#include "platform/qt/BitmapImage.h"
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
  dlg.AddClipRange(file, 0.4, 0.8);
  ASSERT_EQ(1, EngineGetFilterCount(dlg.Video1Track()));
  KvObject* a = EngineGetFilter(dlg.Video1Track(), 0);
  ASSERT_NE(nullptr, a);
  EXPECT_EQ(dlg.Video1Track(), EngineGetParent(a));
  EXPECT_EQ(1, dlg.ClipList()->count());
  // Its item is captioned with the frames it covers.
  const double rate = EngineGetFrameRate(file);
  EXPECT_EQ(QString::asprintf("%d - %d", static_cast<int>(0.4 * rate + 0.5), static_cast<int>(0.8 * rate + 0.5)),
            dlg.ClipList()->item(0)->text());
  // Its page: the frame at its start, which the plug-in got as its preview, and the looks of the
  // main window's skin: the skin under the page as its background, the picture of the skin's
  // window for the page (EFFECT's button), and the page bound to that window.
  QWidget* page = dlg.findChild<QWidget*>("Colour");
  ASSERT_NE(nullptr, page);
  ASSERT_TRUE(page->isVisible());
  auto* preview = page->findChild<QLabel*>("Preview");
  ASSERT_NE(nullptr, preview);
  EXPECT_TRUE(preview->isVisible());
  HBITMAP frame = EngineGetFrameBitmap(file, 0.4);
  ASSERT_NE(nullptr, frame);
  const QImage expected = ImageOfBitmap(frame).scaledToHeight(36, Qt::SmoothTransformation);
  DeleteBitmap(frame);
  EXPECT_EQ(expected.convertToFormat(QImage::Format_RGB32), preview->pixmap().toImage().convertToFormat(QImage::Format_RGB32));
  auto* icon = page->findChild<QLabel*>("SkinIcon");
  ASSERT_NE(nullptr, icon);
  EXPECT_TRUE(icon->isVisible());
  CSkinObj* effectButton = CSkinObj::FindByName("EffectMode");
  ASSERT_NE(nullptr, effectButton);
  EXPECT_EQ(QSize(effectButton->rect.right - effectButton->rect.left, effectButton->rect.bottom - effectButton->rect.top),
            icon->pixmap().size());
  EXPECT_EQ(CSkinObj::FindByName("ColourPage"), static_cast<CSkinObj*>(CSkinObj::FindByWindow(page)));
  dlg.grab().save(QString::fromStdString(ShotDir() + "/effect_page.png"));
  {
    QImage skin(dlg.size(), QImage::Format_RGB32);
    skin.fill(Qt::black);
    QPainter p(&skin);
    const RECT all{0, 0, dlg.width(), dlg.height()};
    CSkinObj::FindByName("Main")->Draw(&p, &all, FALSE);
    p.end();
    const QImage shown = page->grab().toImage();
    for (QPoint at : {QPoint(2, 2), QPoint(page->width() - 3, page->height() - 3)})
      EXPECT_EQ(skin.pixel(page->pos() + at), shown.pixel(at)) << at.x() << "," << at.y();
  }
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
  // Bound to the second clip, the page keeps the skin's picture it took.
  EXPECT_TRUE(icon->isVisible());
  EXPECT_FALSE(icon->pixmap().isNull());
  ASSERT_NE(nullptr, dlg.CurrentPageHost());
  EXPECT_EQ(EngineGetFilterData(b), dlg.CurrentPageHost()->currentClip);
  // A click on the first effect clip's item binds the page to it again, and the slider shows its range.
  {
    QListWidget* list = dlg.ClipList();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualItemRect(list->item(0)).center());
    EXPECT_EQ(EngineGetFilterData(a), dlg.CurrentPageHost()->currentClip);
    auto* slider = dynamic_cast<CZoomSlider*>(dlg.GetDlgItem(1010));
    ASSERT_NE(nullptr, slider);
    EXPECT_DOUBLE_EQ(0.4, slider->SelectionStart());
    EXPECT_DOUBLE_EQ(0.8, slider->SelectionEnd());
  }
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
  // A key the focused list does not take travels on to the window: still used once.
  dlg.ClipList()->setFocus();
  QTest::keyClick(dlg.ClipList(), Qt::Key_V, Qt::ControlModifier);
  EXPECT_EQ(before + 2, dlg.AcceleratorUses());
}

// A drag within the input list puts the dragged files after the nearest item left of the drop
// point; a copied effect clip pasted into the clip list is a clone over the same range.
TEST_F(FilterModes, DropsWithinTheInputListReorderAndPastedEffectClipsAreClones) {
  if (!cwtest::HaveFixture("enc_a.mpg")) GTEST_SKIP();
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  CSkinListCtrl* in = dlg.InputList();
  const std::string dir = cwtest::MakeTempDir("order");
  for (const char* n : {"one", "two", "three"}) {
    const std::string path = dir + "/" + n + ".mpg";
    ASSERT_EQ(0, cwtest::RunCommand("cp " + cwtest::Fixture("enc_a.mpg") + " " + path));
    ASSERT_NE(0, dlg.AddMediaFile(in, QString::fromStdString(path), false, false));
  }
  ASSERT_EQ(3, in->count());
  in->doItemsLayout();
  auto order = [&] {
    QStringList t;
    for (int i = 0; i < in->count(); ++i) t << in->item(i)->text();
    return t.join(",").toStdString();
  };
  EXPECT_EQ("one.mpg,two.mpg,three.mpg", order());
  in->clearSelection();
  in->item(0)->setSelected(true);
  const QPoint drop = in->viewport()->mapToGlobal(in->visualItemRect(in->item(2)).center() + QPoint(30, 0));
  dlg.BeginListDrag(in, in->visualItemRect(in->item(0)).center());
  ASSERT_TRUE(dlg.Dragging());
  QMouseEvent up(QEvent::MouseButtonRelease, QPointF(dlg.mapFromGlobal(drop)), QPointF(drop), Qt::LeftButton,
                 Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&dlg, &up);
  EXPECT_FALSE(dlg.Dragging());
  EXPECT_EQ("two.mpg,three.mpg,one.mpg", order());

  // EFFECT: an effect clip with its own settings, copied and pasted.
  Click(dlg, 1095);
  KvObject* file = EngineOpenFile(cwtest::Fixture("enc_a.mpg").c_str(), nullptr);
  dlg.AddClipRange(file, 0.4, 0.8);
  ASSERT_EQ(1, EngineGetFilterCount(dlg.Video1Track()));
  KvObject* original = EngineGetFilter(dlg.Video1Track(), 0);
  auto* clip = static_cast<CFilterClip*>(EngineGetFilterData(original));
  ASSERT_EQ(S_OK, com::DispatchPut(clip->Dispatch(), u"Brightness", com::VariantOfInt(-99)));
  dlg.ClipList()->setFocus();
  dlg.ClipList()->item(0)->setSelected(true);
  dlg.SetFocusedList(dlg.ClipList());
  dlg.OnCommand(57634);
  ASSERT_EQ(1u, dlg.Clipboard().size());
  dlg.OnCommand(57637);
  ASSERT_EQ(2, EngineGetFilterCount(dlg.Video1Track()));
  KvObject* copy = EngineGetFilter(dlg.Video1Track(), 1);
  EXPECT_DOUBLE_EQ(EngineGetStart(original), EngineGetStart(copy));
  EXPECT_DOUBLE_EQ(EngineGetEnd(original), EngineGetEnd(copy));
  EXPECT_EQ(EngineGetFilterClass(original), EngineGetFilterClass(copy));
  auto* cloned = static_cast<CFilterClip*>(EngineGetFilterData(copy));
  ASSERT_NE(clip, cloned);
  VARIANT v;
  ASSERT_EQ(S_OK, com::DispatchGet(cloned->Dispatch(), u"Brightness", &v));
  EXPECT_EQ(-99, v.lVal);
  EXPECT_EQ(2, dlg.ClipList()->count());

  // Deleting the effect clips takes them off the timeline and out of the clipboard; with the
  // last one the file leaves the timeline too.
  dlg.ClipList()->item(0)->setSelected(true);
  dlg.OnCommand(57632);
  EXPECT_EQ(1, dlg.ClipList()->count());
  EXPECT_EQ(1, EngineGetFilterCount(dlg.Video1Track()));
  EXPECT_EQ(1, EngineGetClipCount(dlg.Video1Track()));
  EXPECT_TRUE(dlg.Clipboard().empty());
  dlg.OnCommand(57637);  // nothing left to paste
  EXPECT_EQ(1, dlg.ClipList()->count());
  dlg.ClipList()->item(0)->setSelected(true);
  dlg.OnCommand(57632);
  EXPECT_EQ(0, dlg.ClipList()->count());
  EXPECT_EQ(0, EngineGetFilterCount(dlg.Video1Track()));
  EXPECT_EQ(0, EngineGetClipCount(dlg.Video1Track()));
  EXPECT_EQ(0, dlg.ViewMode());
  // The same for a clip of the cut mode: copied, deleted, and a paste finds nothing.
  Click(dlg, 1092);
  dlg.AddClipRange(file, 0.2, 1.0);
  ASSERT_EQ(1, dlg.ClipList()->count());
  dlg.ClipList()->item(0)->setSelected(true);
  dlg.OnCommand(57634);
  ASSERT_EQ(1u, dlg.Clipboard().size());
  dlg.OnCommand(57632);
  EXPECT_EQ(0, dlg.ClipList()->count());
  EXPECT_TRUE(dlg.Clipboard().empty());
  dlg.OnCommand(57637);
  EXPECT_EQ(0, dlg.ClipList()->count());
  EXPECT_EQ(0, EngineGetClipCount(dlg.Video1Track()));
}

// The size cursor shows only over the window's own corner: not over a child window, and not
// once the pointer has moved on into one.
TEST_F(FilterModes, TheSizeCursorShowsOnlyAtTheCorner) {
  CMainDlg dlg;
  ASSERT_TRUE(dlg.OnInitDialog());
  dlg.show();
  auto move = [&](QWidget* w, QPoint p) {
    QMouseEvent m(QEvent::MouseMove, QPointF(p), QPointF(w->mapToGlobal(p)), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QApplication::sendEvent(w, &m);
  };
  move(&dlg, QPoint(dlg.width() - 5, dlg.height() - 5));
  EXPECT_EQ(Qt::SizeFDiagCursor, dlg.cursor().shape());
  move(&dlg, QPoint(dlg.width() - 30, dlg.height() - 5));
  EXPECT_EQ(Qt::ArrowCursor, dlg.cursor().shape());
  move(&dlg, QPoint(dlg.width() - 5, dlg.height() - 5));
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(dlg.ClipList()->mapToGlobal(QPoint(5, 5))));
  QApplication::sendEvent(dlg.ClipList(), &enter);
  EXPECT_EQ(Qt::ArrowCursor, dlg.cursor().shape());
  EXPECT_EQ(Qt::ArrowCursor, dlg.ClipList()->cursor().shape());
}

}  // namespace
}  // namespace plugtest
