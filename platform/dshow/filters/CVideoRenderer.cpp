/*
 * Ends a video graph by handing uncompressed pictures to a platform surface. The surface exists
 * only after put_Owner has named a window and the factory has made one; without it, samples are
 * accepted but not shown. SetMediaType records the picture format that DoRenderSample passes along
 * and that the size queries report. Window properties live in members, so they can be set before
 * there is a surface. m_winMu guards the surface, the picture header and these properties between
 * rendering and the interface callers.
 */
#include "platform/dshow/filters/CVideoRenderer.h"

#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinMediaTypes.h"

CVideoRenderer::CVideoRenderer(LPUNKNOWN outer, HRESULT* phr)
    : CBaseRenderer(CLSID_VideoRenderer, "Video Renderer", outer, phr) {}

CVideoRenderer::~CVideoRenderer() {
  std::lock_guard<std::mutex> g(m_winMu);
  if (m_pSurface) m_pSurface->Destroy();
  m_pSurface = nullptr;
}

HRESULT CVideoRenderer::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IVideoWindow) return GetInterface(static_cast<IVideoWindow*>(this), ppv);
  if (riid == IID_IBasicVideo) return GetInterface(static_cast<IBasicVideo*>(this), ppv);
  return CBaseRenderer::NonDelegatingQueryInterface(riid, ppv);
}

// SetMediaType casts the format block without checking its length again, so it relies on the size
// tests made here.
HRESULT CVideoRenderer::CheckMediaType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Video || !mt->pbFormat) return E_FAIL;
  const GUID& s = mt->subtype;
  if (s != MEDIASUBTYPE_RGB24 && s != MEDIASUBTYPE_RGB32 && s != MEDIASUBTYPE_RGB565 && s != MEDIASUBTYPE_RGB555 &&
      s != MEDIASUBTYPE_YUY2)
    return E_FAIL;
  if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER)) return S_OK;
  if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2)) return S_OK;
  return E_FAIL;
}

HRESULT CVideoRenderer::SetMediaType(const CMediaType* mt) {
  std::lock_guard<std::mutex> g(m_winMu);
  if (mt->formattype == FORMAT_VideoInfo2) {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER2*>(mt->pbFormat);
    m_header = v->bmiHeader;
    m_frameTime = v->AvgTimePerFrame;
  } else {
    auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt->pbFormat);
    m_header = v->bmiHeader;
    m_frameTime = v->AvgTimePerFrame;
  }
  m_subtype = mt->subtype;
  LONG w = m_header.biWidth, h = m_header.biHeight < 0 ? -m_header.biHeight : m_header.biHeight;
  // The first picture size becomes the window size. Once a size is set, a later type leaves the
  // window alone and only tells the surface its new video size.
  if (m_width == 0 && m_height == 0) {
    m_width = w;
    m_height = h;
  }
  if (m_pSurface) m_pSurface->SetVideoSize(w, h);
  return S_OK;
}

HRESULT CVideoRenderer::DoRenderSample(IMediaSample* sample) {
  BYTE* bits = nullptr;
  if (FAILED(sample->GetPointer(&bits)) || !bits) return S_OK;
  // Held through Present, so put_Owner cannot destroy the surface in the middle of a picture. The
  // frame points at m_header, m_subtype and the sample's bytes without copying them, so it must
  // not be kept after that call.
  std::lock_guard<std::mutex> g(m_winMu);
  if (!m_pSurface) return S_OK;
  dshow::VideoFrameRef f;
  f.header = &m_header;
  f.subtype = &m_subtype;
  f.bits = bits;
  f.length = sample->GetActualDataLength();
  REFERENCE_TIME start = 0, end = 0;
  f.timed = SUCCEEDED(sample->GetTime(&start, &end));
  // Sample times count from the start of the segment: in one that begins at 50000000 (5 s), a
  // start of 400000 becomes 50400000.
  REFERENCE_TIME segment = m_pInputPin ? m_pInputPin->CurrentStartTime() : 0;
  f.start = start + segment;
  f.end = end + segment;
  f.sequence = ++m_presented;
  m_pSurface->Present(f);
  return S_OK;
}

// The limit is two frame lengths: a sample lasting 400000 gives 800000, or 80 ms. Without usable
// sample times the format's frame time is taken, and 400000 if that is not positive either.
REFERENCE_TIME CVideoRenderer::LateLimit(IMediaSample* sample) {
  REFERENCE_TIME start = 0, end = 0;
  REFERENCE_TIME length = SUCCEEDED(sample->GetTime(&start, &end)) && end > start ? end - start : m_frameTime;
  if (length <= 0) length = 400000;
  return 2 * length;
}

CUnknown* CVideoRenderer::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* r = new (std::nothrow) CVideoRenderer(outer, phr);
  if (!r && phr) *phr = E_OUTOFMEMORY;
  return r;
}

