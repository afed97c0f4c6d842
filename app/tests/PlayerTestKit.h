#pragma once
// What the player's playback tests share: a top-level window holding a player, a record of every
// painted frame with the wall time of its paint, and a watch of the UI thread's longest stall.
#include <QApplication>
#include <QElapsedTimer>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "app/CPlayerWnd.h"
#include "platform/qt/QtMediaBackends.h"

namespace playkit {

inline double WallSeconds() {
  using namespace std::chrono;
  return duration_cast<duration<double>>(steady_clock::now().time_since_epoch()).count();
}

struct Painted {
  double wall;          // when the paint finished
  LONG sequence;        // the renderer's frame count
  REFERENCE_TIME start; // the frame's stream start
};

class PaintLog {
 public:
  PaintLog() {
    CVideoSurfaceWidget::SetPaintObserver([this](CVideoSurfaceWidget* s) {
      frames.push_back({WallSeconds(), s->PaintedSequence(), s->PaintedStart()});
    });
  }
  ~PaintLog() { CVideoSurfaceWidget::SetPaintObserver(nullptr); }
  std::vector<Painted> frames;
};

// Ticks every 5 ms on the UI thread and keeps the longest gap between two ticks.
class StallWatch {
 public:
  StallWatch() {
    timer_.setInterval(5);
    QObject::connect(&timer_, &QTimer::timeout, [this] {
      double now = WallSeconds();
      if (last_ > 0 && now - last_ > longest) {
        longest = now - last_;
        longestAt = last_;
      }
      last_ = now;
    });
    timer_.start();
  }
  void Stop() { timer_.stop(); }
  double longest = 0;
  double longestAt = 0;  // when the longest stall began

 private:
  QTimer timer_;
  double last_ = 0;
};

struct Host {
  QWidget window;
  CPlayerWnd* player;
  Host() : player(new CPlayerWnd(&window)) {
    window.resize(400, 320);
    player->setGeometry(0, 0, 400, 320);
    window.show();
    player->show();
  }
};

// More runnable threads than cores (the load average): timing figures are then the scheduler's.
inline bool Overloaded() {
  double load = 0;
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    if (std::fscanf(f, "%lf", &load) != 1) load = 0;
    std::fclose(f);
  }
  return load > std::thread::hardware_concurrency();
}

// Runs the event loop for the given time.
inline void RunFor(double seconds) {
  QElapsedTimer t;
  t.start();
  while (t.elapsed() < seconds * 1000) QApplication::processEvents(QEventLoop::AllEvents, 5);
}

}  // namespace playkit
