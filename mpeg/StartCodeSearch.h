#pragma once
// Finds MPEG start code prefixes (00 00 01) in memory, sixteen or thirty-two bytes at a time
// where the processor allows it.
#include <cstddef>
#include <cstdint>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

namespace startcode_detail {

// Sixteen places at a time with SSE2, then one by one.
inline size_t FindSse2(const uint8_t* p, size_t n)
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

#if defined(__x86_64__) && defined(__GNUC__)
#define CW_START_CODE_AVX2 1
// Thirty-two places at a time on processors with AVX2 (chosen when the program runs).
__attribute__((target("avx2"))) inline size_t FindAvx2(const uint8_t* p, size_t n)
{
    size_t i = 0;
    const __m256i zero = _mm256_setzero_si256();
    const __m256i one = _mm256_set1_epi8(1);
    for (; i + 34 <= n; i += 32) {
        __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
        __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 1));
        __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 2));
        __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, b), zero), _mm256_cmpeq_epi8(c, one));
        unsigned bits = static_cast<unsigned>(_mm256_movemask_epi8(hit));
        if (bits != 0)
            return i + static_cast<size_t>(__builtin_ctz(bits));
    }
    return i + FindSse2(p + i, n - i);
}

inline bool HaveAvx2()
{
    static const bool have = __builtin_cpu_supports("avx2");
    return have;
}
#endif

}  // namespace startcode_detail

// The offset of the first 00 00 01 that lies wholly inside [p, p + n), or n when there is none.
inline size_t FindStartCodePrefix(const uint8_t* p, size_t n)
{
#if defined(CW_START_CODE_AVX2)
    if (n >= 64 && startcode_detail::HaveAvx2())
        return startcode_detail::FindAvx2(p, n);
#endif
    return startcode_detail::FindSse2(p, n);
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
