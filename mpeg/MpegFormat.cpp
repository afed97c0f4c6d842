/*
 * Formats into a string in two passes, one to measure and one to write, with the calling thread's
 * locale switched to "C" and put back afterwards.
 */
#include <cstdarg>
#include <cstdio>
#include <vector>

#include <locale.h>

#include "mpeg/MpegJob.h"

std::string MpegFormat(const char* format, ...)
{
    static locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    locale_t old = cLocale ? uselocale(cLocale) : nullptr;
    va_list ap;
    va_start(ap, format);
    va_list ap2;
    // Measuring uses up `ap`, so writing needs its own copy.
    va_copy(ap2, ap);
    int n = std::vsnprintf(nullptr, 0, format, ap);
    va_end(ap);
    std::string s;
    if (n > 0) {
        std::vector<char> buf(static_cast<size_t>(n) + 1);
        std::vsnprintf(buf.data(), buf.size(), format, ap2);
        s.assign(buf.data(), static_cast<size_t>(n));
    }
    va_end(ap2);
    if (old)
        uselocale(old);
    return s;
}
