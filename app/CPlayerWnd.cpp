/*
 * Plays a media file inside a widget through a DirectShow filter graph and reports to its owner by
 * plain callbacks. OpenFile closes the old graph, then builds and renders a new one, and
 * AttachGraph takes its interfaces and puts the video window into this widget. filterState_
 * mirrors the graph's state: RefreshState polls it and tells the owner of a change, and Play,
 * Pause and Stop call it before and after acting. Graph events arrive as Qt events and end in
 * OnGraphNotify.
 */
#include "app/CPlayerWnd.h"

#include <QApplication>
#include <QPainter>

#include "platform/com/ComCreate.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/qt/QtMediaBackends.h"
#include "platform/win/WinStrings.h"

namespace {
constexpr LONG kWsChild = 0x40000000, kWsClipSiblings = 0x04000000, kWsClipChildren = 0x02000000;

// The wait cursor of the application, ended also when the code between throws.
struct WaitCursor {
  WaitCursor() { QApplication::setOverrideCursor(Qt::WaitCursor); }
  ~WaitCursor() { AppEndWaitCursor(); }
};
}  // namespace

// Takes one wait cursor off the application's stack; with none set, the call has no effect.
void AppEndWaitCursor() {
  if (QApplication::overrideCursor()) QApplication::restoreOverrideCursor();
}

CPlayerWnd::CPlayerWnd(QWidget* parent) : QWidget(parent) {
  // The window takes no input of its own: the owner handles clicks over it.
  setAttribute(Qt::WA_TransparentForMouseEvents);
  // paintEvent fills the whole widget, so Qt need not erase the background first.
  setAttribute(Qt::WA_OpaquePaintEvent);
  RegisterNotifyReceiver(this);
}

CPlayerWnd::~CPlayerWnd() {
  UnregisterNotifyReceiver(this);
  // The owner may be going already (the player goes with its parent): no callback from here on.
  owner_ = nullptr;
  Close();
  SafeRelease(&graph_);
}

void CPlayerWnd::SetCallbacks(void* owner, OpenStateProc open, StateChangeProc state, ErrorProc error,
                              PositionProc position) {
  owner_ = owner;
  openProc_ = open;
  stateProc_ = state;
  errorProc_ = error;
  positionProc_ = position;
}

HRESULT CPlayerWnd::Open(const char* path, GraphBuilderProc builder, void* builderData, const GUID* filters) {
  return OpenFile(path, 0, builder, builderData, filters);
}

void CPlayerWnd::SetOpenState(int state) {
  openState_ = state;
  if (owner_ && openProc_) openProc_(owner_, state);
}

void CPlayerWnd::ReportError() {
  if (owner_ && errorProc_) errorProc_(owner_, 0, "", "", 0);
}

HRESULT CPlayerWnd::CreateGraph() {
  SafeRelease(&graph_);
  return CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                          reinterpret_cast<void**>(&graph_));
}

// Puts the filters of a GUID_NULL-terminated list into the graph before rendering, because
// RenderFile tries filters already in the graph before others. A filter that cannot be created is
// skipped.
void CPlayerWnd::AddListedFilters(const GUID* filters) {
  if (!filters || *filters == GUID_NULL) return;
  for (int i = 0; filters[i] != GUID_NULL; ++i) {
    IBaseFilter* f = nullptr;
    if (FAILED(CoCreateInstance(filters[i], nullptr, CLSCTX_ALL, IID_IBaseFilter, reinterpret_cast<void**>(&f))) || !f)
      continue;
    if (filters[i] == CLSID_Mpeg2VideoDecoder) {
      IMpeg2DecoderConfig* cfg = nullptr;
      if (SUCCEEDED(f->QueryInterface(IID_IMpeg2DecoderConfig, reinterpret_cast<void**>(&cfg))) && cfg) {
        cfg->SetSkipPictures(0);
        cfg->SetAccurateDecoding(0);
        cfg->SetRgbOutput(1);
        cfg->Release();
      }
    }
    std::string name = "FilterName " + std::to_string(i);
    graph_->AddFilter(f, win::Utf8ToWide(name).c_str());
    // The graph holds its own reference after AddFilter, so this one is given back.
    f->Release();
  }
}

