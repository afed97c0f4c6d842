/*
 * Draws the timeline and turns mouse input into scrolling, zooming and playhead moves. SetTarget
 * makes a lane for each non-null track, Refresh has the lanes read their clips and filters from
 * the engine, and resizeEvent places the parts. The client's leftTime, scale and scrollOffset
 * decide where bars appear; the scroll bars and zoom buttons change these, and the lanes recompute
 * bar edges from times they stored. Paint and mouse events start at the window and go down through
 * the parts, with the client shifting the mouse point into its scrolled coordinates.
 */
#include "app/CChartWnd.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <algorithm>
#include <cmath>

#include "engine/Engine.h"
#include "platform/qt/BitmapImage.h"
#include "platform/win/WinBitmap.h"

// The low byte is red, so 0x0000FF is red and 0xFF0000 is blue.
QColor ChartColour(uint32_t c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

namespace {
QRect ToQRect(const RECT& r) { return QRect(r.left, r.top, r.right - r.left, r.bottom - r.top); }

}  // namespace

// ---- base part ----
void CChartObject::Paint(QPainter*, const QRect&) {}
void CChartObject::OnLButtonDown(Qt::MouseButtons, QPoint) {}
void CChartObject::OnLButtonDblClk(Qt::MouseButtons, QPoint) {}
void CChartObject::OnLButtonUp(Qt::MouseButtons, QPoint) {}
void CChartObject::OnMouseMove(Qt::MouseButtons, QPoint) {}

void CChartObject::SetRect(const RECT& r) {
  if (r == rect) return;
  // Both the old and the new area are marked for repainting, since a part that moves or shrinks
  // uncovers what lay beneath it.
  Invalidate();
  rect = r;
  Invalidate();
}

QPoint CChartObject::AbsoluteOrigin() const {
  QPoint o = GetOrigin();
  for (const CChartObject* p = parent; p; p = p->parent) o += p->GetOrigin();
  return o;
}

// Adds only the parents' origins: rect is already in the parent's coordinates, and a scrolled
// object shifts its children but not itself.
QRect CChartObject::AbsoluteRect() const {
  QPoint o(0, 0);
  for (const CChartObject* p = parent; p; p = p->parent) o += p->GetOrigin();
  return ToQRect(rect).translated(o);
}

// Climbs to the object named "Chart"; the cast holds only while CChartRoot alone uses that name.
// Without such an ancestor the result is null and Invalidate does nothing.
CChartWnd* CChartObject::GetChart() const {
  const CChartObject* p = this;
  while (p && std::string(p->GetName()) != "Chart") p = p->parent;
  return p ? static_cast<const CChartRoot*>(p)->wnd : nullptr;
}

void CChartObject::Invalidate() {
  if (CChartWnd* w = GetChart()) w->update(AbsoluteRect());
}

// ---- scroll bar ----
void CChartScrollBar::SetRect(const RECT& r) {
  CChartObject::SetRect(r);
  Layout();
}

// Places the two 20-pixel buttons and the 30-pixel thumb in the bar's own coordinates. With height
// 300, range 0 to 100 and pos 50, the first button ends at 23, the second starts at 277, and the
// thumb's top is 0.5 * (277 - 23 - 30) + 23 = 135. An empty range puts the thumb at the start.
void CChartScrollBar::Layout() {
  const int w = rect.right - rect.left, h = rect.bottom - rect.top;
  const double f = rangeMax > rangeMin ? (pos - rangeMin) / (rangeMax - rangeMin) : 0;
  if (vertical) {
    first = RECT{3, 3, w - 3, 23};
    second = RECT{3, h - 23, w - 3, h - 3};
    const int top = static_cast<int>(f * (second.top - first.bottom - 30) + first.bottom);
    thumb = RECT{3, top, w - 3, top + 30};
  } else {
    first = RECT{3, 3, 23, h - 3};
    second = RECT{w - 23, 3, w - 3, h - 3};
    const int left = static_cast<int>(f * (second.left - first.right - 30) + first.right);
    thumb = RECT{left, 3, left + 30, h - 3};
  }
}

void CChartScrollBar::Paint(QPainter* dc, const QRect& clip) {
  const QRect abs = AbsoluteRect();
  if (!abs.intersects(clip)) return;
  dc->fillRect(abs, ChartColour(background));
  for (const RECT& r : {first, second, thumb}) dc->fillRect(ToQRect(r).translated(abs.topLeft()), ChartColour(buttonColour));
}

// The inverse of Layout: finds the value that puts the thumb's leading edge at the pointer. On a
// bar 300 long with range 0 to 100, 135 gives (135 - 23) / 224 * 100 = 50, and 260 is cut to 247
// and gives 100. Points outside the track, and bars too short for the thumb to move, give false
// and leave *v unset.
bool CChartScrollBar::ValueAt(QPoint p, double* v) const {
  const int c = vertical ? p.y() : p.x();
  const int firstEnd = vertical ? first.bottom : first.right;
  const int secondStart = vertical ? second.top : second.left;
  if (c < firstEnd || c > secondStart) return false;
  const int track = secondStart - 30 - firstEnd;
  if (track <= 0) return false;
  *v = rangeMin + static_cast<double>(std::min(c, secondStart - 30) - firstEnd) / track * (rangeMax - rangeMin);
  return true;
}

void CChartScrollBar::OnLButtonDown(Qt::MouseButtons, QPoint w) {
  const QPoint p = w - AbsoluteOrigin();
  auto in = [&](const RECT& r) { return p.x() >= r.left && p.x() < r.right && p.y() >= r.top && p.y() < r.bottom; };
  if (in(first)) return Step(-1);
  if (in(second)) return Step(+1);
  // A press on the thumb changes nothing yet; the drag arrives through OnMouseMove.
  if (in(thumb)) return;
  double v;
  if (ValueAt(p, &v)) {
    SetPos(v);
    ValueChanged();
  }
}

void CChartScrollBar::OnMouseMove(Qt::MouseButtons flags, QPoint w) {
  if (flags != Qt::LeftButton) return;
  double v;
  if (ValueAt(w - AbsoluteOrigin(), &v)) {
    SetPos(v);
    ValueChanged();
  }
}

void CChartScrollBar::SetPos(double v) {
  // std::clamp needs a lower bound that is not above the upper one, so the inner max covers a
  // range whose maximum is below its minimum; pos then becomes rangeMin.
  pos = std::clamp(v, rangeMin, std::max(rangeMin, rangeMax));
  Layout();
  Invalidate();
}

// A vertical step is one pixel, a horizontal one the time of five pixels. The cast requires the
// bar to be a direct child of the root.
void CChartScrollBar::Step(int d) {
  auto* root = static_cast<CChartRoot*>(parent);
  if (vertical) root->client->ScrollBy(d);
  else root->client->ScrollByPixels(d);
}

void CChartScrollBar::ValueChanged() {
  auto* root = static_cast<CChartRoot*>(parent);
  if (vertical) root->client->ScrollTo(static_cast<int>(pos));
  else root->client->ScrollToTime(pos);
}

// ---- client ----
CChartClient::~CChartClient() {
  for (CChartTrack* t : tracks) delete t;
}

void CChartClient::Paint(QPainter* dc, const QRect& clip) {
  const QRect abs = AbsoluteRect();
  dc->fillRect(abs, ChartColour(0xC8C8C8));
  if (!abs.intersects(clip)) return;
  dc->save();
  // Keeps lanes that are scrolled partly out of view from painting over the ruler, which is drawn
  // earlier.
  dc->setClipRect(abs & clip);
  for (CChartTrack* t : tracks)
    if (t->AbsoluteRect().intersects(clip)) t->Paint(dc, clip);
  dc->restore();
  // Done once only, because repeating it would throw the thumb back to 0 at each repaint.
  if (firstPaint) {
    firstPaint = 0;
    auto* root = static_cast<CChartRoot*>(parent);
    root->hbar->SetRange(0, largestScroll);
    root->hbar->SetPos(0);
  }
}

void CChartClient::SetRect(const RECT& r) {
  if (r == rect) return;
  const int width = r.right - r.left;
  for (CChartTrack* t : tracks) {
    RECT tr = t->rect;
    tr.right = std::max(tr.left, width);
    t->SetRect(tr);
  }
  CChartObject::SetRect(r);
  auto* root = static_cast<CChartRoot*>(parent);
  root->vbar->SetRange(0, contentHeight);
  root->vbar->SetPos(scrollOffset);
  // Scrolling by 0 applies the limits again. It must follow the base SetRect, since ScrollTo reads
  // the new height from rect, and a taller view may leave the old offset too large.
  ScrollBy(0);
}

// Keeps the offset between 0 and the part of the content that does not fit: with contentHeight 200
// and a view of 120, y = 100 becomes 80. Content that fits gives 0.
void CChartClient::ScrollTo(int y) {
  const int before = scrollOffset;
  scrollOffset = std::max(y, 0);
  const int height = rect.bottom - rect.top;
  if (height + scrollOffset > contentHeight) scrollOffset = std::max(contentHeight - height, 0);
  if (scrollOffset != before) Invalidate();
}

// The time shown across the width left after header and margins: at width 656, margin 3 and scale
// 0.01 it is (656 - 6 - 50) * 0.01 = 6.
double CChartClient::Span() const { return ((rect.right - rect.left) - 2 * margin - CChartWnd::kHeaderWidth) * scale; }

void CChartClient::ScrollToTime(double t) {
  leftTime = std::max(t, 0.0);
  const double span = Span();
  // A span wider than the largest scroll time (the chart grew after the range was set) keeps
  // the timeline's start at the left edge, never a time before it.
  if (leftTime + span > largestScroll) leftTime = std::max(largestScroll - span, 0.0);
  // Bars hold pixel edges, so a new leftTime shows only after the lanes have recomputed them.
  for (CChartTrack* tr : tracks) tr->Relayout();
  static_cast<CChartRoot*>(parent)->ruler->Invalidate();
}

// One step changes the time per pixel by a factor of 5: Zoom(-1) takes scale from 0.01 to 0.05 and
// Zoom(+1) takes it back. No scale is finer than 0.01.
void CChartClient::Zoom(int n) {
  scale *= std::pow(5.0, -n);
  if (scale < 0.01) scale = 0.01;
  // The limits depend on scale and so are renewed first; scrolling by 0 then fits leftTime to them
  // and lays out the lanes.
  UpdateTimeRange();
  ScrollByPixels(0);
}

void CChartClient::UpdateTimeRange() {
  CChartWnd* w = GetChart();
  // The target is given to the chart when it is made; without one the timeline is empty.
  duration = w && w->Target() ? EngineGetTargetDuration(w->Target()) : 0;
  const double span = Span();
  // Adding the span lets the timeline's end scroll up to the left edge: with duration 10 and span
  // 6 the limit is 16, and ScrollToTime allows leftTime up to 10, which is also the bar's maximum.
  largestScroll = duration + span;
  leftTime = std::min(leftTime, duration);
  auto* root = static_cast<CChartRoot*>(parent);
  root->hbar->SetRange(0, duration);
  root->hbar->SetPos(leftTime);
}

// Remembers the pressed lane in downChild, so that moves and the release reach it even after the
// pointer has left it. AbsoluteOrigin includes the scroll offset, which puts local in the same
// coordinates as the lanes' rects.
void CChartClient::OnLButtonDown(Qt::MouseButtons flags, QPoint p) {
  downChild = nullptr;
  const QPoint local = p - AbsoluteOrigin();
  for (CChartTrack* t : tracks)
    if (t->Contains(local)) {
      downChild = t;
      t->OnLButtonDown(flags, local);
      return;
    }
}
void CChartClient::OnLButtonDblClk(Qt::MouseButtons flags, QPoint p) {
  const QPoint local = p - AbsoluteOrigin();
  for (CChartTrack* t : tracks)
    if (t->Contains(local)) return t->OnLButtonDblClk(flags, local);
}
void CChartClient::OnLButtonUp(Qt::MouseButtons flags, QPoint p) {
  const QPoint local = p - AbsoluteOrigin();
  if (downChild) {
    CChartObject* c = downChild;
    downChild = nullptr;
    return c->OnLButtonUp(flags, local);
  }
  for (CChartTrack* t : tracks)
    if (t->Contains(local)) return t->OnLButtonUp(flags, local);
}
void CChartClient::OnMouseMove(Qt::MouseButtons flags, QPoint p) {
  const QPoint local = p - AbsoluteOrigin();
  if (downChild) return downChild->OnMouseMove(flags, local);
  for (CChartTrack* t : tracks)
    if (t->Contains(local)) return t->OnMouseMove(flags, local);
}

// ---- ruler ----
void CChartRuler::Paint(QPainter* dc, const QRect& clip) {
  const QRect abs = AbsoluteRect();
  if (!abs.intersects(clip)) return;
  dc->setPen(QPen(Qt::black, 2));
  dc->setBrush(ChartColour(0x808080));
  dc->drawRect(abs);
  auto* client = static_cast<CChartRoot*>(parent)->client;
  const QRect part = (abs & clip).adjusted(-10, 0, 10, 0);
  const int mid = abs.top() + abs.height() / 2;
  dc->setPen(QPen(ChartColour(tickColour), 2));
  // Here x is a window and a client coordinate at once, which works because the client begins at
  // the window's left edge. Ticks come every 20 pixels and labels every 100: with margin 3, scale
  // 0.01 and leftTime 0, x = 103 is labelled 1.00.
  for (int x = std::max(client->margin, part.left()); x <= part.right() + 1; ++x) {
    if ((x - client->margin) % 20 == 0) dc->drawLine(x, mid - 5, x, mid + 5);
    if ((x - client->margin) % 100 == 0) {
      const QRect box(x - 40, abs.top() + 10, 80, abs.height() - 20);
      dc->drawText(box, Qt::AlignHCenter | Qt::TextDontClip, QString::asprintf("%0.2f", client->TimeAt(x)));
    }
  }
}

// ---- clips and filters ----
CChartClip::CChartClip(CChartObject* parent, KvObject* clip) : CChartObject(parent), handle(clip) {
  start = EngineGetStart(clip);
  end = EngineGetEnd(clip);
  offset = EngineGetClipOffset(clip);
  KvObject* file = EngineGetSourceFile(clip);
  if (file) {
    source = QString::fromUtf8(EngineGetFileName(file));
    // Either separator may end the folder part, so the later one counts; with neither, both
    // searches give -1 and the whole text is the name.
    const int slash = std::max(source.lastIndexOf('/'), source.lastIndexOf('\\'));
    name = slash >= 0 ? source.mid(slash + 1) : source;
  } else {
    name = "noname";
  }
}

void CChartClip::Paint(QPainter* dc, const QRect& clip) {
  const QRect abs = AbsoluteRect();
  auto* wnd = GetChart();
  // Outside mode 0 the clips turn grey while the filters get their bright fill and red ends.
  const bool filterMode = wnd && wnd->Mode() != 0;
  if (filterMode) {
    dc->setBrush(QBrush(ChartColour(0x808080), Qt::DiagCrossPattern));
    dc->setPen(QPen(ChartColour(0x808080), 1));
  } else {
    dc->setBrush(QBrush(ChartColour(fill), Qt::DiagCrossPattern));
    dc->setPen(QPen(ChartColour(pen), 2));
  }
  // With a one-pixel pen, Qt draws an outline one pixel beyond the rectangle's width and height,
  // hence the smaller rectangle.
  dc->drawRect(abs.adjusted(0, 0, -1, -1));
  const int innerH = abs.height() - 4;
  const QRect thumbBox(abs.left() + 5, abs.top() + 2, abs.height() * 3, innerH);
  if (innerH > 0 && thumbBox.intersects(clip)) {
    const QImage img = ImageOfBitmap(EngineGetThumbnail(handle));
    if (!img.isNull() && img.height() > 0) {
      // Fits the image to the bar's inner height and keeps its proportions: 160 by 120 in a height
      // of 24 becomes 32 wide. The height test above keeps this from dividing by zero.
      const int w = img.width() * innerH / img.height();
      dc->drawImage(QRect(thumbBox.left(), thumbBox.top(), w, innerH), img);
    }
  }
}

CChartFilter::CChartFilter(CChartObject* parent, KvObject* filter) : CChartObject(parent), handle(filter) {
  start = EngineGetStart(filter);
  end = EngineGetEnd(filter);
}

void CChartFilter::Paint(QPainter* dc, const QRect&) {
  const QRect abs = AbsoluteRect();
  auto* wnd = GetChart();
  if (wnd && wnd->Mode() != 0) {
    dc->fillRect(abs, ChartColour(fill));
    dc->fillRect(QRect(abs.left(), abs.top(), 5, abs.height()), ChartColour(0x0000FF));
    // QRect::right() is the last column inside the rectangle, so a strip from right - 4 is exactly
    // the last five columns.
    dc->fillRect(QRect(abs.right() - 4, abs.top(), 5, abs.height()), ChartColour(0x0000FF));
  } else {
    dc->fillRect(abs, ChartColour(0x008080));
  }
}

// ---- lanes ----
CChartTrack::~CChartTrack() { Clear(); }

void CChartTrack::Clear() {
  for (CChartClip* c : clips) delete c;
  for (CChartFilter* f : filters) delete f;
  clips.clear();
  filters.clear();
}

// Replaces the bars with new ones read from the engine, so pointers to the old ones must not be
// kept across this call. A lane with a null handle ends up empty.
void CChartTrack::Rebuild() {
  Clear();
  if (!handle) return;
  for (int i = 0; i < EngineGetClipCount(handle); ++i) {
    auto* c = new CChartClip(this, EngineGetClip(handle, i));
    clips.push_back(c);
    AddItem(c, c->start, c->end, clipBarHeight);
  }
  for (int j = 0; j < EngineGetFilterCount(handle); ++j) {
    auto* f = new CChartFilter(this, EngineGetFilter(handle, j));
    filters.push_back(f);
    AddItem(f, f->start, f->end, filterBarHeight);
  }
}

void CChartTrack::AddItem(CChartObject* part, double s, double e, int barHeight) {
  auto* client = static_cast<CChartClient*>(parent);
  const int laneH = rect.bottom - rect.top;
  // Centres the bar in the lane: a lane of 40 and a bar of 28 give 20 - 14 = 6 to 20 + 14 = 34.
  // Nothing is repainted here; Refresh invalidates the lane after Rebuild.
  part->rect = RECT{client->XOf(s), laneH / 2 - barHeight / 2, client->XOf(e), laneH / 2 + barHeight / 2};
}

// Moves the bars to fit a new leftTime or scale from their stored times, without asking the
// engine; changed times there need Rebuild.
void CChartTrack::Relayout() {
  auto* client = static_cast<CChartClient*>(parent);
  for (CChartClip* c : clips) {
    c->rect.left = client->XOf(c->start);
    c->rect.right = client->XOf(c->end);
  }
  for (CChartFilter* f : filters) {
    f->rect.left = client->XOf(f->start);
    f->rect.right = client->XOf(f->end);
  }
  Invalidate();
}

void CChartTrack::Paint(QPainter* dc, const QRect& clip) {
  const QRect abs = AbsoluteRect();
  dc->setPen(QPen(ChartColour(0x909090), 1));
  dc->drawLine(abs.left(), abs.bottom(), abs.right(), abs.bottom());
  for (CChartClip* c : clips)
    if (c->AbsoluteRect().intersects(clip)) c->Paint(dc, clip);
  // Filters are painted after the clips and therefore lie on top of them.
  for (CChartFilter* f : filters)
    if (f->AbsoluteRect().intersects(clip)) f->Paint(dc, clip);
}

// ---- window ----
CChartWnd::CChartWnd(QWidget* parent) : QWidget(parent), root_(this) {
  // The parts, in painting and hit-testing order.
  auto* ruler = new CChartRuler(&root_);
  auto* client = new CChartClient(&root_);
  auto* vbar = new CChartScrollBar(&root_, true);
  auto* hbar = new CChartScrollBar(&root_, false);
  // These plain pointers let the parts reach each other, while parts_ owns them. They must be set
  // before the first resize, where the client's SetRect already uses the vertical bar.
  root_.ruler = ruler;
  root_.client = client;
  root_.vbar = vbar;
  root_.hbar = hbar;
  parts_.emplace_back(ruler);
  parts_.emplace_back(client);
  parts_.emplace_back(vbar);
  parts_.emplace_back(hbar);
  zoomIn_ = new QPushButton("+", this);
  zoomIn_->setGeometry(0, 0, 20, 20);
  zoomOut_ = new QPushButton("-", this);
  zoomOut_->setGeometry(20, 0, 20, 20);
  connect(zoomIn_, &QPushButton::clicked, this, [this] { root_.client->Zoom(+1); });
  connect(zoomOut_, &QPushButton::clicked, this, [this] { root_.client->Zoom(-1); });
  playheadX_ = kHeaderWidth;
}

CChartWnd::~CChartWnd() = default;

void CChartWnd::SetTarget(KvObject* target, const std::vector<KvObject*>& tracks) {
  target_ = target;
  CChartClient* client = root_.client;
  for (CChartTrack* t : client->tracks) delete t;
  client->tracks.clear();
  int y = 0;
  for (KvObject* h : tracks) {
    // A null track leaves no gap: two tracks with a null between them get lanes at 0 and 40, and
    // contentHeight is 80.
    if (!h) continue;
    auto* t = new CChartTrack(client, h);
    // The width is 0 if the client has not been sized yet; its SetRect widens the lanes later.
    t->rect = RECT{0, y, std::max<LONG>(0, client->rect.right - client->rect.left), y + client->laneHeight};
    client->tracks.push_back(t);
    y += client->laneHeight;
  }
  // The duration is read at the first zoom, at the width the chart has then.
  client->contentHeight = y;
  Refresh();
}

void CChartWnd::SetMode(int mode) {
  mode_ = mode;
  Refresh();
}

void CChartWnd::Refresh() {
  for (CChartTrack* t : root_.client->tracks) {
    t->Rebuild();
    t->Invalidate();
  }
}

void CChartWnd::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  // At 400 by 300 the ruler gets x 50 to 380 and y 0 to 30, the client x 0 to 380 and y 30 to 280,
  // and the bars the 20 pixels at the right and bottom.
  const int cx = width(), cy = height();
  root_.rect = RECT{0, 0, cx, cy};
  root_.ruler->SetRect(RECT{kHeaderWidth, 0, cx - kBarWidth, kRulerHeight});
  root_.client->SetRect(RECT{0, kRulerHeight, cx - kBarWidth, cy - kBarHeight});
  root_.vbar->SetRect(RECT{cx - kBarWidth, kRulerHeight, cx, cy - kBarHeight});
  root_.hbar->SetRect(RECT{kHeaderWidth, cy - kBarHeight, cx - kBarWidth, cy});
}

