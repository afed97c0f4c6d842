/* vcdforge: MPEG files to VideoCD MPEG-1 program streams, for a host program.
 *
 * A conversion runs on the caller's thread until it is over. The host follows it through two
 * 32-bit cells it owns, from another thread, with atomic loads: the state cell (1, 2 splitting,
 * 3 video, 4 audio, 10, 11, 12 multiplexing, 99 done) and the progress cell (a whole percent of
 * the current step). Writing 0xFFFFFFFF into the state cell cancels. Success is 99 in the state
 * cell after the call has returned; then the output exists, otherwise no output file is left. */
#ifndef VCDFORGE_H
#define VCDFORGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The 40-byte Windows bitmap header of a preview picture (24-bit bottom-up BGR rows, each
 * padded to 4 bytes). */
typedef struct VcdforgeBitmapHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} VcdforgeBitmapHeader;

/* Called with every 30th output picture; the pointers are valid only during the call. */
typedef void (*VcdforgePreview)(VcdforgeBitmapHeader* header, unsigned char* bits);

#define VCDFORGE_CANCEL 0xFFFFFFFFu

/* 1 the file cannot be read as MPEG; 2 it has the VideoCD pack layout and NTSC VideoCD streams;
 * 3 the layout only; 4 the streams only; 5 neither. */
int kv_mpgCheck(const char* path);
/* What the last conversion learned of its source: picture count and frames per second. */
uint32_t kv_getMpgFrameNumber(void);
float kv_getMpgFramePerSec(void);
/* Full conversion: ntsc exactly 1 for NTSC (352x240, 29.97 Hz), else PAL (352x288, 25 Hz);
 * keepAspect exactly 1 letterboxes, else the picture is stretched. -2 when the source holds no
 * MPEG video (the cells are untouched), else 0. */
int vcdforge(const char* source, const char* output, unsigned char ntsc, unsigned char keepAspect,
             uint32_t* state, uint32_t* progress, VcdforgePreview preview);
/* Remultiplexing only: the source's streams into VideoCD packs, unchanged. */
int vcdforge2(const char* source, const char* output, uint32_t* state, uint32_t* progress);

#ifdef __cplusplus
}
#endif

#endif
