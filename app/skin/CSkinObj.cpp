/*
 * Keeps the process-wide registry of named skin objects and gives them their default geometry,
 * region and property handling. LoadSkin empties the registry, opens the file through the
 * callback, which must be set beforehand, and lets LoaderSink create an object per section and
 * pass it its properties. BindWindow then connects a loaded window object to a widget, and
 * FindByWindow leads back from the widget. A new load drops these bindings, so windows have to be
 * bound again.
 */
#include "app/skin/CSkinObj.h"

#include <QPainter>
#include <QWidget>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "app/skin/CSkinGroup.h"
#include "app/skin/CSkinImage.h"
#include "app/skin/CSkinWindow.h"

namespace {
struct Registry {
  // Owns the objects. The windows map below holds borrowed pointers, so its entries must go
  // whenever their object is deleted.
  std::map<std::string, CSkinObj*> names;
  std::map<QWidget*, CSkinWindow*> windows;
  std::map<std::string, std::string> aliases;
  SkinOpenFileProc open = nullptr;
  ~Registry() {
    for (auto& [n, o] : names) delete o;
  }
};
Registry& Reg() {
  static Registry r;
  return r;
}

CSkinObj* MakeByClassWord(const std::string& w) {
  if (w == "WINDOW") return new CSkinWindow;
  if (w == "GROUP") return new CSkinGroup;
  if (w == "PATTERN") return new CSkinPattern;
  if (w == "BUTTON") return new CSkinButton;
  if (w == "IMAGE") return new CSkinImage;
  if (w == "REGION") return new CSkinRegion;
  if (w == "ANIMATE") return new CSkinAnimate;
  return nullptr;
}

class LoaderSink : public skintext::Sink {
 public:
  void CreateSection(const std::string& section, const std::string& word) override {
    // A section with an unknown class word gets no object.
    if (CSkinObj* o = MakeByClassWord(word)) {
      o->name = section;
      CSkinObj::Register(section, o);
    }
  }
  bool EnterSection(const std::string& section) override {
    auto it = Reg().names.find(section);
    current_ = it == Reg().names.end() ? nullptr : it->second;
    return current_ != nullptr;
  }
  void SetProperty(const std::string& key, const std::string& value) override {
    if (current_) current_->SetProperty(key, value);
  }

 private:
  CSkinObj* current_ = nullptr;
};

std::string GeneratedName(const std::string& base) {
  // Counting starts at 2, so the first object derived from BACK.BMP is BACK.BMP#2 and the next one
  // BACK.BMP#3. The bare name stays free for the shared picture file.
  for (int n = 2;; ++n) {
    std::string name = base + "#" + std::to_string(n);
    if (!Reg().names.count(name)) return name;
  }
}
}  // namespace

bool IntersectRect(RECT& out, const RECT& a, const RECT& b) {
  out.left = std::max(a.left, b.left);
  out.top = std::max(a.top, b.top);
  out.right = std::min(a.right, b.right);
  out.bottom = std::min(a.bottom, b.bottom);
  // Rectangles that merely touch do not intersect: 0 to 10 and 10 to 20 give false. The output is
  // then zeroed, not left unchanged.
  if (out.left >= out.right || out.top >= out.bottom) {
    out = RECT{0, 0, 0, 0};
    return false;
  }
  return true;
}

BOOL CSkinObj::SetProperty(const std::string& key, const std::string& value) {
  bool pct = false;
  if (key == "WIDTH") {
    skinvalues::ParseSize(value, width, pct);
    // A percentage size also marks the object as growing along that axis, which
    // CSkinGroup::SetSize looks for.
    if (pct) flags |= skinvalues::XINC;
    return TRUE;
  }
  if (key == "HEIGHT") {
    skinvalues::ParseSize(value, height, pct);
    if (pct) flags |= skinvalues::YINC;
    return TRUE;
  }
  if (key == "STYLE") return skinvalues::ParseBaseStyle(value, flags) ? TRUE : FALSE;
  if (key == "REGION") {
    regionKey = skinvalues::ParseHexColor(value);
    flags |= skinvalues::REGION;
    return FALSE;
  }
  if (key == "DEBUG") {
    debug = TRUE;
    return FALSE;
  }
  return FALSE;
}

