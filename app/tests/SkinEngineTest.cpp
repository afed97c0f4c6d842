// The skin engine on the Qt offscreen platform: loading and laying out the shipped skin, growth,
// regions, pictures and raster operations, and the skinned controls.
#include <gtest/gtest.h>

#include <QApplication>
#include <QBuffer>
#include <QPainter>
#include <QTest>

#include <fstream>
#include <map>

#include "app/skin/CHoverButton.h"
#include "app/skin/CSkinGroup.h"
#include "app/skin/CSkinImage.h"
#include "app/skin/CSkinListCtrl.h"
#include "app/skin/CSkinWindow.h"
#include "app/skin/CStripButton.h"
#include "app/skin/CThumbSlider.h"
#include "app/skin/CZoomSlider.h"
#include "app/skin/ZipArchive.h"
#include "app/skin/tools/SkinPalette.h"

namespace {
// Shared by all the tests here. UseText replaces only SKIN.TXT, so pictures stored earlier stay
// until LoadShippedSkin clears the map.
std::map<std::string, std::vector<uint8_t>> g_files;  // upper-cased name -> bytes

// The skin engine's file callback. It looks the name up in upper case, so keys must be stored that
// way. The caller gets a new SkinFile with its own copy of the bytes, or null for an unknown name.
SkinFile* ServeFile(const char* name) {
  auto it = g_files.find(skintext::Upper(name));
  if (it == g_files.end()) return nullptr;
  auto* f = new SkinFile;
  f->data = it->second;
  return f;
}

// Encodes a picture as BMP in memory, so that the skin engine loads it through ServeFile like a
// file of the skin.
std::vector<uint8_t> Bmp(const QImage& img) {
  QByteArray a;
  QBuffer b(&a);
  b.open(QIODevice::WriteOnly);
  img.save(&b, "BMP");
  return std::vector<uint8_t>(a.begin(), a.end());
}

// Pictures named in the text are put into g_files before this call. The ASSERT leaves only this
// helper, so a failed load is reported but the calling test goes on.
void UseText(const std::string& text) {
  g_files["SKIN.TXT"] = std::vector<uint8_t>(text.begin(), text.end());
  CSkinObj::SetFileCallback(&ServeFile);
  ASSERT_TRUE(CSkinObj::LoadSkin("skin.txt"));
}

// Loads the archive the build generated for the program.
bool LoadShippedSkin() {
  std::ifstream in(std::string(CW_BINARY_DIR) + "/app/skinblue.zip", std::ios::binary);
  // The extra parentheses around the first iterator keep this from being read as a function
  // declaration.
  std::vector<uint8_t> zip((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  CZipArchive z;
  if (!z.Open(zip.data(), zip.size())) return false;
  g_files.clear();
  for (int i = 0; i < z.GetCount(); ++i) {
    std::string n = z.GetName(i);
    // Zip entries separate folders with '/'. ServeFile changes only letter case, so the stored
    // keys must already have the backslashes that a lookup uses.
    for (char& c : n)
      if (c == '/') c = '\\';
    if (!z.OpenFile(i)) return false;
    // Each entry is read into a 1 MiB buffer and then cut to the count ReadFile returned. A
    // negative count or a failed close makes the whole load fail.
    std::vector<uint8_t> d(1 << 20);
    long got = z.ReadFile(d.data(), d.size());
    if (got < 0 || !z.CloseFile()) return false;
    d.resize(static_cast<size_t>(got));
    g_files[skintext::Upper(n)] = d;
  }
  CSkinObj::SetFileCallback(&ServeFile);
  CSkinObj::SetAlias("Logo", "11.bmp");
  return CSkinObj::LoadSkin("skinblue.txt");
}

QRect R(CSkinObj* o) { return QRect(o->rect.left, o->rect.top, o->RectWidth(), o->RectHeight()); }
// An unknown name gives a rectangle at (-1, -1) without size, so a comparison fails with a
// readable message instead of a null pointer being followed.
QRect R(const char* name) {
  CSkinObj* o = CSkinObj::FindByName(name);
  return o ? R(o) : QRect(-1, -1, 0, 0);
}
// Drops the alpha byte, which is 0xFF in an RGB32 image, so that pixels compare with plain
// 0xRRGGBB values.
QRgb Px(const QImage& img, int x, int y) { return img.pixel(x, y) & 0xFFFFFF; }
}  // namespace

// Lays out the shipped skin at its own 800 x 600, grows it, shrinks it back and compares the bound
// sections' rectangles each time. At the end it draws the skin and probes single pixels.
TEST(SkinShipped, MainLaysOutAndGrows) {
  ASSERT_TRUE(LoadShippedSkin());
  // The description text keeps CR LF line ends throughout.
  const auto& text = g_files["SKINBLUE.TXT"];
  for (size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      ASSERT_TRUE(i > 0 && text[i - 1] == '\r') << "bare LF at " << i;
    }
  auto* main = dynamic_cast<CSkinGroup*>(CSkinObj::FindByName("main"));
  ASSERT_NE(main, nullptr);
  ASSERT_TRUE(main->Layout());
  EXPECT_EQ(main->width, 800);
  EXPECT_EQ(main->height, 600);
  // Every row is as wide as Main, and the rows stack to its height.
  ASSERT_EQ(main->children.size(), 6u);
  // Running height of the rows so far: each row must start exactly where the one before it ended.
  int y = 0;
  for (auto& r : main->children) {
    EXPECT_EQ(r.y, y);
    EXPECT_EQ(r.child->width, 800) << r.child->name;
    y += r.child->height;
    if (auto* g = dynamic_cast<CSkinGroup*>(r.child)) {
      // Children of a cascade group lie over each other instead of side by side, so the width
      // check does not apply. The row's height has already been added to y.
      if (g->flags & skinvalues::CASCADE) continue;
      int sum = 0;
      // Keeps the furthest right edge, x plus width, which has to reach 800 whatever the order of
      // the children.
      for (auto& c : g->children) sum = std::max(sum, c.x + c.child->width);
      EXPECT_EQ(sum, 800) << g->name;
    }
  }
  EXPECT_EQ(y, 600);
  // The binding sections at the skin's own size.
  const std::map<std::string, QRect> own = {
      {"INPUTWINDOW", QRect(10, 84, 206, 325)},   {"PLAYER_WINDOW", QRect(238, 86, 330, 201)},
      {"OUTPUTWINDOW", QRect(590, 84, 200, 325)}, {"CLIPWINDOW", QRect(32, 475, 608, 96)},
      {"LEFTSLIDER", QRect(232, 367, 342, 24)},   {"CLOSE", QRect(760, 10, 26, 22)},
      {"SPLIT", QRect(680, 471, 112, 48)},        {"LEFTFRAME", QRect(315, 47, 175, 23)},
      {"PLAY", QRect(376, 425, 38, 32)},          {"LOGGING", QRect(238, 287, 330, 60)}};
  // Pattern parts are placed when the pattern draws.
  QImage scratch(1000, 700, QImage::Format_RGB32);
  // Rectangles are read only after this has run. The scratch image has the size of the grown
  // window, so one image serves both sizes.
  auto draw = [&] {
    QPainter p(&scratch);
    main->Draw(&p, nullptr, TRUE);
  };
  main->MoveTo(0, 0);
  main->SetSize(800, 600);
  draw();
  for (auto& [n, r] : own) EXPECT_EQ(R(n.c_str()), r) << n;
  // Grown by 200 x 100: the player area takes the width, the third row the height.
  main->SetSize(1000, 700);
  draw();
  // The own rectangle plus the growth: the input window's height goes from 325 to 425, the
  // player's width from 330 to 530 and its height from 201 to 301, while the output window keeps
  // its width and moves from 590 to 790.
  EXPECT_EQ(R("INPUTWINDOW"), QRect(10, 84, 206, 425));
  EXPECT_EQ(R("PLAYER_WINDOW"), QRect(238, 86, 530, 301));
  EXPECT_EQ(R("OUTPUTWINDOW"), QRect(790, 84, 200, 425));
  EXPECT_EQ(R("LOGGING"), QRect(238, 387, 530, 60));
  EXPECT_EQ(R("LEFTSLIDER"), QRect(232, 467, 542, 24));
  EXPECT_EQ(R("CLIPWINDOW"), QRect(32, 575, 808, 96));
  // Sections right of the growing part only move: SPLIT goes from 680 to 880 and from 471 to 571,
  // and CLOSE, in the title, moves sideways alone.
  EXPECT_EQ(R("SPLIT"), QRect(880, 571, 112, 48));
  EXPECT_EQ(R("CLOSE"), QRect(960, 10, 26, 22));
  // Back to the own size: nothing accumulates.
  main->SetSize(800, 600);
  draw();
  for (auto& [n, r] : own) EXPECT_EQ(R(n.c_str()), r) << n;

  // Drawn: known pixels of the generator's colours.
  QImage img(800, 600, QImage::Format_RGB32);
  img.fill(Qt::black);
  {
    QPainter p(&img);
    main->Draw(&p, nullptr, TRUE);
  }
  using namespace skinpalette;
  EXPECT_EQ(Px(img, 400, 0), kTitleTop);
  EXPECT_EQ(Px(img, 400, 42), kTitleBottom);
  EXPECT_EQ(Px(img, 400, 200), kScreen);
  EXPECT_EQ(Px(img, 100, 200), kPanel);
  EXPECT_EQ(Px(img, 300, 43 + 31 + 345), Gradient(kBarTop, kBarBottom, 0, 44));
  EXPECT_EQ(Px(img, 400, 599), kBottom);
  // Skin objects are reached through static functions and would otherwise still be there when the
  // next test loads its own.
  CSkinObj::DeleteAll();
}

// Checks how a group shares out width beyond its natural size, how a cascade group stretches, and
// how negative offsets and XFIT are resolved.
TEST(SkinGroup, ExtraSpaceOrderAndCascade) {
  // Keys 8 and 120 fall into buckets 0 and 7: 8 is visited first and takes the rest.
  UseText(
      "[G]\rtype=group\rchild(0,0)={112233,16,10}\rchild(100,0)={445566,40,10}\rchild(200,0)={778899,10,10}\r"
      "[C]\rtype=group\rstyle=cascade\rchild(0,0)={000000,100%,20}\rchild(5,5)=*B\r"
      "[B]\rtype=button\rwidth=10\rheight=10\r");
  auto* g = dynamic_cast<CSkinGroup*>(CSkinObj::FindByName("G"));
  ASSERT_TRUE(g);
  // The growth flag is set by hand on the first two blocks before Layout. The third block lacks it
  // and can only be moved.
  g->children[0].child->flags |= skinvalues::XINC;
  g->children[1].child->flags |= skinvalues::XINC;
  ASSERT_TRUE(g->Layout());
  // The right edge of the last block: 200 + 10.
  EXPECT_EQ(g->width, 210);
  g->SetSize(221, 10);
  // 221 - 210 leaves 11 pixels for two growing blocks: 5 each, and the odd one goes to the block
  // visited first, giving 6 and 5.
  EXPECT_EQ(g->children[0].child->RectWidth(), 16 + 6);
  // A block is shifted by what the blocks to its left took: 6 for the second, 6 + 5 = 11 for the
  // third.
  EXPECT_EQ(g->children[1].child->rect.left, 100 + 6);
  EXPECT_EQ(g->children[1].child->RectWidth(), 40 + 5);
  EXPECT_EQ(g->children[2].child->rect.left, 200 + 11);
  auto* c = dynamic_cast<CSkinGroup*>(CSkinObj::FindByName("C"));
  // The only sized child is 100% wide, so the group is given a width of its own before Layout.
  c->width = 50;
  ASSERT_TRUE(c->Layout());
  c->SetSize(80, 20);
  // The 100% block follows the group to 80, while the button laid over it keeps its offset and its
  // 10 x 10 size.
  EXPECT_EQ(c->children[0].child->RectWidth(), 80);
  EXPECT_EQ(R("B"), QRect(5, 5, 10, 10));
  // Negative offsets count from the right; an XFIT picture stops at the next child.
  g_files["P.BMP"] = Bmp(QImage(4, 4, QImage::Format_RGB32));
  UseText("[H]\rtype=group\rwidth=800\rchild(0,0)=p.bmp,xfit\rchild(-130,0)={000000,10,4}\r");
  auto* h = dynamic_cast<CSkinGroup*>(CSkinObj::FindByName("H"));
  ASSERT_TRUE(h->Layout());
  // 800 - 130 = 670, which is also where the 4 pixel wide XFIT picture at offset 0 must end.
  EXPECT_EQ(h->children[1].child->rect.left, 670);
  EXPECT_EQ(h->children[0].child->width, 670);
  CSkinObj::DeleteAll();
}

// Draws small pictures into images and compares pixels: tiling, source rectangles, colour blocks,
// raster operations and a pattern's edges.
TEST(SkinPictures, ColoursTilesPatternsAndRops) {
  QImage pic(4, 2, QImage::Format_RGB32);
  // Red holds the column and green and blue tell the row, so a drawn pixel shows which source
  // pixel it came from.
  for (int x = 0; x < 4; ++x) {
    pic.setPixel(x, 0, qRgb(10 * x, 100, 200));
    pic.setPixel(x, 1, qRgb(10 * x, 50, 0));
  }
  g_files["PIC.BMP"] = Bmp(pic);
  QImage corner(2, 2, QImage::Format_RGB32);
  corner.fill(qRgb(255, 255, 0));
  g_files["C.BMP"] = Bmp(corner);
  UseText(
      "[T]\rtype=group\rchild(0,0)=pic.bmp,xinc\rchild(0,2)=pic.bmp,-2,0,2,1\rchild(0,3)={0000FF,3,1}\r"
      "[X]\rtype=image\rfile=pic.bmp\rrop=srcinvert\r"
      "[P]\rtype=pattern\rwidth=10\rheight=6\rchild(TL)=c.bmp\rchild(TP)=pic.bmp,0,0,1,2\rchild(TR)=c.bmp\r");
  auto* t = dynamic_cast<CSkinGroup*>(CSkinObj::FindByName("T"));
  ASSERT_TRUE(t->Layout());
  // Ten columns over a four-column picture make two whole tiles and one cut to two columns. Column
  // 5 is therefore column 1 of the second tile, and column 9 is column 1 of the third.
  t->children[0].child->SetSize(10, 2);
  QImage img(10, 4, QImage::Format_RGB32);
  // An unusual ground colour, so that a pixel nobody drew can be told from the picture's own.
  img.fill(qRgb(1, 2, 3));
  {
    QPainter p(&img);
    t->Draw(&p, nullptr, TRUE);
  }
  EXPECT_EQ(Px(img, 0, 0), qRgb(0, 100, 200) & 0xFFFFFF);
  EXPECT_EQ(Px(img, 5, 0), qRgb(10, 100, 200) & 0xFFFFFF);  // second tile
  EXPECT_EQ(Px(img, 9, 1), qRgb(10, 50, 0) & 0xFFFFFF);     // cut third tile
  EXPECT_EQ(Px(img, 0, 2), qRgb(20, 100, 200) & 0xFFFFFF);  // rightmost two columns
  EXPECT_EQ(Px(img, 2, 2), qRgb(1, 2, 3) & 0xFFFFFF);       // no XINC: drawn once
  EXPECT_EQ(Px(img, 2, 3), 0x0000FFu);                       // colour block, red first: blue
  // Raster operation: source XOR destination.
  auto* x = dynamic_cast<CSkinImage*>(CSkinObj::FindByName("X"));
  ASSERT_TRUE(x->Layout());
  QImage dst(4, 2, QImage::Format_RGB32);
  dst.fill(qRgb(0xFF, 0x0F, 0xF0));
  {
    QPainter p(&dst);
    x->Draw(&p, nullptr, TRUE);
  }
  // 0x0A64C8 XOR 0xFF0FF0 is 0xF56B38.
  EXPECT_EQ(Px(dst, 1, 0), (qRgb(10, 100, 200) ^ qRgb(0xFF, 0x0F, 0xF0)) & 0xFFFFFF);
  // The same through a translated painter (a buffer of part of the window).
  QImage part(3, 2, QImage::Format_RGB32);
  part.fill(qRgb(0xFF, 0x0F, 0xF0));
  {
    QPainter p(&part);
    // Column 1 of the picture now lands on column 0 of the image. The operation reads the
    // destination's pixels, so it has to follow the painter's offset; image pixel (2, 1) then
    // combines with picture pixel (3, 1), whose red is 30.
    p.translate(-1, 0);
    x->Draw(&p, nullptr, TRUE);
  }
  EXPECT_EQ(Px(part, 0, 0), (qRgb(10, 100, 200) ^ qRgb(0xFF, 0x0F, 0xF0)) & 0xFFFFFF);
  EXPECT_EQ(Px(part, 2, 1), (qRgb(30, 50, 0) ^ qRgb(0xFF, 0x0F, 0xF0)) & 0xFFFFFF);
  // Each wanted value spells out its operation on source and destination, in this order: AND, OR,
  // NOT source, all zeros, all ones, NOT destination, and source AND NOT destination. The last
  // gives 0x006008.
  struct { uint32_t rop; uint32_t want; } rops[] = {
      {0x8800C6, 0x0A6400 & 0xFF0FF0}, {0xEE0086, 0x0A64C8 | 0xFF0FF0}, {0x330008, ~0x0A64C8u & 0xFFFFFF},
      {0x42, 0}, {0xFF0062, 0xFFFFFF}, {0x550009, ~0xFF0FF0u & 0xFFFFFF}, {0x440328, 0x0A64C8 & ~0xFF0FF0u}};
  // The AND row is worked out with source 0x0A6400 and the others with 0x0A64C8, so the source
  // passed in has to change with the row.
  for (auto& r : rops) EXPECT_EQ(KvImage::RopPixel(r.rop, 0xFF0FF0, r.rop == 0x8800C6 ? 0x0A6400 : 0x0A64C8, 0xFFFFFF), r.want) << std::hex << r.rop;
  // Pattern: corners once, the top edge repeated between them.
  auto* pat = CSkinObj::FindByName("P");
  ASSERT_TRUE(pat->Layout());
  QImage pi(10, 6, QImage::Format_RGB32);
  pi.fill(Qt::black);
  {
    QPainter p(&pi);
    pat->Draw(&p, nullptr, TRUE);
  }
  EXPECT_EQ(Px(pi, 0, 0), 0xFFFF00u);
  // The right corner is two pixels wide and covers columns 8 and 9, so this is its lower right
  // pixel.
  EXPECT_EQ(Px(pi, 9, 1), 0xFFFF00u);
  // The top part is a single picture column, repeated six times to fill columns 2 to 7.
  for (int px = 2; px < 8; ++px) EXPECT_EQ(Px(pi, px, 0), qRgb(0, 100, 200) & 0xFFFFFF) << px;
  EXPECT_EQ(Px(pi, 5, 4), 0u);  // no middle or bottom row
  CSkinObj::DeleteAll();
}

// Pixels in the key colour lie outside the region and all the others inside; checked on separate
// runs, on no key pixel, on nothing but key pixels and on a large checkerboard.
TEST(SkinRegion, KeyColourScan) {
  QImage img(40, 3, QImage::Format_RGB32);
  img.fill(qRgb(255, 0, 0));
  img.setPixel(3, 0, qRgb(1, 2, 3));
  for (int x = 10; x < 20; ++x) img.setPixel(x, 1, qRgb(0, 0, 0));
  auto r = RegionFromBitmap(img, 255, 0);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rectCount(), 2);
  EXPECT_TRUE(r->contains(QPoint(3, 0)));
  EXPECT_TRUE(r->contains(QPoint(19, 1)));
  EXPECT_FALSE(r->contains(QPoint(20, 1)));
  QImage none(5, 5, QImage::Format_RGB32);
  none.fill(Qt::white);
  // Without any key pixel the region is the whole picture.
  EXPECT_EQ(RegionFromBitmap(none, 255, 0)->boundingRect(), QRect(0, 0, 5, 5));
  none.fill(qRgb(255, 0, 0));
  // A picture entirely in the key colour still gives a region object, an empty one, not a null
  // result.
  EXPECT_TRUE(RegionFromBitmap(none, 255, 0)->isEmpty());
  // More than 2000 runs (a checkerboard) still make one region.
  QImage chk(200, 40, QImage::Format_RGB32);
  // 8000 pixels, every second one blue, make 4000 runs of one pixel.
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 200; ++x) chk.setPixel(x, y, (x + y) % 2 ? qRgb(255, 0, 0) : qRgb(0, 0, 255));
  auto big = RegionFromBitmap(chk, 255, 0);
  EXPECT_TRUE(big->contains(QPoint(0, 0)));
  EXPECT_FALSE(big->contains(QPoint(1, 0)));
  // The very last pixel, 199 + 39 being even, shows that the final runs are joined in too.
  EXPECT_TRUE(big->contains(QPoint(199, 39)));
}

