#pragma once
// Scaled integer arithmetic as the Windows API and the streaming base classes give it.
#include <cstdint>

#include "platform/win/WinTypes.h"

// a * b / c with a 64-bit intermediate, rounded half away from zero; -1 when c is 0 or the
// result does not fit in 32 bits.
constexpr INT MulDiv(INT a, INT b, INT c) {
  if (c == 0) return -1;
  int64_t p = static_cast<int64_t>(a) * b;
  bool negative = (p < 0) != (c < 0);
  uint64_t up = p < 0 ? static_cast<uint64_t>(-p) : static_cast<uint64_t>(p);
  uint64_t uc = c < 0 ? static_cast<uint64_t>(-static_cast<int64_t>(c)) : static_cast<uint64_t>(c);
  uint64_t q = (up + uc / 2) / uc;
  if (q > (negative ? 0x80000000ull : 0x7FFFFFFFull)) return -1;
  return negative ? static_cast<INT>(-static_cast<int64_t>(q)) : static_cast<INT>(q);
}

// a * b / c + d in 64 bits with a 128-bit intermediate; rnd 0 truncates toward zero, non-zero
// rounds half away from zero.  Saturates on overflow; c == 0 gives the largest value.
inline LONGLONG llMulDiv(LONGLONG a, LONGLONG b, LONGLONG c, LONGLONG d, int rnd = 1) {
  if (c == 0) return 0x7FFFFFFFFFFFFFFFLL;
  __int128 p = static_cast<__int128>(a) * b;
  __int128 q = p / c;
  __int128 r = p % c;
  if (rnd && r != 0) {
    __int128 ar = r < 0 ? -r : r, ac = c < 0 ? -static_cast<__int128>(c) : c;
    if (2 * ar >= ac) q += ((p < 0) != (c < 0)) ? -1 : 1;
  }
  q += d;
  if (q > static_cast<__int128>(0x7FFFFFFFFFFFFFFFLL)) return 0x7FFFFFFFFFFFFFFFLL;
  if (q < -static_cast<__int128>(0x7FFFFFFFFFFFFFFFLL) - 1) return -0x7FFFFFFFFFFFFFFFLL - 1;
  return static_cast<LONGLONG>(q);
}
