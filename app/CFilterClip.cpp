/*
 * Wraps one COM plug-in object so that the engine can render through it and a settings page can
 * edit it. Create makes the object, asks it for the four processing interfaces and attaches the
 * clip to the page host of its class, which clips of one class share. The static callbacks get the
 * clip back as a void pointer and forward to the matching interface. Store and Load move the
 * plug-in's own state through memory streams, and Clone chains Create, Store and Load.
 */
#include "app/CFilterClip.h"

#include <algorithm>
#include <cstring>
#include <new>

#include "app/AppMessageBox.h"
#include "app/CFilterPageHost.h"
#include "app/CIVStream.h"
#include "engine/SystemErrorText.h"
#include "platform/com/ComCreate.h"
#include "platform/com/ComStream.h"

BOOL CreateDispatchByClsid(const CLSID& clsid, IDispatch** dispatch) {
  *dispatch = nullptr;
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER, nullptr,
                                IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (SUCCEEDED(hr) && factory) {
    hr = factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(dispatch));
    factory->Release();
  }
  if (FAILED(hr) || !*dispatch) {
    *dispatch = nullptr;
    AppMessageBox(nullptr, QString::fromStdString(SystemErrorText(static_cast<DWORD>(hr))), MB_OK);
    return FALSE;
  }
  return TRUE;
}

CFilterClip::CFilterClip() = default;

CFilterClip::~CFilterClip() {
  // The page is unbound before the plug-in is released, so that the host no longer points at this
  // clip. Bind alone does not apply pending edits. Once DeleteAll has emptied the host array, the
  // lookup gives null.
  CFilterPageHost* host = GetPageHost();
  if (host && host->currentClip == this) host->Bind(nullptr, nullptr);
  SafeRelease(&videoEffect_);
  SafeRelease(&audioEffect_);
  SafeRelease(&videoTransition_);
  SafeRelease(&audioTransition_);
  SafeRelease(&dispatch_);
}

BOOL CFilterClip::Create(const CLSID& clsid) {
  if (dispatch_) return FALSE;
  if (!CreateDispatchByClsid(clsid, &dispatch_)) return FALSE;
  clsid_ = clsid;
  // An object that persists through IPersistStreamInit expects InitNew or Load before other use,
  // so this comes ahead of the processing interfaces.
  IPersistStreamInit* persist = nullptr;
  if (SUCCEEDED(dispatch_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) && persist) {
    persist->InitNew();
    persist->Release();
  }
  // A plug-in need not offer all four: a failed query leaves its pointer null, and the matching
  // render callback then returns 0.
  dispatch_->QueryInterface(IID_IVideoEffectPlugin, reinterpret_cast<void**>(&videoEffect_));
  dispatch_->QueryInterface(IID_IAudioEffectPlugin, reinterpret_cast<void**>(&audioEffect_));
  dispatch_->QueryInterface(IID_IVideoTransitionPlugin, reinterpret_cast<void**>(&videoTransition_));
  dispatch_->QueryInterface(IID_IAudioTransitionPlugin, reinterpret_cast<void**>(&audioTransition_));
  // The first clip of a class makes the host and later ones find it: with two hosts in the array,
  // a third class gets index 2. Because clips keep this index, single hosts must not be removed or
  // reordered. A found host is bound at once; a new one stays unbound until ActivatePage.
  const int found = CFilterPageHost::Find(clsid);
  if (found >= 0) {
    pageHost_ = found;
    ActivatePage();
    return TRUE;
  }
  auto* host = new CFilterPageHost;
  host->clsid = clsid;
  if (!host->CreatePage(dispatch_)) {
    delete host;
    return FALSE;
  }
  CFilterPageHost::Hosts().push_back(host);
  pageHost_ = static_cast<int>(CFilterPageHost::Hosts().size()) - 1;
  return TRUE;
}

CFilterPageHost* CFilterClip::GetPageHost() const {
  auto& hosts = CFilterPageHost::Hosts();
  return pageHost_ >= 0 && pageHost_ < static_cast<int>(hosts.size()) ? hosts[static_cast<size_t>(pageHost_)] : nullptr;
}

CFilterPageHost* CFilterClip::ActivatePage() {
  CFilterPageHost* host = GetPageHost();
  if (!host) return nullptr;
  // Apply writes to the object the page is bound to, so pending edits must go out before Bind
  // switches that object.
  host->ApplyChanges();
  host->Bind(this, dispatch_);
  return host;
}

