#pragma once
// MPEG-1 Layer II audio encoder, frame by frame.
#include <cstdint>

// 32 little-endian 32-bit values: [0] 1, [1] 128, [2] sample rate in Hz, [3] channel mode as in
// the Layer II header (0 stereo, 1 joint stereo, 2 dual channel, 3 mono), [4] bit rate in kbit/s,
// [12] 1; the others 0.
struct MP2ENC_CONFIG {
    uint32_t value[32];
};
static_assert(sizeof(MP2ENC_CONFIG) == 128, "MP2ENC_CONFIG is 128 bytes");

extern "C" {
// Opens an encoder: samples per frame (16-bit values of all channels together), the size of the
// output buffer one frame needs, and the handle. 0 on success.
int kv_MP2EncOpen(const MP2ENC_CONFIG* config, uint32_t* samplesPerFrame, uint32_t* outputSize,
                  uint32_t* handle);
// Encodes one frame of interleaved 16-bit samples into `output`; *bytes gets the bytes written.
// 0 on success.
int kv_MP2EncEncodeFrame(uint32_t handle, uint32_t samples, const int16_t* pcm, uint8_t* output,
                         uint32_t* bytes);
int kv_MP2EncClose(uint32_t handle);
}
