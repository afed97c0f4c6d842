/*
 * Keeps the two back-end factories as process-wide atomics, so one thread can install one while
 * another reads it; null means none is installed, and callers must test for it.
 */
#include "platform/dshow/filters/RendererBackends.h"

#include <atomic>

namespace dshow {
namespace {
std::atomic<VideoSurfaceFactory> g_surfaceFactory{nullptr};
std::atomic<AudioDeviceFactory> g_audioFactory{nullptr};
}  // namespace

void SetVideoSurfaceFactory(VideoSurfaceFactory factory) { g_surfaceFactory.store(factory); }
VideoSurfaceFactory GetVideoSurfaceFactory() { return g_surfaceFactory.load(); }
void SetAudioDeviceFactory(AudioDeviceFactory factory) { g_audioFactory.store(factory); }
AudioDeviceFactory GetAudioDeviceFactory() { return g_audioFactory.load(); }

}  // namespace dshow
