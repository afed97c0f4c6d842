#include <gtest/gtest.h>

#include <QApplication>
#include <QMainWindow>
#include <QTest>
#include <map>

#include "app/skin/CRegionBitmapButton.h"

namespace {
// Bitmaps by identifier: 1 normal (red), 2 mask (a blue square with a key-coloured corner),
// 3 hover (green), 4 pressed (yellow), 5 disabled (grey).
QImage Solid(QColor c) {
  QImage img(10, 8, QImage::Format_RGB32);
  img.fill(c);
  return img;
}
std::map<UINT, QImage> Bitmaps() {
  QImage mask = Solid(Qt::white);
  // The region key 255 is red in a COLORREF (0x0000FF); those pixels fall outside the shape.
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x) mask.setPixelColor(x, y, QColor(255, 0, 0));
  return {{1, Solid(Qt::red)}, {2, mask}, {3, Solid(Qt::green)}, {4, Solid(Qt::yellow)}, {5, Solid(Qt::gray)}};
}
}  // namespace

TEST(CRegionBitmapButton, LoadsFallsBackAndShapesByMask) {
  auto maps = Bitmaps();
  CRegionBitmapButton::SetResourceLoader([&](UINT id) { return maps.count(id) ? maps[id] : QImage(); });

  CRegionBitmapButton missing;
  EXPECT_FALSE(missing.LoadBitmaps(99));
  EXPECT_FALSE(missing.IsLoaded());
  EXPECT_EQ(missing.CurrentPicture(), -1);

  // No disabled bitmap: loaded, but the answer is FALSE.
  CRegionBitmapButton noDisabled;
  EXPECT_FALSE(noDisabled.LoadBitmaps(1, 2));
  EXPECT_TRUE(noDisabled.IsLoaded());
  EXPECT_EQ(noDisabled.size(), QSize(10, 8));

  QMainWindow win;
  auto* b = new CRegionBitmapButton(&win);
  EXPECT_TRUE(b->LoadBitmaps(1, 2, 3, 4, 5));
  EXPECT_FALSE(b->mask().contains(QPoint(1, 1)));  // key-coloured corner is cut out
  EXPECT_TRUE(b->mask().contains(QPoint(5, 5)));
  win.show();
  QApplication::setActiveWindow(&win);
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&win));

  EXPECT_EQ(b->CurrentPicture(), 0);
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(b, &enter);
  EXPECT_EQ(b->CurrentPicture(), 1);
  QTest::mousePress(b, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(b->CurrentPicture(), 2);
  QTest::mouseRelease(b, Qt::LeftButton, {}, QPoint(5, 5));
  EXPECT_EQ(b->CurrentPicture(), 1);
  b->setEnabled(false);
  EXPECT_EQ(b->CurrentPicture(), 3);
  QImage shot = b->grab().toImage();
  EXPECT_EQ(shot.pixelColor(5, 5), QColor(Qt::gray));
  CRegionBitmapButton::SetResourceLoader(nullptr);
}
