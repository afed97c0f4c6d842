#pragma once
// Worker threads for the parts of a picture whose macroblock rows are independent (motion
// estimation, prediction, the forward and inverse transforms): each row is one task, and every
// row writes only its own macroblocks, so the coded stream is the same at any thread count.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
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
  // counts as one). Takes effect at the next Run.
  void SetThreads(int n);
  int Threads() const;

  // Runs task(row) for every row in [0, rows), on the workers and the calling thread, and
  // returns when all are done.
  void Run(int rows, const std::function<void(int)>& task);

 private:
  void Resize(int workers);
  void Work(uint64_t seen);
  void Take(const std::function<void(int)>& task, int rows);

  int wanted_ = 1;
  std::vector<std::thread> workers_;
  std::mutex lock_;
  std::condition_variable wake_, done_;
  uint64_t generation_ = 0;  // a new batch for the workers (under lock_)
  int busy_ = 0;             // workers still in the current batch (under lock_)
  bool quit_ = false;        // under lock_
  const std::function<void(int)>* task_ = nullptr;  // under lock_
  int rows_ = 0;                                    // under lock_
  std::atomic<int> next_{0};
};

}  // namespace venc