CSkinObj* CSkinObj::CreateChild(const std::string& value) {
  if (value.empty()) return nullptr;
  // Returns the registered object itself, not a copy, so it must exist by now, and the parent set
  // by the caller replaces an earlier one.
  if (value.size() > 1 && value[0] == '*') return FindByName(value.c_str() + 1);
  if (value.size() > 1 && value[0] == '@') {
    auto it = Reg().aliases.find(skintext::Upper(value.substr(1)));
    if (it == Reg().aliases.end() || it->second == value) return nullptr;
    // An alias naming itself through others would recurse without end: a short chain suffices.
    static int depth = 0;
    // The counter is shared by the nested calls and falls back as they return, so separate aliases
    // do not use up each other's limit.
    if (depth > 8) return nullptr;
    ++depth;
    CSkinObj* o = CreateChild(it->second);
    --depth;
    return o;
  }
  if (value.size() > 1 && value[0] == '{') {
    auto* c = new CSkinColor;
    if (!c->ParseColorSpec(value)) {
      delete c;
      return nullptr;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "Color%X", c->color);
    c->name = GeneratedName(buf);
    c->generated = true;
    Register(c->name, c);
    return c;
  }
  auto* img = new CSkinImage;
  if (!img->ParseImageSpec(value)) {
    delete img;
    return nullptr;
  }
  // ParseImageSpec has already registered the picture under its file name, so the image needs a
  // different one; the same name would make Register delete the picture.
  img->name = GeneratedName(img->file ? img->file->name : value);
  img->generated = true;
  Register(img->name, img);
  return img;
}

BOOL CSkinObj::Layout() {
  if (parent) {
    int size[2] = {width, height};
    // The parent turns negative percentages into pixels, and writing them back makes a repeated
    // Layout keep them. The rect starts at the origin until MoveTo places it.
    parent->ResolveChildSize(this, size);
    width = size[0];
    height = size[1];
  }
  rect = RECT{0, 0, width, height};
  return TRUE;
}

BOOL CSkinObj::SetSize(int cx, int cy) {
  // Leaves width and height alone: they hold the layout size that groups and patterns measure
  // from.
  rect.right = rect.left + cx;
  rect.bottom = rect.top + cy;
  return TRUE;
}

BOOL CSkinObj::MoveTo(int x, int y) {
  int w = RectWidth(), h = RectHeight();
  rect = RECT{x, y, x + w, y + h};
  return TRUE;
}

BOOL CSkinObj::Draw(QPainter*, const RECT*, BOOL) { return FALSE; }

void CSkinObj::ResolveChildSize(CSkinObj*, int size[2]) {
  // Both factors are negative, so the result is positive: -50 of 300 gives 150.
  if (size[0] < 0) size[0] = static_cast<int>(static_cast<long long>(size[0]) * width / -100);
  if (size[1] < 0) size[1] = static_cast<int>(static_cast<long long>(size[1]) * height / -100);
}

BOOL CSkinObj::AddToRegion(QRegion& target) {
  if ((flags & skinvalues::REGION) && !regionBuilt_) {
    // Set before the build, so a failed attempt is not repeated. The region is cached relative to
    // the object and shifted to its current place on each call.
    regionBuilt_ = true;
    region_ = BuildColorKeyRegion(regionKey, 0);
  }
  if (!region_) return FALSE;
  target += region_->translated(rect.left, rect.top);
  return TRUE;
}

QImage CSkinObj::RenderToBitmap() {
  // An object without a size, or with a side above 16384, gets a null image, which
  // BuildColorKeyRegion turns into no region.
  if (width <= 0 || height <= 0 || width > 16384 || height > 16384) return QImage();
  QImage img(width, height, QImage::Format_RGB32);
  img.fill(Qt::black);
  QPainter p(&img);
  Draw(&p, nullptr, TRUE);
  p.end();
  return img;
}

std::optional<QRegion> CSkinObj::BuildColorKeyRegion(COLORREF key, COLORREF tolerance) {
  RECT keep = rect;
  // The bitmap begins at 0, 0, so the rect is moved there for the drawing and put back afterwards.
  rect = RECT{0, 0, RectWidth(), RectHeight()};
  QImage img = RenderToBitmap();
  rect = keep;
  if (img.isNull()) return std::nullopt;
  return RegionFromBitmap(img, key, tolerance);
}

std::optional<QRegion> RegionFromBitmap(const QImage& image, COLORREF key, COLORREF tolerance) {
  if (image.isNull()) return std::nullopt;
  QImage img = image.convertToFormat(QImage::Format_RGB32);
  int lo[3] = {static_cast<int>(key & 0xFF), static_cast<int>((key >> 8) & 0xFF), static_cast<int>((key >> 16) & 0xFF)};
  int hi[3];
  int tol[3] = {static_cast<int>(tolerance & 0xFF), static_cast<int>((tolerance >> 8) & 0xFF),
                static_cast<int>((tolerance >> 16) & 0xFF)};
  // The tolerance reaches upwards from the key, not to both sides: a channel of 16 with tolerance
  // 8 matches 16 to 24, capped at 255.
  for (int i = 0; i < 3; ++i) hi[i] = std::min(255, lo[i] + tol[i]);
  QRegion result;
  std::vector<QRect> rects;
  auto flush = [&]() {
    if (rects.empty()) return;
    QRegion part;
    // setRects expects rectangles sorted by row and then column, without overlap. The scan below
    // delivers them so, and runs in one row are parted by at least one key pixel.
    part.setRects(rects.data(), static_cast<int>(rects.size()));
    result += part;
    rects.clear();
  };
  for (int y = 0; y < img.height(); ++y) {
    const auto* row = reinterpret_cast<const QRgb*>(img.constScanLine(y));
    int x = 0;
    while (x < img.width()) {
      auto isKey = [&](QRgb c) {
        int r = qRed(c), g = qGreen(c), b = qBlue(c);
        return r >= lo[0] && r <= hi[0] && g >= lo[1] && g <= hi[1] && b >= lo[2] && b <= hi[2];
      };
      while (x < img.width() && isKey(row[x])) ++x;
      if (x >= img.width()) break;
      int start = x;
      while (x < img.width() && !isKey(row[x])) ++x;
      // Each run of pixels outside the key colour becomes a strip one pixel high: key, key, other,
      // other, key gives x 2 and width 2.
      rects.push_back(QRect(start, y, x - start, 1));
      if (rects.size() == 2000) flush();
    }
  }
  flush();
  return result;
}