HRESULT CVideoRenderer::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}

// Serves the properties that are only stored and read back; no surface call follows.
HRESULT CVideoRenderer::Put(LONG* field, LONG value) {
  std::lock_guard<std::mutex> g(m_winMu);
  *field = value;
  return S_OK;
}

HRESULT CVideoRenderer::Get(const LONG* field, LONG* out) {
  if (!out) return E_POINTER;
  std::lock_guard<std::mutex> g(m_winMu);
  *out = *field;
  return S_OK;
}

// Each change moves the surface at once, so separate puts pass through mixed rectangles, while
// SetWindowPosition applies all four values in one step.
HRESULT CVideoRenderer::PutPosition(LONG* field, LONG value) {
  std::lock_guard<std::mutex> g(m_winMu);
  *field = value;
  ApplyPositionLocked();
  return S_OK;
}

// The caller must already hold m_winMu, which is not recursive. Without a surface the values wait
// in the members until put_Owner makes one.
void CVideoRenderer::ApplyPositionLocked() {
  if (m_pSurface) m_pSurface->SetWindowPosition(m_left, m_top, m_width, m_height);
}

// The caption is fixed; the caller owns the returned string and frees it with SysFreeString.
HRESULT CVideoRenderer::get_Caption(BSTR* caption) {
  if (!caption) return E_POINTER;
  *caption = SysAllocString(u"ActiveMovie Window");
  return *caption ? S_OK : E_OUTOFMEMORY;
}
HRESULT CVideoRenderer::put_WindowStyle(LONG style) { return Put(&m_style, style); }
HRESULT CVideoRenderer::get_WindowStyle(LONG* style) { return Get(&m_style, style); }
HRESULT CVideoRenderer::put_WindowStyleEx(LONG style) { return Put(&m_styleEx, style); }
HRESULT CVideoRenderer::get_WindowStyleEx(LONG* style) { return Get(&m_styleEx, style); }
HRESULT CVideoRenderer::put_AutoShow(LONG autoShow) { return Put(&m_autoShow, autoShow); }
HRESULT CVideoRenderer::get_AutoShow(LONG* autoShow) { return Get(&m_autoShow, autoShow); }
HRESULT CVideoRenderer::put_WindowState(LONG state) { return Put(&m_windowState, state); }
HRESULT CVideoRenderer::get_WindowState(LONG* state) { return Get(&m_windowState, state); }
HRESULT CVideoRenderer::get_BackgroundPalette(LONG* palette) { return Zero(palette); }

// Any nonzero value is stored as OATRUE, so get_Visible returns -1 after put_Visible(1).
HRESULT CVideoRenderer::put_Visible(LONG visible) {
  std::lock_guard<std::mutex> g(m_winMu);
  m_visible = visible ? OATRUE : OAFALSE;
  if (m_pSurface) m_pSurface->SetVisible(m_visible != 0);
  return S_OK;
}
HRESULT CVideoRenderer::get_Visible(LONG* visible) { return Get(&m_visible, visible); }

HRESULT CVideoRenderer::put_Left(LONG left) { return PutPosition(&m_left, left); }
HRESULT CVideoRenderer::get_Left(LONG* left) { return Get(&m_left, left); }
HRESULT CVideoRenderer::put_Width(LONG width) { return PutPosition(&m_width, width); }
HRESULT CVideoRenderer::get_Width(LONG* width) { return Get(&m_width, width); }
HRESULT CVideoRenderer::put_Top(LONG top) { return PutPosition(&m_top, top); }
HRESULT CVideoRenderer::get_Top(LONG* top) { return Get(&m_top, top); }
HRESULT CVideoRenderer::put_Height(LONG height) { return PutPosition(&m_height, height); }
HRESULT CVideoRenderer::get_Height(LONG* height) { return Get(&m_height, height); }

