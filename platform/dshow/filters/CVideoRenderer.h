/*
 * The class puts a DirectShow renderer filter, its window and its picture properties on one COM
 * object. Samples come in through the CBaseRenderer overrides on the streaming thread, while an
 * application calls the IVideoWindow and IBasicVideo methods from its own threads. Both sides meet
 * in the window fields and the surface pointer, which m_winMu guards. The destination rectangle of
 * IBasicVideo is the window rectangle itself, so those calls forward to the window methods. The
 * source rectangle is fixed to the whole picture and cannot be changed.
 */
#pragma once
// The Video Renderer.  Without an owner window it is headless: frames are consumed at their
// presentation time and dropped.  With an owner (IVideoWindow::put_Owner) it makes a surface
// inside that window through the back end the program installed, and hands every frame to it
// from the streaming thread; the surface paints on the user interface's thread.  Running, a
// frame later than two frame times is dropped and the upstream filter is told.
#include <mutex>

#include "platform/dshow/CBaseRenderer.h"
#include "platform/dshow/filters/RendererBackends.h"

// Three bases bring in their own IUnknown, so a pointer to this object has to be cast to one
// particular interface before it is handed out as a COM pointer.
class CVideoRenderer : public CBaseRenderer, public IVideoWindow, public IBasicVideo {
 public:
  CVideoRenderer(LPUNKNOWN outer, HRESULT* phr);
  ~CVideoRenderer() override;
  // Supplies the one set of IUnknown methods that serves all the interface bases and passes calls
  // on to the outer object when the filter is aggregated.
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT DoRenderSample(IMediaSample* sample) override;
  REFERENCE_TIME LateLimit(IMediaSample* sample) override;
  static CUnknown* CreateInstance(LPUNKNOWN outer, HRESULT* phr);

