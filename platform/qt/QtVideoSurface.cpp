// The Video Renderer's surface: frames are converted on the streaming thread, left in a
// one-frame mailbox and painted on the user interface's thread.
#include <QCoreApplication>
#include <QPainter>
#include <QPointer>
#include <QThread>
#include <atomic>

#include "platform/dshow/CMediaType.h"
#include "platform/qt/QtMediaBackends.h"
#include "platform/win/WinMediaTypes.h"

extern "C" {
#include <libswscale/swscale.h>
}

namespace {
// Converts each frame to a QImage on the thread that calls Present and hands it to a child widget
// on the widget's own thread. Present leaves the image in a mailbox under the lock and queues
// Deliver, which passes it to Show; paintEvent then draws it at the widget's size. A frame that
// arrives before the last one was delivered or painted replaces it, so frames can be skipped.
// MakeSurface must run on the owner widget's thread and gives null otherwise.
std::function<void(CVideoSurfaceWidget*)> g_paintObserver;

AVPixelFormat DibFormat(const GUID& subtype) {
  if (subtype == MEDIASUBTYPE_RGB24) return AV_PIX_FMT_BGR24;
  if (subtype == MEDIASUBTYPE_RGB32) return AV_PIX_FMT_BGR0;
  if (subtype == MEDIASUBTYPE_RGB565) return AV_PIX_FMT_RGB565LE;
  if (subtype == MEDIASUBTYPE_RGB555) return AV_PIX_FMT_RGB555LE;
  if (subtype == MEDIASUBTYPE_YUY2) return AV_PIX_FMT_YUYV422;
  return AV_PIX_FMT_NONE;
}

class QtVideoSurface final : public QObject, public dshow::IVideoSurface {
 public:
  explicit QtVideoSurface(QWidget* owner) : widget_(new CVideoSurfaceWidget(owner)) {}
  ~QtVideoSurface() override {
    if (sws_) sws_freeContext(sws_);
    // The owner may have deleted its child widget already; the QPointer is null then.
    if (widget_) delete widget_.data();
  }

  void Present(const dshow::VideoFrameRef& f) override {
    QImage img = Convert(f);
    if (img.isNull()) return;
    bool post = false;
    {
      std::lock_guard<std::mutex> g(mu_);
      mailbox_ = img;
      mailSeq_ = f.sequence;
      mailStart_ = f.start;
      // One Deliver is queued at a time: if frames 5, 6 and 7 arrive before it runs, only 7 is
      // shown.
      post = !posted_;
      posted_ = true;
    }
    if (post) QMetaObject::invokeMethod(this, [this] { Deliver(); }, Qt::QueuedConnection);
  }
  void SetWindowPosition(LONG left, LONG top, LONG width, LONG height) override {
    if (widget_) widget_->setGeometry(left, top, width, height);
  }
  void SetVisible(BOOL visible) override {
    if (widget_) widget_->setVisible(visible != 0);
  }
  // Nothing to keep: each frame's header carries its size, and painting scales to the widget.
  void SetVideoSize(LONG, LONG) override {}
  // The destructor deletes a widget, which must happen on the widget's thread, so a call from
  // another thread leaves the deletion to that thread's event loop.
  void Destroy() override {
    if (QThread::currentThread() == thread()) delete this;
    else deleteLater();
  }

