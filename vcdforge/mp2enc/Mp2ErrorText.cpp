/*
 * Keeps the latest message in one process-wide buffer that each new message replaces, cut to fit.
 */
#include "vcdforge/mp2enc/Mp2ErrorText.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {
char g_errorText[kMp2ErrorTextSize];
}

void Mp2SetErrorText(const char* text) {
  std::memset(g_errorText, 0, sizeof g_errorText);
  if (!text) return;
  size_t n = std::strlen(text);
  if (n > kMp2ErrorTextSize - 1) n = kMp2ErrorTextSize - 1;
  std::memcpy(g_errorText, text, n);
}

void Mp2FormatErrorText(const char* format, ...) {
  // Formatting into a local first lets an argument point into the shared buffer, which
  // Mp2SetErrorText clears.
  char text[kMp2ErrorTextSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  Mp2SetErrorText(text);
}

const char* Mp2ErrorText() { return g_errorText; }
