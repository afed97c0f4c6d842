#pragma once
// The interfaces between the program and its effect, title, audio-effect and transition
// plug-ins: the four processing interfaces the render calls, the frame source and the skin
// service the program lends them, and the registry value that says which filter mode a plug-in
// class serves.  Plug-ins include this header too.
#include "platform/com/ComBase.h"
#include "platform/com/OlePropertyPage.h"
#include "platform/win/WinBitmap.h"
#include "platform/win/WinTypes.h"

struct HDC__;
using HDC = HDC__*;

inline constexpr IID IID_IVideoEffectPlugin{0xF36DF266, 0x6230, 0x40E6, {0xBB, 0x3C, 0x32, 0xB9, 0xE0, 0xCE, 0x59, 0x1D}};
inline constexpr IID IID_IAudioEffectPlugin{0x25AB5B02, 0xB9B8, 0x4761, {0x82, 0x5F, 0x41, 0xD2, 0x15, 0x87, 0x40, 0x65}};
inline constexpr IID IID_IVideoTransitionPlugin{0x5D20C7D1, 0x5AD4, 0x4396, {0x94, 0xA4, 0x2F, 0x17, 0xD7, 0xFD, 0xAE, 0x28}};
inline constexpr IID IID_IAudioTransitionPlugin{0x796EEDDC, 0x1422, 0x4C3F, {0x89, 0x2C, 0x07, 0x52, 0xAF, 0x9B, 0x0D, 0xE5}};
inline constexpr IID IID_IVStreamSink{0x003C3D6F, 0x7A3A, 0x4EDC, {0x8C, 0x50, 0x58, 0x11, 0x02, 0xC2, 0xEF, 0x36}};
inline constexpr IID IID_IVStream{0x33A0E491, 0xCFEC, 0x404E, {0x8E, 0x45, 0x4E, 0x34, 0x29, 0x18, 0x96, 0x33}};
inline constexpr IID IID_IOleSkin{0xA579F222, 0x86B6, 0x11D5, {0x9D, 0x2A, 0x00, 0xC0, 0x26, 0xE2, 0x28, 0xF5}};

// Times are seconds relative to the filter's start: the block's start and end, and the
// filter's length.  The result is not used.
class IVideoEffectPlugin : public IUnknown {
 public:
  virtual HRESULT GetKind(int* kind) = 0;  // the filter mode the class serves
  virtual HRESULT Process(BITMAPINFOHEADER* format, void* bits, double position, double blockEnd, double length) = 0;
};
class IAudioEffectPlugin : public IUnknown {
 public:
  virtual HRESULT GetKind(int* kind) = 0;
  virtual HRESULT Process(WAVEFORMATEX* format, void* samples, int bytes, double position, double blockEnd,
                          double length) = 0;
};
class IVideoTransitionPlugin : public IUnknown {
 public:
  virtual HRESULT GetKind(int* kind) = 0;
  virtual HRESULT Process(BITMAPINFOHEADER* format, const void* first, const void* second, void* out,
                          double position, double blockEnd, double length) = 0;
};
class IAudioTransitionPlugin : public IUnknown {
 public:
  virtual HRESULT GetKind(int* kind) = 0;
  virtual HRESULT Process(WAVEFORMATEX* format, int bytes, const void* first, const void* second, void* out,
                          double position, double blockEnd, double length) = 0;
};

// The frame callback of a frame source: times relative to the source's range.
using IVStreamFrameProc = int (*)(void* user, double start, double end, const BITMAPINFOHEADER* format,
                                  const void* bits);

class IVStream : public IUnknown {
 public:
  virtual HRESULT Open(IVStreamFrameProc callback, void* user, double* duration) = 0;
  virtual HRESULT Seek(double time) = 0;
  virtual HRESULT GetFrame(const BITMAPINFOHEADER** format, const void** bits, int timeoutMs) = 0;
  virtual HRESULT Close() = 0;
};

class IVStreamSink : public IUnknown {
 public:
  virtual HRESULT SetStream(IVStream* stream) = 0;
};

// The skin service.  Callable on the user-interface thread only: other threads get
// RPC_E_WRONG_THREAD.  The window of BindWindow is a window handle (a QWidget), the device
// context of DrawElement a QPainter (platform/qt/WindowHandle.h).
class IOleSkin : public IUnknown {
 public:
  virtual HRESULT BindWindow(LPCOLESTR name, HWND window) = 0;
  virtual HRESULT DrawElement(LPCOLESTR name, HDC dc, const RECT* clip) = 0;
  virtual HRESULT SelectElement(LPCOLESTR name, BOOL select) = 0;
  virtual HRESULT GetElementBitmap(LPCOLESTR childName, HBITMAP* bitmap) = 0;
  virtual HRESULT GetSkinIndex(int* index) = 0;
};
constexpr HRESULT RPC_E_WRONG_THREAD = static_cast<HRESULT>(0x8001010Eu);

// The transition plug-ins' way back to the main window when the user changes a transition's
// length on the page: fn(slot index, new length in seconds) -> non-zero when accepted.  Its
// address travels through the "FeedBack" call as a pointer-sized integer (VT_I8).
using PluginFeedbackProc = int (*)(int slot, double length);

// The filter mode a registered plug-in class serves: the REG_DWORD "FilterMode" under
// HKEY_CLASSES_ROOT\CLSID\{clsid}: 1 TITLE, 2 AUDIO, 3 EFFECT, 9 video transition,
// 10 audio transition.
inline constexpr const char* kPluginFilterModeValue = "FilterMode";
enum PluginFilterMode { kModeTitle = 1, kModeAudio = 2, kModeEffect = 3, kModeVideoTransition = 9, kModeAudioTransition = 10 };
