#pragma once
// One effect or transition plug-in instance on the timeline: the user data of its engine
// filter, holding the plug-in's automation object and processing interfaces, its stored state
// and its share of the class's settings page.  The four render callbacks of the filter classes
// forward to the plug-in.
#include <cstdint>
#include <vector>

#include "app/PluginInterfaces.h"
#include "platform/com/OleAuto.h"

class CFilterPageHost;
class KvObject;

class CFilterClip {
 public:
  CFilterClip();
  virtual ~CFilterClip();
  CFilterClip(const CFilterClip&) = delete;
  CFilterClip& operator=(const CFilterClip&) = delete;

  // Makes the plug-in object of the class (FALSE after the message when it cannot be made, and
  // when this clip holds one already) and finds or makes the class's page host.
  BOOL Create(const CLSID& clsid);
  // Binds the class's page to this clip (the page's pending changes go to its previous clip
  // first); NULL for a clip without a page.
  CFilterPageHost* ActivatePage();
  CFilterPageHost* GetPageHost() const;

  BOOL SetDispatchProperty(const char16_t* name, IUnknown* value);  // VT_UNKNOWN
  BOOL SetPreviewProperty(const char16_t* name, LONG value);        // VT_I4
  // The preview bitmap, handed over exactly when TRUE (a handle: pointer-sized, VT_I8).
  BOOL SetPreview(HBITMAP bitmap);
  // The transition's way back: the callback's address travels pointer-sized (VT_I8).
  BOOL SetFeedBack(PluginFeedbackProc callback, int slot, double length, double maximum);
  // Gives the plug-in a frame source over [start, end] of the file (the whole file when equal).
  void AttachStream(KvObject* file, double start, double end);

  // The stored state: magic 0x00440155, the byte count n, the n bytes the plug-in saved.
  static constexpr uint32_t kStateMagic = 0x00440155u;
  enum class LoadResult { Ok, BadMagic, Truncated, NoMemory, Refused };
  // Appends this clip's state (n = 0 when the plug-in cannot save).
  void Store(std::vector<uint8_t>* archive) const;
  // Loads a state from the bytes; *used tells how many were consumed on success.
  LoadResult Load(const uint8_t* data, size_t size, size_t* used = nullptr);
  // A new clip of the same class with this clip's settings; NULL when that fails.  A clone whose
  // plug-in cannot be made is returned without one.
  CFilterClip* Clone() const;

  KvObject* filter = nullptr;  // the engine filter carrying this clip, set by its creator
  const CLSID& ClassId() const { return clsid_; }
  IDispatch* Dispatch() const { return dispatch_; }
  bool HasPlugin() const { return dispatch_ != nullptr; }
  int PageHostIndex() const { return pageHost_; }

  // The render callbacks registered with the engine's filter classes.
  static int VideoEffectProc(void* clip, BITMAPINFOHEADER* format, void* bits, double position, double blockEnd,
                             double length);
  static int AudioEffectProc(void* clip, WAVEFORMATEX* format, void* samples, int bytes, double position,
                             double blockEnd, double length);
  static int VideoTransitionProc(void* clip, BITMAPINFOHEADER* format, const void* first, const void* second,
                                 void* out, double position, double blockEnd, double length);
  static int AudioTransitionProc(void* clip, WAVEFORMATEX* format, int bytes, const void* first,
                                 const void* second, void* out, double position, double blockEnd, double length);
  // Deletes a clip its filter owns.
  static void DeleteClip(void* clip);

 private:
  CLSID clsid_{};
  int pageHost_ = -1;
  IDispatch* dispatch_ = nullptr;
  IVideoEffectPlugin* videoEffect_ = nullptr;
  IAudioEffectPlugin* audioEffect_ = nullptr;
  IVideoTransitionPlugin* videoTransition_ = nullptr;
  IAudioTransitionPlugin* audioTransition_ = nullptr;
};

// Makes an object of the class through its class factory and hands back its IDispatch; on
// failure the system's text for the error is shown and the result is FALSE.
BOOL CreateDispatchByClsid(const CLSID& clsid, IDispatch** dispatch);