// Closes what is open, then opens the path. An empty path is the way to just close, and counts as
// success. Failures go both to the error callback and to the return value, and openState_ then
// stays 0.
HRESULT CPlayerWnd::OpenFile(const char* path, int play, GraphBuilderProc builder, void* builderData,
                             const GUID* filters) {
  path_ = QString::fromUtf8(path ? path : "").trimmed();
  if (openState_ != 0) SetOpenState(0);
  Close();
  update();
  if (path_.isEmpty()) return S_OK;
  HRESULT hr = CreateGraph();
  if (FAILED(hr) || !graph_) {
    ReportError();
    return FAILED(hr) ? hr : E_FAIL;
  }
  AddListedFilters(filters);
  hr = graph_->RenderFile(win::Utf8ToWide(path_.toStdString()).c_str(), nullptr);
  // Only failure codes end here; a partial render, such as video without a usable sound decoder,
  // is a success code and goes on.
  if (FAILED(hr)) {
    ReportError();
    return hr;
  }
  if (builder) {
    builder(builderData, graph_);
    graphFromBuilder_ = 1;
  } else {
    graphFromBuilder_ = 0;
  }
  // Sent before AttachGraph, so during this callback the interfaces are still null and GetPosition
  // gives 0.
  SetOpenState(4);
  AttachGraph();
  if (play) Play();
  return S_OK;
}

// Like OpenFile, but the builder callback fills the empty graph instead of RenderFile.
HRESULT CPlayerWnd::OpenGraph(GraphBuilderProc builder, void* builderData) {
  path_.clear();
  if (openState_ != 0) SetOpenState(0);
  Close();
  update();
  HRESULT hr = CreateGraph();
  if (FAILED(hr) || !graph_) {
    ReportError();
    return FAILED(hr) ? hr : E_FAIL;
  }
  if (builder) builder(builderData, graph_);
  graphFromBuilder_ = 1;
  SetOpenState(4);
  AttachGraph();
  return S_OK;
}

// Takes the graph's interfaces. One that is not supported stays null, which the other methods test
// for.
void CPlayerWnd::AttachGraph() {
  graph_->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&control_));
  graph_->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events_));
  graph_->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seeking_));
  graph_->QueryInterface(IID_IVideoWindow, reinterpret_cast<void**>(&videoWindow_));
  graph_->QueryInterface(IID_IBasicVideo, reinterpret_cast<void**>(&basicVideo_));
  graph_->QueryInterface(IID_IBasicAudio, reinterpret_cast<void**>(&basicAudio_));
  CheckAudioOnly();
  // CheckAudioOnly has set audioOnly_ if the video interfaces are missing, so the pointer is valid
  // in this branch.
  if (!audioOnly_) {
    videoWindow_->put_Owner(reinterpret_cast<OAHWND>(this));
    videoWindow_->put_WindowStyle(kWsChild | kWsClipSiblings | kWsClipChildren);
    videoWindow_->put_Visible(isVisible() ? OATRUE : OAFALSE);
  }
  if (events_) events_->SetNotifyWindow(reinterpret_cast<OAHWND>(this), kGraphNotify, 0);
  if (!audioOnly_) UpdateVideoSize();
  GUID format{};
  if (seeking_ && SUCCEEDED(seeking_->GetTimeFormat(&format))) mediaTime_ = format == TIME_FORMAT_MEDIA_TIME ? 1 : 0;
}

// Stops playback and lets go of the graph. The notify window is removed before the interfaces are
// released, so the graph sends nothing more to this widget.
void CPlayerWnd::Close() {
  Stop();
  if (events_) events_->SetNotifyWindow(0, 0, 0);
  // The renderer's window goes with the graph: detach it from this window first.
  if (videoWindow_ && !audioOnly_) videoWindow_->put_Owner(0);
  SafeRelease(&control_);
  SafeRelease(&events_);
  SafeRelease(&seeking_);
  SafeRelease(&videoWindow_);
  SafeRelease(&basicVideo_);
  SafeRelease(&basicAudio_);
  SafeRelease(&graph_);
  graphFromBuilder_ = 0;
}

