#pragma once
// Holds one stream lock of a run-time instance for a scope.
#include <mutex>

class StreamLock {
 public:
  explicit StreamLock(std::recursive_mutex* lock) : lock_(lock) {
    if (lock_) {
      lock_->lock();
      held_ = true;
    }
  }
  StreamLock(const StreamLock&) = delete;
  StreamLock& operator=(const StreamLock&) = delete;
  ~StreamLock() { Release(); }
  void Release() {
    if (held_) {
      held_ = false;
      lock_->unlock();
    }
  }
  bool IsHeld() const { return held_; }

 private:
  std::recursive_mutex* lock_;
  bool held_ = false;
};