BOOL CFilterClip::SetDispatchProperty(const char16_t* name, IUnknown* value) {
  if (!dispatch_) return FALSE;
  VARIANT v = com::VariantOfUnknown(value);
  HRESULT hr = com::DispatchPut(dispatch_, name, v);
  VariantClear(&v);
  return SUCCEEDED(hr);
}

BOOL CFilterClip::SetPreviewProperty(const char16_t* name, LONG value) {
  return dispatch_ && SUCCEEDED(com::DispatchPut(dispatch_, name, com::VariantOfInt(value)));
}

BOOL CFilterClip::SetPreview(HBITMAP bitmap) {
  return dispatch_ &&
         SUCCEEDED(com::DispatchPut(dispatch_, u"Preview", com::VariantOfInt64(reinterpret_cast<intptr_t>(bitmap))));
}

BOOL CFilterClip::SetFeedBack(PluginFeedbackProc callback, int slot, double length, double maximum) {
  if (!dispatch_) return FALSE;
  VARIANT result{};
  HRESULT hr = com::DispatchCall(dispatch_, u"FeedBack",
                                 {com::VariantOfInt64(reinterpret_cast<intptr_t>(callback)), com::VariantOfInt(slot),
                                  com::VariantOfDouble(length), com::VariantOfDouble(maximum)},
                                 &result);
  // A successful call is not enough: the plug-in must also return a VT_BOOL other than
  // VARIANT_FALSE. VARIANT_TRUE is -1, so a test against 1 would fail.
  const bool ok = SUCCEEDED(hr) && result.vt == VT_BOOL && result.boolVal != VARIANT_FALSE;
  VariantClear(&result);
  return ok;
}

void CFilterClip::AttachStream(KvObject* file, double start, double end) {
  if (!dispatch_) return;
  IVStreamSink* sink = nullptr;
  if (FAILED(dispatch_->QueryInterface(IID_IVStreamSink, reinterpret_cast<void**>(&sink))) || !sink) return;
  auto* stream = new CIVStream;
  stream->Init(file, start, end);
  sink->SetStream(stream);
  // This drops the creator's reference; a plug-in that uses the stream later must have taken its
  // own in SetStream.
  stream->Release();
  sink->Release();
}

namespace {
void PutWord(std::vector<uint8_t>* a, uint32_t v) {
  for (int i = 0; i < 4; ++i) a->push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// Each byte is widened before the shift, since 0x80 or more shifted by 24 as a plain int would
// reach the sign bit.
uint32_t GetWord(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}
}  // namespace

void CFilterClip::Store(std::vector<uint8_t>* archive) const {
  // Magic and count are written even without a plug-in or after a failed save, so an empty state
  // still takes 8 bytes and can be read back.
  PutWord(archive, kStateMagic);
  std::vector<uint8_t> bytes;
  IPersistStreamInit* persist = nullptr;
  if (dispatch_ && SUCCEEDED(dispatch_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) &&
      persist) {
    // The stream does not free its block: the bytes are taken from it after the stream is gone.
    HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE, 0);
    IStream* stream = nullptr;
    if (block && SUCCEEDED(CreateStreamOnHGlobal(block, FALSE, &stream))) {
      STATSTG st{};
      const bool saved = SUCCEEDED(persist->Save(stream, TRUE)) && SUCCEEDED(stream->Stat(&st, STATFLAG_NONAME));
      stream->Release();
      if (saved) {
        // The block can be larger than what was written, so the length comes from Stat, and the
        // minimum keeps the copy inside the block.
        const size_t n = std::min<size_t>(static_cast<uint32_t>(st.cbSize.QuadPart), GlobalSize(block));
        const auto* p = static_cast<const uint8_t*>(GlobalLock(block));
        bytes.assign(p, p + n);
        GlobalUnlock(block);
      }
    }
    if (block) GlobalFree(block);
    persist->Release();
  }
  PutWord(archive, static_cast<uint32_t>(bytes.size()));
  archive->insert(archive->end(), bytes.begin(), bytes.end());
}

