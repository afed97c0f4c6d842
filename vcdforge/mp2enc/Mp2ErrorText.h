#pragma once
// The library's one error-text buffer (255 bytes).  The encoders of the conversion library copy
// their messages into it; nothing is printed.

constexpr int kMp2ErrorTextSize = 255;

// Clears the buffer and copies text in (at most 254 characters and a terminating zero).
void Mp2SetErrorText(const char* text);
// printf-style form of Mp2SetErrorText.
void Mp2FormatErrorText(const char* format, ...) __attribute__((format(printf, 1, 2)));
const char* Mp2ErrorText();
