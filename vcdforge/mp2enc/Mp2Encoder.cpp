/*
 * Turns blocks of 16-bit PCM into Layer II frames through one process-wide encoder. Opening checks
 * the format, prepares a slot with header, tables and masking model, and publishes it with the
 * output buffer only when all checks have passed. Each encode call copies the input into the slot,
 * rewinds the bit writer and has Mp2CodeFrame fill the shared buffer, which the buffer and size
 * getters then expose. The globals have no lock.
 */
#include "vcdforge/mp2enc/Mp2Encoder.h"

#include <cstring>
#include <memory>

#include "vcdforge/mp2enc/Mp2AnalysisFilter.h"
#include "vcdforge/mp2enc/Mp2EncoderSlot.h"
#include "vcdforge/mp2enc/Mp2ErrorText.h"
#include "vcdforge/mp2enc/Mp2FrameCoder.h"
#include "vcdforge/mp2enc/Mp2Model2.h"

namespace {

constexpr int kSlots = 10;

std::unique_ptr<Mp2EncoderSlot> g_slots[kSlots];
int g_currentSlot = 0;
int g_slotsInUse = 0;
std::unique_ptr<uint8_t[]> g_output;
uint64_t g_outputBytes = 0;

void Mp2EncoderFail(const char* text) { Mp2SetErrorText(text); }

Mp2EncoderSlot* Current() {
  if (!g_output || g_slotsInUse <= 0) return nullptr;
  return g_slots[g_currentSlot].get();
}

void ReleaseAll() {
  g_output.reset();
  g_outputBytes = 0;
  for (auto& s : g_slots) s.reset();
  g_slotsInUse = 0;
  g_currentSlot = 0;
}

}  // namespace

int Mp2EncoderOpen(int layer, int kbps, long rate, int channels, uint32_t* samplesPerCall) {
  // An encoder always lives in the first slot; whatever an earlier open left is released.
  ReleaseAll();
  Mp2SetErrorText("");

  if (rate == 11025 || rate == 22050) rate = 44100;  // coded as 44.1 kHz frames

  if (g_slotsInUse >= kSlots) {
    Mp2EncoderFail("No more handles");
    return kMp2NoHandles;
  }
  if (g_slotsInUse == 0) BuildAllocTables();

  auto slot = std::make_unique<Mp2EncoderSlot>();  // zeroed
  Mp2EncoderSlot& s = *slot;
  // The parameters point into their own slot, so a slot may change hands only through its owning
  // pointer and must not be copied.
  s.params.header = &s.header;
  // No table has this number, so the first PickAllocTable call is bound to load one.
  s.params.tableNumber = -1;
  s.params.table = nullptr;
  s.header.version = 1;
  s.bitsPerByte = 8;
  s.samplesPerFrame = 1152;
  s.paddingAllowed = 1;
  s.ancillaryBits = 0;

  Mp2FrameHeader& h = s.header;
  h.emphasis = 0;
  h.modeExtension = 0;
  h.mode = channels == 2 ? 0 : 3;
  h.copyright = 0;
  h.original = 0;
  h.privateBit = 0;
  h.errorProtection = 0;
  h.layer = layer;

  const int sfIndex = SmpFrqIndex(rate, &h.version);
  if (sfIndex < 0) {
    Mp2FormatErrorText("SmpFrqIndex: %ld is not a legal sample rate\n", rate);
    Mp2EncoderFail("Invalid format parameters");
    return kMp2BadFormat;
  }
  h.samplingFrequency = sfIndex;

  if (channels != 1 && channels != 2) {
    Mp2FormatErrorText("%d channels cannot be coded; only 1 or 2", channels);
    return kMp2BadFormat;
  }
  if (layer != 2) {
    Mp2FormatErrorText("Layer %d is not supported; only Layer II is coded", layer);
    return kMp2BadFormat;
  }
  // Free format (index 0) has no frame budget and is refused with the rates outside the table.
  const int bitrateIndex = BitrateIndex(layer, kbps, h.version);
  if (bitrateIndex <= 0) {
    Mp2FormatErrorText("BitrateIndex: %d (HEADER %d) is not a legal bitrate\n", kbps, layer);
    return kMp2BadFormat;
  }
  h.bitrateIndex = bitrateIndex;

  s.bitrateIndex = bitrateIndex;
  s.psyModel = 2;
  s.modelPeriod = 10;
  // Reads mode, version, sampling index and bit rate from the header, so it must follow their
  // checks.
  FrameParamsFromHeader(s.params);
  s.frameCounter = 0;

  const double rateHz = kMp2SampleRateKHz[h.version][sfIndex] * 1000.0;
  Model2Init(s.model, rateHz, sfIndex);
  // A new encoder starts from silence, whatever an earlier encoder of the process left.
  AnalysisFilterReset();

  g_output = std::make_unique<uint8_t[]>(kMp2OutputBufferSize);  // zeroed
  g_outputBytes = kMp2OutputBufferSize;
  g_currentSlot = 0;
  // Reached only when nothing was refused; after a refused open no encoder exists and encoding
  // returns kMp2NotOpen.
  g_slots[0] = std::move(slot);
  g_slotsInUse = 1;
  // Counts single values, so a stereo frame of 1152 pairs is 2304.
  if (samplesPerCall) *samplesPerCall = channels == 2 ? 2304u : 1152u;
  return kMp2Ok;
}