HRESULT CVideoRenderer::put_Owner(OAHWND owner) {
  std::lock_guard<std::mutex> g(m_winMu);
  // Naming the same owner again changes nothing, unless it has no surface; then the call tries
  // once more to make one.
  if (owner == m_owner && (m_pSurface || !owner)) return S_OK;
  if (m_pSurface) m_pSurface->Destroy();
  m_pSurface = nullptr;
  m_owner = owner;
  if (!owner) return S_OK;
  dshow::VideoSurfaceFactory make = dshow::GetVideoSurfaceFactory();
  LONG h = m_header.biHeight < 0 ? -m_header.biHeight : m_header.biHeight;
  m_pSurface = make ? make(owner, m_header.biWidth, h) : nullptr;
  // Position and visibility set earlier reached no surface, so the new one gets them now.
  if (m_pSurface) {
    ApplyPositionLocked();
    m_pSurface->SetVisible(m_visible != 0);
  }
  return S_OK;
}
HRESULT CVideoRenderer::get_Owner(OAHWND* owner) {
  if (!owner) return E_POINTER;
  std::lock_guard<std::mutex> g(m_winMu);
  *owner = m_owner;
  return S_OK;
}
HRESULT CVideoRenderer::put_MessageDrain(OAHWND drain) {
  std::lock_guard<std::mutex> g(m_winMu);
  m_drain = drain;
  return S_OK;
}
HRESULT CVideoRenderer::get_MessageDrain(OAHWND* drain) {
  if (!drain) return E_POINTER;
  std::lock_guard<std::mutex> g(m_winMu);
  *drain = m_drain;
  return S_OK;
}
HRESULT CVideoRenderer::get_BorderColor(LONG* color) { return Get(&m_border, color); }
HRESULT CVideoRenderer::put_BorderColor(LONG color) { return Put(&m_border, color); }
HRESULT CVideoRenderer::get_FullScreenMode(LONG* mode) {
  if (!mode) return E_POINTER;
  *mode = OAFALSE;
  return S_OK;
}
// Full screen is never on, so turning it off succeeds and turning it on is refused.
HRESULT CVideoRenderer::put_FullScreenMode(LONG mode) { return mode ? E_NOTIMPL : S_OK; }

// A negative size is refused before anything is stored, so the old rectangle stays whole; zero is
// allowed.
HRESULT CVideoRenderer::SetWindowPosition(LONG left, LONG top, LONG width, LONG height) {
  if (width < 0 || height < 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> g(m_winMu);
  m_left = left;
  m_top = top;
  m_width = width;
  m_height = height;
  ApplyPositionLocked();
  return S_OK;
}

HRESULT CVideoRenderer::GetWindowPosition(LONG* left, LONG* top, LONG* width, LONG* height) {
  if (!left || !top || !width || !height) return E_POINTER;
  std::lock_guard<std::mutex> g(m_winMu);
  *left = m_left;
  *top = m_top;
  *width = m_width;
  *height = m_height;
  return S_OK;
}

// Both ends of the ideal range are the picture's own size.
HRESULT CVideoRenderer::GetMinIdealImageSize(LONG* width, LONG* height) { return GetVideoSize(width, height); }
HRESULT CVideoRenderer::GetMaxIdealImageSize(LONG* width, LONG* height) { return GetVideoSize(width, height); }
HRESULT CVideoRenderer::GetRestorePosition(LONG* left, LONG* top, LONG* width, LONG* height) {
  return GetWindowPosition(left, top, width, height);
}
HRESULT CVideoRenderer::HideCursor(LONG hide) { return Put(&m_cursorHidden, hide ? OATRUE : OAFALSE); }
HRESULT CVideoRenderer::IsCursorHidden(LONG* hidden) { return Get(&m_cursorHidden, hidden); }

// Converts 100 ns units to seconds: 400000 becomes 0.04.
HRESULT CVideoRenderer::get_AvgTimePerFrame(REFTIME* time) {
  if (!time) return E_POINTER;
  std::lock_guard<std::mutex> g(m_winMu);
  *time = static_cast<double>(m_frameTime) / 1e7;
  return S_OK;
}
HRESULT CVideoRenderer::get_BitRate(LONG* rate) { return Zero(rate); }
HRESULT CVideoRenderer::get_BitErrorRate(LONG* rate) { return Zero(rate); }
// GetVideoSize needs both pointers, so the unwanted height goes to a local.
HRESULT CVideoRenderer::get_VideoWidth(LONG* width) {
  LONG h = 0;
  return GetVideoSize(width, &h);
}
HRESULT CVideoRenderer::get_VideoHeight(LONG* height) {
  LONG w = 0;
  return GetVideoSize(&w, height);
}
HRESULT CVideoRenderer::GetSourcePosition(LONG* left, LONG* top, LONG* width, LONG* height) {
  if (!left || !top) return E_POINTER;
  *left = 0;
  *top = 0;
  return GetVideoSize(width, height);
}
// No separate destination rectangle is kept: this moves the window itself to 0,0 at the picture's
// size.
HRESULT CVideoRenderer::SetDefaultDestinationPosition() {
  LONG w = 0, h = 0;
  GetVideoSize(&w, &h);
  return SetWindowPosition(0, 0, w, h);
}

// Fails without a connected input pin, when there is no current picture to measure. The negative
// height of a top-down picture is returned as positive: -576 gives 576.
HRESULT CVideoRenderer::GetVideoSize(LONG* width, LONG* height) {
  if (!width || !height) return E_POINTER;
  if (!m_pInputPin || !m_pInputPin->IsConnected()) return VFW_E_NOT_CONNECTED;
  std::lock_guard<std::mutex> g(m_winMu);
  *width = m_header.biWidth;
  *height = m_header.biHeight < 0 ? -m_header.biHeight : m_header.biHeight;
  return S_OK;
}