// Takes one button through hover, press, drag out, double click, check mode and auto-repeat. The
// steps share the button's state and the click count, so their order matters.
TEST(SkinControls, StripButtonFramesClicksAndRepeat) {
  QWidget parent;
  parent.resize(200, 100);
  CStripButton b(&parent, 1004);
  QImage strip(175, 23, QImage::Format_RGB32);
  // Five frames of 35 columns, each with its own red value, so a grabbed pixel tells which frame
  // is shown.
  for (int f = 0; f < 5; ++f) {
    QPainter p(&strip);
    p.fillRect(f * 35, 0, 35, 23, QColor(f * 40, 10, 10));
  }
  strip.setPixel(4 * 35, 0, qRgb(255, 0, 0));  // a cut-out corner in the shape frame
  ASSERT_TRUE(b.SetStripBitmap(strip));
  // Only the four picture frames are kept, 4 x 35 = 140; the fifth supplies the button's shape.
  EXPECT_EQ(b.Frames().width(), 140);
  EXPECT_FALSE(b.mask().contains(QPoint(0, 0)));
  EXPECT_TRUE(b.mask().contains(QPoint(1, 0)));
  b.setGeometry(10, 10, 35, 23);
  parent.show();
  int clicks = 0;
  // Adds one only when the signal carries the button's own identifier.
  QObject::connect(&b, &CStripButton::Clicked, [&](int id) { clicks += id == 1004; });
  EXPECT_EQ(b.CurrentFrame(), 0);
  QMouseEvent over(QEvent::MouseMove, QPointF(10, 10), QPointF(10, 10), Qt::NoButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&b, &over);
  EXPECT_EQ(b.CurrentFrame(), 1);  // hover
  QImage shown = b.grab().toImage();
  EXPECT_EQ(Px(shown, 5, 5), qRgb(40, 10, 10) & 0xFFFFFF);  // columns 35 to 69 of the strip
  QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(b.CurrentFrame(), 2);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicks, 1);
  // Pressed, dragged out, released outside: no click, normal frame.
  QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(10, 10));
  // The button is 35 wide, so x = 60 is outside it, with the left button still held down.
  QMouseEvent mv(QEvent::MouseMove, QPointF(60, 10), QPointF(60, 10), Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&b, &mv);
  EXPECT_EQ(b.CurrentFrame(), 0);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(60, 10));
  EXPECT_EQ(clicks, 1);
  // A double click counts as two clicks.
  QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(10, 10));
  // Qt sends this in place of the second press. The button has to treat it as a press, or the
  // release after it would not count: 1 + 1 + 1 makes 3.
  QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(10, 10), QPointF(10, 10), Qt::LeftButton, Qt::LeftButton,
                  Qt::NoModifier);
  QApplication::sendEvent(&b, &dbl);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(clicks, 3);
  // Owner-drawn and default push buttons are plain buttons: a click leaves them unpressed.
  for (uint32_t style : {0xBu, 0x1u, 0x0u, 0x1000Bu}) {
    // The last style adds a high bit to 0xB, which must not change the kind of button recognised.
    b.PreSubclassWindow(style);
    EXPECT_FALSE(b.checkMode) << style;
    QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(10, 10));
    EXPECT_EQ(b.GetCheck(), 0) << style;
  }
  // Check mode toggles on release over the button; a disabled button shows frame 3.
  b.PreSubclassWindow(0x1003);  // BS_AUTOCHECKBOX | BS_PUSHLIKE
  ASSERT_TRUE(b.checkMode);
  // The type value 3 is enough; check mode does not depend on the 0x1000 bit.
  b.PreSubclassWindow(3);
  ASSERT_TRUE(b.checkMode);
  QTest::mouseClick(&b, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_EQ(b.GetCheck(), 1);
  // A checked button stays on the pressed frame after the release, although the pointer is still
  // over it.
  EXPECT_EQ(b.CurrentFrame(), 2);
  b.setEnabled(false);
  EXPECT_EQ(b.CurrentFrame(), 3);
  b.setEnabled(true);
  // Check mode and the check are cleared so that the repeat part below starts from a plain,
  // unpressed button.
  b.SetCheck(0);
  b.checkMode = FALSE;
  // Auto-repeat: the first repeat after 500 ms, then every 100 ms, plus the click on release.
  b.autoRepeat = TRUE;
  clicks = 0;
  QTest::mousePress(&b, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_TRUE(b.IsRepeating());
  EXPECT_EQ(b.RepeatInterval(), 500);
  // 560 ms lies past the first repeat at 500 and before the second at 600, so exactly one click is
  // due.
  QTest::qWait(560);
  EXPECT_EQ(clicks, 1);
  EXPECT_EQ(b.RepeatInterval(), 100);
  // Polls for up to 800 ms instead of waiting a fixed time, because timers may fire late on a busy
  // machine.
  for (int i = 0; i < 40 && clicks < 3; ++i) QTest::qWait(20);
  EXPECT_GE(clicks, 3);
  QTest::mouseRelease(&b, Qt::LeftButton, {}, QPoint(10, 10));
  EXPECT_FALSE(b.IsRepeating());
  // Taken after the release, so it includes the release's own click. The 150 ms wait is longer
  // than one 100 ms interval, so a timer still running would show.
  int held = clicks;
  QTest::qWait(150);
  EXPECT_EQ(clicks, held);
}

TEST(SkinControls, ZoomSliderValues) {
  QWidget parent;
  CZoomSlider s(&parent);
  QImage back(50, 8, QImage::Format_RGB32), thumb(11, 20, QImage::Format_RGB32), sel(10, 6, QImage::Format_RGB32);
  back.fill(Qt::gray);
  thumb.fill(Qt::blue);
  sel.fill(Qt::green);
  s.setGeometry(0, 0, 322, 20);
  s.SetBitmaps(back, thumb, sel, QImage(), QImage());
  ASSERT_TRUE(s.IsLoaded());
  // Twice the picture's 11 columns. Half of it, 11, is left free at each end of the track: 322 -
  // 22 = 300.
  EXPECT_EQ(s.ThumbWidth(), 22);
  EXPECT_EQ(s.TrackRect().left, 11);
  EXPECT_EQ(s.TrackRect().right - s.TrackRect().left, 300);
  s.SetRange(0, 100);
  int scrolls = 0;
  QObject::connect(&s, &CZoomSlider::HScroll, [&](int code, CZoomSlider*) { scrolls += code == 0; });
  parent.show();
  // (161 - 11) / 300 of the range 0 to 100 is 50.
  QTest::mousePress(&s, Qt::LeftButton, {}, QPoint(161, 10));
  EXPECT_DOUBLE_EQ(s.GetPos(), 50.0);
  EXPECT_EQ(scrolls, 1);
  QTest::mouseRelease(&s, Qt::LeftButton, {}, QPoint(161, 10));
  // A press on the thumb itself changes nothing.
  QTest::mousePress(&s, Qt::LeftButton, {}, QPoint(161, 10));
  EXPECT_EQ(scrolls, 1);
  QTest::mouseRelease(&s, Qt::LeftButton, {}, QPoint(161, 10));
  // Set from code, the position is limited to the range and no scroll signal is sent.
  s.SetPos(250);
  EXPECT_DOUBLE_EQ(s.GetPos(), 100.0);
  EXPECT_EQ(scrolls, 1);
  // The ends are given in reverse and come back in ascending order.
  s.SetSelection(70, 20);
  EXPECT_DOUBLE_EQ(s.SelectionStart(), 20);
  EXPECT_DOUBLE_EQ(s.SelectionEnd(), 70);
  QWheelEvent wheel(QPointF(50, 10), QPointF(50, 10), QPoint(), QPoint(0, 120), Qt::NoButton, Qt::NoModifier,
                    Qt::NoScrollPhase, false);
  // The position is already at the upper end, and a wheel step must not carry it past.
  QApplication::sendEvent(&s, &wheel);
  EXPECT_DOUBLE_EQ(s.GetPos(), 100.0);
}

namespace {
// Stands in for the window that owns the list. It counts the background requests, fills them with
// one flat colour that the test can look for, and remembers the list that reported focus.
struct Owner : CSkinListOwner {
  QColor colour{0x12, 0x34, 0x56};
  CSkinListCtrl* focused = nullptr;
  int paints = 0;
  BOOL PaintSkinBackground(QPainter* dc, QWidget*, RECT* c) override {
    ++paints;
    dc->fillRect(QRect(c->left, c->top, c->right - c->left, c->bottom - c->top), colour);
    return TRUE;
  }
  void SetFocusedList(CSkinListCtrl* l) override { focused = l; }
  BOOL OnClipListLButtonDown(CSkinListCtrl*, Qt::MouseButtons, QPoint) override { return FALSE; }
  BOOL OnClipListMouseMove(CSkinListCtrl*, Qt::MouseButtons, QPoint) override { return FALSE; }
  BOOL OnClipListLButtonUp(CSkinListCtrl*, Qt::MouseButtons, QPoint) override { return FALSE; }
};
}  // namespace

TEST(SkinControls, ListDrawsTheSkinBehindItems) {
  QWidget parent;
  Owner owner;
  CSkinListCtrl list(&parent, &owner);
  list.setGeometry(0, 0, 200, 150);
  // Forty items do not fit into 150 pixels, so the list has something to scroll.
  for (int i = 0; i < 40; ++i) list.addItem(QString("item %1").arg(i));
  ASSERT_TRUE(list.UseSkinBackground());
  parent.show();
  QImage shot = list.grab().toImage();
  EXPECT_GT(owner.paints, 0);
  // A point near the lower right, beyond the short item texts, where the owner's colour must show
  // through.
  EXPECT_EQ(Px(shot, 199 - 30, 149 - 5), owner.colour.rgb() & 0xFFFFFF);
  // Scrolling posts a repaint of the whole background.
  int before = list.RepaintCount();
  list.scrollToBottom();
  // The repaint is posted, so the event loop has to run before the count can change.
  QTest::qWait(50);
  EXPECT_GT(list.RepaintCount(), before);
  list.setFocus();
  QApplication::processEvents();
  // The list may not get the focus on this platform. The owner's pointer is then compared with
  // itself, and only a list that has focus must have been reported.
  EXPECT_EQ(owner.focused, list.hasFocus() ? &list : owner.focused);
}

// Follows skin objects through binding to widgets: who keeps the pictures, when a bound widget
// moves, and what DeleteAll and aliases leave behind.
TEST(SkinWindows, BindingHandsPicturesAndReleasesImages) {
  QImage strip(175, 23, QImage::Format_RGB32);
  strip.fill(Qt::darkBlue);
  g_files["S.BMP"] = Bmp(strip);
  UseText("[B]\rtype=button\rchild(R)=s.bmp\r[K]\rtype=button\rstyle=rebind\rchild(R)=s.bmp\r[W]\rtype=window\rwidth=5\rheight=5\r");
  auto* b = dynamic_cast<CSkinButton*>(CSkinObj::FindByName("B"));
  auto* k = dynamic_cast<CSkinButton*>(CSkinObj::FindByName("K"));
  ASSERT_TRUE(b->Layout() && k->Layout());
  // One frame of the strip: 175 / 5 columns.
  EXPECT_EQ(b->width, 35);
  EXPECT_EQ(b->height, 23);
  QWidget parent;
  CStripButton sb(&parent, 1), sk(&parent, 2);
  // Section names are matched without regard to case.
  EXPECT_TRUE(CSkinObj::BindWindow("b", &sb));
  EXPECT_EQ(CSkinObj::FindByWindow(&sb), b);
  EXPECT_FALSE(sb.Frames().isNull());
  EXPECT_TRUE(b->GetChildBitmap("R").isNull());  // released after binding
  EXPECT_TRUE(CSkinObj::BindWindow("k", &sk));
  EXPECT_FALSE(k->GetChildBitmap("R").isNull());  // kept with REBIND
  EXPECT_FALSE(CSkinObj::BindWindow("nothing", &sb));
  // Moving the skin moves a bound window only at the next drawing.
  CSkinWindow* w = dynamic_cast<CSkinWindow*>(CSkinObj::FindByName("W"));
  QWidget child(&parent);
  ASSERT_TRUE(w->Layout());
  CSkinObj::BindWindow("W", &child);
  w->MoveTo(30, 40);
  EXPECT_NE(child.pos(), QPoint(30, 40));
  QImage img(1, 1, QImage::Format_RGB32);
  // Declared after the image it paints on, so it is destroyed first, as Qt requires.
  QPainter p(&img);
  // The picture drawn is of no interest; the call itself is what moves the bound widget, so one
  // pixel is enough.
  w->Draw(&p, nullptr, TRUE);
  EXPECT_EQ(child.geometry(), QRect(30, 40, 5, 5));
  // A button whose strip is a section used elsewhere too: binding keeps that section alive.
  UseText("[Strip]\rtype=image\rfile=s.bmp\r[G]\rtype=group\rchild(0,0)=*Strip\rchild(0,30)=*B\r"
          "[B]\rtype=button\rchild(R)=*Strip\r");
  auto* g2 = CSkinObj::FindByName("G");
  ASSERT_TRUE(g2->Layout());
  CStripButton sb2(&parent, 3);
  EXPECT_TRUE(CSkinObj::BindWindow("B", &sb2));
  ASSERT_NE(CSkinObj::FindByName("Strip"), nullptr);
  QImage gi(200, 60, QImage::Format_RGB32);
  {
    QPainter gp(&gi);
    g2->Draw(&gp, nullptr, TRUE);
  }
  EXPECT_EQ(Px(gi, 100, 10), QColor(Qt::darkBlue).rgb() & 0xFFFFFF);
  // Set before DeleteAll and used after it: aliases outlive the skin objects.
  CSkinObj::SetAlias("Kept", "s.bmp");
  CSkinObj::DeleteAll();
  EXPECT_EQ(CSkinObj::FindByWindow(&sb), nullptr);
  EXPECT_EQ(CSkinObj::ObjectCount(), 0u);
  // An alias that names itself, directly or in a ring, yields no child instead of recursing.
  CSkinObj::SetAlias("Loop", "@ring");
  CSkinObj::SetAlias("Ring", "@LOOP");
  UseText("[G]\rtype=group\rchild(0,0)=@kept\rchild(0,0)=@loop\rchild(0,0)=*nosuchsection\r");
  // Only @kept yields a child; the alias ring and the missing section are left out without making
  // the load fail.
  EXPECT_EQ(dynamic_cast<CSkinGroup*>(CSkinObj::FindByName("G"))->children.size(), 1u);
  CSkinObj::DeleteAll();
}



// Compares the two kinds of slider: A gets a plain thumb picture, while B gets a five-frame strip
// that goes to a button used as its thumb.
TEST(SkinControls, ThumbSlidersFromSkinButtons) {
  QImage back(20, 4, QImage::Format_RGB32), thumb(5, 10, QImage::Format_RGB32), strip(50, 10, QImage::Format_RGB32);
  back.fill(Qt::gray);
  thumb.fill(Qt::blue);
  strip.fill(Qt::green);
  g_files["BACK.BMP"] = Bmp(back);
  g_files["THUMB.BMP"] = Bmp(thumb);
  g_files["STRIP.BMP"] = Bmp(strip);
  UseText("[A]\rtype=button\rwidth=110\rheight=12\rchild(BACK)=back.bmp\rchild(THUMB)=thumb.bmp\r"
          "[B]\rtype=button\rwidth=110\rheight=12\rchild(BACK)=back.bmp\rchild(THUMB2)=strip.bmp\r");
  ASSERT_TRUE(CSkinObj::FindByName("A")->Layout() && CSkinObj::FindByName("B")->Layout());
  QWidget parent;
  CThumbSlider a(&parent);
  CThumbButtonSlider b(&parent);
  a.setGeometry(0, 0, 110, 12);
  b.setGeometry(0, 20, 110, 12);
  ASSERT_TRUE(CSkinObj::BindWindow("A", &a));
  ASSERT_TRUE(CSkinObj::BindWindow("B", &b));
  EXPECT_EQ(a.ThumbWidth(), 10);  // twice the picture's width
  ASSERT_NE(b.Thumb(), nullptr);
  // One frame of the strip: 50 / 5 = 10 columns.
  EXPECT_EQ(b.Thumb()->size(), QSize(10, 10));
  parent.show();
  int last = -1;
  QObject::connect(&a, &CThumbSliderBase::HScroll, [&](int pos, QWidget*) { last = pos; });
  a.SetRange(0, 100);
  QTest::mousePress(&a, Qt::LeftButton, {}, QPoint(55, 6));  // track 5..105: the middle
  EXPECT_EQ(a.GetPos(), 50);
  EXPECT_EQ(last, 50);
  b.SetRange(0, 10);
  b.SetPos(10);
  // At the end of the range the thumb's left edge is at 110 - 10.
  EXPECT_EQ(b.Thumb()->x(), 100);
  b.setEnabled(false);
  EXPECT_FALSE(b.Thumb()->isEnabled());
  CSkinObj::DeleteAll();
}
