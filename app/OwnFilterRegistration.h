#pragma once
// The plug-ins that come with the program (the AC-3 decoder filter tonalax and the effect
// plug-ins cwfx) are registered
// from where this program finds them, beside it or in its library folder, whenever the
// registration is missing or names another file (another copy of the program, a deleted
// build).  Nothing is written when it already names these files.
#include <string>
#include <vector>

// Registers what needs it; returns one line for each plug-in that could not be registered.
std::vector<std::string> RegisterOwnFilters();
