#pragma once
// Finds MPEG start code prefixes (00 00 01) in memory, sixteen bytes at a time where the
// processor allows it.
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The offset of the first 00 00 01 that lies wholly inside [p, p + n), or n when there is none.
inline size_t FindStartCodePrefix(const uint8_t* p, size_t n)
{
    size_t i = 0;
#if defined(__SSE2__)
    const __m128i zero = _mm_setzero_si128();
    const __m128i one = _mm_set1_epi8(1);
    for (; i + 18 <= n; i += 16) {
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
        __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 2));
        __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, b), zero), _mm_cmpeq_epi8(c, one));
        int bits = _mm_movemask_epi8(hit);
        if (bits != 0)
            return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(bits)));
    }
#endif
    for (; i + 3 <= n; ++i)
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1)
            return i;
    return n;
}

// Calls fn(offset, code) for every start code 00 00 01 xx wholly inside [p, p + n), in order.
template <typename Fn>
void ForEachStartCode(const uint8_t* p, size_t n, Fn&& fn)
{
    size_t i = 0;
    while (i + 4 <= n) {
        size_t k = FindStartCodePrefix(p + i, n - i);
        i += k;
        if (i + 4 > n)
            return;
        if (!fn(i, p[i + 3]))
            return;
        i += 3;  // 00 00 01 cannot begin again before the code byte
    }
}
