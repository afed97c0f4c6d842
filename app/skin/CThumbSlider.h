/*
 * Holds the range, position and pictures for two sliders that differ in how the thumb is shown.
 * The base handles the mouse and the geometry, while each subclass supplies the pictures and
 * paints. PlaceThumb is the hook through which SetPos makes a new position visible.
 */
#pragma once
// Sliders over an integer range whose pictures come from a skin button with a "THUMB" picture
// (CThumbSlider) or a "THUMB2" strip that makes the thumb a strip button (CThumbButtonSlider).
#include <QImage>
#include <QWidget>

#include "app/skin/CStripButton.h"
#include "app/skin/CZoomSlider.h"
#include "platform/win/WinTypes.h"

class CThumbSliderBase : public QWidget {
  Q_OBJECT
 public:
  explicit CThumbSliderBase(QWidget* parent) : QWidget(parent) {}
  // Stores the bounds without clamping the position or repainting; call SetPos afterwards to do
  // both.
  void SetRange(int minimum, int maximum) {
    min_ = minimum;
    max_ = maximum;
  }
  int GetPos() const { return pos_; }
  void SetPos(int v);
  // data is handed back unchanged at each paint, so what it points to must live as long as the
  // callback is set.
  void SetBackgroundCallback(CZoomSlider::BackgroundProc proc, void* data) {
    callback_ = proc;
    callbackData_ = data;
  }
  int ThumbWidth() const { return thumbW_; }

 signals:
  // WM_HSCROLL to the parent: the new position and this slider.
  void HScroll(int pos, QWidget* slider);

 protected:
  // Half a thumb stays free at each end, so the thumb's centre can reach both ends of the track
  // inside the widget.
  int TrackLeft() const { return thumbW_ / 2; }
  int TrackWidth() const { return width() - thumbW_; }
  int ThumbLeft() const;
  void PaintTrack(QPainter& p);
  virtual void PlaceThumb() { update(); }
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void SetFromX(int x);
  int min_ = 0, max_ = 100, pos_ = 0;
  int thumbW_ = 0, thumbH_ = 0;
  QImage back_, select_;
  CZoomSlider::BackgroundProc callback_ = nullptr;
  void* callbackData_ = nullptr;
};

class CThumbSlider : public CThumbSliderBase {
 public:
  explicit CThumbSlider(QWidget* parent = nullptr) : CThumbSliderBase(parent) {}
  void SetBitmaps(const QImage& back, const QImage& thumb, const QImage& select);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage thumb_;
};

class CThumbButtonSlider : public CThumbSliderBase {
 public:
  explicit CThumbButtonSlider(QWidget* parent = nullptr) : CThumbSliderBase(parent) {}
  void SetBitmaps(const QImage& back, const QImage& thumbStrip, const QImage& select);
  CStripButton* Thumb() const { return thumb_; }

 protected:
  void paintEvent(QPaintEvent*) override;
  void PlaceThumb() override;
  void changeEvent(QEvent*) override;
  // The thumb is a child widget and does not follow a new width or height by itself.
  void resizeEvent(QResizeEvent*) override { PlaceThumb(); }

 private:
  // Null until the first SetBitmaps; owned through the Qt parent.
  CStripButton* thumb_ = nullptr;
};
