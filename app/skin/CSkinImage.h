#pragma once
// Skin objects that draw pixels: a shared picture file, an image (an area of a picture, tiled
// over its rectangle with a raster operation) and a solid colour.
#include "app/skin/CSkinObj.h"
#include "libs/picload/KvImage.h"

class CSkinImageFile : public CSkinObj {
 public:
  BOOL Layout() override;
  BOOL Blit(QPainter* dc, int x, int y, int cx, int cy, int srcX, int srcY, uint32_t rop, BOOL forceRop);
  KvImage picture;
  BOOL loadAttempted = FALSE;
};

class CSkinImage : public CSkinObj {
 public:
  BOOL SetProperty(const std::string& key, const std::string& value) override;
  BOOL ParseImageSpec(const std::string& spec);
  BOOL Layout() override;
  BOOL Draw(QPainter* dc, const RECT* clip, BOOL forceRop) override;

  CSkinImageFile* file = nullptr;
  int srcX = 0, srcY = 0, srcW = 0, srcH = 0;
  uint32_t rop = skinvalues::SRCCOPY;
  BOOL pct[4] = {FALSE, FALSE, FALSE, FALSE};
};

class CSkinColor : public CSkinObj {
 public:
  BOOL ParseColorSpec(const std::string& spec);
  BOOL Draw(QPainter* dc, const RECT* clip, BOOL forceRop) override;
  COLORREF color = 0;
};
