#pragma once
// The engine's own converter from packed YUY2 (described by a VIDEOINFOHEADER2) to 24-bit
// bottom-up RGB, created directly and never registered.
#include "engine/Rgb24Converter.h"

class Yuy2Filter final : public Rgb24Converter<Yuy2Source> {
 public:
  Yuy2Filter() : Rgb24Converter("Yuy2Filter") {}
};
