/*
 * Presents the window, video and audio interfaces on behalf of a filter graph without keeping any
 * settings of its own. Each interface method apart from the IUnknown and IDispatch ones takes the
 * same path: Find looks up a filter, the call is passed on with its arguments unchanged, the
 * reference is released and the filter's result is returned. The lookup is repeated on every call,
 * so a control follows changes to the graph, and two calls in a row may reach different filters.
 * All three classes hold a plain pointer to the graph, which must outlive them.
 */
#pragma once
// The window, video and audio controls of the filter graph manager: each call goes to the
// first filter of the graph (renderers first) that offers the interface; E_NOINTERFACE when
// no filter does.  Their IUnknown is the graph's.
#include "platform/dshow/GraphInterfaces.h"

// A forward declaration is enough because the inline methods only store the pointer; the code that
// uses the graph is in GraphControls.cpp.
class FilterGraph;

// Forwards window calls to a filter that offers IVideoWindow. It has no reference count of its
// own: AddRef and Release count on the graph's owner, so the object must never be deleted through
// its interface.
class GraphVideoWindow final : public IVideoWindow {
 public:
  // Stores the pointer without taking a reference.
  explicit GraphVideoWindow(FilterGraph* graph) : m_graph(graph) {}
  // Adds no reference, so code that hands this pointer to a client must call AddRef first.
  IVideoWindow* Interface() { return this; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* count) override;
  // The late-bound half of IDispatch is not offered here: clients have to call the interface
  // methods directly, not by name or DISPID.
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  // The pattern for all forwarding methods below. Find hands over a counted pointer on success, so
  // an early return is right only when it failed, and Release must come after the call. The result
  // of Release is not stored in hr, which would lose the filter's answer.
  HRESULT put_Caption(BSTR caption) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_Caption(caption);
    target->Release();
    return hr;
  }
  // The string comes straight from the filter and is neither copied nor freed here; by the BSTR
  // convention the caller frees it.
  HRESULT get_Caption(BSTR* caption) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_Caption(caption);
    target->Release();
    return hr;
  }
  // The style bits are passed on without masking or checking, so whether a combination is accepted
  // is up to the filter.
  HRESULT put_WindowStyle(LONG style) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_WindowStyle(style);
    target->Release();
    return hr;
  }
  // If no filter is found, *style is not written. Callers must look at the result before using the
  // value, which holds for all getters here.
  HRESULT get_WindowStyle(LONG* style) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_WindowStyle(style);
    target->Release();
    return hr;
  }
  // Extended style bits are a separate set from those of put_WindowStyle and need their own call.
  HRESULT put_WindowStyleEx(LONG style) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_WindowStyleEx(style);
    target->Release();
    return hr;
  }
  HRESULT get_WindowStyleEx(LONG* style) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_WindowStyleEx(style);
    target->Release();
    return hr;
  }
  // Nothing is remembered when no filter offers the interface: a value set before the video
  // renderer joins the graph fails and is not applied later.
  HRESULT put_AutoShow(LONG autoShow) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_AutoShow(autoShow);
    target->Release();
    return hr;
  }
  // Reads the filter's present value, not the last one set through this object.
  HRESULT get_AutoShow(LONG* autoShow) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_AutoShow(autoShow);
    target->Release();
    return hr;
  }
  // The show state is handed over as a plain number, with no range check before the filter sees
  // it.
  HRESULT put_WindowState(LONG state) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_WindowState(state);
    target->Release();
    return hr;
  }
  HRESULT get_WindowState(LONG* state) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_WindowState(state);
    target->Release();
    return hr;
  }
  // The flag is not turned into 0 or 1 on the way, so an automation-style true of -1 arrives as
  // -1.
  HRESULT put_BackgroundPalette(LONG palette) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_BackgroundPalette(palette);
    target->Release();
    return hr;
  }
  HRESULT get_BackgroundPalette(LONG* palette) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_BackgroundPalette(palette);
    target->Release();
    return hr;
  }
  // Changes visibility only on the filter that Find returns; a second video window in the same
  // graph is not touched.
  HRESULT put_Visible(LONG visible) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_Visible(visible);
    target->Release();
    return hr;
  }
  // The flag comes back as the filter wrote it, so test it against zero and not against 1.
  HRESULT get_Visible(LONG* visible) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_Visible(visible);
    target->Release();
    return hr;
  }
  // Each edge setter does its own lookup and call. Moving a window with put_Left, put_Top,
  // put_Width and put_Height takes four lookups and can show steps in between; SetWindowPosition
  // does it in one.
  HRESULT put_Left(LONG left) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_Left(left);
    target->Release();
    return hr;
  }
  HRESULT get_Left(LONG* left) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_Left(left);
    target->Release();
    return hr;
  }
  // Goes out alone, without the current left edge or height; how the rest of the rectangle reacts
  // is decided by the filter.
  HRESULT put_Width(LONG width) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_Width(width);
    target->Release();
    return hr;
  }
  HRESULT get_Width(LONG* width) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_Width(width);
    target->Release();
    return hr;
  }
  // Together with put_Left this moves the window in two separate calls, either of which can fail
  // without undoing the other.
  HRESULT put_Top(LONG top) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_Top(top);
    target->Release();
    return hr;
  }
  HRESULT get_Top(LONG* top) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_Top(top);
    target->Release();
    return hr;
  }
  HRESULT put_Height(LONG height) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_Height(height);
    target->Release();
    return hr;
  }
  // Reading the four edges one by one can mix values from before and after a move;
  // GetWindowPosition asks for them together.
  HRESULT get_Height(LONG* height) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_Height(height);
    target->Release();
    return hr;
  }
  // The owner is not kept here. If the filter is replaced in the graph, the new one knows nothing
  // of it until put_Owner is called again.
  HRESULT put_Owner(OAHWND owner) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_Owner(owner);
    target->Release();
    return hr;
  }
  // OAHWND is an integer type that carries a window handle, so the caller has to cast the result
  // back to HWND.
  HRESULT get_Owner(OAHWND* owner) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_Owner(owner);
    target->Release();
    return hr;
  }
  // Like the owner, the drain window is known only to the filter that received it and has to be
  // set again after that filter changes.
  HRESULT put_MessageDrain(OAHWND drain) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_MessageDrain(drain);
    target->Release();
    return hr;
  }
  HRESULT get_MessageDrain(OAHWND* drain) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_MessageDrain(drain);
    target->Release();
    return hr;
  }
  // Reports the colour of the filter reached now, which need not be the one that an earlier
  // put_BorderColor reached.
  HRESULT get_BorderColor(LONG* color) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_BorderColor(color);
    target->Release();
    return hr;
  }
  HRESULT put_BorderColor(LONG color) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_BorderColor(color);
    target->Release();
    return hr;
  }
  // The filter's code is returned as it is, so a success code other than S_OK also reaches the
  // caller.
  HRESULT get_FullScreenMode(LONG* mode) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_FullScreenMode(mode);
    target->Release();
    return hr;
  }
  // Switching back has to reach the same filter that was switched on; since the lookup is done
  // afresh, avoid changing the graph in between.
  HRESULT put_FullScreenMode(LONG mode) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_FullScreenMode(mode);
    target->Release();
    return hr;
  }
  HRESULT SetWindowForeground(LONG focus) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->SetWindowForeground(focus);
    target->Release();
    return hr;
  }
  // Only one filter gets the message, even when several have windows. The LONG_PTR parameters keep
  // their full width, so pointers carried in them survive on 64-bit builds.
  HRESULT NotifyOwnerMessage(OAHWND hwnd, LONG msg, LONG_PTR wParam, LONG_PTR lParam) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->NotifyOwnerMessage(hwnd, msg, wParam, lParam);
    target->Release();
    return hr;
  }
  // Takes width and height, not right and bottom edges: 100, 50, 640, 480 describes a window that
  // ends at 740 and 530.
  HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->SetWindowPosition(left, top, width, height);
    target->Release();
    return hr;
  }
  // All four values come from a single filter in a single call, so they belong together.
  HRESULT GetWindowPosition(LONG* left, LONG* top, LONG* width, LONG* height) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->GetWindowPosition(left, top, width, height);
    target->Release();
    return hr;
  }
  // When the lookup fails, neither size is written; initialize both before the call if the result
  // may be ignored.
  HRESULT GetMinIdealImageSize(LONG* width, LONG* height) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->GetMinIdealImageSize(width, height);
    target->Release();
    return hr;
  }
  HRESULT GetMaxIdealImageSize(LONG* width, LONG* height) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->GetMaxIdealImageSize(width, height);
    target->Release();
    return hr;
  }
  // Uses the same left, top, width, height order as GetWindowPosition, so the two are easy to
  // compare but must not be read as edges.
  HRESULT GetRestorePosition(LONG* left, LONG* top, LONG* width, LONG* height) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->GetRestorePosition(left, top, width, height);
    target->Release();
    return hr;
  }
  // Affects the cursor handling of the one filter found and leaves nothing to undo in this object.
  HRESULT HideCursor(LONG hide) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->HideCursor(hide);
    target->Release();
    return hr;
  }
  // The answer is in *hidden; the return value only tells whether the query worked.
  HRESULT IsCursorHidden(LONG* hidden) override {
    IVideoWindow* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->IsCursorHidden(hidden);
    target->Release();
    return hr;
  }

 private:
  // On success the caller owns one reference and must release it once.
  HRESULT Find(IVideoWindow** target);
  // Not counted; the graph must stay alive as long as this object can be called.
  FilterGraph* m_graph;
};