void CPlayerWnd::CheckAudioOnly() {
  audioOnly_ = 0;
  if (!videoWindow_ || !basicVideo_) {
    audioOnly_ = 1;
    return;
  }
  LONG visible = 0;
  // The filter graph offers IVideoWindow even without a video renderer, and its methods then
  // answer E_NOINTERFACE.
  if (videoWindow_->get_Visible(&visible) == E_NOINTERFACE) audioOnly_ = 1;
}

void CPlayerWnd::UpdateVideoSize() {
  LONG w = 0, h = 0;
  if (basicVideo_ && SUCCEEDED(basicVideo_->GetVideoSize(&w, &h))) {
    videoWidth_ = w;
    videoHeight_ = h;
  }
  FitVideo();
}

// Centres a w by h picture in a cw by ch area, keeping its proportions and only ever shrinking it.
// 720x576 in 400x200 first becomes 400x320 by width, then 250x200 by height, placed at x 75.
// 320x240 in 400x400 keeps its size at 40,80.
QRect CPlayerWnd::FitRect(int cw, int ch, int w, int h) {
  if (w <= 0 || h <= 0) return QRect(0, 0, 0, 0);
  double r = static_cast<double>(w) / h;
  if (w > cw) {
    w = cw;
    h = static_cast<int>(cw / r);
  }
  if (h > ch) {
    h = ch;
    w = static_cast<int>(ch * r);
  }
  return QRect((cw - w) / 2, (ch - h) / 2, w, h);
}

void CPlayerWnd::FitVideo() {
  if (!videoWindow_ || audioOnly_) return;
  QRect r = FitRect(width(), height(), videoWidth_, videoHeight_);
  videoWindow_->SetWindowPosition(r.left(), r.top(), r.width(), r.height());
}

void CPlayerWnd::Play() {
  if (!control_) return;
  RefreshState();
  if (filterState_ == State_Running) return;
  try {
    WaitCursor wait;
    control_->Run();
    RefreshState();
    if (videoWindow_ && !audioOnly_) videoWindow_->put_Visible(OATRUE);
  } catch (...) {
  }
}

void CPlayerWnd::Pause() {
  if (!control_) return;
  RefreshState();
  if (filterState_ != State_Running) return;
  control_->Pause();
  RefreshState();
}

void CPlayerWnd::Stop() {
  if (!control_ || !seeking_) return;
  RefreshState();
  if (filterState_ != State_Paused && filterState_ != State_Running) return;
  control_->Stop();
  RefreshState();
}

int CPlayerWnd::GetState() {
  RefreshState();
  return filterState_;
}

// Reads the graph's state and calls the owner only if it changed. filterState_ is set before the
// call, so the owner already sees the new state. As GetState comes through here, a mere query can
// trigger the callback.
void CPlayerWnd::RefreshState() {
  if (!control_) return;
  // Never waits: a change still under way reports the state it goes to.
  OAFilterState s = 0;
  HRESULT hr = control_->GetState(0, &s);
  if (FAILED(hr)) return;
  int old = filterState_;
  filterState_ = static_cast<int>(s);
  if (old != filterState_ && owner_ && stateProc_) stateProc_(owner_, old, filterState_);
}

double CPlayerWnd::GetPosition() {
  if (!seeking_) return 0;
  LONGLONG pos = 0;
  if (FAILED(seeking_->GetCurrentPosition(&pos))) return 0;
  // Media time counts units of 100 ns, so 25000000 is 2.5 s; in another format the raw count, such
  // as a frame number, is returned.
  return mediaTime_ ? static_cast<double>(pos) * 1e-7 : static_cast<double>(pos);
}