void CChartWnd::paintEvent(QPaintEvent* e) {
  QPainter p(this);
  const QRect clip = e->rect();
  p.fillRect(rect(), Qt::white);
  for (auto& part : parts_) part->Paint(&p, clip);
  // The playhead comes last so that it crosses over the ruler and the lanes.
  p.setPen(QPen(ChartColour(0x0000FF), 2));
  p.drawLine(playheadX_, root_.ruler->rect.top, playheadX_, root_.client->rect.bottom);
}

// The root starts at 0,0, so the rects of the top parts are already window coordinates.
CChartObject* CChartWnd::HitTest(QPoint p) const {
  for (auto& part : parts_)
    if (part->Contains(p)) return part.get();
  return nullptr;
}

void CChartWnd::mousePressEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  if (e->button() != Qt::LeftButton) return QWidget::mousePressEvent(e);
  // The playhead can be grabbed up to 3 pixels to either side: at 50, from 47 to 53.
  if (std::abs(p.x() - playheadX_) <= 3 && p.y() >= root_.ruler->rect.top && p.y() <= root_.client->rect.bottom)
    dragging_ = 1;
  if (CChartObject* hit = HitTest(p)) {
    hit->OnLButtonDown(e->buttons(), p);
    captured_ = hit;
  } else if (!dragging_) {
    QWidget::mousePressEvent(e);
  }
}

