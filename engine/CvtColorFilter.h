#pragma once
// The engine's own converter from 32-bit to 24-bit RGB (after decoders of DivX and XviD
// streams), created directly and never registered.
#include "engine/Rgb24Converter.h"

class CvtColorFilter final : public Rgb24Converter<Rgb32Source> {
 public:
  CvtColorFilter() : Rgb24Converter("CvtColorFilter") {}
};
