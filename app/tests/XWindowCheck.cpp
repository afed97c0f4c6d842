// Test helper under an X server: waits for the top-level window named by its title, grabs the
// screen around it into a PNG, prints the window's place, and can ask the window to close
// (WM_DELETE_WINDOW).
//   xwindowcheck grab TITLE OUT.png   -> prints "x y w h"
//   xwindowcheck close TITLE
//   xwindowcheck colourful IN.png X Y W H   -> 0 when a fifth of the rectangle is strongly coloured
#include <QColor>
#include <QImage>
#include <QRect>
#include <QString>

#include "app/skin/tools/SkinPalette.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

namespace {
Window Find(Display* d, Window w, const char* title) {
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    bool match = std::strcmp(name, title) == 0;
    XFree(name);
    XWindowAttributes a;
    if (match && XGetWindowAttributes(d, w, &a) && a.map_state == IsViewable) return w;
  }
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  Window found = 0;
  for (unsigned i = 0; i < n && !found; ++i) found = Find(d, kids[i], title);
  if (kids) XFree(kids);
  return found;
}
}  // namespace

// The share of strongly coloured pixels in a rectangle of a PNG (a picture, not the skin's greys).
int Colourful(int argc, char** argv) {
  if (argc < 7) return 2;
  QImage img(QString::fromLocal8Bit(argv[2]));
  QRect r(std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  r = r.intersected(img.rect());
  if (img.isNull() || r.isEmpty()) return 2;
  long coloured = 0, all = 0;
  for (int y = r.top(); y <= r.bottom(); ++y)
    for (int x = r.left(); x <= r.right(); ++x, ++all) {
      QColor c = QColor::fromRgb(img.pixel(x, y));
      if (c.hsvSaturation() > 120 && c.value() > 80) ++coloured;
    }
  std::printf("%.1f %% of the pixels are coloured\n", 100.0 * coloured / all);
  return coloured * 5 > all ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  if (std::string(argv[1]) == "colourful") return Colourful(argc, argv);
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fprintf(stderr, "no display\n");
    return 2;
  }
  Window w = 0;
  for (int i = 0; i < 300 && !w; ++i) {
    w = Find(d, DefaultRootWindow(d), argv[2]);
    if (!w) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!w) {
    std::fprintf(stderr, "window \"%s\" not found\n", argv[2]);
    return 1;
  }
  std::string cmd = argv[1];
  if (cmd == "close") {
    XEvent ev{};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = w;
    ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(d, w, False, NoEventMask, &ev);
    XFlush(d);
    XCloseDisplay(d);
    return 0;
  }
  if (cmd != "grab" || argc < 4) return 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));  // let it paint
  XWindowAttributes a;
  XGetWindowAttributes(d, w, &a);
  int x, y;
  Window child;
  XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  int sw = DisplayWidth(d, DefaultScreen(d)), sh = DisplayHeight(d, DefaultScreen(d));
  XImage* img = XGetImage(d, DefaultRootWindow(d), 0, 0, sw, sh, AllPlanes, ZPixmap);
  if (!img) return 1;
  QImage out(sw, sh, QImage::Format_RGB32);
  for (int py = 0; py < sh; ++py)
    for (int px = 0; px < sw; ++px) out.setPixel(px, py, 0xFF000000u | (XGetPixel(img, px, py) & 0xFFFFFF));
  XDestroyImage(img);
  out.save(QString::fromLocal8Bit(argv[3]));
  std::printf("window at %d %d, %d x %d\n", x, y, a.width, a.height);
  XCloseDisplay(d);
  // The look: the window's size, its rounded shape and pixels of the skin's colours.
  using namespace skinpalette;
  int bad = 0;
  auto expect = [&](int px, int py, uint32_t want, const char* what) {
    uint32_t got = out.pixel(x + px, y + py) & 0xFFFFFF;
    if (got != want) {
      std::printf("FAIL %s at (%d, %d): %06X, expected %06X\n", what, px, py, got, want);
      ++bad;
    }
  };
  if (a.width != 800 || a.height != 600) {
    std::printf("FAIL window size %d x %d, expected the skin's 800 x 600\n", a.width, a.height);
    ++bad;
  }
  uint32_t root = out.pixel(sw - 1, sh - 1) & 0xFFFFFF;
  expect(0, 0, root, "rounded top-left corner (outside the shape)");
  expect(799, 0, root, "rounded top-right corner");
  expect(0, 599, root, "rounded bottom-left corner");
  expect(799, 599, root, "rounded bottom-right corner");
  expect(400, 0, kTitleTop, "title bar, first row");
  expect(400, 42, kTitleBottom, "title bar, last row");
  expect(7, 1, Gradient(kTitleTop, kTitleBottom, 1, 43), "title bar inside the corner");
  expect(400, 200, kScreen, "player screen");
  expect(100, 200, kPanel, "input list over the skin");
  expect(100, 400, kPanel, "input list over the skin, lower part");
  expect(700, 200, kPanel, "output list over the skin");
  expect(400, 368, Gradient(kBarTop, kBarBottom, 9, 60), "slider over the skin's slider row");
  expect(300, 520, kPanel, "clip list over the skin");
  expect(300, 465, kClipBack, "clip strip background");
  expect(400, 599, kBottom, "bottom edge");
  return bad ? 1 : 0;
}
