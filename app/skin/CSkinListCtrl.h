#pragma once
// The icon list of the main window: shows the skin behind its items, tells its owner which
// list has the focus, and offers its mouse presses, moves and releases to the owner first.
#include <QListWidget>

#include "platform/win/WinTypes.h"

class CSkinListCtrl;

// What the list asks of the window that owns it.
class CSkinListOwner {
 public:
  virtual ~CSkinListOwner() = default;
  virtual BOOL PaintSkinBackground(QPainter* dc, QWidget* list, RECT* client) = 0;
  virtual void SetFocusedList(CSkinListCtrl* list) = 0;
  virtual BOOL OnClipListLButtonDown(CSkinListCtrl* list, Qt::MouseButtons flags, QPoint point) = 0;
  virtual BOOL OnClipListMouseMove(CSkinListCtrl* list, Qt::MouseButtons flags, QPoint point) = 0;
  virtual BOOL OnClipListLButtonUp(CSkinListCtrl* list, Qt::MouseButtons flags, QPoint point) = 0;
};

class CSkinListCtrl : public QListWidget {
 public:
  CSkinListCtrl(QWidget* parent, CSkinListOwner* owner);
  BOOL UseSkinBackground();
  bool SkinBackground() const { return skin_; }
  int RepaintCount() const { return repaints_; }

 protected:
  void paintEvent(QPaintEvent* e) override;
  void scrollContentsBy(int dx, int dy) override;
  void focusInEvent(QFocusEvent* e) override;
  void mousePressEvent(QMouseEvent* e) override;
  void mouseMoveEvent(QMouseEvent* e) override;
  void mouseReleaseEvent(QMouseEvent* e) override;

 private:
  void OnRepaint();
  CSkinListOwner* owner_;
  bool skin_ = false;
  int repaints_ = 0;
};
