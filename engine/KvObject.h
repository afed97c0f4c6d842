#pragma once
// Root of every object the engine hands out through its facade.  Kinds are tested with
// dynamic_cast (the facade's EngineIsType).
#include <cstdint>

class KvObject {
 public:
  KvObject() = default;
  KvObject(const KvObject&) = delete;
  KvObject& operator=(const KvObject&) = delete;
  virtual ~KvObject() = default;

  // The caller's value (pointer-sized); the engine never interprets it.
  uintptr_t GetUserValue() const { return userValue_; }
  void SetUserValue(uintptr_t v) { userValue_ = v; }

 private:
  uintptr_t userValue_ = 0;
};
