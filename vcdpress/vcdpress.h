// vcdpress: converts an MPEG-1 program stream into a VideoCD MPEG-1 program stream behind a
// modal progress dialog of its own.
#pragma once

#define VCDPRESS_EXPORT __attribute__((visibility("default")))

// `parent` is the host's window (a QWidget*), or NULL. Runs the dialog on the calling thread
// (the host's GUI thread when it has a QApplication; without one the library makes its own for
// the call) and returns 1 when the conversion finished and the user pressed Exit, else 0. One
// conversion at a time per process. The name is exported with its C++ parameter list.
VCDPRESS_EXPORT int vcdpressconvert(void* parent, const char* input, const char* output);
