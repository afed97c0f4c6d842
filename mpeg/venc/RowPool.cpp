#include "mpeg/venc/RowPool.h"

#include <algorithm>
#include <climits>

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
  for (int i = 0; i < workers; ++i) {
    try {
      workers_.emplace_back([this] { Work(); });
    } catch (...) {
      break;  // no more threads to be had: the rows are shared among those that started
    }
  }
}

bool RowPool::Available(const Batch& b) const {
  if (!b.open || b.next >= b.rows || b.next >= b.limit) return false;
  if (b.after >= 0) {
    const Batch& a = batches_[b.after];
    // A batch that has been finished (and maybe reused) no longer holds anything back.
    if (a.open && a.seq == b.afterSeq && a.prefix < std::min(a.rows, b.next + b.reach + 1)) return false;
  }
  return true;
}

bool RowPool::TakeLocked(int only, int* batch, int* row, uint64_t upTo) {
  int best = -1;
  if (only >= 0) {
    if (Available(batches_[only])) best = only;
  } else {
    for (int k = 0; k < kBatches; ++k)
      if (Available(batches_[k]) && batches_[k].seq <= upTo && (best < 0 || batches_[k].seq < batches_[best].seq))
        best = k;
  }
  if (best < 0) return false;
  *batch = best;
  *row = batches_[best].next++;
  batches_[best].taken.store(batches_[best].next, std::memory_order_relaxed);
  return true;
}

void RowPool::RunRow(int batch, int row) {
  Batch& b = batches_[batch];
  b.task(row);  // the batch stays open, and its task in place, until all its rows are booked
  b.done[row].store(1, std::memory_order_release);
  std::lock_guard<std::mutex> hold(lock_);
  ++b.finished;
  const int before = b.prefix;
  while (b.prefix < b.rows && b.done[b.prefix].load(std::memory_order_relaxed)) ++b.prefix;
  if (b.prefix == before || sleepers_ == 0) return;
  // Rows of a later batch that waited for these may start now: wake a worker for each.
  bool gated = false;
  for (const Batch& o : batches_) gated = gated || (o.open && o.after == batch && o.afterSeq == b.seq);
  if (!gated) return;
  for (int k = std::min(b.prefix - before, sleepers_); k > 0; --k) wake_.notify_one();
}

void RowPool::Work() {
  std::unique_lock<std::mutex> hold(lock_);
  for (;;) {
    if (quit_) return;
    int batch, row;
    if (TakeLocked(-1, &batch, &row)) {
      hold.unlock();
      RunRow(batch, row);
      hold.lock();
      continue;
    }
    ++sleepers_;
    wake_.wait(hold);
    --sleepers_;
  }
}

int RowPool::Submit(int rows, std::function<void(int)> task, int limit, int after, int reach) {
  bool idle;
  {
    std::lock_guard<std::mutex> hold(lock_);
    idle = std::none_of(std::begin(batches_), std::end(batches_), [](const Batch& b) { return b.open; });
  }
  // Workers are kept from picture to picture, whatever the row count of a batch (fields and
  // frames differ); the count changes only while no batch is open.
  if (idle && int(workers_.size()) != Threads() - 1) Resize(Threads() - 1);
  std::lock_guard<std::mutex> hold(lock_);
  int slot = 0;
  while (slot < kBatches && batches_[slot].open) ++slot;
  if (slot == kBatches) std::terminate();  // the encoder keeps at most four batches open
  Batch& b = batches_[slot];
  if (b.capacity < rows) {
    b.done.reset(new std::atomic<uint8_t>[size_t(std::max(rows, 1))]);
    b.capacity = rows;
  }
  for (int r = 0; r < rows; ++r) b.done[r].store(0, std::memory_order_relaxed);
  b.task = std::move(task);
  b.rows = rows;
  b.limit = std::min(limit, rows);
  b.next = b.finished = b.prefix = 0;
  b.taken.store(0, std::memory_order_relaxed);
  b.after = after;
  b.afterSeq = after >= 0 ? batches_[after].seq : 0;
  b.reach = reach;
  b.seq = ++seq_;
  b.open = true;
  if (sleepers_ && b.limit > 0) {
    if (b.limit >= sleepers_) wake_.notify_all();
    else
      for (int k = 0; k < b.limit; ++k) wake_.notify_one();
  }
  return slot;
}

void RowPool::Raise(int batch, int limit) {
  std::lock_guard<std::mutex> hold(lock_);
  Batch& b = batches_[batch];
  limit = std::min(limit, b.rows);
  if (limit <= b.limit) return;
  b.limit = limit;
  // A wake-up costs the caller a system call: a sleeping worker is woken once a few rows wait
  // for it (or the last ones have come), and takes them all; busy workers find them anyway.
  const int waiting = b.limit - b.next;
  if (sleepers_ && (waiting >= 3 || b.limit == b.rows)) wake_.notify_one();
}

void RowPool::Await(int batch, int row) {
  Batch& b = batches_[batch];
  const int workers = int(workers_.size());
  while (!b.done[row].load(std::memory_order_acquire)) {
    // While the awaited row is on a worker and enough rows are taken, wait without the lock,
    // which the workers want.
    const int taken = b.taken.load(std::memory_order_relaxed);
    if (workers > 0 && taken > row && b.rows - taken <= 2 * workers) {
      std::this_thread::yield();
      continue;
    }
    int tb, tr;
    bool got;
    {
      std::lock_guard<std::mutex> hold(lock_);
      // Alone, this thread runs whatever may run, oldest first. With workers it takes the
      // awaited row, or one before it, when no one has it yet; a row further on only while so
      // many are left that the workers stay busy anyway: a row taken here delays the caller by a
      // whole row, which with many workers costs more than it helps.
      if (workers == 0) got = TakeLocked(-1, &tb, &tr, b.seq);
      else if (b.next <= row || b.rows - b.next > 2 * workers) got = TakeLocked(batch, &tb, &tr);
      else got = false;
    }
    if (got) RunRow(tb, tr);
    else std::this_thread::yield();  // the row is on a worker
  }
}

void RowPool::Finish(int batch) {
  Batch& b = batches_[batch];
  for (;;) {
    // Once every row is taken, the last ones are on workers: wait for them without the lock.
    if (b.taken.load(std::memory_order_relaxed) >= b.rows) {
      int r = 0;
      while (r < b.rows && b.done[r].load(std::memory_order_acquire)) ++r;
      if (r < b.rows) {
        std::this_thread::yield();
        continue;
      }
    }
    int tb, tr;
    bool got;
    {
      std::lock_guard<std::mutex> hold(lock_);
      if (b.finished == b.rows) {
        b.open = false;
        b.task = nullptr;
        return;
      }
      // This batch's rows first; while they wait for an earlier batch, that batch's (never a
      // later batch's: those can be long, and this one is wanted now).
      got = TakeLocked(batch, &tb, &tr) || TakeLocked(-1, &tb, &tr, b.seq);
    }
    if (got) RunRow(tb, tr);
    else std::this_thread::yield();
  }
}

void RowPool::Run(int rows, const std::function<void(int)>& task) { Finish(Submit(rows, task, rows)); }

void RowPool::RunOrdered(int rows, const std::function<void(int)>& task, const std::function<void()>& ordered) {
  const int outer = ordered_;
  ordered_ = Submit(rows, task, rows);
  ordered();
  Finish(ordered_);
  ordered_ = outer;
}

}  // namespace venc
