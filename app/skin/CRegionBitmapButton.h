#pragma once
// A button drawn from separate bitmap resources (normal, mask, hover, pressed, disabled), shaped by
// the key-colour scan of its mask bitmap.
#include <QImage>
#include <QWidget>
#include <functional>

#include "platform/win/WinTypes.h"

class CRegionBitmapButton : public QWidget {
 public:
  // Finds a bitmap resource by identifier; a null image when there is none.
  using BitmapLoader = std::function<QImage(UINT id)>;
  // The loader that LoadBitmaps uses, set once by the application.
  static void SetResourceLoader(BitmapLoader loader);

  explicit CRegionBitmapButton(QWidget* parent = nullptr);
  // 0 for mask, hover, pressed or disabled takes the normal bitmap.  FALSE (and not loaded) when
  // the normal bitmap is missing; otherwise TRUE only when the disabled bitmap was loaded.
  BOOL LoadBitmaps(UINT normal, UINT mask = 0, UINT hover = 0, UINT pressed = 0, UINT disabled = 0);
  bool IsLoaded() const { return loaded_; }
  // Which picture would be drawn now: 0 normal, 1 hover, 2 pressed, 3 disabled; -1 when not loaded.
  int CurrentPicture() const;

  static constexpr uint32_t kRegionKey = 255;

 protected:
  void paintEvent(QPaintEvent*) override;
  void enterEvent(QEnterEvent*) override;
  void leaveEvent(QEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;

 private:
  void ApplyRegion();
  QImage normal_, mask_, hover_, pressed_, disabled_;
  bool loaded_ = false;
  bool isPressed_ = false;
  bool isHover_ = false;
};
