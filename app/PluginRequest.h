#pragma once
// The request a plug-in sends the main window (the window message WM_USER+48): sent with
// QCoreApplication::sendEvent, answered synchronously in the event's result.
//   wParam 1: lParam points at a PluginRequestBlock; the answer is the new effect clip's engine
//             filter (or 0).
//   wParam 2: lParam is an engine filter; its clip's page is shown.  The answer is 0.
#include <QEvent>
#include <cstdint>

constexpr int kPluginRequestEvent = QEvent::User + 48;

// The handles are pointer-sized: a 32-bit word cannot carry an engine handle here.
struct PluginRequestBlock {
  intptr_t container;  // a track of the edit target
  double start, end;   // the range on the timeline, seconds
  intptr_t value;      // passed on, not used
};

class CPluginRequestEvent : public QEvent {
 public:
  CPluginRequestEvent(uintptr_t w, intptr_t l) : QEvent(static_cast<QEvent::Type>(kPluginRequestEvent)), wParam(w), lParam(l) {}
  uintptr_t wParam;
  intptr_t lParam;
  intptr_t result = 0;
};
