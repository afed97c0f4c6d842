// Generates the program's skin: the description text "skinblue.txt" (CR LF line ends) and every
// picture it names, packed into a zip archive (deflate, CRC).  The output depends only on this
// program, so every build makes the same archive.
//   skingen OUT.zip [ICON.png [PICTURE_DIR]]
#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "app/skin/tools/SkinPalette.h"
#include "app/skin/tools/ZipWriter.h"

using namespace skinpalette;

namespace {
// Sorted by name, so main packs the pictures in the same order on each run. MakePictures and
// FramePics fill it; the keys use backslashes and must match the file names that Text writes.
std::map<std::string, QImage> g_pics;  // archive name -> picture

QColor C(uint32_t rgb) { return QColor((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF); }

QImage NewPic(int w, int h, uint32_t fill = 0) {
  QImage img(w, h, QImage::Format_RGB32);
  img.fill(C(fill));
  return img;
}

// Colours the rows from y0 to y0 + h - 1; a negative h stands for the full height of the picture.
// The gradient is counted from y0, not from the picture's top, and rows below the picture are cut
// off. Pixels are written as QRgb, so the picture must have 32 bits per pixel, as those from
// NewPic do.
void FillGradient(QImage& img, uint32_t top, uint32_t bottom, int y0 = 0, int h = -1) {
  if (h < 0) h = img.height();
  for (int y = 0; y < h && y0 + y < img.height(); ++y) {
    QRgb c = 0xFF000000u | Gradient(top, bottom, y, h);
    auto* row = reinterpret_cast<QRgb*>(img.scanLine(y0 + y));
    for (int x = 0; x < img.width(); ++x) row[x] = c;
  }
}

// A 5 x 7 pixel font for the few words of the skin.
const std::map<char, std::vector<const char*>>& Font() {
  // Each letter needs seven rows of five characters, because DrawText indexes them without a
  // check. The set covers the words drawn with it, KV CUTWEAVE, INPUT and OUTPUT; a new word may
  // need new letters here.
  static const std::map<char, std::vector<const char*>> f = {
      {'A', {".###.", "#...#", "#...#", "#####", "#...#", "#...#", "#...#"}},
      {'C', {".####", "#....", "#....", "#....", "#....", "#....", ".####"}},
      {'E', {"#####", "#....", "#....", "####.", "#....", "#....", "#####"}},
      {'I', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "#####"}},
      {'K', {"#...#", "#..#.", "#.#..", "##...", "#.#..", "#..#.", "#...#"}},
      {'L', {"#....", "#....", "#....", "#....", "#....", "#....", "#####"}},
      {'N', {"#...#", "##..#", "#.#.#", "#..##", "#...#", "#...#", "#...#"}},
      {'O', {".###.", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
      {'P', {"####.", "#...#", "#...#", "####.", "#....", "#....", "#...."}},
      {'S', {".####", "#....", "#....", ".###.", "....#", "....#", "####."}},
      {'T', {"#####", "..#..", "..#..", "..#..", "..#..", "..#..", "..#.."}},
      {'U', {"#...#", "#...#", "#...#", "#...#", "#...#", "#...#", ".###."}},
      {'V', {"#...#", "#...#", "#...#", "#...#", ".#.#.", ".#.#.", "..#.."}},
      {'W', {"#...#", "#...#", "#...#", "#.#.#", "#.#.#", "##.##", "#...#"}},
      {' ', {".....", ".....", ".....", ".....", ".....", ".....", "....."}},
  };
  return f;
}

// A letter takes five columns plus one of gap, and the gap after the last letter is taken off. "KV
// CUTWEAVE" has 11 characters, so scale 2 gives 11 * 12 - 2 = 130 pixels. An empty string would
// give a negative width.
int TextWidth(const std::string& s, int scale) { return static_cast<int>(s.size()) * 6 * scale - scale; }

// x and y are the top left corner of the first letter, and each font dot becomes a square of scale
// by scale pixels. A character missing from the font draws nothing but still moves x on by a full
// cell, so the width from TextWidth stays right.
void DrawText(QImage& img, int x, int y, const std::string& s, uint32_t rgb, int scale) {
  for (char ch : s) {
    auto it = Font().find(ch);
    if (it != Font().end())
      for (int r = 0; r < 7; ++r)
        for (int c = 0; c < 5; ++c)
          if (it->second[r][c] == '#')
            for (int dy = 0; dy < scale; ++dy)
              for (int dx = 0; dx < scale; ++dx) {
                int px = x + c * scale + dx, py = y + r * scale + dy;
                if (img.rect().contains(px, py)) img.setPixel(px, py, 0xFF000000u | rgb);
              }
    x += 6 * scale;
  }
}

// --- button strips -----------------------------------------------------------------------------
using Icon = std::function<void(QPainter&, QRectF, QColor)>;

void Tri(QPainter& p, QPointF a, QPointF b, QPointF c, QColor col) {
  QPainterPath path;
  path.moveTo(a);
  path.lineTo(b);
  path.lineTo(c);
  path.closeSubpath();
  p.fillPath(path, col);
}

// Draws five frames of w by h side by side: four looks of the button, each with its own gradient,
// edge and ink colour, then a mask of its outline. A 38 x 32 button makes a picture 190 pixels
// wide. The icon callback runs once for each of the first four frames and gets the area to draw in
// and the ink.
QImage Strip(int w, int h, const Icon& icon, double radius = 6) {
  QImage img = NewPic(w * 5, h, kKey);
  struct State { uint32_t top, bottom, edge, ink; double shift; };
  const State st[4] = {{0xFDFEFF, 0xD0DCEA, 0x7890B0, 0x234A7A, 0},
                       {0xFFFFFF, 0xE2ECF8, 0x3D7BD0, 0x1565C0, 0},
                       {0xB3C6DD, 0xDCE6F2, 0x4E6A90, 0x123A66, 1},
                       {0xEEF0F2, 0xDCE0E4, 0xB2BAC4, 0xA3ACB6, 0}};
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  for (int f = 0; f < 4; ++f) {
    // The half-pixel offset puts the one-pixel pen on the middle of a pixel, so the straight edges
    // stay sharp under antialiasing. With w = 38, frame 1 runs from 38.5 to 75.5.
    QRectF r(f * w + 0.5, 0.5, w - 1.0, h - 1.0);
    QLinearGradient g(r.topLeft(), r.bottomLeft());
    g.setColorAt(0, C(st[f].top));
    g.setColorAt(1, C(st[f].bottom));
    // The frame is filled first because the antialiased corners mix with what lies below them. On
    // the bar colour they blend in; on kKey they would keep a fringe of the key colour.
    p.fillRect(QRect(f * w, 0, w, h), C(kBarBottom));
    p.setPen(QPen(C(st[f].edge), 1));
    p.setBrush(g);
    p.drawRoundedRect(r, radius, radius);
    // Leaves a margin of four pixels, so a 38 x 32 button gives the icon 30 x 24. The third look
    // moves the icon one pixel right and down.
    QRectF inner(f * w + 4 + st[f].shift, 4 + st[f].shift, w - 8.0, h - 8.0);
    icon(p, inner, C(st[f].ink));
  }
  // Frame 4: the shape; red is outside.
  p.setRenderHint(QPainter::Antialiasing, false);
  p.setPen(Qt::NoPen);
  // Without antialiasing each pixel of the mask is either white or still kKey from NewPic, with no
  // shades between them.
  p.setBrush(Qt::white);
  QPainterPath shape;
  shape.addRoundedRect(QRectF(4 * w, 0, w, h), radius, radius);
  p.drawPath(shape);
  // The painter must let go of the picture before it is returned.
  p.end();
  return img;
}

// A word as a button's face.
Icon Label(const std::string& text) {
  // The text is captured by value because the callback outlives the argument. save and restore
  // keep the font and pen from reaching the next frame that Strip draws.
  return [text](QPainter& p, QRectF r, QColor ink) {
    p.save();
    QFont f;
    f.setPixelSize(11);
    f.setBold(true);
    p.setFont(f);
    p.setPen(ink);
    p.drawText(r, Qt::AlignCenter, QString::fromStdString(text));
    p.restore();
  };
}

// Returns a callback that draws the named sign. Points are given relative to the centre c in units
// of s, half the shorter side of the area, so one recipe fits different button sizes; a 30 x 24
// area gives s = 12. A name not listed below draws nothing.
Icon Glyph(const std::string& kind) {
  return [kind](QPainter& p, QRectF r, QColor ink) {
    QPointF c = r.center();
    double s = std::min(r.width(), r.height()) / 2.0;
    p.save();
    p.setPen(QPen(ink, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    p.setBrush(Qt::NoBrush);
    if (kind == "play") {
      Tri(p, {c.x() - s * 0.5, c.y() - s * 0.7}, {c.x() - s * 0.5, c.y() + s * 0.7}, {c.x() + s * 0.7, c.y()}, ink);
    } else if (kind == "pause") {
      p.fillRect(QRectF(c.x() - s * 0.55, c.y() - s * 0.65, s * 0.4, s * 1.3), ink);
      p.fillRect(QRectF(c.x() + s * 0.15, c.y() - s * 0.65, s * 0.4, s * 1.3), ink);
    } else if (kind == "begin" || kind == "end") {
      // d mirrors the sign: with 1 the triangles point left, with -1 right. The s * 0.12 of the
      // bar is half its width and is not multiplied by d, since a rectangle starts at its left
      // side in both cases.
      double d = kind == "begin" ? 1 : -1;
      p.fillRect(QRectF(c.x() - d * s * 0.7 - s * 0.12, c.y() - s * 0.6, s * 0.24, s * 1.2), ink);
      Tri(p, {c.x() - d * s * 0.5, c.y()}, {c.x() + d * s * 0.1, c.y() - s * 0.6}, {c.x() + d * s * 0.1, c.y() + s * 0.6}, ink);
      Tri(p, {c.x() + d * s * 0.1, c.y()}, {c.x() + d * s * 0.7, c.y() - s * 0.6}, {c.x() + d * s * 0.7, c.y() + s * 0.6}, ink);
    } else if (kind == "prev" || kind == "next") {
      double d = kind == "prev" ? 1 : -1;
      Tri(p, {c.x() - d * s * 0.4, c.y()}, {c.x() + d * s * 0.4, c.y() - s * 0.6}, {c.x() + d * s * 0.4, c.y() + s * 0.6}, ink);
      p.fillRect(QRectF(c.x() - d * s * 0.55 - s * 0.1, c.y() - s * 0.6, s * 0.2, s * 1.2), ink);
    } else if (kind == "markin" || kind == "markout") {
      // For markin the bracket opens to the right and the triangle points right, out of it;
      // markout is the mirror image.
      double d = kind == "markin" ? 1 : -1;
      QPainterPath b;
      b.moveTo(c.x() - d * s * 0.1, c.y() - s * 0.7);
      b.lineTo(c.x() - d * s * 0.5, c.y() - s * 0.7);
      b.lineTo(c.x() - d * s * 0.5, c.y() + s * 0.7);
      b.lineTo(c.x() - d * s * 0.1, c.y() + s * 0.7);
      p.drawPath(b);
      Tri(p, {c.x() + d * s * 0.65, c.y()}, {c.x() + d * s * 0.05, c.y() - s * 0.4}, {c.x() + d * s * 0.05, c.y() + s * 0.4}, ink);
    } else if (kind == "cut") {
      p.drawEllipse(QPointF(c.x() - s * 0.45, c.y() + s * 0.45), s * 0.25, s * 0.25);
      p.drawEllipse(QPointF(c.x() + s * 0.45, c.y() + s * 0.45), s * 0.25, s * 0.25);
      p.drawLine(QPointF(c.x() - s * 0.3, c.y() + s * 0.25), QPointF(c.x() + s * 0.45, c.y() - s * 0.7));
      p.drawLine(QPointF(c.x() + s * 0.3, c.y() + s * 0.25), QPointF(c.x() - s * 0.45, c.y() - s * 0.7));
    } else if (kind == "clear") {
      p.drawEllipse(c, s * 0.6, s * 0.6);
      // The stroke ends on the circle, as 0.6 times the cosine of 45 degrees is about 0.42.
      p.drawLine(QPointF(c.x() - s * 0.42, c.y() + s * 0.42), QPointF(c.x() + s * 0.42, c.y() - s * 0.42));
    } else if (kind == "preview") {
      QPainterPath eye;
      eye.moveTo(c.x() - s * 0.8, c.y());
      eye.quadTo(c.x(), c.y() - s * 0.8, c.x() + s * 0.8, c.y());
      eye.quadTo(c.x(), c.y() + s * 0.8, c.x() - s * 0.8, c.y());
      p.drawPath(eye);
      p.setBrush(ink);
      p.drawEllipse(c, s * 0.2, s * 0.2);
    } else if (kind == "add") {
      p.setPen(QPen(ink, 3, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(c.x() - s * 0.55, c.y()), QPointF(c.x() + s * 0.55, c.y()));
      p.drawLine(QPointF(c.x(), c.y() - s * 0.55), QPointF(c.x(), c.y() + s * 0.55));
    } else if (kind == "autosplit") {
      QPainterPath z;
      z.moveTo(c.x() - s * 0.8, c.y() + s * 0.4);
      z.lineTo(c.x() - s * 0.3, c.y() - s * 0.4);
      z.lineTo(c.x() + s * 0.2, c.y() + s * 0.4);
      z.lineTo(c.x() + s * 0.7, c.y() - s * 0.4);
      p.drawPath(z);
      p.drawLine(QPointF(c.x() - s * 0.05, c.y() - s * 0.8), QPointF(c.x() - s * 0.05, c.y() + s * 0.8));
    } else if (kind == "split" || kind == "join") {
      bool split = kind == "split";
      // These signs are wider than the square that s describes and reach 1.6 * s to each side, so
      // they need a wide button. In the 112 x 48 strips the area is 104 x 40, s is 20 and the sign
      // spans 64 pixels.
      double x0 = c.x() - s * 1.6, x1 = c.x() + s * 1.6;
      p.setPen(QPen(ink, 2.5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
      if (split) {
        p.drawLine(QPointF(x0, c.y()), QPointF(c.x() - s * 0.2, c.y()));
        p.drawLine(QPointF(c.x() - s * 0.2, c.y()), QPointF(x1 - s * 0.3, c.y() - s * 0.6));
        p.drawLine(QPointF(c.x() - s * 0.2, c.y()), QPointF(x1 - s * 0.3, c.y() + s * 0.6));
        Tri(p, {x1, c.y() - s * 0.75}, {x1 - s * 0.55, c.y() - s * 0.8}, {x1 - s * 0.25, c.y() - s * 0.3}, ink);
        Tri(p, {x1, c.y() + s * 0.75}, {x1 - s * 0.55, c.y() + s * 0.8}, {x1 - s * 0.25, c.y() + s * 0.3}, ink);
      } else {
        p.drawLine(QPointF(x0, c.y() - s * 0.6), QPointF(c.x() + s * 0.1, c.y()));
        p.drawLine(QPointF(x0, c.y() + s * 0.6), QPointF(c.x() + s * 0.1, c.y()));
        p.drawLine(QPointF(c.x() + s * 0.1, c.y()), QPointF(x1 - s * 0.4, c.y()));
        Tri(p, {x1, c.y()}, {x1 - s * 0.5, c.y() - s * 0.35}, {x1 - s * 0.5, c.y() + s * 0.35}, ink);
      }
    } else if (kind == "stop") {
      p.fillRect(QRectF(c.x() - s * 0.5, c.y() - s * 0.5, s, s), QColor(0xB0, 0x28, 0x28));
    } else if (kind == "min") {
      p.drawLine(QPointF(c.x() - s * 0.5, c.y() + s * 0.45), QPointF(c.x() + s * 0.5, c.y() + s * 0.45));
    } else if (kind == "max") {
      p.drawRect(QRectF(c.x() - s * 0.55, c.y() - s * 0.5, s * 1.1, s * 1.0));
    } else if (kind == "restore") {
      p.drawRect(QRectF(c.x() - s * 0.6, c.y() - s * 0.2, s * 0.8, s * 0.7));
      p.drawLine(QPointF(c.x() - s * 0.3, c.y() - s * 0.5), QPointF(c.x() + s * 0.55, c.y() - s * 0.5));
      p.drawLine(QPointF(c.x() + s * 0.55, c.y() - s * 0.5), QPointF(c.x() + s * 0.55, c.y() + s * 0.2));
    } else if (kind == "close") {
      p.drawLine(QPointF(c.x() - s * 0.45, c.y() - s * 0.45), QPointF(c.x() + s * 0.45, c.y() + s * 0.45));
      p.drawLine(QPointF(c.x() + s * 0.45, c.y() - s * 0.45), QPointF(c.x() - s * 0.45, c.y() + s * 0.45));
    } else if (kind == "help") {
      QPainterPath q;
      q.moveTo(c.x() - s * 0.35, c.y() - s * 0.3);
      q.cubicTo(c.x() - s * 0.35, c.y() - s * 0.85, c.x() + s * 0.45, c.y() - s * 0.85, c.x() + s * 0.4, c.y() - s * 0.3);
      q.cubicTo(c.x() + s * 0.35, c.y(), c.x(), c.y() - s * 0.05, c.x(), c.y() + s * 0.3);
      p.drawPath(q);
      p.setBrush(ink);
      p.setPen(Qt::NoPen);
      p.drawEllipse(QPointF(c.x(), c.y() + s * 0.65), 1.6, 1.6);
    } else if (kind == "left" || kind == "right") {
      double d = kind == "left" ? 1 : -1;
      Tri(p, {c.x() - d * s * 0.35, c.y()}, {c.x() + d * s * 0.35, c.y() - s * 0.5}, {c.x() + d * s * 0.35, c.y() + s * 0.5}, ink);
    } else if (kind == "logo") {
      p.setBrush(QColor(0xF2, 0xA9, 0x3B));
      p.setPen(Qt::NoPen);
      p.drawEllipse(c, s * 0.85, s * 0.85);
      Tri(p, {c.x() - s * 0.3, c.y() - s * 0.45}, {c.x() - s * 0.3, c.y() + s * 0.45}, {c.x() + s * 0.5, c.y()}, QColor(0x17, 0x30, 0x4F));
    }
    p.restore();
  };
}

// Nine-slice frame pictures: corners 8 x 8, edges and centre 8 x 8.
void FramePics(const std::string& prefix, uint32_t edge, uint32_t inside, uint32_t outside) {
  // The frame is drawn once at 24 x 24 and cut into nine tiles. The corner arcs, with radius 5
  // from an edge at 1.5, end at 6.5 and so stay inside the 8-pixel corner tiles; the side tiles
  // hold a straight line and the centre a flat colour. A larger radius or a smaller n could let
  // the curve run into the side tiles.
  const int n = 8;
  QImage full = NewPic(3 * n, 3 * n, outside);
  QPainter p(&full);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(C(edge), 1));
  p.setBrush(C(inside));
  p.drawRoundedRect(QRectF(1.5, 1.5, 3 * n - 3.0, 3 * n - 3.0), 5, 5);
  p.end();
  const char* names[9] = {"tl", "tp", "tr", "lp", "cp", "rp", "bl", "bp", "br"};
  // The names run row by row: i = 5 is "rp", column 2 of row 1, copied from x = 16, y = 8. The
  // frame helper in Text builds the same names.
  for (int i = 0; i < 9; ++i) g_pics[prefix + names[i] + ".bmp"] = full.copy((i % 3) * n, (i / 3) * n, n, n);
}

// Builds the description line by line in L and joins it at the end; button and frame append whole
// sections through add. A name after an asterisk refers to the section of that name. Sizes and
// positions are fixed numbers that have to agree with the pictures from MakePictures, so change
// both together.
std::string Text() {
  std::vector<std::string> L;
  auto add = [&](const std::string& s) { L.push_back(s); };
  auto button = [&](const std::string& name, const std::string& pic, const std::string& extra = "") {
    add("[" + name + "]");
    add("type = button");
    if (!extra.empty()) add(extra);
    add("child(R) = " + pic);
    add("");
  };
  auto frame = [&](const std::string& name, const std::string& prefix, int w, int h, const std::string& style) {
    add("[" + name + "]");
    add("type = pattern");
    add("style = " + style);
    add("width = " + std::to_string(w));
    add("height = " + std::to_string(h));
    for (const char* part : {"TL", "TP", "TR", "LP", "CP", "RP", "BL", "BP", "BR"}) {
      std::string lower = part;
      // This works for the capital letters A to Z, which is what the part names consist of. "TL"
      // gives "tl" and so frame\panel_tl.bmp, a key that FramePics has stored.
      for (char& ch : lower) ch = static_cast<char>(ch - 'A' + 'a');
      add(std::string("child(") + part + ") = frame\\" + prefix + lower + ".bmp");
    }
    add("");
  };
  add("// Cutweave skin \"skinblue\": 800 x 600, six rows stacked in [Main]");
  add("");
  add("[Main]");
  add("type = group");
  add("style = xinc,yinc");
  add("width = 800");
  add("height = 600");
  // The notes give the row heights, which add up to the height of [Main]: 43 + 31 + 345 + 44 + 120
  // + 17 = 600. They go into the text as well, where the line reader removes them as comments. The
  // _ in the later rows places each one after the row before.
  add("child(0,0) = *TitleBar      // 43");
  add("child(0,_) = *ToolRow       // 31");
  add("child(0,_) = *WorkRow       // 345");
  add("child(0,_) = *ButtonBar     // 44");
  add("child(0,_) = *ClipStrip     // 120");
  add("child(0,_) = *BottomEdge    // 17");
  add("");
  // Row 1: the title bar.
  add("[TitleBar]");
  add("type = pattern");
  add("width = 100%");
  add("height = 43");
  add("child(TL) = *TitleLeft");
  add("child(TP) = title\\title_mid.bmp");
  add("child(TR) = *TitleRight");
  add("");
  add("[TitleLeft]");
  add("type = group");
  add("child(0,0) = title\\title_left.bmp");
  add("child(12,9) = *Tavolex");
  add("child(46,15) = @Logo");
  add("");
  add("[TitleRight]");
  add("type = group");
  add("child(0,0) = title\\title_right.bmp");
  // The buttons are 26 pixels wide and stand 30 apart, which leaves gaps of 4. The last one ends
  // at 136 of the 150 pixels of title_right.bmp.
  add("child(20,10) = *Help");
  add("child(50,10) = *Minimize");
  add("child(80,10) = *SizeButtons");
  add("child(110,10) = *Close");
  add("");
  add("[SizeButtons]");
  add("type = group");
  add("style = cascade");
  add("child(0,0) = *Maximize");
  add("child(0,0) = *Restore");
  add("");
  // Row 2: the tool row.
  add("[ToolRow]");
  add("type = group");
  add("width = 100%");
  add("height = 31");
  // The widths fill the row at 800 pixels: 16 for edge_l.bmp, then 209, 355 and 220. Of the three
  // parts, TimePart alone carries xinc.
  add("child(0,0) = bar\\edge_l.bmp");
  add("child(_,0) = *AddPart");
  add("child(_,0) = *TimePart");
  add("child(_,0) = *OutputPart");
  add("");
  add("[AddPart]");
  add("type = group");
  add("style = cascade");
  add("width = 209");
  add("height = 31");
  add("child(0,0) = bar\\bar31.bmp,xfit");
  add("child(4,3) = *Add");
  // The label starts 8 pixels after the Add button, which covers 4 to 76. Being 7 pixels high at y
  // = 12, it lies on rows 12 to 18 of the bar, and MakePictures gives it the bar's colours for
  // those rows.
  add("child(84,12) = bar\\lbl_input.bmp");
  add("");
  add("[TimePart]");
  add("type = group");
  add("style = cascade,xinc");
  add("width = 355");
  add("height = 31");
  add("child(0,0) = bar\\bar31.bmp,xfit");
  add("child(88,2) = bar\\timeframe.bmp");
  add("child(90,4) = *LeftFrame");
  add("");
  add("[OutputPart]");
  add("type = group");
  add("style = cascade");
  add("width = 220");
  add("height = 31");
  add("child(0,0) = bar\\bar31.bmp,xfit");
  add("child(12,12) = bar\\lbl_output.bmp");
  add("child(-16,0) = bar\\edge_r.bmp");
  add("");
  add("[LeftFrame]");
  add("type = window");
  add("width = 175");
  add("height = 23");
  add("");
  // Row 3: input list, player area, output list.
  add("[WorkRow]");
  add("type = group");
  add("style = xinc,yinc");
  add("width = 100%");
  add("height = 345");
  add("child(0,0) = *InputPane");
  add("child(_,0) = *PlayerArea");
  add("child(_,0) = *OutputPane");
  add("");
  add("[InputPane]");
  add("type = group");
  add("style = cascade,yinc");
  add("width = 226");
  add("height = 345");
  // The same colour is passed to FramePics as the outside, so the rounded corners of the frame
  // merge into this background.
  add("child(0,0) = {C6D4E4,100%,100%}");
  // Frame and window are nested by fixed margins: 4 pixels around the frame, 226 - 8 = 218 and 345
  // - 8 = 337, then 6 more around the window, giving 206 x 325. [OutputPane] follows the same sums
  // with a width of 220.
  add("child(4,4) = *InputFrame");
  add("child(10,10) = *InputWindow");
  add("");
  frame("InputFrame", "panel_", 218, 337, "yinc");
  add("[InputWindow]");
  add("type = window");
  add("style = yinc");
  add("width = 206");
  add("height = 325");
  add("");
  add("[PlayerArea]");
  add("type = group");
  add("style = xinc,yinc");
  add("width = 354");
  add("height = 345");
  add("child(0,0) = *Screen");
  add("child(0,_) = *SliderRows");
  add("");
  add("[Screen]");
  add("type = group");
  add("style = cascade,xinc,yinc");
  add("width = 354");
  add("height = 285");
  add("child(0,0) = {C6D4E4,100%,100%}");
  add("child(4,4) = *ScreenFrame");
  // The margins are 4 pixels around the frame and 8 more inside it: 354 - 24 = 330 and 285 - 24 =
  // 261. ControlPage covers the same area as ScreenInner, whose two windows stack to 201 + 60 =
  // 261.
  add("child(12,12) = *ScreenInner");
  add("child(12,12) = *ControlPage");
  add("");
  frame("ScreenFrame", "screen_", 346, 277, "xinc,yinc");
  add("[ScreenInner]");
  add("type = group");
  add("style = xinc,yinc");
  add("width = 330");
  add("height = 261");
  add("child(0,0) = *Player_Window");
  add("child(0,_) = *Logging");
  add("");
  add("[Player_Window]");
  add("type = window");
  add("style = xinc,yinc");
  add("width = 330");
  add("height = 201");
  add("");
  add("[Logging]");
  add("type = window");
  add("style = xinc");
  add("width = 330");
  add("height = 60");
  add("");
  add("[ControlPage]");
  add("type = window");
  add("style = xinc,yinc");
  add("width = 330");
  add("height = 261");
  add("");
  add("[SliderRows]");
  add("type = group");
  add("style = cascade,xinc");
  add("width = 354");
  add("height = 60");
  add("child(0,0) = bar\\slider_bg.bmp,xfit");
  add("child(6,8) = *LeftSlider");
  add("child(12,40) = *ProgressBar");
  add("");
  add("[LeftSlider]");
  add("type = button");
  add("style = xinc");
  add("width = 342");
  add("height = 24");
  add("child(BACK) = slider\\back.bmp");
  add("child(SELECT) = slider\\select.bmp");
  add("child(THUMB) = slider\\thumb.bmp");
  add("child(ZLEFT) = slider\\zleft.bmp");
  add("child(ZRIGHT) = slider\\zright.bmp");
  add("");
  add("[ProgressBar]");
  add("type = window");
  add("style = xinc");
  add("width = 330");
  add("height = 12");
  add("");
  add("[OutputPane]");
  add("type = group");
  add("style = cascade,yinc");
  add("width = 220");
  add("height = 345");
  add("child(0,0) = {C6D4E4,100%,100%}");
  add("child(4,4) = *OutputFrame");
  add("child(10,10) = *OutputWindow");
  add("");
  frame("OutputFrame", "panel_", 212, 337, "yinc");
  add("[OutputWindow]");
  add("type = window");
  add("style = yinc");
  add("width = 200");
  add("height = 325");
  add("");
  // Row 4: the button bar.
  add("[ButtonBar]");
  add("type = group");
  add("style = cascade");
  add("width = 100%");
  add("height = 44");
  add("child(0,0) = bar\\bar44.bmp,xfit");
  add("child(10,6) = *AutoSplit");
  // The filter-mode buttons: cut and merge, then the TITLE, AUDIO and EFFECT modes.
  add("child(90,6) = *CutMode");
  // The mode buttons are 46 wide and 49 apart. From Begin on, the buttons are 38 wide and 42 apart
  // within each group, and y = 6 centres their height of 32 in the 44 of the bar.
  add("child(139,6) = *TitleMode");
  add("child(188,6) = *AudioMode");
  add("child(237,6) = *EffectMode");
  add("child(292,6) = *Begin");
  add("child(334,6) = *Prev");
  add("child(376,6) = *Play");
  add("child(376,6) = *Pause");
  add("child(418,6) = *Next");
  add("child(460,6) = *End");
  add("child(586,6) = *MarkIn");
  add("child(628,6) = *MarkOut");
  add("child(670,6) = *Cut");
  add("child(712,6) = *Clear");
  add("child(754,6) = *Preview");
  add("");
  // Row 5: the clip strip with the job buttons.
  add("[ClipStrip]");
  add("type = group");
  add("width = 100%");
  add("height = 120");
  add("child(0,0) = *ClipLeftPart");
  add("child(_,0) = *ClipPane");
  // 152 is the 24 of this part plus the 128 of JobPart, which follows it. With the 24 of
  // ClipLeftPart, 800 - 24 - 152 leaves 624 for the pane between, and the 620 of ClipFrame sits in
  // it with 2 pixels at each side.
  add("child(-152,0) = *ClipRightPart");
  add("child(_,0) = *JobPart");
  add("");
  add("[ClipLeftPart]");
  add("type = group");
  add("style = cascade");
  add("width = 24");
  add("height = 120");
  add("child(0,0) = *ClipLeftBack");
  add("child(2,10) = *ClipLeft");
  add("child(2,10) = *FilterLeft");
  add("");
  add("[ClipRightPart]");
  add("type = group");
  add("style = cascade");
  add("width = 24");
  add("height = 120");
  add("child(0,0) = *ClipRightBack");
  add("child(2,10) = *ClipRight");
  add("child(2,10) = *FilterRight");
  add("");
  for (const char* a : {"ClipLeftBack", "ClipRightBack"}) {
    add(std::string("[") + a + "]");
    add("type = animate");
    add("child(0) = clip\\side0.bmp");
    add("child(1) = clip\\side1.bmp");
    add("");
  }
  add("[ClipPane]");
  add("type = group");
  add("style = cascade");
  add("width = 100%");
  add("height = 120");
  add("child(0,0) = *ClipBack");
  add("child(2,6) = *ClipFrame");
  add("child(8,12) = *ClipWindow");
  add("");
  add("[ClipBack]");
  add("type = animate");
  add("width = 100%");
  add("height = 100%");
  add("child(0) = {" "E6EDF5" ",100%,100%}");
  add("child(1) = {" "F4EEE2" ",100%,100%}");
  add("");
  frame("ClipFrame", "panel_", 620, 108, "xinc");
  add("[ClipWindow]");
  add("type = window");
  add("style = xinc");
  add("width = 608");
  add("height = 96");
  add("");
  add("[JobPart]");
  add("type = group");
  add("style = cascade");
  add("width = 128");
  add("height = 120");
  add("child(0,0) = clip\\job_bg.bmp");
  add("child(8,8) = *Split");
  add("child(8,8) = *Split_Stop");
  // Two rows of 112 x 48 buttons with 8 pixels around each: 8 + 48 + 8 = 64, and 64 + 48 + 8 =
  // 120. A stop button lies exactly on the button it goes with.
  add("child(8,64) = *Join");
  add("child(8,64) = *Join_Stop");
  add("");
  // Row 6: the bottom edge.
  add("[BottomEdge]");
  add("type = group");
  add("width = 100%");
  add("height = 17");
  add("child(0,0) = bar\\bottom_l.bmp");
  add("child(_,0) = bar\\bottom_m.bmp,xfit");
  add("child(-16,0) = bar\\bottom_r.bmp");
  add("");
  // The buttons.
  button("Tavolex", "button\\logo.bmp");
  button("Help", "button\\help.bmp");
  button("Minimize", "button\\minimize.bmp");
  button("Maximize", "button\\maximize.bmp");
  button("Restore", "button\\restore.bmp");
  button("Close", "button\\close.bmp");
  button("Add", "button\\add.bmp");
  button("AutoSplit", "button\\autosplit.bmp");
  for (const char* b : {"Begin", "Prev", "Play", "Pause", "Next", "End", "MarkIn", "MarkOut", "Cut", "Clear", "Preview"}) {
    std::string lower = b;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    button(b, "button\\" + lower + ".bmp");
  }
  for (const char* m : {"CutMode", "TitleMode", "AudioMode", "EffectMode"}) {
    std::string lower = m;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    button(m, "button\\" + lower + ".bmp");
  }
  // The pages of the plug-ins that come with the program: placed nowhere (a page lies on
  // ControlPage), each with the picture of its mode's button, which the page takes before it
  // binds its window here.
  const char* pages[][2] = {{"ColourPage", "effectmode"}, {"TitlePage", "titlemode"}, {"VolumePage", "audiomode"},
                            {"DissolvePage", "cutmode"}, {"CrossfadePage", "cutmode"}};
  for (const auto& pg : pages) {
    add(std::string("[") + pg[0] + "]");
    add("type = window");
    add(std::string("child(ICON) = button\\") + pg[1] + ".bmp");
    add("");
  }
  button("ClipLeft", "button\\clipleft.bmp");
  button("FilterLeft", "button\\clipleft.bmp");
  button("ClipRight", "button\\clipright.bmp");
  button("FilterRight", "button\\clipright.bmp");
  button("Split", "button\\split.bmp");
  button("Split_Stop", "button\\split_stop.bmp");
  button("Join", "button\\join.bmp");
  button("Join_Stop", "button\\join_stop.bmp");
  std::string out;
  // The last line needs its line end too, since the line reader does not return a line that has
  // none.
  for (auto& l : L) out += l + "\r\n";
  return out;
}

// Draws each picture that Text names and files it in g_pics under that name. The bar and title
// pieces share their gradients, and the labels laid over them take the colours of the rows they
// cover, so that no seam shows.
void MakePictures() {
  // Title bar.
  QImage mid = NewPic(8, 43);
  FillGradient(mid, kTitleTop, kTitleBottom);
  g_pics["title\\title_mid.bmp"] = mid;
  QImage left = NewPic(260, 43);
  FillGradient(left, kTitleTop, kTitleBottom);
  g_pics["title\\title_left.bmp"] = left;
  QImage right = NewPic(150, 43);
  FillGradient(right, kTitleTop, kTitleBottom);
  g_pics["title\\title_right.bmp"] = right;
  QImage logo = NewPic(TextWidth("KV CUTWEAVE", 2), 14);
  // Text places @Logo at y = 15 and this picture is 14 high, so its background runs from row 15 to
  // row 28 of the 43-row title gradient.
  FillGradient(logo, Gradient(kTitleTop, kTitleBottom, 15, 43), Gradient(kTitleTop, kTitleBottom, 28, 43));
  DrawText(logo, 0, 0, "KV CUTWEAVE", 0xF4F8FC, 2);
  g_pics["11.bmp"] = logo;
  // Bars.
  QImage bar31 = NewPic(4, 31);
  FillGradient(bar31, kBarTop, kBarBottom);
  g_pics["bar\\bar31.bmp"] = bar31;
  QImage bar44 = NewPic(4, 44);
  FillGradient(bar44, kBarTop, kBarBottom);
  g_pics["bar\\bar44.bmp"] = bar44;
  QImage edge = NewPic(16, 31);
  FillGradient(edge, kBarTop, kBarBottom);
  // Draws the outer border in column 0; the mirrored copy for edge_r.bmp has it in its last
  // column.
  for (int y = 0; y < 31; ++y) edge.setPixel(0, y, 0xFF000000u | kBottom);
  g_pics["bar\\edge_l.bmp"] = edge;
  QImage edgeR = edge.mirrored(true, false);
  g_pics["bar\\edge_r.bmp"] = edgeR;
  for (auto [n, t] : {std::pair<const char*, const char*>{"bar\\lbl_input.bmp", "INPUT"}, {"bar\\lbl_output.bmp", "OUTPUT"}}) {
    QImage l = NewPic(TextWidth(t, 1), 7);
    FillGradient(l, Gradient(kBarTop, kBarBottom, 12, 31), Gradient(kBarTop, kBarBottom, 18, 31));
    DrawText(l, 0, 0, t, 0x3A5579, 1);
    g_pics[n] = l;
  }
  QImage tf = NewPic(179, 27, 0x0B1119);
  {
    QPainter p(&tf);
    p.setPen(C(kScreenEdge));
    // An outline drawn with a one-pixel pen comes out one pixel wider and higher than the numbers
    // passed, so 178 x 26 covers the 179 x 27 picture to its last column and row. The thumb below
    // is outlined the same way.
    p.drawRect(0, 0, 178, 26);
  }
  g_pics["bar\\timeframe.bmp"] = tf;
  QImage sb = NewPic(4, 60);
  FillGradient(sb, kBarTop, kBarBottom);
  g_pics["bar\\slider_bg.bmp"] = sb;
  QImage bl = NewPic(16, 17), bm = NewPic(8, 17), br;
  FillGradient(bl, 0x2B4C7E, kBottom);
  FillGradient(bm, 0x2B4C7E, kBottom);
  br = bl.mirrored(true, false);
  g_pics["bar\\bottom_l.bmp"] = bl;
  g_pics["bar\\bottom_m.bmp"] = bm;
  g_pics["bar\\bottom_r.bmp"] = br;
  // Frames.
  FramePics("frame\\panel_", kPanelEdge, kPanel, 0xC6D4E4);
  FramePics("frame\\screen_", kScreenEdge, kScreen, 0xC6D4E4);
  // Slider.
  QImage back = NewPic(64, 8, 0x8DA5C3);
  {
    QPainter p(&back);
    p.fillRect(0, 1, 64, 6, C(0x24364F));
  }
  g_pics["slider\\back.bmp"] = back;
  QImage sel = NewPic(32, 8, 0x3D8BE0);
  g_pics["slider\\select.bmp"] = sel;
  QImage thumb = NewPic(7, 24, 0xFDFEFF);
  {
    QPainter p(&thumb);
    p.setPen(C(0x234A7A));
    p.drawRect(0, 0, 6, 23);
    p.fillRect(2, 6, 3, 12, C(0x3D7BD0));
  }
  g_pics["slider\\thumb.bmp"] = thumb;
  g_pics["slider\\zleft.bmp"] = Strip(12, 24, Glyph("left"), 3);
  g_pics["slider\\zright.bmp"] = Strip(12, 24, Glyph("right"), 3);
  // Clip strip.
  for (auto [n, c] : {std::pair<const char*, uint32_t>{"clip\\side0.bmp", kClipBack}, {"clip\\side1.bmp", kClipBackFilter}}) {
    QImage s = NewPic(24, 120);
    FillGradient(s, c, Gradient(c, 0xB9CADF, 1, 2));
    g_pics[n] = s;
  }
  QImage job = NewPic(128, 120);
  FillGradient(job, kBarTop, kBarBottom);
  g_pics["clip\\job_bg.bmp"] = job;
  // Buttons.
  g_pics["button\\logo.bmp"] = Strip(26, 26, Glyph("logo"), 13);
  g_pics["button\\help.bmp"] = Strip(26, 22, Glyph("help"), 5);
  g_pics["button\\minimize.bmp"] = Strip(26, 22, Glyph("min"), 5);
  g_pics["button\\maximize.bmp"] = Strip(26, 22, Glyph("max"), 5);
  g_pics["button\\restore.bmp"] = Strip(26, 22, Glyph("restore"), 5);
  g_pics["button\\close.bmp"] = Strip(26, 22, Glyph("close"), 5);
  g_pics["button\\add.bmp"] = Strip(72, 25, Glyph("add"));
  g_pics["button\\autosplit.bmp"] = Strip(72, 32, Glyph("autosplit"));
  for (const char* b : {"begin", "prev", "play", "pause", "next", "end", "markin", "markout", "cut", "clear", "preview"})
    g_pics[std::string("button\\") + b + ".bmp"] = Strip(38, 32, Glyph(b), 8);
  for (auto [pic, label] : {std::pair<const char*, const char*>{"cutmode", "Cut"}, {"titlemode", "Title"},
                             {"audiomode", "Audio"}, {"effectmode", "Effect"}})
    g_pics[std::string("button\\") + pic + ".bmp"] = Strip(46, 32, Label(label), 8);
  g_pics["button\\clipleft.bmp"] = Strip(20, 100, Glyph("left"), 5);
  g_pics["button\\clipright.bmp"] = Strip(20, 100, Glyph("right"), 5);
  g_pics["button\\split.bmp"] = Strip(112, 48, Glyph("split"), 8);
  g_pics["button\\split_stop.bmp"] = Strip(112, 48, Glyph("stop"), 8);
  g_pics["button\\join.bmp"] = Strip(112, 48, Glyph("join"), 8);
  g_pics["button\\join_stop.bmp"] = Strip(112, 48, Glyph("stop"), 8);
}

std::vector<uint8_t> Bmp(const QImage& img) {
  QByteArray a;
  QBuffer b(&a);
  b.open(QIODevice::WriteOnly);
  // RGB888 has no fourth byte, so the unused one of the RGB32 pictures is dropped before encoding.
  img.convertToFormat(QImage::Format_RGB888).save(&b, "BMP");
  return std::vector<uint8_t>(a.begin(), a.end());
}
}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: skingen OUT.zip [ICON.png [PICTURE_DIR]]\n");
    return 2;
  }
  // Set before the application object is created, because Qt picks its platform plug-in at that
  // moment; with offscreen the tool runs without a display. The object has to exist before
  // MakePictures, since Label draws text with fonts.
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  MakePictures();
  std::string text = Text();
  ZipWriter zip;
  zip.Add("skinblue.txt", std::vector<uint8_t>(text.begin(), text.end()), true);
  for (const auto& [name, img] : g_pics) zip.Add(name, Bmp(img), true);
  std::vector<uint8_t> bytes = zip.Finish();
  QFile out(QString::fromLocal8Bit(argv[1]));
  if (!out.open(QIODevice::WriteOnly) ||
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<qint64>(bytes.size())) !=
          static_cast<qint64>(bytes.size())) {
    std::fprintf(stderr, "skingen: cannot write %s\n", argv[1]);
    return 1;
  }
  if (argc > 2) {
    // The program's icon: the logo button's picture, larger.
    QImage icon(48, 48, QImage::Format_ARGB32);
    // A new QImage holds undefined pixels, and the area outside the disc has to be transparent in
    // the icon.
    icon.fill(Qt::transparent);
    {
      QPainter p(&icon);
      p.setRenderHint(QPainter::Antialiasing);
      // Here the callback from Glyph is run directly, without Strip. The 48 x 48 area gives s = 24
      // and a disc of radius 20.4; the colour argument has no effect on the logo, which brings its
      // own colours.
      Glyph("logo")(p, QRectF(0, 0, 48, 48), C(kTitleBottom));
    }
    if (!icon.save(QString::fromLocal8Bit(argv[2]), "PNG")) {
      std::fprintf(stderr, "skingen: cannot write %s\n", argv[2]);
      return 1;
    }
  }
  if (argc > 3) {
    QDir dir(QString::fromLocal8Bit(argv[3]));
    dir.mkpath(".");
    QFile t(dir.filePath("skinblue.txt"));
    if (t.open(QIODevice::WriteOnly)) t.write(text.data(), static_cast<qint64>(text.size()));
    for (const auto& [name, img] : g_pics) {
      // The backslash becomes an underscore, so the pictures lie in one directory without
      // subfolders: button\play.bmp is saved as button_play.png.
      QString n = QString::fromStdString(name).replace('\\', '_');
      img.save(dir.filePath(n.replace(".bmp", ".png")));
    }
  }
  return 0;
}