double CPlayerWnd::GetDuration() {
  if (!seeking_) return 0;
  LONGLONG d = 0;
  if (FAILED(seeking_->GetDuration(&d))) return 0;
  return mediaTime_ ? static_cast<double>(d) * 1e-7 : static_cast<double>(d);
}

void CPlayerWnd::SetPosition(double position) {
  if (!seeking_) return;
  double old = GetPosition();
  LONGLONG target = static_cast<LONGLONG>(mediaTime_ ? position * 1e7 : position);
  RefreshState();
  // A stopped graph shows no picture at the new place, so it is run and paused first. The owner
  // can see both state changes during this call.
  if (filterState_ == State_Stopped) {
    Play();
    if (control_) control_->Pause();
    RefreshState();
  }
  seeking_->SetPositions(&target, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning);
  if (owner_ && positionProc_) positionProc_(owner_, old, position);
}

void CPlayerWnd::SetTimeFormat(int frames) {
  if (!seeking_) return;
  HRESULT hr = seeking_->SetTimeFormat(frames ? &TIME_FORMAT_FRAME : &TIME_FORMAT_MEDIA_TIME);
  // The unit is what the graph uses now: a refused format leaves the old one.
  GUID format{};
  if (SUCCEEDED(seeking_->GetTimeFormat(&format))) mediaTime_ = format == TIME_FORMAT_MEDIA_TIME ? 1 : 0;
  else if (SUCCEEDED(hr)) mediaTime_ = frames ? 0 : 1;
}

void CPlayerWnd::OnGraphNotify() {
  if (!events_) return;
  LONG code = 0;
  LONG_PTR p1 = 0, p2 = 0;
  // One notice can stand for several events, so the queue is emptied; the timeout of 0 ends the
  // loop instead of waiting. events_ is tested again each time because an owner's callback may
  // close the player.
  while (events_ && SUCCEEDED(events_->GetEvent(&code, &p1, &p2, 0))) {
    // Only the code is used below, so the parameters can be freed right away.
    events_->FreeEventParams(code, p1, p2);
    if (code == EC_COMPLETE) {
      // A graph stays in the running state after its last sample, so it has to be stopped here.
      if (control_) control_->Stop();
      OAFilterState s = 0;
      if (control_ && SUCCEEDED(control_->GetState(0, &s))) {
        int old = filterState_;
        filterState_ = static_cast<int>(s);
        // Sent without comparing old and new, unlike in RefreshState, so the owner hears of the
        // end in any case.
        if (owner_ && stateProc_) stateProc_(owner_, old, filterState_);
      }
    } else if (code == EC_USERABORT || code == EC_ERRORABORT || code == EC_STREAM_ERROR_STOPPED) {
      ReportError();
      Stop();
    }
  }
}

bool CPlayerWnd::event(QEvent* e) {
  // Window messages are mapped onto Qt's user events: message 0x400 + n arrives as QEvent::User +
  // n.
  if (e->type() == static_cast<QEvent::Type>(QEvent::User + (kGraphNotify - 0x400))) {
    OnGraphNotify();
    return true;
  }
  return QWidget::event(e);
}

void CPlayerWnd::resizeEvent(QResizeEvent* e) {
  QWidget::resizeEvent(e);
  FitVideo();
}

void CPlayerWnd::moveEvent(QMoveEvent* e) {
  QWidget::moveEvent(e);
  FitVideo();
}

void CPlayerWnd::showEvent(QShowEvent* e) {
  QWidget::showEvent(e);
  if (videoWindow_ && !audioOnly_) videoWindow_->put_Visible(OATRUE);
}

// The video is a window of its own to the graph, so it is hidden and shown along with this widget.
void CPlayerWnd::hideEvent(QHideEvent* e) {
  QWidget::hideEvent(e);
  if (videoWindow_ && !audioOnly_) videoWindow_->put_Visible(OAFALSE);
}

// Black shows around a picture smaller than the widget, and everywhere when there is no video.
void CPlayerWnd::paintEvent(QPaintEvent*) {
  QPainter p(this);
  p.fillRect(rect(), Qt::black);
}
