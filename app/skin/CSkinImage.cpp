/*
 * Supplies the pixels of a skin, from picture files or plain colours. ParseImageSpec ties an image
 * to a CSkinImageFile found by name in the registry, so images cut from the same file share one
 * picture. Layout has to run before Draw, because it reads the file and settles the source area in
 * pixels; Draw then repeats that area over the rect.
 */
#include "app/skin/CSkinImage.h"

#include <QPainter>
#include <memory>

BOOL CSkinImageFile::Layout() {
  // The file is opened at most once, however many images share it. A failed attempt is remembered
  // too, and later calls return FALSE without trying again.
  if (loadAttempted) return picture.IsOK();
  loadAttempted = TRUE;
  SkinOpenFileProc open = FileCallback();
  if (!open) return FALSE;
  std::unique_ptr<SkinFile> f(open(name.c_str()));
  if (!f) return FALSE;
  int ok = picture.ReadFile(f->data.data(), f->data.size(), skinvalues::PictureType(name));
  if (ok) {
    width = picture.GetWidth();
    height = picture.GetHeight();
  }
  return ok ? TRUE : FALSE;
}

// Plain copies go through Draw unless forceRop is set. DrawRop gets its source row counted from
// the bottom edge: picture height 100, cy 20 and sy 10 give 70.
BOOL CSkinImageFile::Blit(QPainter* dc, int x, int y, int cx, int cy, int sx, int sy, uint32_t rop, BOOL forceRop) {
  if (!picture.IsOK()) return FALSE;
  if (!forceRop && rop == skinvalues::SRCCOPY)
    picture.Draw(dc, x, y, cx, cy, sx, sy);
  else
    picture.DrawRop(dc, x, y, cx, cy, sx, picture.GetHeight() - cy - sy, cx, cy, rop);
  return TRUE;
}

BOOL CSkinImage::SetProperty(const std::string& key, const std::string& value) {
  if (key == "ROP") {
    // An unknown name yields 0 and leaves the current operation in place.
    if (uint32_t r = skinvalues::RopByName(value)) rop = r;
    return TRUE;
  }
  if (key == "FILE") return ParseImageSpec(value);
  return CSkinObj::SetProperty(key, value);
}

BOOL CSkinImage::ParseImageSpec(const std::string& spec) {
  skinvalues::ImageSpec s;
  if (!skinvalues::ParseImageSpec(spec, s)) return FALSE;
  std::string fname = skintext::Upper(s.file);
  CSkinObj* existing = FindByName(fname.c_str());
  auto* f = dynamic_cast<CSkinImageFile*>(existing);
  if (!f) {
    if (existing) return FALSE;  // a section of that name stands where the picture would be
    f = new CSkinImageFile;
    f->name = fname;
    Register(fname, f);
  }
  file = f;
  if (s.numbers) {
    srcX = s.v[0];
    srcY = s.v[1];
    srcW = s.v[2];
    srcH = s.v[3];
    for (int i = 0; i < 4; ++i) pct[i] = s.pct[i];
  } else {
    flags |= s.flags;
    // -100 stands for the full size of the parent, resolved during Layout.
    if (s.flags & skinvalues::XFIT) width = -100;
    if (s.flags & skinvalues::YFIT) height = -100;
  }
  return TRUE;
}

