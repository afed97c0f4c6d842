// The Audio Renderer's sound device: Qt Multimedia's QAudioSink on a thread of its own with its
// own event loop.  Writers fill a queue; a timer on the device thread moves the queue into the
// sink and samples the sink's played time, which the renderer's clock reads.
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <chrono>
#include <mutex>
#include <vector>

#include "platform/qt/QtMediaBackends.h"

namespace {
// Plays PCM by passing bytes from the caller's thread through a ring buffer to a sink that is used
// only on the device thread. OpenDevice builds the device, whose constructor starts the thread;
// Write fills the ring, and Pump, run by a timer, empties it into the sink and publishes the
// played position in atomics. SetPaused and Flush change the shared state at once and queue the
// matching sink work. Destroy must be the last call, since it ends the thread and deletes the
// object.
int64_t NowUs() {
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

class QtAudioDevice final : public dshow::IAudioDevice {
 public:
  QtAudioDevice(const QAudioDevice& dev, const QAudioFormat& fmt, const WAVEFORMATEX& wf)
      : bytesPerSec_(wf.nAvgBytesPerSec ? wf.nAvgBytesPerSec : wf.nSamplesPerSec * wf.nBlockAlign),
        align_(wf.nBlockAlign ? wf.nBlockAlign : 1) {
    capacity_ = static_cast<size_t>(bytesPerSec_ / 2);  // half a second queued ahead
    // The ring holds whole frames only: for 11025 Hz stereo 16-bit, 44100 / 2 = 22050 bytes is cut
    // to 22048, a multiple of the 4-byte frame.
    capacity_ -= capacity_ % align_;
    ring_.resize(capacity_);
    thread_.setObjectName("Audio Renderer device");
    ctx_ = new QObject;
    ctx_->moveToThread(&thread_);
    thread_.start();
    // dev and fmt are captured by value, as the constructor may return before the device thread
    // runs the call.
    QMetaObject::invokeMethod(ctx_, [this, dev, fmt] { OpenOnThread(dev, fmt); }, Qt::QueuedConnection);
  }

  // Takes the whole frames that fit and never waits for room: with 10 bytes free and 4-byte frames
  // it takes at most 8, and the return value tells the caller how far it got.
  LONG Write(const BYTE* data, LONG length) override {
    std::lock_guard<std::mutex> g(mu_);
    size_t room = capacity_ - fill_;
    size_t n = std::min<size_t>(room, static_cast<size_t>(length));
    n -= n % align_;
    for (size_t i = 0; i < n; ++i) ring_[(head_ + fill_ + i) % capacity_] = static_cast<char>(data[i]);
    fill_ += n;
    written_ += static_cast<int64_t>(n);
    return static_cast<LONG>(n);
  }

  void SetPaused(BOOL paused) override {
    paused_ = paused != 0;
    QMetaObject::invokeMethod(ctx_, [this] { ApplyPause(); }, Qt::QueuedConnection);
  }

  void Flush() override {
    {
      std::lock_guard<std::mutex> g(mu_);
      head_ = 0;
      fill_ = 0;
      written_ = 0;
      // Marks bytes that Pump may be handing over as stale, and keeps Pump idle until
      // RestartOnThread has caught up with this number.
      ++generation_;
    }
    played_ = 0;
    sampledUs_ = 0;
    QMetaObject::invokeMethod(ctx_, [this] { RestartOnThread(); }, Qt::QueuedConnection);
  }

  // Extrapolates from the last sample so that the position also moves between timer ticks: at
  // 176400 bytes per second, 2000 us add 352 bytes. The result is capped at the bytes written, so
  // the clock can't run past the data.
  LONGLONG PlayedBytes() override {
    int64_t us = sampledUs_.load();
    int64_t base = played_.load();
    if (us == 0 || base == 0) return base;
    int64_t p = base;
    if (!paused_ && active_) p += (NowUs() - us) * bytesPerSec_ / 1000000;
    std::lock_guard<std::mutex> g(mu_);
    return std::min<int64_t>(p, written_);
  }

  LONGLONG QueuedBytes() override {
    int64_t p = PlayedBytes();
    std::lock_guard<std::mutex> g(mu_);
    return std::max<int64_t>(0, written_ - p);
  }

  void Destroy() override {
    // Blocks until the device thread has closed the sink, so a call from that thread would
    // deadlock. ctx_ is deleted after the thread has ended and takes its child, the timer, with
    // it.
    QMetaObject::invokeMethod(ctx_, [this] { CloseOnThread(); }, Qt::BlockingQueuedConnection);
    thread_.quit();
    thread_.wait();
    delete ctx_;
    delete this;
  }

 private:
  void OpenOnThread(const QAudioDevice& dev, const QAudioFormat& fmt) {
    sink_ = new QAudioSink(dev, fmt, ctx_);
    sink_->setBufferSize(static_cast<qsizetype>(bytesPerSec_ / 4));
    // The stream is made now and held, so that a run only has to resume it.
    io_ = sink_->start();
    if (paused_) sink_->suspend();
    startedGeneration_ = generation_;
    timer_ = new QTimer(ctx_);
    timer_->setInterval(5);
    QObject::connect(timer_, &QTimer::timeout, ctx_, [this] { Pump(); });
    timer_->start();
  }

  void ApplyPause() {
    if (!sink_ || !io_) return;
    if (paused_) sink_->suspend();
    else sink_->resume();
    Pump();
  }

  void RestartOnThread() {
    if (!sink_) return;
    if (io_) {
      // Discards what the sink still holds, so sound from before the flush isn't played on; the
      // start below counts processed time from zero again.
      sink_->reset();
      sink_->stop();
    }
    io_ = sink_->start();
    if (paused_) sink_->suspend();
    {
      std::lock_guard<std::mutex> g(mu_);
      startedGeneration_ = generation_;
    }
    played_ = 0;
    sampledUs_ = 0;
    Pump();
  }

  void Pump() {
    if (!sink_ || !io_) return;
    int gen;
    {
      std::lock_guard<std::mutex> g(mu_);
      gen = generation_;
    }
    if (gen != startedGeneration_) return;  // a flush waits for its restart
    if (!paused_) {
      qsizetype room = sink_->bytesFree();
      std::vector<char> chunk;
      {
        // Only copies: the bytes stay queued until the sink has taken them, and the lock is free
        // during its write.
        std::lock_guard<std::mutex> g(mu_);
        size_t n = std::min<size_t>(fill_, static_cast<size_t>(std::max<qsizetype>(room, 0)));
        n -= n % align_;
        chunk.resize(n);
        for (size_t i = 0; i < n; ++i) chunk[i] = ring_[(head_ + i) % capacity_];
      }
      // The sink may take less than offered: only what it took leaves the queue.
      qint64 took = chunk.empty() ? 0 : io_->write(chunk.data(), static_cast<qint64>(chunk.size()));
      if (took > 0) {
        std::lock_guard<std::mutex> g(mu_);
        // A flush during the write has already emptied the ring, so removing bytes here would lose
        // newer ones.
        if (gen == generation_) {
          size_t n = std::min<size_t>(static_cast<size_t>(took), fill_);
          head_ = (head_ + n) % capacity_;
          fill_ -= n;
        }
      }
    }
    active_ = sink_->state() == QAudio::ActiveState;
    // Sink time becomes whole frames: 5000 us at 176400 bytes per second is 882 bytes, cut to 880
    // for 4-byte frames.
    int64_t heard = sink_->processedUSecs() * bytesPerSec_ / 1000000;
    heard -= heard % align_;
    played_ = heard;
    sampledUs_ = NowUs();
  }

  void CloseOnThread() {
    if (timer_) timer_->stop();
    if (sink_) {
      sink_->stop();
      delete sink_;
    }
    sink_ = nullptr;
    io_ = nullptr;
  }

  const int64_t bytesPerSec_;
  const size_t align_;
  QThread thread_;
  QObject* ctx_ = nullptr;
  QAudioSink* sink_ = nullptr;  // device thread only
  QIODevice* io_ = nullptr;
  QTimer* timer_ = nullptr;
  int startedGeneration_ = 0;

  std::mutex mu_;  // the queue
  std::vector<char> ring_;
  size_t capacity_ = 0, head_ = 0, fill_ = 0;
  int64_t written_ = 0;
  int generation_ = 0;

  // Starts true, so the sink opens suspended unless SetPaused(FALSE) came first.
  std::atomic<bool> paused_{true};
  std::atomic<bool> active_{false};
  std::atomic<int64_t> played_{0};
  std::atomic<int64_t> sampledUs_{0};
};

dshow::IAudioDevice* OpenDevice(const WAVEFORMATEX& wf) {
  if (wf.wFormatTag != 1 || (wf.wBitsPerSample != 16 && wf.wBitsPerSample != 8) || wf.nChannels < 1) return nullptr;
  QAudioDevice dev = QMediaDevices::defaultAudioOutput();
  if (dev.isNull()) return nullptr;
  QAudioFormat fmt;
  fmt.setSampleRate(static_cast<int>(wf.nSamplesPerSec));
  fmt.setChannelCount(wf.nChannels);
  fmt.setSampleFormat(wf.wBitsPerSample == 16 ? QAudioFormat::Int16 : QAudioFormat::UInt8);
  if (!dev.isFormatSupported(fmt)) return nullptr;
  return new QtAudioDevice(dev, fmt, wf);
}
}  // namespace

namespace qtmedia {
void InstallAudioDevice() { dshow::SetAudioDeviceFactory(&OpenDevice); }
int AudioOutputCount() { return static_cast<int>(QMediaDevices::audioOutputs().size()); }
}  // namespace qtmedia
