#pragma once
// What the renderers need of the user interface and the sound system.  The platform core has no
// windows and no sound devices of its own: the program installs a back end at start-up.  Without
// one the Video Renderer consumes frames on time without showing them and the Audio Renderer is
// a silent sink paced by the system clock.
#include "platform/dshow/GraphInterfaces.h"
#include "platform/win/WinTypes.h"

namespace dshow {

// One frame as the Video Renderer received it: a DIB (bottom-up unless biHeight < 0) of the
// connection's format.  The pointers are valid only during the call that hands it over.
struct VideoFrameRef {
  const BITMAPINFOHEADER* header = nullptr;
  const GUID* subtype = nullptr;
  const BYTE* bits = nullptr;
  LONG length = 0;
  REFERENCE_TIME start = 0;  // stream time plus the segment start, 100 ns
  REFERENCE_TIME end = 0;
  BOOL timed = FALSE;
  LONG sequence = 0;  // counts the frames the renderer handed over
};

// The window side of a Video Renderer with an owner window.
class IVideoSurface {
 public:
  // Called on a streaming thread: takes a copy and returns without waiting for the user
  // interface (a frame not painted yet is replaced by the newer one).
  virtual void Present(const VideoFrameRef& frame) = 0;
  // Called on the owner's thread.
  virtual void SetWindowPosition(LONG left, LONG top, LONG width, LONG height) = 0;
  virtual void SetVisible(BOOL visible) = 0;
  virtual void SetVideoSize(LONG width, LONG height) = 0;
  // Frees the surface (the window goes with it); no call follows.
  virtual void Destroy() = 0;

 protected:
  virtual ~IVideoSurface() = default;
};

// Makes the surface inside the owner window; NULL when the owner is not a window of the back end.
using VideoSurfaceFactory = IVideoSurface* (*)(OAHWND owner, LONG videoWidth, LONG videoHeight);
void SetVideoSurfaceFactory(VideoSurfaceFactory factory);
VideoSurfaceFactory GetVideoSurfaceFactory();

// A sound device open for one PCM format.  Every method may be called from any thread; none
// waits for the device.
class IAudioDevice {
 public:
  // Queues sound; answers how many bytes it took (0 while its queue is full).
  virtual LONG Write(const BYTE* data, LONG length) = 0;
  // Holds or resumes the output (a new device starts held).
  virtual void SetPaused(BOOL paused) = 0;
  // Drops what is queued and not played; the played count starts again from 0.
  virtual void Flush() = 0;
  // Bytes of the written sound the listener has heard since the device opened or was flushed.
  virtual LONGLONG PlayedBytes() = 0;
  // Bytes queued and not yet heard.
  virtual LONGLONG QueuedBytes() = 0;
  virtual void Destroy() = 0;

 protected:
  virtual ~IAudioDevice() = default;
};

// Opens the default output device for the format; NULL when there is none.
using AudioDeviceFactory = IAudioDevice* (*)(const WAVEFORMATEX& format);
void SetAudioDeviceFactory(AudioDeviceFactory factory);
AudioDeviceFactory GetAudioDeviceFactory();

}  // namespace dshow
