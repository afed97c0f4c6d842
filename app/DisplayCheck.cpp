#include "app/DisplayCheck.h"

#include <cstdlib>
#include <cstring>

#ifdef CW_HAVE_XCB
#include <xcb/xcb.h>
#endif

namespace {
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}
}  // namespace

bool CheckDisplay(std::string* why) {
  // A platform chosen explicitly other than X is the toolkit's own business.
  const char* platform = Env("QT_QPA_PLATFORM");
  if (platform && std::strncmp(platform, "xcb", 3) != 0) return true;
  const char* display = Env("DISPLAY");
  if (!display) {
    // A Wayland session without X: leave the choice to the toolkit unless X was asked for.
    if (!platform && Env("WAYLAND_DISPLAY")) return true;
    if (why)
      *why = "cutweave needs an X display to show its window, and DISPLAY is not set: start it from a desktop "
             "session, or under xvfb-run.";
    return false;
  }
#ifdef CW_HAVE_XCB
  xcb_connection_t* c = xcb_connect(display, nullptr);
  const bool ok = c && !xcb_connection_has_error(c);
  if (c) xcb_disconnect(c);
  if (!ok) {
    if (why)
      *why = std::string("cutweave cannot open the X display \"") + display +
             "\": check DISPLAY and that the X server runs and lets you in.";
    return false;
  }
#endif
  return true;
}
