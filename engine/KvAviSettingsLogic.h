#pragma once
// What the AVI output settings dialog decides without its controls: the compressors of a
// category, the texts of frame rates and sizes, the handler code and format tag a compressor's
// display name carries, and the sound format nearest a source's.
#include <string>
#include <vector>

#include "platform/win/WinTypes.h"

struct KvCompressorList {
  std::vector<std::string> friendlyNames;
  std::vector<std::string> displayNames;  // parallel to the friendly names
};

// The video (0) or audio (1) compressor category through the system device enumerator: each
// moniker whose bag has "FriendlyName" and "CLSID".  Empty when the category is missing.
KvCompressorList AviEnumCompressors(int audio);

// "%d" of the whole part when r has no hundredths to speak of, else "%.2f" (C locale).
std::string AviFrameRateText(double rate);
// "%dx%d".
std::string AviSizeText(int width, int height);
// Reads "WxH"; false when the text is not one.
bool AviParseSize(const std::string& text, int* width, int* height);
// A size of one's own: the width up to a multiple of 8, the height up to an even number.
void AviRoundCustomSize(int* width, int* height);

// The text after the display name's last backslash, trimmed, when it is four characters long
// (the handler code a video compressor is opened with); empty otherwise.
std::string AviHandlerOf(const std::string& displayName);
// The first display name that holds a backslash followed by the handler code (both compared in
// upper case) at a position above 0; -1 when none.
int AviCompressorForHandler(const std::vector<std::string>& displayNames, const std::string& handler);
// The decimal format tag written before `name` after the display name's last backslash, when
// the name stands there at a position above 0; 0 otherwise.
int AviTagOf(const std::string& displayName, const std::string& name);

// Score of a format against the source's: 8 same rate, 4 same channels, 2 same bits, 1 same
// bytes per second.  The first best entry wins; 0 when none scores above 0.
int AviBestFormat(const WAVEFORMATEX& source, const std::vector<WAVEFORMATEX>& entries);

// The formats a dialog lists for a tag (every driver, the standard rates only, at least 16
// bytes): each WAVEFORMATEX with its extra bytes (PCM: 18 bytes, extra size 0), and its text.
struct KvAudioFormatItem {
  std::vector<uint8_t> format;
  std::string text;
};
std::vector<KvAudioFormatItem> AviAudioFormats(int tag);
