#include "mpeg/venc/RowPool.h"

#include <algorithm>
#include <chrono>
#include <climits>

namespace venc {

namespace {

inline void Pause() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

constexpr int kLockSpins = 200;

// A wait of the calling thread for rows on the workers: it spins a while, then yields. Rows take
// tens to hundreds of microseconds; a thread that yields on a busy machine can lose its processor
// for a whole time slice, and this thread codes the stream.
class Backoff {
 public:
  void Wait() {
    if (spins_ < kSpinLimit) {
      ++spins_;
      for (int k = 0; k < 8; ++k) Pause();
      if (spins_ % 64 == 0 && std::chrono::steady_clock::now() >= until_) spins_ = kSpinLimit;
    } else {
      std::this_thread::yield();
    }
  }

 private:
  static constexpr int kSpinLimit = 1 << 30;
  int spins_ = 0;
  std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
};
constexpr int kSpinners = 2;
constexpr auto kSpinTime = std::chrono::microseconds(100);

}  // namespace

RowPool::~RowPool() { Resize(0); }

void RowPool::SetThreads(int n) { wanted_ = std::max(0, n); }

int RowPool::Threads() const {
  if (wanted_ > 0) return wanted_;
  const unsigned hw = std::thread::hardware_concurrency();
  return hw ? int(std::min(hw, 256u)) : 1;
}

void RowPool::Lock() {
  for (int k = 0; k < kLockSpins; ++k) {
    if (lock_.try_lock()) return;
    Pause();
  }
  lock_.lock();
}

void RowPool::Relock(std::unique_lock<std::mutex>& hold) {
  for (int k = 0; k < kLockSpins; ++k) {
    if (hold.try_lock()) return;
    Pause();
  }
  hold.lock();
}

void RowPool::Resize(int workers) {
  if (int(workers_.size()) == workers) return;
  {
    Hold hold(*this);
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

int RowPool::Prefix(const Batch& b) const {
  while (b.prefix < b.rows && b.done[b.prefix].load()) ++b.prefix;
  return b.prefix;
}

int RowPool::Startable(const Batch& b) const {
  if (!b.open) return 0;
  int end = std::min(b.rows, b.limit.load());
  if (b.after >= 0) {
    const Batch& a = batches_[b.after];
    // Row r needs the rows [0, r / per + reach] of the earlier batch. A batch that has been
    // finished (and maybe reused) no longer holds anything back.
    if (a.open && a.seq == b.afterSeq) {
      const int prefix = Prefix(a);
      if (prefix < a.rows) end = std::min(end, (prefix - b.reach) * b.per);
    }
  }
  return std::max(0, end - b.next);
}

void RowPool::WakeLocked(int rows) {
  if (rows <= 0) return;
  epoch_.fetch_add(1);
  // One worker: it wakes the next when it leaves rows behind (Work).
  if (spinners_.load() == 0 && sleepers_.load() > 0) wake_.notify_one();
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
  // Booked without the lock. A batch submitted to wait for this one either sees the row done
  // (Submit looks after setting `gates`) or is seen here. Once `finished` counts the row the
  // batch may be closed and its slot reused: what the wake-up below needs is read before.
  b.done[row].store(1);
  const bool gates = b.gates.load();
  const uint64_t seq = gates ? b.seq : 0;
  b.finished.fetch_add(1, std::memory_order_acq_rel);
  if (!gates) return;
  // Rows of a later batch that waited for this one may start now.
  epoch_.fetch_add(1);
  if (spinners_.load() > 0 || sleepers_.load() == 0) return;
  Hold hold(*this);
  int startable = 0;
  for (const Batch& o : batches_)
    if (o.open && o.after == batch && o.afterSeq == seq) startable += Startable(o);
  WakeLocked(startable);
}

void RowPool::Work() {
  Lock();
  std::unique_lock<std::mutex> hold(lock_, std::adopt_lock);
  bool announced = false;  // counted in sleepers_
  bool spun = false;       // looked for rows a while since the last one ran
  for (;;) {
    if (quit_) break;
    int batch, row;
    if (TakeLocked(-1, &batch, &row)) {
      if (announced) sleepers_.fetch_sub(1);
      announced = spun = false;
      // Workers wake one another: the thread that lets rows go wakes one worker at most, and
      // a worker that leaves rows behind wakes the next, so the wake-ups are not paid for by the
      // thread that codes the rows in order.
      const bool more = spinners_.load() == 0 && sleepers_.load() > 0 && Available(batches_[batch]);
      hold.unlock();
      if (more) wake_.notify_one();
      RunRow(batch, row);
      Relock(hold);
      continue;
    }
    if (!announced && !spun && spinners_.load() < kSpinners) {
      // Rows come every few tens of microseconds while a picture is coded: look for them a
      // while before sleeping.
      spinners_.fetch_add(1);
      const uint32_t seen = epoch_.load();
      hold.unlock();
      bool changed = false;
      const auto until = std::chrono::steady_clock::now() + kSpinTime;
      for (int k = 1; !changed; ++k) {
        changed = epoch_.load(std::memory_order_acquire) != seen;
        Pause();
        if (k % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
      }
      Relock(hold);
      spinners_.fetch_sub(1);
      spun = !changed;
      continue;
    }
    if (!announced) {
      // Counted as sleeping before a last look: a thread that lets rows go without the lock
      // (Raise, a booked row) either sees this worker sleeping and wakes it, or that look sees
      // the rows.
      sleepers_.fetch_add(1);
      announced = true;
      continue;
    }
    wake_.wait(hold);
    spun = false;
  }
  if (announced) sleepers_.fetch_sub(1);
}

int RowPool::Submit(int rows, std::function<void(int)> task, int limit, int after, int reach, int per) {
  bool idle;
  {
    Hold hold(*this);
    idle = std::none_of(std::begin(batches_), std::end(batches_), [](const Batch& b) { return b.open; });
  }
  // Workers are kept from picture to picture, whatever the row count of a batch (fields and
  // frames differ); the count changes only while no batch is open.
  if (idle && int(workers_.size()) != Threads() - 1) Resize(Threads() - 1);
  Hold hold(*this);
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
  b.limit.store(std::min(limit, rows));
  b.next = b.prefix = 0;
  b.finished.store(0, std::memory_order_relaxed);
  b.taken.store(0, std::memory_order_relaxed);
  b.gates.store(false, std::memory_order_relaxed);
  b.after = after;
  b.afterSeq = after >= 0 ? batches_[after].seq : 0;
  if (after >= 0) batches_[after].gates.store(true);
  b.reach = reach;
  b.per = std::max(1, per);
  b.seq = ++seq_;
  b.open = true;
  // Rows held back by an earlier batch wake no one yet: its rows wake workers as they finish.
  WakeLocked(Startable(b));
  return slot;
}

void RowPool::Raise(int batch, int limit) {
  // Called by the thread that submitted the batch, which alone changes its limit: no lock unless
  // a worker has to be woken.
  Batch& b = batches_[batch];
  limit = std::min(limit, b.rows);
  if (limit <= b.limit.load(std::memory_order_relaxed)) return;
  b.limit.store(limit);
  epoch_.fetch_add(1);
  if (spinners_.load() > 0 || sleepers_.load() == 0) return;
  // A wake-up costs the caller a system call: a sleeping worker is woken once a few rows wait
  // for it (or the last ones have come), and takes them all; busy workers find them anyway.
  const int waiting = limit - b.taken.load(std::memory_order_relaxed);
  if (waiting >= 3 || limit == b.rows) {
    Hold hold(*this);
    if (Available(b)) wake_.notify_one();
  }
}

void RowPool::Await(int batch, int row) {
  Batch& b = batches_[batch];
  const int workers = int(workers_.size());
  if (b.done[row].load(std::memory_order_acquire)) return;
  Backoff backoff;
  while (!b.done[row].load(std::memory_order_acquire)) {
    // While the awaited row is on a worker and enough rows are taken, wait without the lock,
    // which the workers want.
    const int taken = b.taken.load(std::memory_order_relaxed);
    if (workers > 0 && taken > row && b.rows - taken <= 2 * workers) {
      backoff.Wait();
      continue;
    }
    int tb, tr;
    bool got;
    {
      Hold hold(*this);
      // Alone, this thread runs whatever may run, oldest first. With workers it takes the
      // awaited row, or one before it, when no one has it yet; a row further on only while so
      // many are left that the workers stay busy anyway: a row taken here delays the caller by a
      // whole row, which with many workers costs more than it helps.
      if (workers == 0) got = TakeLocked(-1, &tb, &tr, b.seq);
      else if (b.next <= row || b.rows - b.next > 2 * workers) got = TakeLocked(batch, &tb, &tr);
      else got = false;
    }
    if (got) RunRow(tb, tr);
    else backoff.Wait();  // the row is on a worker
  }
}

void RowPool::Finish(int batch) {
  Batch& b = batches_[batch];
  Backoff backoff;
  for (;;) {
    // Once every row is taken, the last ones are on workers: wait for them without the lock.
    if (b.taken.load(std::memory_order_relaxed) >= b.rows) {
      if (b.finished.load(std::memory_order_acquire) < b.rows) {
        backoff.Wait();
        continue;
      }
    }
    int tb, tr;
    bool got;
    {
      Hold hold(*this);
      if (b.finished.load(std::memory_order_acquire) == b.rows) {
        b.open = false;
        b.task = nullptr;
        return;
      }
      // This batch's rows first; while they wait for an earlier batch, that batch's (never a
      // later batch's: those can be long, and this one is wanted now).
      got = TakeLocked(batch, &tb, &tr) || TakeLocked(-1, &tb, &tr, b.seq);
    }
    if (got) RunRow(tb, tr);
    else backoff.Wait();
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
