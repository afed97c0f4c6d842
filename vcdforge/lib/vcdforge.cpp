// The library's five exports; everything else in it stays hidden.
#include "vcdforge/vcdforge.h"

#include "platform/win/Export.h"
#include "platform/win/WinTypes.h"
#include "vcdforge/src/Conversion.h"

// Only the sizes are compared here, so a changed field order in either struct would still compile.
static_assert(sizeof(VcdforgeBitmapHeader) == sizeof(BITMAPINFOHEADER));

#define VCDFORGE_EXPORT CW_EXPORT_C

VCDFORGE_EXPORT int kv_mpgCheck(const char* path)
{
    try {
        return vcdf::ProbeVcd(path);
    } catch (...) {
        // Exceptions must not leave a C export, so this one answers 1 where the two conversion
        // exports answer 0.
        return 1;
    }
}

VCDFORGE_EXPORT uint32_t kv_getMpgFrameNumber(void) { return vcdf::LastFrameCount(); }

VCDFORGE_EXPORT float kv_getMpgFramePerSec(void) { return vcdf::LastFrameRate(); }

VCDFORGE_EXPORT int vcdforge(const char* source, const char* output, unsigned char ntsc, unsigned char keepAspect,
                             uint32_t* state, uint32_t* progress, VcdforgePreview preview)
{
    try {
        // The compiler does not check this cast: both callback types must keep the same parameters
        // and calling convention.
        return vcdf::ConvertToVcd(source, output, ntsc, keepAspect, state, progress,
                                      reinterpret_cast<vcdf::PreviewCallback>(preview));
    } catch (...) {
        return 0;
    }
}

VCDFORGE_EXPORT int vcdforge2(const char* source, const char* output, uint32_t* state, uint32_t* progress)
{
    try {
        return vcdf::RemultiplexToVcd(source, output, state, progress);
    } catch (...) {
        return 0;
    }
}
