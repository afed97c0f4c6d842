/*
 * Keeps the range, position, selection and pictures of the slider together with the rectangles
 * computed from them. The setters bring values in, and the mouse handlers change the position and
 * signal it. Receivers read the new position with GetPos, since the signal does not carry it.
 */
#pragma once
// The skinned horizontal slider over a range of doubles: back track, selection band and thumb
// drawn from skin pictures; clicks and drags are reported to the parent (WM_HSCROLL).
#include <QImage>
#include <QWidget>

#include "app/skin/CStripButton.h"
#include "platform/win/WinTypes.h"

class CZoomSlider : public QWidget {
  Q_OBJECT
 public:
  using BackgroundProc = BOOL (*)(QPainter* dc, QWidget* slider, RECT* client, void* data);
  explicit CZoomSlider(QWidget* parent = nullptr);

  void SetBitmaps(const QImage& back, const QImage& thumb, const QImage& select, const QImage& leftStrip,
                  const QImage& rightStrip);
  // The callback runs first in each paint; when it returns FALSE or is not set, the widget is
  // filled with its window colour.
  void SetBackgroundCallback(BackgroundProc proc, void* data) {
    callback_ = proc;
    callbackData_ = data;
  }
  // Stores the bounds alone: position, selection and rectangles keep their values until SetPos,
  // SetSelection or RecalcLayout runs.
  void SetRange(double minimum, double maximum) {
    min_ = minimum;
    max_ = maximum;
  }
  void SetSelection(double a, double b);
  double GetPos() const { return pos_; }
  void SetPos(double value);
  void RecalcLayout();
  bool IsLoaded() const { return loaded_; }
  double SelectionStart() const { return selStart_; }
  double SelectionEnd() const { return selEnd_; }
  const RECT& ThumbRect() const { return thumbRect_; }
  const RECT& TrackRect() const { return trackRect_; }
  int ThumbWidth() const { return thumbW_; }
  // Null before the first SetBitmaps; any index but 0 gives the right button.
  CStripButton* PageButton(int i) { return i == 0 ? left_ : right_; }

 signals:
  // WM_HSCROLL to the parent: code 0 and this slider.
  void HScroll(int code, CZoomSlider* slider);

 protected:
  void paintEvent(QPaintEvent*) override;
  void resizeEvent(QResizeEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;

 private:
  RECT ThumbRectFor(double v) const;
  double ValueAt(int x) const;
  BackgroundProc callback_ = nullptr;
  void* callbackData_ = nullptr;
  // SetSelection orders its arguments, so selStart_ is not above selEnd_.
  double min_ = 0.0, max_ = 100.0, selStart_ = 0.0, selEnd_ = 0.0, pos_ = 0.0;
  int backW_ = 0, backH_ = 0, thumbW_ = 0, thumbH_ = 0, selW_ = 0, selH_ = 0;
  QImage back_, select_, thumb_;
  RECT thumbRect_{0, 0, 0, 0}, backRect_{0, 0, 0, 0}, selRect_{0, 0, 0, 0}, trackRect_{0, 0, 0, 0};
  CStripButton* left_ = nullptr;
  CStripButton* right_ = nullptr;
  // True when the back, thumb and select pictures are all non-null; otherwise painting stops after
  // the background.
  bool loaded_ = false;
};
