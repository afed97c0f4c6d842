#pragma once
// Colours of the program's skin "skinblue", shared by its generator and the checks of its look.
#include <cstdint>

namespace skinpalette {
constexpr uint32_t kTitleTop = 0x2B4C7E;     // title bar gradient, first row
constexpr uint32_t kTitleBottom = 0x17304F;  // last row
constexpr uint32_t kBarTop = 0xE3EBF5;       // tool bars
constexpr uint32_t kBarBottom = 0xB9CADF;
constexpr uint32_t kPanel = 0xF2F6FA;        // inside of the list frames
constexpr uint32_t kPanelEdge = 0x8DA5C3;
constexpr uint32_t kScreen = 0x111923;       // the player's screen
constexpr uint32_t kScreenEdge = 0x3C5577;
constexpr uint32_t kClipBack = 0xE6EDF5;     // clip strip, cut mode
constexpr uint32_t kClipBackFilter = 0xF4EEE2;
constexpr uint32_t kBottom = 0x1B3558;       // bottom edge
constexpr uint32_t kKey = 0xFF0000;          // outside of a button's shape (red)

// Linear gradient value of row y of h rows between two colours (0xRRGGBB).
constexpr uint32_t Gradient(uint32_t a, uint32_t b, int y, int h) {
  auto ch = [](uint32_t c, int s) { return static_cast<int>((c >> s) & 0xFF); };
  uint32_t out = 0;
  for (int s = 0; s <= 16; s += 8) {
    int v = h > 1 ? ch(a, s) + (ch(b, s) - ch(a, s)) * y / (h - 1) : ch(a, s);
    out |= static_cast<uint32_t>(v) << s;
  }
  return out;
}
}  // namespace skinpalette
