#pragma once
// The skinned push button: five frames side by side (normal, hover, pressed or checked,
// disabled, shape mask), hover highlight, auto-repeat, check mode and mouse forwarding.
#include <QBasicTimer>
#include <QImage>
#include <QWidget>

#include "platform/win/WinTypes.h"

class CStripButton : public QWidget {
  Q_OBJECT
 public:
  static constexpr int kRepeatTimer = 35;
  explicit CStripButton(QWidget* parent = nullptr, int id = 0);

  BOOL SetStripBitmap(const QImage& strip);
  // The button style of the template: a check-box type makes the button a check button.
  void PreSubclassWindow(uint32_t style);
  int GetCheck() const { return checked_ ? 1 : 0; }
  void SetCheck(int state);
  int Id() const { return id_; }
  void SetId(int id) { id_ = id; }
  // The frame that would be drawn now (0..3), -1 before a strip is set.
  int CurrentFrame() const;
  int RepeatInterval() const { return repeatMs_; }
  bool IsRepeating() const { return repeat_.isActive(); }
  const QImage& Frames() const { return frames_; }

  BOOL checkMode = FALSE;
  BOOL forwardMouse = FALSE;
  BOOL autoRepeat = FALSE;
  uint32_t regionKey = 255;

 signals:
  // BN_CLICKED of this button's id (a click, or a repeat while held).
  void Clicked(int id);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseDoubleClickEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void timerEvent(QTimerEvent*) override;
  void changeEvent(QEvent*) override;
  void hideEvent(QHideEvent*) override;

 private:
  void Forward(QMouseEvent* e);
  bool UnderCursor(const QPoint& p) const;
  int id_ = 0;
  BOOL checked_ = FALSE;
  QImage frames_;
  bool loaded_ = false;
  bool pressed_ = false;
  bool hover_ = false;
  int frameW_ = 0, frameH_ = 0;
  QBasicTimer repeat_;
  int repeatMs_ = 0;
};
