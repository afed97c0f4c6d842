// The graph's notify-window messages as Qt events, posted (never sent) to registered objects.
#include <QCoreApplication>
#include <mutex>
#include <set>

#include "platform/qt/QtMediaBackends.h"

namespace {
// Keeps a locked set of registered objects and posts each graph message as a CGraphNotifyEvent to
// the object whose address is the window handle, dropping messages for others.
std::mutex g_mu;
std::set<QObject*> g_receivers;

void Post(OAHWND hwnd, LONG msg, LONG_PTR wParam, LONG_PTR lParam) {
  // Held through the post, so the object can't be unregistered and then destroyed between lookup
  // and post.
  std::lock_guard<std::mutex> g(g_mu);
  auto* o = reinterpret_cast<QObject*>(hwnd);
  if (!g_receivers.count(o)) return;
  QCoreApplication::postEvent(o, new CGraphNotifyEvent(msg, wParam, lParam));
}
}  // namespace

void RegisterNotifyReceiver(QObject* receiver) {
  std::lock_guard<std::mutex> g(g_mu);
  g_receivers.insert(receiver);
}

void UnregisterNotifyReceiver(QObject* receiver) {
  std::lock_guard<std::mutex> g(g_mu);
  g_receivers.erase(receiver);
}

namespace qtmedia {
void InstallVideoSurface();
void InstallAudioDevice();
}  // namespace qtmedia

void InstallQtVideoBackends() {
  qtmedia::InstallVideoSurface();
  dshow::SetNotifyPoster(&Post);
}

void InstallQtMediaBackends() {
  InstallQtVideoBackends();
  qtmedia::InstallAudioDevice();
}