BOOL CSkinImage::Layout() {
  CSkinObj::Layout();
  if (!file || !file->Layout()) return FALSE;
  int pw = file->picture.GetWidth(), ph = file->picture.GetHeight();
  // Without any source size the whole picture is used.
  if (srcW == 0 && srcH == 0 && !pct[2] && !pct[3]) {
    srcW = pw;
    srcH = ph;
  }
  auto scale = [](int v, int full) { return static_cast<int>(static_cast<long long>(full) * v / 100); };
  // Each flag is cleared once its percentage has become pixels, or a second Layout would scale the
  // pixel value again. 50 in a picture 200 wide becomes 100.
  if (pct[0]) srcX = scale(srcX, pw), pct[0] = FALSE;
  if (pct[1]) srcY = scale(srcY, ph), pct[1] = FALSE;
  if (pct[2]) srcW = scale(srcW, pw), pct[2] = FALSE;
  if (pct[3]) srcH = scale(srcH, ph), pct[3] = FALSE;
  // Negative offsets count from the far edge, and the area is then trimmed to the picture: -16
  // with a width of 32 in a picture 64 wide gives offset 48 and width 16.
  if (srcX < 0) srcX += pw;
  if (srcY < 0) srcY += ph;
  if (static_cast<long long>(srcX) + srcW > pw) srcW = pw - srcX;
  if (static_cast<long long>(srcY) + srcH > ph) srcH = ph - srcY;
  width = srcW;
  height = srcH;
  if (parent && (flags & (skinvalues::XFIT | skinvalues::YFIT))) {
    int size[2] = {width, height};
    // Fitting changes the target size alone; srcW and srcH keep the size of one tile.
    if (flags & skinvalues::XFIT) size[0] = -100;
    if (flags & skinvalues::YFIT) size[1] = -100;
    parent->ResolveChildSize(this, size);
    width = size[0];
    height = size[1];
  }
  rect = RECT{0, 0, width, height};
  return TRUE;
}

BOOL CSkinImage::Draw(QPainter* dc, const RECT* clip, BOOL forceRop) {
  if (!file || !file->picture.IsOK()) return FALSE;
  if (srcW <= 0 || srcH <= 0) return FALSE;
  int tx = rect.left, ty = rect.top;
  // Tiles run to the right under XINC, then start a new row under YINC; without these flags one
  // tile is drawn. A source 30 wide fills 100 with tiles of 30, 30, 30 and 10. Each step demands
  // progress, so the loop ends.
  for (;;) {
    RECT tile{tx, ty, std::min<LONG>(tx + srcW, rect.right), std::min<LONG>(ty + srcH, rect.bottom)};
    if (tile.right > tile.left && tile.bottom > tile.top) {
      if (!clip) {
        file->Blit(dc, tile.left, tile.top, tile.right - tile.left, tile.bottom - tile.top, srcX, srcY, rop, forceRop);
      } else {
        // The source origin moves by as much as the clip cuts off, which keeps the pattern in
        // place during partial repaints.
        RECT part;
        if (IntersectRect(part, tile, *clip))
          file->Blit(dc, part.left, part.top, part.right - part.left, part.bottom - part.top,
                     srcX + (part.left - tile.left), srcY + (part.top - tile.top), rop, forceRop);
      }
    }
    if ((flags & skinvalues::XINC) && tile.right < rect.right && tile.right > tx) {
      tx = tile.right;
      continue;
    }
    if ((flags & skinvalues::YINC) && tile.bottom < rect.bottom && tile.bottom > ty) {
      tx = rect.left;
      ty = tile.bottom;
      continue;
    }
    break;
  }
  DrawDebugFrame(dc);
  return TRUE;
}

BOOL CSkinColor::ParseColorSpec(const std::string& spec) {
  skinvalues::ColorSpec s;
  if (!skinvalues::ParseColorSpec(spec, s)) return FALSE;
  color = s.color;
  width = s.width;
  height = s.height;
  flags |= s.flags;
  return TRUE;
}

BOOL CSkinColor::Draw(QPainter* dc, const RECT* clip, BOOL) {
  RECT r = rect;
  if (clip && !IntersectRect(r, rect, *clip)) return FALSE;
  if (r.right <= r.left || r.bottom <= r.top) return FALSE;
  // The colour holds red in its low byte, then green and blue.
  dc->fillRect(QRect(r.left, r.top, r.right - r.left, r.bottom - r.top),
               QColor(color & 0xFF, (color >> 8) & 0xFF, (color >> 16) & 0xFF));
  return TRUE;
}
