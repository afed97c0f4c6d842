/*
 * Declares a tree of parts: the root holds the ruler, the client and two scroll bars, the client
 * holds tracks, and a track holds clips and filters. Parts reach each other by casting their
 * parent pointer to the type expected at that level, so this nesting must be kept. The window owns
 * the four top parts, the client its tracks, and a track its bars, while engine handles are used
 * but not released. A horizontal position comes from the client's conversion between time and
 * pixels, which the ruler and the bars share.
 */
#pragma once
// The timeline chart: a time ruler, one lane per track of the edit target with its clips and
// filters as bars, scroll bars of its own drawing, two zoom buttons and a red playhead.  Its
// contents are light-weight parts that paint themselves and take the mouse from the window.
#include <QPointer>
#include <QWidget>
#include <memory>
#include <vector>

#include "platform/win/WinTypes.h"

class CChartWnd;
class KvObject;
class QPainter;
class QPushButton;

// Colours are COLORREF values (0x00BBGGRR).
QColor ChartColour(uint32_t colorref);

// The base of the parts. Both rect and the point given to the mouse handlers are in the parent's
// coordinates, and GetOrigin is the place in them from which the children's coordinates count.
class CChartObject {
 public:
  explicit CChartObject(CChartObject* parent) : parent(parent) {}
  virtual ~CChartObject() = default;
  virtual void Paint(QPainter* dc, const QRect& clip);
  virtual void OnLButtonDown(Qt::MouseButtons flags, QPoint p);
  virtual void OnLButtonDblClk(Qt::MouseButtons flags, QPoint p);
  virtual void OnLButtonUp(Qt::MouseButtons flags, QPoint p);
  virtual void OnMouseMove(Qt::MouseButtons flags, QPoint p);
  virtual void SetRect(const RECT& r);
  virtual const char* GetName() const { return "Object"; }
  virtual void Invalidate();
  virtual QPoint GetOrigin() const { return QPoint(rect.left, rect.top); }
  // The rectangle and origin in the chart window's coordinates.
  QRect AbsoluteRect() const;
  QPoint AbsoluteOrigin() const;
  CChartWnd* GetChart() const;
  // The right and bottom edges are outside, so touching lanes never both match: with lanes 0 to 40
  // and 40 to 80, y = 40 belongs to the second.
  bool Contains(QPoint p) const { return p.x() >= rect.left && p.x() < rect.right && p.y() >= rect.top && p.y() < rect.bottom; }

  RECT rect{0, 0, 0, 0};
  // Not owned; null for the root, which ends the climbs through the parents.
  CChartObject* parent;
};

class CChartTrack;

class CChartScroll : public CChartObject {
 public:
  using CChartObject::CChartObject;
  const char* GetName() const override { return "Scroll"; }
  // Scrolling moves the children's origin up: at an offset of 30, a child with top 40 appears 10
  // pixels below this object's top.
  QPoint GetOrigin() const override { return QPoint(rect.left, rect.top - scrollOffset); }
  int scrollOffset = 0;
  int contentHeight = 0;
};

class CChartScrollBar : public CChartObject {
 public:
  CChartScrollBar(CChartObject* parent, bool vertical) : CChartObject(parent), vertical(vertical) {}
  const char* GetName() const override { return "ScrollBar"; }
  void SetRect(const RECT& r) override;
  void Paint(QPainter* dc, const QRect& clip) override;
  void OnLButtonDown(Qt::MouseButtons flags, QPoint p) override;
  void OnMouseMove(Qt::MouseButtons flags, QPoint p) override;
  void SetPos(double v);
  // Neither pos nor the thumb changes here, so a SetPos must follow to clamp the position and lay
  // out the bar.
  void SetRange(double minimum, double maximum) {
    rangeMin = minimum;
    rangeMax = maximum;
  }
  void Step(int d);
  void ValueChanged();
  bool vertical;
  uint32_t background = 0xFF0000, buttonColour = 0x0000FF;
  // Relative to the bar's own top left corner, unlike rect.
  RECT first{}, second{}, thumb{};
  double rangeMin = 0.0, rangeMax = 100.0, pos = 0.0;

 private:
  void Layout();
  bool ValueAt(QPoint p, double* v) const;
};

class CChartClient : public CChartScroll {
 public:
  using CChartScroll::CChartScroll;
  ~CChartClient() override;
  const char* GetName() const override { return "Client"; }
  void Paint(QPainter* dc, const QRect& clip) override;
  void SetRect(const RECT& r) override;
  void OnLButtonDown(Qt::MouseButtons flags, QPoint p) override;
  void OnLButtonDblClk(Qt::MouseButtons flags, QPoint p) override;
  void OnLButtonUp(Qt::MouseButtons flags, QPoint p) override;
  void OnMouseMove(Qt::MouseButtons flags, QPoint p) override;
  // TimeAt and XOf undo each other up to rounding: with margin 3, scale 0.01 and leftTime 0, time
  // 1.0 is at x = 103, and 103 gives 1.0 again. The 0.5 rounds positive positions to the nearest
  // pixel.
  double TimeAt(int x) const { return (x - margin) * scale + leftTime; }
  int XOf(double t) const { return static_cast<int>((t - leftTime) / scale + margin + 0.5); }
  void ScrollBy(int d) { ScrollTo(scrollOffset + d); }
  void ScrollTo(int y);
  // One unit of n is five pixels, which at scale 0.01 moves the view by 0.05.
  void ScrollByPixels(int n) { ScrollToTime(leftTime + n * scale * 5); }
  void ScrollToTime(double t);
  void Zoom(int n);
  void UpdateTimeRange();
  double Span() const;

