#pragma once
// The one rule every pair of arithmetic kernels follows: the SIMD member is used when the
// processor has it, unless the environment variable CUTWEAVE_PLAIN_KERNELS is set to a value other
// than "0", which forces the plain member. Header only, so Qt-free cores without the platform
// library can use it.
#include <cstdlib>
#include <cstring>

namespace win {

inline bool PlainKernelsForced() {
  const char* env = std::getenv("CUTWEAVE_PLAIN_KERNELS");
  return env && *env && std::strcmp(env, "0") != 0;
}

// Processor features the SIMD members need, asked once per process (always false off x86).
inline bool CpuHasSse2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("sse2") != 0;
  }();
  return ok;
#else
  return false;
#endif
}

inline bool CpuHasAvx() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx") != 0;
  }();
  return ok;
#else
  return false;
#endif
}

}  // namespace win