// Does for IBasicVideo what the class above does for IVideoWindow. The lookup is separate, so in a
// graph with several renderers the filter reached here need not be the one that answers window
// calls.
class GraphBasicVideo final : public IBasicVideo {
 public:
  explicit GraphBasicVideo(FilterGraph* graph) : m_graph(graph) {}
  // Returned without a new reference; the lifetime is that of the graph's owner.
  IBasicVideo* Interface() { return this; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* count) override;
  // Matches the type information count of 0 that GetTypeInfoCount reports.
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  // REFTIME is a floating-point number of seconds: 25 frames per second is 0.04, not a count of
  // 100-nanosecond units.
  HRESULT get_AvgTimePerFrame(REFTIME* time) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_AvgTimePerFrame(time);
    target->Release();
    return hr;
  }
  // The figure is not computed from the stream here; it is whatever the filter reports.
  HRESULT get_BitRate(LONG* rate) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_BitRate(rate);
    target->Release();
    return hr;
  }
  HRESULT get_BitErrorRate(LONG* rate) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_BitErrorRate(rate);
    target->Release();
    return hr;
  }
  // Width and height are read in two lookups when asked for one at a time; GetVideoSize returns a
  // matching pair.
  HRESULT get_VideoWidth(LONG* width) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_VideoWidth(width);
    target->Release();
    return hr;
  }
  HRESULT get_VideoHeight(LONG* height) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_VideoHeight(height);
    target->Release();
    return hr;
  }
  // The source rectangle selects the part of the video to show. A single-edge setter is checked by
  // the filter against its present rectangle, so the order of several such calls can matter.
  HRESULT put_SourceLeft(LONG v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_SourceLeft(v);
    target->Release();
    return hr;
  }
  HRESULT get_SourceLeft(LONG* v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_SourceLeft(v);
    target->Release();
    return hr;
  }
  HRESULT put_SourceWidth(LONG v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_SourceWidth(v);
    target->Release();
    return hr;
  }
  HRESULT get_SourceWidth(LONG* v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_SourceWidth(v);
    target->Release();
    return hr;
  }
  HRESULT put_SourceTop(LONG v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_SourceTop(v);
    target->Release();
    return hr;
  }
  HRESULT get_SourceTop(LONG* v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_SourceTop(v);
    target->Release();
    return hr;
  }
  HRESULT put_SourceHeight(LONG v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_SourceHeight(v);
    target->Release();
    return hr;
  }
  HRESULT get_SourceHeight(LONG* v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_SourceHeight(v);
    target->Release();
    return hr;
  }
  // The destination setters concern where the picture lands inside the window and are independent
  // of the source setters above.
  HRESULT put_DestinationLeft(LONG v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_DestinationLeft(v);
    target->Release();
    return hr;
  }
  HRESULT get_DestinationLeft(LONG* v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_DestinationLeft(v);
    target->Release();
    return hr;
  }
  HRESULT put_DestinationWidth(LONG v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_DestinationWidth(v);
    target->Release();
    return hr;
  }
  HRESULT get_DestinationWidth(LONG* v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_DestinationWidth(v);
    target->Release();
    return hr;
  }
  HRESULT put_DestinationTop(LONG v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_DestinationTop(v);
    target->Release();
    return hr;
  }
  HRESULT get_DestinationTop(LONG* v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_DestinationTop(v);
    target->Release();
    return hr;
  }
  HRESULT put_DestinationHeight(LONG v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_DestinationHeight(v);
    target->Release();
    return hr;
  }
  HRESULT get_DestinationHeight(LONG* v) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_DestinationHeight(v);
    target->Release();
    return hr;
  }
  // Hands over the whole rectangle at once, so the filter never sees a half-changed one, as it may
  // with the four separate setters.
  HRESULT SetSourcePosition(LONG left, LONG top, LONG width, LONG height) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->SetSourcePosition(left, top, width, height);
    target->Release();
    return hr;
  }
  HRESULT GetSourcePosition(LONG* left, LONG* top, LONG* width, LONG* height) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->GetSourcePosition(left, top, width, height);
    target->Release();
    return hr;
  }
  // Resets the source rectangle only; the destination has its own reset in
  // SetDefaultDestinationPosition.
  HRESULT SetDefaultSourcePosition() override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->SetDefaultSourcePosition();
    target->Release();
    return hr;
  }
  // The last two numbers are an extent: 0, 0, 320, 240 fills 320 by 240 pixels from the top left
  // corner.
  HRESULT SetDestinationPosition(LONG left, LONG top, LONG width, LONG height) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->SetDestinationPosition(left, top, width, height);
    target->Release();
    return hr;
  }
  HRESULT GetDestinationPosition(LONG* left, LONG* top, LONG* width, LONG* height) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->GetDestinationPosition(left, top, width, height);
    target->Release();
    return hr;
  }
  HRESULT SetDefaultDestinationPosition() override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->SetDefaultDestinationPosition();
    target->Release();
    return hr;
  }
  HRESULT GetVideoSize(LONG* width, LONG* height) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->GetVideoSize(width, height);
    target->Release();
    return hr;
  }
  // The first two arguments choose the range and the last two receive the result. The buffer must
  // have room for count entries, since no size is checked here.
  HRESULT GetVideoPaletteEntries(LONG start, LONG count, LONG* retrieved, LONG* palette) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->GetVideoPaletteEntries(start, count, retrieved, palette);
    target->Release();
    return hr;
  }
  // Usually called twice, first with a null image to learn the size and then with a buffer of that
  // size. Each call looks up the filter again, so the graph should not change in between.
  HRESULT GetCurrentImage(LONG* size, LONG* image) override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->GetCurrentImage(size, image);
    target->Release();
    return hr;
  }
  // The answer is the return code itself: S_OK for yes and S_FALSE for no. Both pass SUCCEEDED, so
  // compare with S_OK. A failed lookup is a third outcome and not a no.
  HRESULT IsUsingDefaultSource() override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->IsUsingDefaultSource();
    target->Release();
    return hr;
  }
  // Has the same yes, no or failure result as IsUsingDefaultSource, for the destination rectangle.
  HRESULT IsUsingDefaultDestination() override {
    IBasicVideo* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->IsUsingDefaultDestination();
    target->Release();
    return hr;
  }

 private:
  // Gives a counted IBasicVideo pointer, which each method above releases after its one call.
  HRESULT Find(IBasicVideo** target);
  FilterGraph* m_graph;
};

