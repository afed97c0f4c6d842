#pragma once
// Test-side reader of Layer II frames, written from ISO/IEC 11172-3 and 13818-3 independently of
// the encoder: it walks header, allocation, selection information, scale factors, samples and
// fill, checks every field for legality and counts the bits of each section.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace mp2test {

struct ParsedFrame {
  std::string error;  // empty when the frame is valid
  int version = 0, layer = 0, protection = 0, bitrateIndex = 0, sfIndex = 0, padding = 0, mode = 0;
  int channels = 0, kbps = 0, rateHz = 0, sblimit = 0, lengthBytes = 0;
  int headerBits = 0, allocBits = 0, scfsiBits = 0, scaleFactorBits = 0, sampleBits = 0, fillBits = 0;
  int allocation[2][32] = {};
  // The smallest cost in bits of raising any subband that is not at its top allocation by one
  // step (a first step counted with its largest side information), or a large value when every
  // subband is at its top.
  int cheapestNextStep = 1 << 30;
  int scaleFactor[2][3][32] = {};
  int TotalBits() const { return headerBits + allocBits + scfsiBits + scaleFactorBits + sampleBits + fillBits; }
};

// Parses the frame at data (size bytes available).
ParsedFrame ParseFrame(const uint8_t* data, size_t size);

// Splits a whole stream into frames; error is set when a frame is bad or bytes are left over.
std::vector<ParsedFrame> ParseStream(const std::vector<uint8_t>& stream, std::string* error);

// Allocation table (0 to 3 of ISO/IEC 11172-3 Table 3-B.2, 4 for the lower sampling
// frequencies) that a decoder picks for the header's values.
int DecoderTable(int version, int rateHz, int kbps, int channels);

}  // namespace mp2test
