#pragma once
// Whether the media libraries and codecs the program relies on are present.
#include <string>

// True when they are; otherwise false with the names of what is missing in missing.
bool CheckMediaRuntime(std::string* missing);