// Forwards volume and balance to one filter that offers IBasicAudio. With two audio renderers in a
// graph, only the one found first is changed; the other has to be addressed directly.
class GraphBasicAudio final : public IBasicAudio {
 public:
  // The graph pointer is borrowed here too, with no reference taken.
  explicit GraphBasicAudio(FilterGraph* graph) : m_graph(graph) {}
  IBasicAudio* Interface() { return this; }
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override { return E_NOTIMPL; }
  // The unit is a hundredth of a decibel, from -10000 for silence to 0 for full volume, so -600
  // means 6 dB quieter. Values are not clamped before they reach the filter.
  HRESULT put_Volume(LONG volume) override {
    IBasicAudio* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_Volume(volume);
    target->Release();
    return hr;
  }
  // Without an audio filter this fails and leaves *volume as it was, so do not read an unchanged 0
  // as full volume.
  HRESULT get_Volume(LONG* volume) override {
    IBasicAudio* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_Volume(volume);
    target->Release();
    return hr;
  }
  // Zero is the centre; negative values weaken the right channel and positive ones the left. As
  // with the volume, the range is left to the filter.
  HRESULT put_Balance(LONG balance) override {
    IBasicAudio* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->put_Balance(balance);
    target->Release();
    return hr;
  }
  HRESULT get_Balance(LONG* balance) override {
    IBasicAudio* target = nullptr;
    HRESULT hr = Find(&target);
    if (FAILED(hr)) return hr;
    hr = target->get_Balance(balance);
    target->Release();
    return hr;
  }

 private:
  // Searches for IBasicAudio only, so a graph with video but no sound makes every volume and
  // balance call fail.
  HRESULT Find(IBasicAudio** target);
  FilterGraph* m_graph;
};
