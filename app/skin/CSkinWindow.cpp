/*
 * Moves a bound child widget to the place the skin layout gives its object, and hands a button's
 * pictures to the control bound to it. Properties fill the image map and the client, Layout passes
 * down to both, and MoveTo and SetSize raise flags that the next Draw turns into one geometry
 * change. Bind belongs after Layout, because it renders pictures from the laid-out images and may
 * then release them.
 */
#include "app/skin/CSkinWindow.h"

#include "app/skin/CHoverButton.h"
#include "app/skin/CStripButton.h"
#include "app/skin/CThumbSlider.h"
#include "app/skin/CZoomSlider.h"

BOOL CSkinWindow::SetProperty(const std::string& key, const std::string& value) {
  // A value that yields no object adds no entry, yet the key still counts as handled.
  if (key.size() > 5 && key.compare(0, 5, "CHILD") == 0) {
    std::string n = skinvalues::ParseChildName(key.substr(5));
    if (CSkinObj* c = CreateChild(value)) {
      c->parent = this;
      images[n] = c;
    }
    return TRUE;
  }
  if (key == "CLIENT") {
    client = CreateChild(value);
    if (client) client->parent = this;
    return client ? TRUE : FALSE;
  }
  if (key == "STYLE") {
    if (skinvalues::HasStyleWord(value, "REBIND")) rebind = TRUE;
    return CSkinObj::SetProperty(key, value);
  }
  return CSkinObj::SetProperty(key, value);
}

BOOL CSkinWindow::Layout() {
  CSkinObj::Layout();
  // Without its own REBIND style a window takes the flag of its nearest enclosing window, even
  // when that is FALSE. This runs before client->Layout(), so the flag passes down through nested
  // clients.
  if (!rebind) {
    for (CSkinObj* p = parent; p; p = p->parent)
      if (auto* w = dynamic_cast<CSkinWindow*>(p)) {
        rebind = w->rebind;
        break;
      }
  }
  if (client) client->Layout();
  for (auto& [n, img] : images)
    if (!img->Layout()) return FALSE;
  return TRUE;
}

BOOL CSkinWindow::SetSize(int cx, int cy) {
  if (client) client->SetSize(cx, cy);
  resized = TRUE;
  return CSkinObj::SetSize(cx, cy);
}

BOOL CSkinWindow::MoveTo(int x, int y) {
  moved = TRUE;
  return CSkinObj::MoveTo(x, y);
}

// Paints nothing: it applies pending moves and sizes to the widget. The flags are cleared even
// when no widget is bound.
BOOL CSkinWindow::Draw(QPainter*, const RECT*, BOOL) {
  if (!moved && !resized) return FALSE;
  moved = resized = FALSE;
  if (QWidget* w = bound.data()) w->setGeometry(rect.left, rect.top, RectWidth(), RectHeight());
  return TRUE;
}

// With rebind the images stay for a later Bind; otherwise the map is emptied here and
// GetChildBitmap finds nothing afterwards.
BOOL CSkinWindow::Bind(QWidget* window) {
  bound = window;
  if (rebind) {
    if (window) window->setGeometry(rect.left, rect.top, RectWidth(), RectHeight());
  } else {
    ReleaseChildren();
  }
  return TRUE;
}

QImage CSkinWindow::GetChildBitmap(const char* n) {
  auto it = images.find(skintext::Upper(n ? n : ""));
  if (it == images.end()) return QImage();
  QImage img = it->second->RenderToBitmap();
  // A window placed nowhere in the layout was never laid out: its image loads its picture now.
  if (img.isNull() && it->second->Layout()) img = it->second->RenderToBitmap();
  return img;
}

void CSkinWindow::ReleaseChildren() {
  // Images made from child values belong to this window alone; a section named with "*" may be
  // used elsewhere in the skin and stays.
  for (auto& [n, img] : images)
    if (img->generated) Unregister(img);
  images.clear();
}

BOOL CSkinButton::Layout() {
  if (!CSkinWindow::Layout()) return FALSE;
  // A size missing from the skin comes from the OFF picture, or else from one frame of the R
  // strip: a strip 200 wide gives a width of 40.
  if (width == 0 || height == 0) {
    auto off = images.find("OFF");
    auto strip = images.find("R");
    if (off != images.end()) {
      if (width == 0) width = off->second->width;
      if (height == 0) height = off->second->height;
    } else if (strip != images.end()) {
      if (width == 0) width = strip->second->width / 5;
      if (height == 0) height = strip->second->height;
    }
  }
  rect = RECT{0, 0, width, height};
  return TRUE;
}

BOOL CSkinButton::Bind(QWidget* window) {
  auto render = [&](const char* n, QImage& out) {
    auto it = images.find(n);
    if (it == images.end()) return false;
    out = it->second->RenderToBitmap();
    return true;
  };
  QImage r, a, b, c, l, r2, tmp;
  if (render("R", r))
    if (auto* sb = dynamic_cast<CStripButton*>(window)) sb->SetStripBitmap(r);
  bool on = render("ON", a);
  bool thumb2 = false, thumb = false;
  if (render("THUMB2", tmp)) a = tmp, thumb2 = true;
  else if (render("THUMB", tmp)) a = tmp, thumb = true;
  bool off = render("OFF", b);
  if (render("BACK", tmp)) b = tmp;
  bool gray = render("GRAY", c);
  if (render("SELECT", tmp)) c = tmp;
  bool zl = render("ZLEFT", l), zr = render("ZRIGHT", r2);
  // The slider branches are reached when the skin has no ON, OFF or GRAY image; the track then
  // comes from BACK and the band from SELECT.
  if (on || off || gray) {
    if (auto* hb = dynamic_cast<CHoverButton*>(window)) hb->SetBitmaps(a, b, c, FALSE, 0xFF);
  } else if (zl || zr) {
    if (auto* zs = dynamic_cast<CZoomSlider*>(window)) zs->SetBitmaps(b, a, c, l, r2);
  } else if (thumb2) {
    if (auto* ts = dynamic_cast<CThumbButtonSlider*>(window)) ts->SetBitmaps(b, a, c);
  } else if (thumb) {
    if (auto* ts = dynamic_cast<CThumbSlider*>(window)) ts->SetBitmaps(b, a, c);
  }
  // Comes last, because the base may delete the images that render reads.
  return CSkinWindow::Bind(window);
}
