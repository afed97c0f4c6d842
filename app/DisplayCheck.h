#pragma once
// Whether the window can be shown at all: the program needs an X display.  Asked before the
// toolkit starts, so that a start without a display ends with one clear sentence instead of the
// toolkit's abort.
#include <string>

// True when the toolkit will find a display (or was told to use a platform of its own, such as
// "offscreen"); otherwise false with the sentence to print in *why.
bool CheckDisplay(std::string* why);