 private:
  QImage Convert(const dshow::VideoFrameRef& f) {
    const BITMAPINFOHEADER& h = *f.header;
    AVPixelFormat src = DibFormat(*f.subtype);
    int w = h.biWidth, ht = h.biHeight < 0 ? -h.biHeight : h.biHeight;
    if (src == AV_PIX_FMT_NONE || w <= 0 || ht <= 0) return {};
    int bpp = src == AV_PIX_FMT_BGR24 ? 3 : src == AV_PIX_FMT_BGR0 ? 4 : 2;
    // Rows are padded to 4 bytes: 5 pixels of 24 bits take 15 bytes, so the stride is 16.
    int stride = ((w * bpp) + 3) & ~3;
    if (f.length < static_cast<LONG>(stride) * ht) return {};
    // Reuses the context while size and format stay the same, and replaces it when they change.
    sws_ = sws_getCachedContext(sws_, w, ht, src, w, ht, AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws_) return {};
    QImage img(w, ht, QImage::Format_RGB32);
    const uint8_t* in[4] = {f.bits, nullptr, nullptr, nullptr};
    int inStride[4] = {stride, 0, 0, 0};
    // RGB DIBs are stored bottom-up unless the height is negative; YUY2 is always top-down.
    if (src != AV_PIX_FMT_YUYV422 && h.biHeight > 0) {
      // Starting at the last row with a negative stride turns the picture upright: with 240 rows
      // of 960 bytes, reading begins at byte 229440.
      in[0] = f.bits + static_cast<ptrdiff_t>(stride) * (ht - 1);
      inStride[0] = -stride;
    }
    uint8_t* out[4] = {img.bits(), nullptr, nullptr, nullptr};
    int outStride[4] = {static_cast<int>(img.bytesPerLine()), 0, 0, 0};
    sws_scale(sws_, in, inStride, 0, ht, out, outStride);
    return img;
  }

  void Deliver() {
    QImage img;
    LONG seq = 0;
    REFERENCE_TIME start = 0;
    {
      std::lock_guard<std::mutex> g(mu_);
      img = mailbox_;
      mailbox_ = QImage();
      seq = mailSeq_;
      start = mailStart_;
      posted_ = false;
    }
    if (widget_ && !img.isNull()) widget_->Show(img, seq, start);
  }

  QPointer<CVideoSurfaceWidget> widget_;
  SwsContext* sws_ = nullptr;  // used by Present only (the renderer calls it from one thread at a time)
  std::mutex mu_;
  QImage mailbox_;
  LONG mailSeq_ = 0;
  REFERENCE_TIME mailStart_ = 0;
  bool posted_ = false;
};

dshow::IVideoSurface* MakeSurface(OAHWND owner, LONG, LONG) {
  auto* w = reinterpret_cast<QWidget*>(owner);
  if (!w || QThread::currentThread() != w->thread()) return nullptr;
  return new QtVideoSurface(w);
}
}  // namespace

CVideoSurfaceWidget::CVideoSurfaceWidget(QWidget* owner) : QWidget(owner) {
  setAttribute(Qt::WA_OpaquePaintEvent);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // An explicit hide keeps Qt from showing the child along with its owner; SetVisible shows it.
  hide();
}

void CVideoSurfaceWidget::SetPaintObserver(std::function<void(CVideoSurfaceWidget*)> observer) {
  g_paintObserver = std::move(observer);
}

void CVideoSurfaceWidget::Show(const QImage& image, LONG sequence, REFERENCE_TIME start) {
  pending_ = image;
  pendingSeq_ = sequence;
  pendingStart_ = start;
  update();
}

void CVideoSurfaceWidget::paintEvent(QPaintEvent*) {
  QPainter p(this);
  // A repaint without a new frame draws the last painted one again and doesn't call the observer.
  const QImage& img = pending_.isNull() ? painted_ : pending_;
  if (img.isNull()) {
    p.fillRect(rect(), Qt::black);
    return;
  }
  if (img.size() == size()) p.drawImage(0, 0, img);
  else {
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(rect(), img);
  }
  if (!pending_.isNull()) {
    painted_ = pending_;
    paintedSeq_ = pendingSeq_;
    paintedStart_ = pendingStart_;
    // img may refer to pending_, so this is cleared only after drawing. The observer runs last and
    // finds the painted fields up to date.
    pending_ = QImage();
    if (g_paintObserver) g_paintObserver(this);
  }
}

namespace qtmedia {
void InstallVideoSurface() { dshow::SetVideoSurfaceFactory(&MakeSurface); }
}  // namespace qtmedia