void CSkinObj::DrawDebugFrame(QPainter* dc) {
  if (!debug) return;
  QColor c(std::rand() * 255 / RAND_MAX, std::rand() * 255 / RAND_MAX, std::rand() * 255 / RAND_MAX);
  dc->save();
  dc->setPen(QPen(c, 1));
  dc->setBrush(Qt::NoBrush);
  // One less each way, because a one-pixel outline covers a pixel more than the given size.
  dc->drawRect(rect.left, rect.top, RectWidth() - 1, RectHeight() - 1);
  dc->restore();
}

CSkinObj* CSkinObj::FindByName(const char* n) {
  if (!n) return nullptr;
  auto it = Reg().names.find(skintext::Upper(n));
  return it == Reg().names.end() ? nullptr : it->second;
}

BOOL CSkinObj::SetFileCallback(SkinOpenFileProc proc) {
  Reg().open = proc;
  return TRUE;
}

SkinOpenFileProc CSkinObj::FileCallback() { return Reg().open; }

void CSkinObj::SetAlias(const char* n, const char* value) { Reg().aliases[skintext::Upper(n)] = value; }

BOOL CSkinObj::LoadSkin(const char* fileName) {
  // Runs before the file is opened, so a failed load leaves no skin at all, and object pointers
  // obtained earlier are dead either way.
  DeleteAll();
  if (!Reg().open) return FALSE;
  std::unique_ptr<SkinFile> f(Reg().open(fileName));
  if (!f) return FALSE;
  LoaderSink sink;
  skintext::RunPasses(*f, sink);
  return TRUE;
}

BOOL CSkinObj::BindWindow(const char* n, QWidget* window) {
  auto* w = dynamic_cast<CSkinWindow*>(FindByName(n));
  if (!w) return FALSE;
  BOOL r = w->Bind(window);
  // A null window still reaches Bind but is not recorded in the map.
  if (r && window) Reg().windows[window] = w;
  return r;
}

CSkinWindow* CSkinObj::FindByWindow(QWidget* window) {
  auto it = Reg().windows.find(window);
  return it == Reg().windows.end() ? nullptr : it->second;
}

void CSkinObj::InvalidateAll() {
  for (auto& [w, s] : Reg().windows)
    if (s->BoundWindow()) s->BoundWindow()->update();
}

void CSkinObj::DeleteAll() {
  std::map<std::string, CSkinObj*> old;
  // Emptying the registry first means that a destructor looking up a name finds nothing half
  // deleted and cannot disturb this loop.
  old.swap(Reg().names);
  for (auto& [n, o] : old) delete o;
  Reg().windows.clear();
}

size_t CSkinObj::ObjectCount() { return Reg().names.size(); }
size_t CSkinObj::WindowCount() { return Reg().windows.size(); }

// Takes ownership of obj. Another object under the same name is deleted after its window bindings
// are erased; registering the same object twice changes nothing, as deleting it would leave the
// entry dangling.
void CSkinObj::Register(const std::string& n, CSkinObj* obj) {
  auto& names = Reg().names;
  auto it = names.find(n);
  if (it != names.end()) {
    if (it->second == obj) return;
    for (auto wi = Reg().windows.begin(); wi != Reg().windows.end();)
      wi = static_cast<CSkinObj*>(wi->second) == it->second ? Reg().windows.erase(wi) : std::next(wi);
    delete it->second;
    it->second = obj;
  } else {
    names[n] = obj;
  }
}

void CSkinObj::Unregister(CSkinObj* obj) {
  auto& names = Reg().names;
  auto it = names.find(obj->name);
  // The name may belong to a different object by now, so the entry goes only if it points to this
  // one. The object is deleted in either case.
  if (it != names.end() && it->second == obj) names.erase(it);
  for (auto wi = Reg().windows.begin(); wi != Reg().windows.end();)
    wi = static_cast<CSkinObj*>(wi->second) == obj ? Reg().windows.erase(wi) : std::next(wi);
  delete obj;
}