  // IDispatch (no type information)
  HRESULT GetTypeInfoCount(UINT* count) override;
  // Both dual interfaces derive from IDispatch and share these stubs. Late-bound callers, which
  // look methods up by name, get E_NOTIMPL; the interfaces work only through their vtables.
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }

  // IVideoWindow
  HRESULT put_Caption(BSTR) override { return S_OK; }
  HRESULT get_Caption(BSTR* caption) override;
  HRESULT put_WindowStyle(LONG style) override;
  HRESULT get_WindowStyle(LONG* style) override;
  HRESULT put_WindowStyleEx(LONG style) override;
  HRESULT get_WindowStyleEx(LONG* style) override;
  HRESULT put_AutoShow(LONG autoShow) override;
  HRESULT get_AutoShow(LONG* autoShow) override;
  HRESULT put_WindowState(LONG state) override;
  HRESULT get_WindowState(LONG* state) override;
  HRESULT put_BackgroundPalette(LONG) override { return S_OK; }
  HRESULT get_BackgroundPalette(LONG* palette) override;
  HRESULT put_Visible(LONG visible) override;
  HRESULT get_Visible(LONG* visible) override;
  HRESULT put_Left(LONG left) override;
  HRESULT get_Left(LONG* left) override;
  HRESULT put_Width(LONG width) override;
  HRESULT get_Width(LONG* width) override;
  HRESULT put_Top(LONG top) override;
  HRESULT get_Top(LONG* top) override;
  HRESULT put_Height(LONG height) override;
  HRESULT get_Height(LONG* height) override;
  HRESULT put_Owner(OAHWND owner) override;
  HRESULT get_Owner(OAHWND* owner) override;
  HRESULT put_MessageDrain(OAHWND drain) override;
  HRESULT get_MessageDrain(OAHWND* drain) override;
  HRESULT get_BorderColor(LONG* color) override;
  HRESULT put_BorderColor(LONG color) override;
  HRESULT get_FullScreenMode(LONG* mode) override;
  HRESULT put_FullScreenMode(LONG mode) override;
  HRESULT SetWindowForeground(LONG) override { return S_OK; }
  HRESULT NotifyOwnerMessage(OAHWND, LONG, LONG_PTR, LONG_PTR) override { return S_OK; }
  HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) override;
  HRESULT GetWindowPosition(LONG* left, LONG* top, LONG* width, LONG* height) override;
  HRESULT GetMinIdealImageSize(LONG* width, LONG* height) override;
  HRESULT GetMaxIdealImageSize(LONG* width, LONG* height) override;
  HRESULT GetRestorePosition(LONG* left, LONG* top, LONG* width, LONG* height) override;
  HRESULT HideCursor(LONG hide) override;
  HRESULT IsCursorHidden(LONG* hidden) override;

  // IBasicVideo
  HRESULT get_AvgTimePerFrame(REFTIME* time) override;
  HRESULT get_BitRate(LONG* rate) override;
  HRESULT get_BitErrorRate(LONG* rate) override;
  HRESULT get_VideoWidth(LONG* width) override;
  HRESULT get_VideoHeight(LONG* height) override;
  // The setters for the source rectangle are refused rather than ignored, so a caller that wants
  // to crop learns that it cannot. The getters stay consistent with this: left and top are 0,
  // width and height are those of the video.
  HRESULT put_SourceLeft(LONG) override { return E_NOTIMPL; }
  HRESULT get_SourceLeft(LONG* v) override { return Zero(v); }
  HRESULT put_SourceWidth(LONG) override { return E_NOTIMPL; }
  HRESULT get_SourceWidth(LONG* v) override { return get_VideoWidth(v); }
  HRESULT put_SourceTop(LONG) override { return E_NOTIMPL; }
  HRESULT get_SourceTop(LONG* v) override { return Zero(v); }
  HRESULT put_SourceHeight(LONG) override { return E_NOTIMPL; }
  HRESULT get_SourceHeight(LONG* v) override { return get_VideoHeight(v); }
  // There is no separate destination rectangle inside the window. Setting a destination edge
  // therefore moves or resizes the window rectangle, and a later get_Left or get_Width returns the
  // changed value.
  HRESULT put_DestinationLeft(LONG v) override { return put_Left(v); }
  HRESULT get_DestinationLeft(LONG* v) override { return get_Left(v); }
  HRESULT put_DestinationWidth(LONG v) override { return put_Width(v); }
  HRESULT get_DestinationWidth(LONG* v) override { return get_Width(v); }
  HRESULT put_DestinationTop(LONG v) override { return put_Top(v); }
  HRESULT get_DestinationTop(LONG* v) override { return get_Top(v); }
  HRESULT put_DestinationHeight(LONG v) override { return put_Height(v); }
  HRESULT get_DestinationHeight(LONG* v) override { return get_Height(v); }
  HRESULT SetSourcePosition(LONG, LONG, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT GetSourcePosition(LONG* left, LONG* top, LONG* width, LONG* height) override;
  // Succeeds with nothing to do, because the source rectangle is the whole picture at all times.
  HRESULT SetDefaultSourcePosition() override { return S_OK; }
  HRESULT SetDestinationPosition(LONG left, LONG top, LONG width, LONG height) override {
    // Passes the four values on in one call, so the rectangle is not changed edge by edge as it
    // would be through four separate setters.
    return SetWindowPosition(left, top, width, height);
  }
  HRESULT GetDestinationPosition(LONG* left, LONG* top, LONG* width, LONG* height) override {
    return GetWindowPosition(left, top, width, height);
  }
  HRESULT SetDefaultDestinationPosition() override;
  HRESULT GetVideoSize(LONG* width, LONG* height) override;
  HRESULT GetVideoPaletteEntries(LONG, LONG, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT GetCurrentImage(LONG*, LONG*) override { return E_NOTIMPL; }
  // The answer lies in the success code: S_OK means yes and S_FALSE means no. Callers must compare
  // with S_OK, since SUCCEEDED is true for both.
  HRESULT IsUsingDefaultSource() override { return S_OK; }
  HRESULT IsUsingDefaultDestination() override { return S_FALSE; }

  // Frames handed to a surface since the renderer was made.
  LONG PresentedCount() const { return m_presented; }

 private:
  // Shared body for getters whose value is always 0; a null pointer gives E_POINTER and nothing is
  // written.
  static HRESULT Zero(LONG* v) {
    if (!v) return E_POINTER;
    *v = 0;
    return S_OK;
  }
  HRESULT Put(LONG* field, LONG value);
  HRESULT Get(const LONG* field, LONG* out);
  // One edge or size of the window's rectangle, applied to the surface at once.
  HRESULT PutPosition(LONG* field, LONG value);
  void ApplyPositionLocked();

  std::mutex m_winMu;  // the window fields and the surface; a frame is handed over under it
  dshow::IVideoSurface* m_pSurface = nullptr;
  // Zero stands for no owner window, so a new renderer starts out headless.
  OAHWND m_owner = 0;
  OAHWND m_drain = 0;
  // Automation booleans are -1 for true and 0 for false, so auto-show starts on and visible starts
  // off. A plain 1 stored here would not compare equal to the true value.
  LONG m_style = 0, m_styleEx = 0, m_autoShow = -1, m_windowState = 1, m_visible = 0, m_border = 0;
  LONG m_left = 0, m_top = 0, m_width = 0, m_height = 0, m_cursorHidden = 0;
  BITMAPINFOHEADER m_header{};
  GUID m_subtype{};
  REFERENCE_TIME m_frameTime = 0;
  // Atomic so that PresentedCount can read it from another thread without taking m_winMu, and so
  // without waiting for a frame that is being handed over.
  std::atomic<LONG> m_presented{0};
};
