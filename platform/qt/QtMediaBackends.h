#pragma once
// The Qt halves of the platform's renderers and graph events: the video surface inside an owner
// widget, the sound device over Qt Multimedia, and the delivery of the graph's notify-window
// messages to Qt objects.  The program installs them once at start-up; the platform core knows
// only the interfaces of RendererBackends.h and dshow::SetNotifyPoster.
#include <QEvent>
#include <QImage>
#include <QObject>
#include <QWidget>
#include <functional>
#include <mutex>

#include "platform/dshow/filters/RendererBackends.h"

// Installs the video surface factory, the sound device factory (when Qt Multimedia is built in)
// and the notify poster.
void InstallQtMediaBackends();
// Only the video surface and the notify poster: the Audio Renderer stays silent.
void InstallQtVideoBackends();
// The sound output devices the system offers (0 without Qt Multimedia).
namespace qtmedia {
int AudioOutputCount();
}

// A Qt object that receives the graph's notify messages (WM_USER + n arrives as a
// CGraphNotifyEvent of type QEvent::User + n).  Only registered objects are posted to; an
// object unregisters itself before it goes.
void RegisterNotifyReceiver(QObject* receiver);
void UnregisterNotifyReceiver(QObject* receiver);

class CGraphNotifyEvent : public QEvent {
 public:
  CGraphNotifyEvent(int msg, LONG_PTR wParam, LONG_PTR lParam)
      : QEvent(static_cast<QEvent::Type>(QEvent::User + (msg - 0x400))), wParam(wParam), lParam(lParam) {}
  LONG_PTR wParam;
  LONG_PTR lParam;
};

// The widget a Video Renderer paints into, a child of its owner window.
class CVideoSurfaceWidget : public QWidget {
 public:
  explicit CVideoSurfaceWidget(QWidget* owner);
  // What the last paint showed: the picture at its native size, its sequence number and start.
  QImage PaintedImage() const { return painted_; }
  LONG PaintedSequence() const { return paintedSeq_; }
  REFERENCE_TIME PaintedStart() const { return paintedStart_; }
  // Called after every paint that showed a new frame (tests follow the presentation with it).
  static void SetPaintObserver(std::function<void(CVideoSurfaceWidget*)> observer);
  void Show(const QImage& image, LONG sequence, REFERENCE_TIME start);

 protected:
  void paintEvent(QPaintEvent*) override;

 private:
  QImage pending_;
  LONG pendingSeq_ = 0;
  REFERENCE_TIME pendingStart_ = 0;
  QImage painted_;
  LONG paintedSeq_ = 0;
  REFERENCE_TIME paintedStart_ = 0;
};
