#pragma once
// The skin object: base of every object of a loaded skin, and the registry of the skin (names,
// bound windows, aliases, the open-file callback).  User-interface thread only.
#include <QImage>
#include <QRegion>
#include <map>
#include <optional>
#include <string>

#include "app/skin/SkinValues.h"
#include "app/skin/SkinTextReader.h"
#include "platform/win/WinTypes.h"

class QPainter;
class QWidget;
class CSkinWindow;

using skinvalues::COLORREF;

class CSkinObj {
 public:
  CSkinObj() = default;
  virtual ~CSkinObj() = default;
  CSkinObj(const CSkinObj&) = delete;
  CSkinObj& operator=(const CSkinObj&) = delete;

  virtual BOOL SetProperty(const std::string& key, const std::string& value);
  CSkinObj* CreateChild(const std::string& value);
  virtual BOOL Layout();
  virtual BOOL SetSize(int cx, int cy);
  virtual BOOL MoveTo(int x, int y);
  virtual BOOL Draw(QPainter* dc, const RECT* clip, BOOL forceRop);
  virtual void ResolveChildSize(CSkinObj* child, int size[2]);
  virtual BOOL AddToRegion(QRegion& target);

  // A new image of width x height (the fields) with the object drawn at its own rectangle.
  QImage RenderToBitmap();
  // The region of the rendered object's pixels that are not of the key colour.
  std::optional<QRegion> BuildColorKeyRegion(COLORREF key, COLORREF tolerance);
  void DrawDebugFrame(QPainter* dc);

  // Registry.
  static CSkinObj* FindByName(const char* name);
  static BOOL SetFileCallback(SkinOpenFileProc proc);
  static void SetAlias(const char* name, const char* value);
  static BOOL LoadSkin(const char* fileName);
  static BOOL BindWindow(const char* name, QWidget* window);
  static CSkinWindow* FindByWindow(QWidget* window);
  static void InvalidateAll();
  static void DeleteAll();
  static SkinOpenFileProc FileCallback();
  static size_t ObjectCount();
  static size_t WindowCount();
  // Registers obj under name (owning it); an older object of that name is deleted.
  static void Register(const std::string& name, CSkinObj* obj);
  // Removes obj from the name map (by its own name) and deletes it.
  static void Unregister(CSkinObj* obj);

  std::string name;
  RECT rect{0, 0, 0, 0};
  int width = 0;
  int height = 0;
  int flags = 0;
  CSkinObj* parent = nullptr;
  COLORREF regionKey = 255;
  BOOL debug = FALSE;
  // Made from a child value (a generated name), not from a section of the text.
  bool generated = false;

  int RectWidth() const { return rect.right - rect.left; }
  int RectHeight() const { return rect.bottom - rect.top; }

 protected:
  std::optional<QRegion> region_;
  bool regionBuilt_ = false;
};

// The key-colour scan over a picture: every run of pixels outside [key, key + tolerance] in any
// channel becomes a rectangle of the region.  Empty image: no region.
std::optional<QRegion> RegionFromBitmap(const QImage& image, COLORREF key, COLORREF tolerance);

// Intersection of two rectangles; false when empty.
bool IntersectRect(RECT& out, const RECT& a, const RECT& b);