  std::vector<CChartTrack*> tracks;
  // The value of scale is the time per pixel. largestScroll is the time the right end of the view
  // may reach, and it keeps this initial 60 until UpdateTimeRange sets it.
  double duration = 0, largestScroll = 60.0, leftTime = 0.0, scale = 0.01;
  int margin = 3, laneHeight = 40;
  // The lane that took the last press, kept until the release; it is one of tracks and not owned
  // separately.
  CChartObject* downChild = nullptr;
  int firstPaint = 1;
};

class CChartRuler : public CChartObject {
 public:
  using CChartObject::CChartObject;
  const char* GetName() const override { return "Ruler"; }
  void Paint(QPainter* dc, const QRect& clip) override;
  uint32_t tickColour = 0x000000;
};

class CChartClip : public CChartObject {
 public:
  CChartClip(CChartObject* parent, KvObject* clip);
  const char* GetName() const override { return "Clip"; }
  void Paint(QPainter* dc, const QRect& clip) override;
  KvObject* handle;
  QString name, source;
  // Copied from the engine at construction; the bar does not follow later changes there.
  double start = 0, end = 0, offset = 0;
  uint32_t fill = 0xFF00FF, pen = 0x000000;
};

class CChartFilter : public CChartObject {
 public:
  CChartFilter(CChartObject* parent, KvObject* filter);
  const char* GetName() const override { return "Filter"; }
  void Paint(QPainter* dc, const QRect& clip) override;
  KvObject* handle;
  QString text;
  double start = 0, end = 0;
  uint32_t fill = 0x00FFFF;
};

class CChartTrack : public CChartObject {
 public:
  // A new track has no bars until Rebuild is called.
  CChartTrack(CChartObject* parent, KvObject* track) : CChartObject(parent), handle(track) {}
  ~CChartTrack() override;
  const char* GetName() const override { return "Track"; }
  void Paint(QPainter* dc, const QRect& clip) override;
  void Rebuild();
  void Relayout();
  KvObject* handle;
  std::vector<CChartClip*> clips;
  std::vector<CChartFilter*> filters;
  int clipBarHeight = 28, filterBarHeight = 12;

 private:
  void AddItem(CChartObject* part, double start, double end, int barHeight);
  void Clear();
};

class CChartRoot : public CChartObject {
 public:
  explicit CChartRoot(CChartWnd* wnd) : CChartObject(nullptr), wnd(wnd) {}
  // GetChart looks for exactly this name and then casts to CChartRoot, so no other part may return
  // it.
  const char* GetName() const override { return "Chart"; }
  CChartWnd* wnd;
  CChartRuler* ruler = nullptr;
  CChartClient* client = nullptr;
  CChartScrollBar* vbar = nullptr;
  CChartScrollBar* hbar = nullptr;
};

class CChartWnd : public QWidget {
 public:
  explicit CChartWnd(QWidget* parent = nullptr);
  ~CChartWnd() override;
  void SetMode(int mode);
  void Refresh();
  // The edit target whose duration the chart shows and the tracks it gives lanes to (top to
  // bottom); set before the first zoom.
  void SetTarget(KvObject* target, const std::vector<KvObject*>& tracks);
  KvObject* Target() const { return target_; }
  int Mode() const { return mode_; }
  int PlayheadX() const { return playheadX_; }
  CChartRoot& Root() { return root_; }
  void ZoomIn() { root_.client->Zoom(+1); }
  void ZoomOut() { root_.client->Zoom(-1); }

  static constexpr int kRulerHeight = 30, kBarWidth = 20, kBarHeight = 20, kHeaderWidth = 50;

 protected:
  void resizeEvent(QResizeEvent* e) override;
  void paintEvent(QPaintEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseDoubleClickEvent(QMouseEvent* e) override;

 private:
  CChartObject* HitTest(QPoint p) const;
  CChartRoot root_;
  // Declared after root_, so the parts are destroyed before the root that their parent pointers
  // name.
  std::vector<std::unique_ptr<CChartObject>> parts_;
  QPushButton* zoomIn_ = nullptr;
  QPushButton* zoomOut_ = nullptr;
  KvObject* target_ = nullptr;
  // At 0 the clips are shown in colour; any other value greys them and highlights the filters.
  int mode_ = 0;
  CChartObject* captured_ = nullptr;
  // A window x in pixels and not a time, so scrolling and zooming leave the playhead where it is.
  int playheadX_ = kHeaderWidth;
  int dragging_ = 0;
};
