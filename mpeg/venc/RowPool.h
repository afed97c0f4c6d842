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

  // Runs task(row) for every row in [0, rows) on the workers while the calling thread runs
  // ordered(), which takes the rows' results in its own order through Await. Returns when
  // ordered() has returned and every row is done.
  void RunOrdered(int rows, const std::function<void(int)>& task, const std::function<void()>& ordered);
  // Inside ordered(): returns once task(row) has finished; the calling thread works on the rows
  // not yet taken while it waits. With one thread the rows run here, in order, as they are awaited.
  void Await(int row);

 private:
  void Resize(int workers);
  void Work(uint64_t seen);
  void Take(const std::function<void(int)>& task, int rows);
  void Start(int rows, const std::function<void(int)>& task);
  void Finish();
  void RunMarked(int row);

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
  // The ordered batch: its task, and a flag per row set when the row is done.
  const std::function<void(int)>* ordered_task_ = nullptr;
  int ordered_rows_ = 0;
  std::vector<std::atomic<uint8_t>> ready_;
};

}  // namespace venc