int Mp2EncoderEncodeFrame(const int16_t* samples, int count) {
  Mp2EncoderSlot* s = Current();
  if (!s) {
    Mp2EncoderFail("No encoder is open");
    return kMp2NotOpen;
  }
  // Every frame starts at the beginning of the same buffer, so the caller must take the previous
  // frame first.
  Mp2BitWriter& w = s->writer;
  w.buffer = g_output.get();
  w.capacity = kMp2OutputBufferSize;
  w.bitCount = 0;
  w.byteIndex = 0;
  w.bitsLeft = 8;

  // A short block is completed with silence: 1000 mono values leave 152 zeros.
  std::memset(s->input, 0, sizeof s->input);
  if (!samples || count < 0) count = 0;
  if (s->params.channels == 1) {
    const int n = count < 1152 ? count : 1152;  // values beyond one frame are ignored
    std::memcpy(s->input[0], samples, static_cast<size_t>(n) * sizeof(int16_t));
  } else {
    // An odd last value has no partner and is dropped: 2303 values give 1151 pairs.
    int pairs = count / 2;
    if (pairs > 1152) pairs = 1152;
    for (int i = 0; i < pairs; ++i) {
      s->input[0][i] = samples[2 * i];
      s->input[1][i] = samples[2 * i + 1];
    }
  }

  Mp2CodeFrame(*s);
  g_outputBytes = w.bitCount / 8;
  // Steers the padding pattern and the model's refresh in Mp2CodeFrame, so it must advance once
  // per coded frame.
  ++s->frameCounter;
  return kMp2Ok;
}

const uint8_t* Mp2EncoderBuffer() { return g_output.get(); }

uint32_t Mp2EncoderBytes() { return static_cast<uint32_t>(g_outputBytes & 0xFFFFFFFFu); }

int Mp2EncoderClose() {
  // Invalidates the pointer handed out by Mp2EncoderBuffer; closing again finds no slot and also
  // returns 0.
  g_output.reset();
  g_outputBytes = 0;
  if (g_slotsInUse > 0) {
    g_slots[g_currentSlot].reset();
    --g_slotsInUse;
  }
  return 0;
}

const char* Mp2EncoderErrorText() { return Mp2ErrorText(); }

int Mp2EncOpen(int layer, int kbps, int rate, int channels, uint32_t* samplesPerCall, char* /*errorText*/) {
  return Mp2EncoderOpen(layer, kbps, rate, channels, samplesPerCall);
}

int Mp2EncEncodeFrame(const int16_t* samples, int count) { return Mp2EncoderEncodeFrame(samples, count); }

const uint8_t* Mp2EncGetBuffer() { return Mp2EncoderBuffer(); }

uint32_t Mp2EncGetSize() { return Mp2EncoderBytes(); }

int Mp2EncClose() { return Mp2EncoderClose(); }
