/*
 * Containers that refer to other skin objects by plain pointer and forward layout and drawing to
 * them. The registry behind CSkinObj owns and deletes those objects, so none of the containers
 * frees its children. CSkinPattern has no SetSize or MoveTo of its own, as it places its parts
 * anew during each Draw.
 */
#pragma once
// Skin containers: the group (children at offsets, percent sizes, growth), the nine-slice
// pattern, the invisible region and the animation of named frames.
#include <map>
#include <vector>

#include "app/skin/CSkinObj.h"

struct CSkinChildPos {
  CSkinObj* child = nullptr;
  // Relative to the group. Until Layout resolves them they may be negative or hold kAfterPrevious.
  int x = 0, y = 0;
  BOOL laidOut = FALSE;
};

class CSkinGroup : public CSkinObj {
 public:
  BOOL SetProperty(const std::string& key, const std::string& value) override;
  BOOL Layout() override;
  BOOL SetSize(int cx, int cy) override;
  BOOL MoveTo(int x, int y) override;
  BOOL Draw(QPainter* dc, const RECT* clip, BOOL forceRop) override;
  void ResolveChildSize(CSkinObj* child, int size[2]) override;
  BOOL AddToRegion(QRegion& target) override;

  // List order is also drawing order, so later children cover earlier ones.
  std::vector<CSkinChildPos> children;
  BOOL regionOnly = FALSE;
};

class CSkinPattern : public CSkinObj {
 public:
  // Row by row; Draw indexes parts as row * 3 plus column.
  enum { TL, TP, TR, LP, CP, RP, BL, BP, BR };
  BOOL SetProperty(const std::string& key, const std::string& value) override;
  BOOL Layout() override;
  BOOL Draw(QPainter* dc, const RECT* clip, BOOL forceRop) override;
  CSkinObj* parts[9] = {};
};

class CSkinRegion : public CSkinObj {
 public:
  BOOL AddToRegion(QRegion& target) override;
};

class CSkinAnimate : public CSkinObj {
 public:
  BOOL SetProperty(const std::string& key, const std::string& value) override;
  BOOL Layout() override;
  BOOL SetSize(int cx, int cy) override;
  BOOL MoveTo(int x, int y) override;
  BOOL Draw(QPainter* dc, const RECT* clip, BOOL forceRop) override;
  void SetFrame(const char* frameName) { current = frameName ? frameName : ""; }

  std::map<std::string, CSkinObj*> frames;
  BOOL firstPending = TRUE;
  std::string current;
};
