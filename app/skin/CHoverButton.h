#pragma once
// A button drawn from three pictures (highlighted, normal, disabled), optionally masked with a
// transparent colour.
#include <QImage>
#include <QWidget>

#include "platform/win/WinTypes.h"

class CHoverButton : public QWidget {
 public:
  explicit CHoverButton(QWidget* parent = nullptr) : QWidget(parent) { setMouseTracking(true); }
  BOOL SetBitmaps(const QImage& highlighted, const QImage& normal, const QImage& disabled, BOOL mask,
                  uint32_t transparent);

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;

 private:
  QImage pics_[3];
  QImage masks_[3];
  bool masked_ = false;
  bool hover_ = false;
};