CFilterClip::LoadResult CFilterClip::Load(const uint8_t* data, size_t size, size_t* used) {
  if (size < 4) return LoadResult::Truncated;
  if (GetWord(data) != kStateMagic) return LoadResult::BadMagic;
  if (size < 8) return LoadResult::Truncated;
  const uint32_t n = GetWord(data + 4);
  // The count comes from the file: it must fit in what the file still holds before anything
  // is allocated for it.
  if (n > size - 8) return LoadResult::Truncated;
  // With 13 bytes and n = 5 the count just fits and *used becomes 13; with 12 bytes the load has
  // already ended as Truncated. It is set before the plug-in sees the bytes, so it also holds
  // after Refused or NoMemory.
  if (used) *used = 8 + static_cast<size_t>(n);
  if (n == 0) return LoadResult::Ok;
  HGLOBAL block = GlobalAlloc(GMEM_MOVEABLE | GMEM_SHARE, n);
  if (!block) return LoadResult::NoMemory;
  std::memcpy(GlobalLock(block), data + 8, n);
  GlobalUnlock(block);
  IStream* stream = nullptr;
  // TRUE hands the block to the stream, whose last Release frees it; it must be freed here only
  // when no stream was made.
  if (FAILED(CreateStreamOnHGlobal(block, TRUE, &stream))) {
    GlobalFree(block);
    return LoadResult::NoMemory;
  }
  IPersistStreamInit* persist = nullptr;
  // This start value makes a missing plug-in, or one without IPersistStreamInit, end as Refused.
  HRESULT hr = E_NOINTERFACE;
  if (dispatch_ && SUCCEEDED(dispatch_->QueryInterface(IID_IPersistStreamInit, reinterpret_cast<void**>(&persist))) &&
      persist) {
    hr = persist->Load(stream);
    persist->Release();
  }
  stream->Release();
  return SUCCEEDED(hr) ? LoadResult::Ok : LoadResult::Refused;
}

CFilterClip* CFilterClip::Clone() const {
  auto* clip = new (std::nothrow) CFilterClip;
  if (!clip) return nullptr;
  if (!clip->Create(clsid_)) return clip;
  std::vector<uint8_t> state;
  // A plug-in that saves nothing yields a count of 0, which Load accepts without touching the new
  // object, so that clone keeps its initial settings.
  Store(&state);
  if (clip->Load(state.data(), state.size()) != LoadResult::Ok) {
    delete clip;
    return nullptr;
  }
  return clip;
}

// The callbacks run on the render threads and touch nothing but the interface pointers, which
// do not change after Create.
int CFilterClip::VideoEffectProc(void* c, BITMAPINFOHEADER* format, void* bits, double position, double blockEnd,
                                 double length) {
  // The pointer must have been a CFilterClip* when it became void*, since the cast back adjusts
  // nothing. A null clip or a missing interface gives 0, as in the other three callbacks.
  auto* clip = static_cast<CFilterClip*>(c);
  return clip && clip->videoEffect_ ? clip->videoEffect_->Process(format, bits, position, blockEnd, length) : 0;
}
int CFilterClip::AudioEffectProc(void* c, WAVEFORMATEX* format, void* samples, int bytes, double position,
                                 double blockEnd, double length) {
  auto* clip = static_cast<CFilterClip*>(c);
  return clip && clip->audioEffect_ ? clip->audioEffect_->Process(format, samples, bytes, position, blockEnd, length)
                                    : 0;
}
int CFilterClip::VideoTransitionProc(void* c, BITMAPINFOHEADER* format, const void* first, const void* second,
                                     void* out, double position, double blockEnd, double length) {
  auto* clip = static_cast<CFilterClip*>(c);
  return clip && clip->videoTransition_
             ? clip->videoTransition_->Process(format, first, second, out, position, blockEnd, length)
             : 0;
}
int CFilterClip::AudioTransitionProc(void* c, WAVEFORMATEX* format, int bytes, const void* first, const void* second,
                                     void* out, double position, double blockEnd, double length) {
  auto* clip = static_cast<CFilterClip*>(c);
  return clip && clip->audioTransition_
             ? clip->audioTransition_->Process(format, bytes, first, second, out, position, blockEnd, length)
             : 0;
}
// The cast gives delete the type it needs to run the destructor, which unbinds the page and
// releases the interfaces.
void CFilterClip::DeleteClip(void* clip) { delete static_cast<CFilterClip*>(clip); }