void CChartWnd::mouseMoveEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  if (dragging_) {
    // The strip is invalidated once at the old position and once at the new one, or the old line
    // would stay on screen.
    update(QRect(playheadX_ - 4, 0, 8, height()));
    playheadX_ = std::clamp(p.x(), static_cast<int>(root_.client->rect.left), static_cast<int>(root_.client->rect.right));
    update(QRect(playheadX_ - 4, 0, 8, height()));
    return QWidget::mouseMoveEvent(e);
  }
  // A captured part keeps getting moves after the pointer has left it, so a thumb can be dragged
  // with the pointer beside its bar.
  if (CChartObject* target = captured_ ? captured_ : HitTest(p)) target->OnMouseMove(e->buttons(), p);
  else QWidget::mouseMoveEvent(e);
}

void CChartWnd::mouseReleaseEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  if (dragging_) {
    dragging_ = 0;
    return QWidget::mouseReleaseEvent(e);
  }
  if (captured_) {
    CChartObject* c = captured_;
    captured_ = nullptr;
    // On a release, Qt's buttons() no longer includes the button just let go, so a plain left
    // release passes no buttons.
    c->OnLButtonUp(e->buttons(), p);
  } else if (CChartObject* hit = HitTest(p)) {
    hit->OnLButtonUp(e->buttons(), p);
  } else {
    QWidget::mouseReleaseEvent(e);
  }
}

void CChartWnd::mouseDoubleClickEvent(QMouseEvent* e) {
  const QPoint p = e->position().toPoint();
  if (CChartObject* hit = HitTest(p)) hit->OnLButtonDblClk(e->buttons(), p);
  else QWidget::mouseDoubleClickEvent(e);
}
