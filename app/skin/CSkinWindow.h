#pragma once
// Skin windows (places reserved for real child windows, moved and sized with the layout) and
// skin buttons (windows that also hand their pictures to the bound control).
#include <QPointer>
#include <QWidget>
#include <map>

#include "app/skin/CSkinObj.h"

class CSkinWindow : public CSkinObj {
 public:
  BOOL SetProperty(const std::string& key, const std::string& value) override;
  BOOL Layout() override;
  BOOL SetSize(int cx, int cy) override;
  BOOL MoveTo(int x, int y) override;
  BOOL Draw(QPainter* dc, const RECT* clip, BOOL forceRop) override;
  virtual BOOL Bind(QWidget* window);
  // The named image rendered into a new picture; a null image when there is no such image.
  QImage GetChildBitmap(const char* name);
  void ReleaseChildren();
  QWidget* BoundWindow() const { return bound.data(); }

  CSkinObj* client = nullptr;
  std::map<std::string, CSkinObj*> images;
  QPointer<QWidget> bound;
  BOOL moved = FALSE;
  BOOL resized = FALSE;
  BOOL rebind = FALSE;
};

class CSkinButton : public CSkinWindow {
 public:
  BOOL Layout() override;
  BOOL Bind(QWidget* window) override;
};
