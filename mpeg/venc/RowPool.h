#pragma once
// Worker threads for the parts of a picture whose macroblock rows are independent (motion
// estimation, prediction, the forward and inverse transforms): each row is one task, and every
// row writes only its own macroblocks, so the coded stream is the same at any thread count.
//
// Work comes in batches, one task over a number of rows. Batches are served in the order they
// were submitted; a batch can hold its rows back until the caller lets them go (Raise), or until
// enough rows of an earlier batch are done (a picture whose motion search reads the rows of a
// reference that is still being reconstructed). So the next picture's rows can start while the
// coding thread finishes this one.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace venc {

class RowPool {
 public:
  RowPool() = default;
  ~RowPool();
  RowPool(const RowPool&) = delete;
  RowPool& operator=(const RowPool&) = delete;

  // 0: one thread per processor; 1: the calling thread alone; n: n threads in all (the caller
  // counts as one). Takes effect at the next batch started while no other batch is open.
  void SetThreads(int n);
  int Threads() const;

  // A batch: task(row) for every row in [0, rows). Rows below `limit` may start at once, later
  // ones once Raise lets them. With `after`, row r also waits until the rows [0, r / per + reach]
  // of that batch (all of them when it has fewer) are done. Returns the batch's number.
  int Submit(int rows, std::function<void(int)> task, int limit, int after = -1, int reach = 0, int per = 1);
  // Lets rows below `limit` start.
  void Raise(int batch, int limit);
  // Returns once task(row) of the batch has finished; runs it here when no one has taken it yet.
  void Await(int batch, int row);
  // Returns once every row of the batch is done (running rows here meanwhile) and closes it. Every
  // row must have been let go by then.
  void Finish(int batch);

  // One batch of every row, run to its end.
  void Run(int rows, const std::function<void(int)>& task);
  // Runs task(row) for every row in [0, rows) on the workers while the calling thread runs
  // ordered(), which takes the rows' results in its own order through Await(row). Returns when
  // ordered() has returned and every row is done.
  void RunOrdered(int rows, const std::function<void(int)>& task, const std::function<void()>& ordered);
  void Await(int row) { Await(ordered_, row); }

 private:
  struct Batch {
    std::function<void(int)> task;
    int rows = 0, next = 0;     // under lock_
    mutable int prefix = 0;     // rows known done from the start on (under lock_)
    std::atomic<int> limit{0};  // raised by the caller without the lock
    std::atomic<int> taken{0};  // `next`, for a look without the lock
    std::atomic<int> finished{0};
    std::atomic<bool> gates{false};  // a later batch waits for rows of this one
    int after = -1, reach = 0, per = 1;  // under lock_
    uint64_t afterSeq = 0, seq = 0;  // under lock_
    bool open = false;               // under lock_
    std::unique_ptr<std::atomic<uint8_t>[]> done;  // per row, set when the row has finished
    int capacity = 0;
  };
  static constexpr int kBatches = 8;

  void Resize(int workers);
  // Takes lock_, spinning a little first: it is held for a few instructions at a time, and a
  // thread that sleeps on it (the coding thread above all) loses far more than the spin.
  void Lock();
  void Relock(std::unique_lock<std::mutex>& hold);
  struct Hold {
    explicit Hold(RowPool& pool) : p(pool) { p.Lock(); }
    ~Hold() { p.lock_.unlock(); }
    Hold(const Hold&) = delete;
    Hold& operator=(const Hold&) = delete;
    RowPool& p;
  };
  int Prefix(const Batch& b) const;  // under lock_
  void Work();
  // Under lock_: a row that may start now, oldest batch first: of batch `only` when given, else
  // of the batches submitted up to number upTo.
  bool TakeLocked(int only, int* batch, int* row, uint64_t upTo = UINT64_MAX);
  // Under lock_: how many rows of the batch may start now.
  int Startable(const Batch& b) const;
  bool Available(const Batch& b) const { return Startable(b) > 0; }
  // `rows` rows may start: a spinning worker finds them, else a sleeping one is woken. Under
  // lock_.
  void WakeLocked(int rows);
  // Runs one taken row and books it; lock_ is not held.
  void RunRow(int batch, int row);

  int wanted_ = 1;
  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  bool quit_ = false;   // under lock_
  // Workers waiting for a row: counted under lock_ before a worker's last look for work, read
  // without it by a caller that lets rows go.
  std::atomic<int> sleepers_{0};
  // Workers that look for rows a little before they sleep (at most kSpinners): while one does,
  // rows let go need no wake-up, which costs the thread that lets them go a system call.
  std::atomic<int> spinners_{0};
  std::atomic<uint32_t> epoch_{0};  // counts the times rows were let go
  uint64_t seq_ = 0;    // batches submitted (under lock_)
  Batch batches_[kBatches];
  int ordered_ = -1;
};

}  // namespace venc
