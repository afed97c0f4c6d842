#include "mpeg/venc/RowPool.h"

#include <algorithm>

namespace venc {

RowPool::~RowPool() { Resize(0); }

void RowPool::SetThreads(int n) { wanted_ = std::max(0, n); }

int RowPool::Threads() const {
  if (wanted_ > 0) return wanted_;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? int(std::min(hw, 256u)) : 1;
}

void RowPool::Resize(int workers) {
  if (int(workers_.size()) == workers) return;
  {
    std::lock_guard<std::mutex> hold(lock_);
    quit_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
  workers_.clear();
  quit_ = false;
  // No batch runs now: a new worker waits for the next generation.
  const uint64_t now = generation_;
  for (int i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this, now] { Work(now); });
    } catch (...) {
      break;  // no more threads to be had: the rows are shared among those that started
    }
  }
}

void RowPool::Take(const std::function<void(int)>& task, int rows) {
  for (;;) {
    const int row = next_.fetch_add(1, std::memory_order_relaxed);
    if (row >= rows) return;
    task(row);
  }
}

void RowPool::Work(uint64_t seen) {
  for (;;) {
    const std::function<void(int)>* task;
    int rows;
    {
      std::unique_lock<std::mutex> hold(lock_);
      wake_.wait(hold, [&] { return quit_ || generation_ != seen; });
      if (quit_) return;
      seen = generation_;
      task = task_;
      rows = rows_;
    }
    Take(*task, rows);
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (--busy_ == 0) done_.notify_one();
    }
  }
}

void RowPool::Start(int rows, const std::function<void(int)>& task) {
  // Workers are kept from picture to picture, whatever the row count of a batch (fields and
  // frames differ): those that find no row left just report back.
  const int threads = Threads();
  if (int(workers_.size()) != threads - 1) Resize(threads - 1);
  next_.store(0, std::memory_order_relaxed);
  std::lock_guard<std::mutex> hold(lock_);
  task_ = &task;
  rows_ = rows;
  busy_ = int(workers_.size());
  ++generation_;
  if (busy_) wake_.notify_all();
}

void RowPool::Finish() {
  std::unique_lock<std::mutex> hold(lock_);
  done_.wait(hold, [&] { return busy_ == 0; });
  task_ = nullptr;
}

void RowPool::Run(int rows, const std::function<void(int)>& task) {
  if (Threads() <= 1 || rows <= 1) {
    for (int row = 0; row < rows; ++row) task(row);
    return;
  }
  Start(rows, task);
  Take(task, rows);
  Finish();
}

void RowPool::RunMarked(int row) {
  (*ordered_task_)(row);
  ready_[size_t(row)].store(1, std::memory_order_release);
}

void RowPool::RunOrdered(int rows, const std::function<void(int)>& task, const std::function<void()>& ordered) {
  if (ready_.size() < size_t(rows)) ready_ = std::vector<std::atomic<uint8_t>>(size_t(rows));
  for (int row = 0; row < rows; ++row) ready_[size_t(row)].store(0, std::memory_order_relaxed);
  ordered_task_ = &task;
  ordered_rows_ = rows;
  const std::function<void(int)> marked = [this](int row) { RunMarked(row); };
  const bool parallel = Threads() > 1 && rows > 1;
  if (parallel) {
    Start(rows, marked);
  } else {
    next_.store(0, std::memory_order_relaxed);
  }
  ordered();
  Take(marked, rows);  // rows ordered() did not wait for
  if (parallel) Finish();
  ordered_task_ = nullptr;
}

void RowPool::Await(int row) {
  // The awaited row is taken here when no one has it yet. A row further on is taken only while so
  // many are left that the workers will be busy for a while anyway: a row taken here delays the
  // ordered side by a whole row, which with many workers costs more than it helps.
  const int workers = int(workers_.size());
  while (!ready_[size_t(row)].load(std::memory_order_acquire)) {
    const int taken = next_.load(std::memory_order_relaxed);
    if (taken <= row || (taken < ordered_rows_ && ordered_rows_ - taken > 2 * workers)) {
      const int next = next_.fetch_add(1, std::memory_order_relaxed);
      if (next < ordered_rows_) {
        RunMarked(next);
        continue;
      }
    }
    // Every row is taken and this one is still on a worker.
    std::this_thread::yield();
  }
}

}  // namespace venc
