/*
 * Wraps the handle-based decoder of mvdec2 as a single process-wide one, held in g_decoder and
 * guarded by g_lock. openMpeg replaces the current decoder, the getters work on it, and closeMpeg
 * drops it; negative results from mvdec2 become 0 and the others 1.
 */
#include "libs/mvdec/mvdec.h"

#include <mutex>

#include "libs/mvdec2/mvdec2.h"

namespace {

std::mutex g_lock;
Mpeg2Handle g_decoder = 0;

}  // namespace

extern "C" int openMpeg(const char* path, int* width, int* height, int*)
{
    std::lock_guard<std::mutex> hold(g_lock);
    // The old decoder goes before the arguments are checked, so a failed open leaves none.
    // closeMpeg2 is called directly because closeMpeg would take the non-recursive g_lock again.
    if (g_decoder)
        closeMpeg2(g_decoder);
    g_decoder = 0;
    if (!path || !width || !height)
        return 0;
    int w = 0, h = 0;
    Mpeg2Handle d = openMpeg2(path, &w, &h, nullptr);
    if (!d || w <= 0 || h <= 0) {
        if (d)
            closeMpeg2(d);
        return 0;
    }
    g_decoder = d;
    *width = w;
    *height = h;
    return 1;
}

extern "C" int getFirstRGB(int index, uint8_t* buffer)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_decoder || !buffer)
        return 0;
    return getFirstRGB2(g_decoder, index, buffer) >= 0 ? 1 : 0;
}

extern "C" int getNextRGB(uint8_t* buffer)
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_decoder || !buffer)
        return 0;
    return getNextRGB2(g_decoder, buffer) >= 0 ? 1 : 0;
}

extern "C" int getImageSpace()
{
    std::lock_guard<std::mutex> hold(g_lock);
    return g_decoder ? getImageSpaceB2(g_decoder) : 0;
}

extern "C" void closeMpeg()
{
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_decoder)
        closeMpeg2(g_decoder);
    g_decoder = 0;
}
