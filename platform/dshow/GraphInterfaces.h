/*
 * Declares abstract COM interfaces, so nothing here runs except through objects that implement
 * them. IGraphBuilder and ICaptureGraphBuilder2 assemble filters and connect their pins;
 * IMediaControl then starts and stops the graph, IMediaEvent reports what happened, and
 * IBasicAudio, IVideoWindow and IBasicVideo adjust playback. The control interfaces are normally
 * reached by QueryInterface on the one graph object, so they all act on the same state. Method
 * order and the identifiers form a binary contract: moving a method shifts every later vtable slot
 * and breaks callers without a build error.
 */
#pragma once
// The interfaces of the filter graph manager and its helpers (mapper, device enumerator,
// capture graph builder) and of the simple system filters, with their methods in the
// platform's order.
#include "platform/com/Moniker.h"
#include "platform/dshow/DShowInterfaces.h"

using OAFilterState = LONG;
using OAHWND = LONG_PTR;
using OAEVENT = LONG_PTR;
// Automation truth has every bit set, so a flag should be compared with OAFALSE; a test against 1
// would miss it.
inline constexpr LONG OATRUE = -1;
inline constexpr LONG OAFALSE = 0;

// Interface identifiers, passed to QueryInterface or CoCreateInstance. A wrong digit still
// compiles and shows up only at run time as E_NOINTERFACE.
inline constexpr GUID IID_IFilterMapper2{0xB79BB0B0, 0x33C1, 0x11D1, {0xAB, 0xE1, 0x00, 0xA0, 0xC9, 0x05, 0xF3, 0x75}};
inline constexpr GUID IID_ICreateDevEnum{0x29840822, 0x5B84, 0x11D0, {0xBD, 0x3B, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr GUID IID_ICaptureGraphBuilder2{0x93E5A4E0, 0x2D50, 0x11D2, {0xAB, 0xFA, 0x00, 0xA0, 0xC9, 0xC6, 0xE3, 0x8D}};
inline constexpr GUID IID_IFileSinkFilter{0xA2104830, 0x7C70, 0x11CF, {0x8B, 0xCE, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6}};
inline constexpr GUID IID_IFileSinkFilter2{0x00855B90, 0xCE1B, 0x11D0, {0xBD, 0x4F, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr GUID IID_IFileSourceFilter{0x56A868A6, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IBasicAudio{0x56A868B3, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IVideoWindow{0x56A868B4, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID IID_IBasicVideo{0x56A868B5, 0x0AD4, 0x11CE, {0xB0, 0x3A, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};

// Class identifiers of filters to create, as opposed to the interface identifiers above.
// CLSID_AsyncReader is also what ChooseSourceFilter falls back to for files.
inline constexpr GUID CLSID_AsyncReader{0xE436EBB5, 0x524F, 0x11CE, {0x9F, 0x53, 0x00, 0x20, 0xAF, 0x0B, 0xA7, 0x70}};
inline constexpr GUID CLSID_NullRenderer{0xC1F400A4, 0x3F08, 0x11D3, {0x9F, 0x0B, 0x00, 0x60, 0x08, 0x03, 0x9E, 0x37}};
inline constexpr GUID CLSID_SmartTee{0xCC58E280, 0x8AA1, 0x11D1, {0xB3, 0xF1, 0x00, 0xAA, 0x00, 0x37, 0x61, 0xC5}};
inline constexpr GUID CLSID_FileWriter{0x8596E5F0, 0x0DA5, 0x11D0, {0xBD, 0x21, 0x00, 0xA0, 0xC9, 0x11, 0xCE, 0x86}};
inline constexpr GUID CLSID_AviDest{0xE2510970, 0xF137, 0x11CE, {0x8B, 0x67, 0x00, 0xAA, 0x00, 0xA3, 0xF1, 0xA6}};
// Categories tell apart output pins that carry the same media type on one capture filter. The two
// values differ only in the last digit of the first field.
inline constexpr GUID PIN_CATEGORY_CAPTURE{0xFB6C4281, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};
inline constexpr GUID PIN_CATEGORY_PREVIEW{0xFB6C4282, 0x0353, 0x11D1, {0x90, 0x5F, 0x00, 0x00, 0xC0, 0xCC, 0x16, 0xBA}};

// Builds the graph on top of the plain add, remove and connect calls of IFilterGraph. Its own
// methods may add further filters by themselves, so a caller can't assume the graph holds only
// what it added.
class IGraphBuilder : public IFilterGraph {
 public:
  // Connects the pins directly, else through filters already in the graph or registered ones.
  virtual HRESULT Connect(IPin* out, IPin* in) = 0;
  // Renders the output pin to a renderer.
  virtual HRESULT Render(IPin* out) = 0;
  // S_OK, VFW_S_PARTIAL_RENDER when some streams found no renderer, or an error.
  virtual HRESULT RenderFile(LPCWSTR file, LPCWSTR playList) = 0;
  // Adds a source for the file but renders nothing; the caller still has to connect its output
  // pins. The returned filter carries a reference that the caller releases.
  virtual HRESULT AddSourceFilter(LPCWSTR file, LPCWSTR filterName, IBaseFilter** filter) = 0;
  // Takes an operating system file handle widened to an integer, not a file name. The handle has
  // to stay open for as long as the graph logs to it.
  virtual HRESULT SetLogFile(DWORD_PTR file) = 0;
  // Asks a Connect or Render in progress to give up. It is useful only from another thread, since
  // the building call blocks its own.
  virtual HRESULT Abort() = 0;
  // The other half of Abort: S_FALSE means the current operation should end. Both answers are
  // success codes, so SUCCEEDED can't tell them apart.
  virtual HRESULT ShouldOperationContinue() = 0;
};

// Automation interface, hence BSTR strings and IDispatch results in place of the typed pointers of
// IGraphBuilder. A plain wide literal is not a valid BSTR, because the length prefix is missing.
class IMediaControl : public IDispatch {
 public:
  // S_FALSE means that some filters are still on their way to running, which is not a failure;
  // GetState can then wait for the change to end.
  virtual HRESULT Run() = 0;
  // Also cues the graph: renderers take their first sample and hold it, so a later Run starts
  // promptly.
  virtual HRESULT Pause() = 0;
  // TakeGraphApart calls this before it breaks connections, since filters generally refuse to
  // disconnect while they are active.
  virtual HRESULT Stop() = 0;
  // VFW_S_STATE_INTERMEDIATE while a filter has not finished its change within the time.
  virtual HRESULT GetState(LONG msTimeout, OAFilterState* state) = 0;
  virtual HRESULT RenderFile(BSTR file) = 0;
  virtual HRESULT AddSourceFilter(BSTR file, IDispatch** unk) = 0;
  virtual HRESULT get_FilterCollection(IDispatch** unk) = 0;
  virtual HRESULT get_RegFilterCollection(IDispatch** unk) = 0;
  // Passes through the paused state before it stops, so that after a seek the video window shows
  // the frame at the new position.
  virtual HRESULT StopWhenReady() = 0;
};

// Reads the graph's event queue. The usual loop is to wait on the handle, call GetEvent until it
// fails, and pass each result to FreeEventParams.
class IMediaEvent : public IDispatch {
 public:
  // The event stays the graph's property: the caller may wait on it but must not close or reset
  // it.
  virtual HRESULT GetEventHandle(OAEVENT* handle) = 0;
  // E_ABORT when no event arrived within the time.
  virtual HRESULT GetEvent(LONG* code, LONG_PTR* param1, LONG_PTR* param2, LONG msTimeout) = 0;
  // Blocks until playback ends by completion, error or user abort, and gives the cause in the
  // code. A time-out comes back as E_ABORT, so a failure here need not mean that playback failed.
  virtual HRESULT WaitForCompletion(LONG msTimeout, LONG* code) = 0;
  // Some events are handled by the graph itself and never reach the application; this hands them
  // over until RestoreDefaultHandling is called for the same code.
  virtual HRESULT CancelDefaultHandling(LONG code) = 0;
  virtual HRESULT RestoreDefaultHandling(LONG code) = 0;
  // Needed after each successful GetEvent, with the same three values. Depending on the code, the
  // parameters may hold a BSTR or an interface reference, which would otherwise leak.
  virtual HRESULT FreeEventParams(LONG code, LONG_PTR param1, LONG_PTR param2) = 0;
};

class IMediaEventEx : public IMediaEvent {
 public:
  // The window gets the message posted (never sent) whenever an event is queued.
  virtual HRESULT SetNotifyWindow(OAHWND hwnd, LONG msg, LONG_PTR instanceData) = 0;
  // A flag that turns notification off, not on: zero is the normal state.
  virtual HRESULT SetNotifyFlags(LONG noNotifyFlags) = 0;
  virtual HRESULT GetNotifyFlags(LONG* noNotifyFlags) = 0;
};

// Describes a pin's transport rather than its data format; the two numbers have a meaning only
// together with the medium's class.
struct REGPINMEDIUM {
  CLSID clsMedium;
  DWORD dw1;
  DWORD dw2;
};

class IFilterMapper2 : public IUnknown {
 public:
  // Merit ranks filters when the graph picks one by itself, and EnumMatchingFilters leaves out
  // those below the minimum it is given.
  virtual HRESULT CreateCategory(REFCLSID category, DWORD merit, LPCWSTR description) = 0;
  virtual HRESULT UnregisterFilter(const CLSID* category, LPCOLESTR instance, REFCLSID filter) = 0;
  // The moniker works in both directions: it may bring in a device moniker to register under, or
  // receive the new one, which the caller then releases.
  virtual HRESULT RegisterFilter(REFCLSID filter, LPCWSTR name, IMoniker** moniker, const CLSID* category,
                                 LPCOLESTR instance, const void* regFilter2) = 0;
  // Monikers of the registered filters that match, highest merit first.  The input and output
  // types are pairs of major type and subtype; GUID_NULL in a pair matches anything, and a
  // registered GUID_NULL matches anything unless an exact match is asked.
  virtual HRESULT EnumMatchingFilters(IEnumMoniker** e, DWORD flags, BOOL exactMatch, DWORD minMerit, BOOL inputNeeded,
                                      DWORD inputTypes, const GUID* inputTypePairs, const REGPINMEDIUM* medIn,
                                      const CLSID* pinCategoryIn, BOOL render, BOOL outputNeeded, DWORD outputTypes,
                                      const GUID* outputTypePairs, const REGPINMEDIUM* medOut,
                                      const CLSID* pinCategoryOut) = 0;
};

class ICreateDevEnum : public IUnknown {
 public:
  // S_FALSE and no enumerator when the category is empty or missing.
  virtual HRESULT CreateClassEnumerator(REFCLSID category, IEnumMoniker** e, DWORD flags) = 0;
};

// For IFileSinkFilter2::SetMode: start a new file instead of writing into the existing one.
constexpr DWORD AM_FILE_OVERWRITE = 0x1;

// Implemented by filters that write a file. The name has to be set before the graph runs, because
// that is when the file is needed.
class IFileSinkFilter : public IUnknown {
 public:
  virtual HRESULT SetFileName(LPCOLESTR file, const AM_MEDIA_TYPE* mt) = 0;
  // The name comes from CoTaskMemAlloc.
  virtual HRESULT GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) = 0;
};

// A sink may support only the base interface, so query for this one separately and be ready for
// E_NOINTERFACE.
class IFileSinkFilter2 : public IFileSinkFilter {
 public:
  virtual HRESULT SetMode(DWORD flags) = 0;
  virtual HRESULT GetMode(DWORD* flags) = 0;
};

// Implemented by filters that read a file. Load comes before any connection, as the output pins
// and their types may depend on the content.
class IFileSourceFilter : public IUnknown {
 public:
  virtual HRESULT Load(LPCOLESTR file, const AM_MEDIA_TYPE* mt) = 0;
  virtual HRESULT GetCurFile(LPOLESTR* file, AM_MEDIA_TYPE* mt) = 0;
};

// Works on a graph that the caller supplies, and finds pins by category and media type instead of
// by name. Null for a category or type means that any will do.
class ICaptureGraphBuilder2 : public IUnknown {
 public:
  // Call this first, so that the builder and the application work on the same graph.
  virtual HRESULT SetFiltergraph(IGraphBuilder* graph) = 0;
  virtual HRESULT GetFiltergraph(IGraphBuilder** graph) = 0;
  // With the AVI subtype: adds the AVI multiplexer and the file writer (with the file name).
  virtual HRESULT SetOutputFileName(const GUID* type, LPCOLESTR file, IBaseFilter** mux, IFileSinkFilter** sink) = 0;
  // Searches beyond the filter itself, to its pins and connected neighbours, which makes it the
  // way to interfaces that sit on a pin.
  virtual HRESULT FindInterface(const GUID* category, const GUID* type, IBaseFilter* filter, REFIID riid,
                                void** ppv) = 0;
  // The source may be a filter or a pin, hence IUnknown. Compressor and renderer may be null;
  // without a renderer a default one is chosen, which for a preview stream is a window.
  virtual HRESULT RenderStream(const GUID* category, const GUID* type, IUnknown* source, IBaseFilter* compressor,
                               IBaseFilter* renderer) = 0;
  // Start and stop times are passed by pointer so that null can mean no change. The cookies come
  // back in the matching events and tell the requests apart.
  virtual HRESULT ControlStream(const GUID* category, const GUID* type, IBaseFilter* filter, REFERENCE_TIME* start,
                                REFERENCE_TIME* stop, WORD startCookie, WORD stopCookie) = 0;
  // Reserves the space in advance, so that the disk need not extend the file during capture.
  virtual HRESULT AllocCapFile(LPCOLESTR file, DWORDLONG size) = 0;
  virtual HRESULT CopyCaptureFile(LPOLESTR oldFile, LPOLESTR newFile, int allowEscAbort, IUnknown* callback) = 0;
  // The number counts from zero among the pins that match all the other conditions. The pin found
  // has a reference that the caller releases.
  virtual HRESULT FindPin(IUnknown* source, PIN_DIRECTION dir, const GUID* category, const GUID* type, BOOL unconnected,
                          int num, IPin** pin) = 0;
};

class IBasicAudio : public IDispatch {
 public:
  // Hundredths of a decibel on a scale from -10000 (silence) to 0 (full). It is logarithmic: -600
  // is about half the amplitude, not 94 percent of the loudness.
  virtual HRESULT put_Volume(LONG volume) = 0;
  virtual HRESULT get_Volume(LONG* volume) = 0;
  // From -10000 to 10000 with 0 in the centre. The value is how far the other channel is turned
  // down, again in hundredths of a decibel.
  virtual HRESULT put_Balance(LONG balance) = 0;
  virtual HRESULT get_Balance(LONG* balance) = 0;
};

// Controls the video renderer's window. The graph object offers this interface even without video,
// so a successful query does not prove that there is a window; the calls themselves then fail.
class IVideoWindow : public IDispatch {
 public:
  virtual HRESULT put_Caption(BSTR caption) = 0;
  virtual HRESULT get_Caption(BSTR* caption) = 0;
  virtual HRESULT put_WindowStyle(LONG style) = 0;
  virtual HRESULT get_WindowStyle(LONG* style) = 0;
  virtual HRESULT put_WindowStyleEx(LONG style) = 0;
  virtual HRESULT get_WindowStyleEx(LONG* style) = 0;
  virtual HRESULT put_AutoShow(LONG autoShow) = 0;
  virtual HRESULT get_AutoShow(LONG* autoShow) = 0;
  virtual HRESULT put_WindowState(LONG state) = 0;
  virtual HRESULT get_WindowState(LONG* state) = 0;
  virtual HRESULT put_BackgroundPalette(LONG palette) = 0;
  virtual HRESULT get_BackgroundPalette(LONG* palette) = 0;
  virtual HRESULT put_Visible(LONG visible) = 0;
  virtual HRESULT get_Visible(LONG* visible) = 0;
  virtual HRESULT put_Left(LONG left) = 0;
  virtual HRESULT get_Left(LONG* left) = 0;
  virtual HRESULT put_Width(LONG width) = 0;
  virtual HRESULT get_Width(LONG* width) = 0;
  virtual HRESULT put_Top(LONG top) = 0;
  virtual HRESULT get_Top(LONG* top) = 0;
  virtual HRESULT put_Height(LONG height) = 0;
  virtual HRESULT get_Height(LONG* height) = 0;
  // Set the owner back to null before the owner window is destroyed or the graph released, or the
  // video window goes on sending messages to a dead parent.
  virtual HRESULT put_Owner(OAHWND owner) = 0;
  virtual HRESULT get_Owner(OAHWND* owner) = 0;
  // Mouse and keyboard messages of the video window go to this window, which is how an application
  // sees clicks on the picture.
  virtual HRESULT put_MessageDrain(OAHWND drain) = 0;
  virtual HRESULT get_MessageDrain(OAHWND* drain) = 0;
  // For this pair and the next, get comes before put, unlike the pairs above. Sorting them alike
  // would swap their vtable slots.
  virtual HRESULT get_BorderColor(LONG* color) = 0;
  virtual HRESULT put_BorderColor(LONG color) = 0;
  virtual HRESULT get_FullScreenMode(LONG* mode) = 0;
  virtual HRESULT put_FullScreenMode(LONG mode) = 0;
  virtual HRESULT SetWindowForeground(LONG focus) = 0;
  // A child window does not get certain system messages, such as palette changes, so the owner has
  // to pass them on here.
  virtual HRESULT NotifyOwnerMessage(OAHWND hwnd, LONG msg, LONG_PTR wParam, LONG_PTR lParam) = 0;
  virtual HRESULT SetWindowPosition(LONG left, LONG top, LONG width, LONG height) = 0;
  virtual HRESULT GetWindowPosition(LONG* left, LONG* top, LONG* width, LONG* height) = 0;
  virtual HRESULT GetMinIdealImageSize(LONG* width, LONG* height) = 0;
  virtual HRESULT GetMaxIdealImageSize(LONG* width, LONG* height) = 0;
  virtual HRESULT GetRestorePosition(LONG* left, LONG* top, LONG* width, LONG* height) = 0;
  virtual HRESULT HideCursor(LONG hide) = 0;
  virtual HRESULT IsCursorHidden(LONG* hidden) = 0;
};

// Source rectangles select a part of the video in video pixels; destination rectangles place it in
// the window's client area. The picture is stretched when the two differ in size.
class IBasicVideo : public IDispatch {
 public:
  // REFTIME counts seconds as a floating-point number, unlike the 100-nanosecond REFERENCE_TIME
  // used by ControlStream.
  virtual HRESULT get_AvgTimePerFrame(REFTIME* time) = 0;
  virtual HRESULT get_BitRate(LONG* rate) = 0;
  virtual HRESULT get_BitErrorRate(LONG* rate) = 0;
  virtual HRESULT get_VideoWidth(LONG* width) = 0;
  virtual HRESULT get_VideoHeight(LONG* height) = 0;
  virtual HRESULT put_SourceLeft(LONG v) = 0;
  virtual HRESULT get_SourceLeft(LONG* v) = 0;
  virtual HRESULT put_SourceWidth(LONG v) = 0;
  virtual HRESULT get_SourceWidth(LONG* v) = 0;
  virtual HRESULT put_SourceTop(LONG v) = 0;
  virtual HRESULT get_SourceTop(LONG* v) = 0;
  virtual HRESULT put_SourceHeight(LONG v) = 0;
  virtual HRESULT get_SourceHeight(LONG* v) = 0;
  virtual HRESULT put_DestinationLeft(LONG v) = 0;
  virtual HRESULT get_DestinationLeft(LONG* v) = 0;
  virtual HRESULT put_DestinationWidth(LONG v) = 0;
  virtual HRESULT get_DestinationWidth(LONG* v) = 0;
  virtual HRESULT put_DestinationTop(LONG v) = 0;
  virtual HRESULT get_DestinationTop(LONG* v) = 0;
  virtual HRESULT put_DestinationHeight(LONG v) = 0;
  virtual HRESULT get_DestinationHeight(LONG* v) = 0;
  virtual HRESULT SetSourcePosition(LONG left, LONG top, LONG width, LONG height) = 0;
  virtual HRESULT GetSourcePosition(LONG* left, LONG* top, LONG* width, LONG* height) = 0;
  virtual HRESULT SetDefaultSourcePosition() = 0;
  virtual HRESULT SetDestinationPosition(LONG left, LONG top, LONG width, LONG height) = 0;
  virtual HRESULT GetDestinationPosition(LONG* left, LONG* top, LONG* width, LONG* height) = 0;
  virtual HRESULT SetDefaultDestinationPosition() = 0;
  virtual HRESULT GetVideoSize(LONG* width, LONG* height) = 0;
  virtual HRESULT GetVideoPaletteEntries(LONG start, LONG count, LONG* retrieved, LONG* palette) = 0;
  // Called twice: first with a null image to learn the size in bytes, then with a buffer of that
  // size. The result is a bitmap header followed by the pixels.
  virtual HRESULT GetCurrentImage(LONG* size, LONG* image) = 0;
  // Answers S_OK for yes and S_FALSE for no, so compare with S_OK; SUCCEEDED accepts both.
  virtual HRESULT IsUsingDefaultSource() = 0;
  virtual HRESULT IsUsingDefaultDestination() = 0;
};

namespace dshow {
// The user interface's side of SetNotifyWindow: posts the message to the window (never calls
// it synchronously).  Installed once at start-up; without it no message is posted.
using NotifyPoster = void (*)(OAHWND hwnd, LONG msg, LONG_PTR wParam, LONG_PTR lParam);
void SetNotifyPoster(NotifyPoster poster);
}  // namespace dshow
