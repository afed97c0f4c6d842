// The filter modes of the main window: the cut mode and the TITLE, AUDIO and EFFECT modes, the
// centre views (player, a plug-in's page, the log), effect clips laid over the timeline and the
// plug-ins' requests; the filter classes through which the render reaches the plug-ins.
#include <QApplication>
#include <QKeyEvent>
#include <QListWidget>
#include <QProgressBar>

#include "app/AppMessageBox.h"
#include "app/CChartWnd.h"
#include "app/CFilterClip.h"
#include "app/CFilterPageHost.h"
#include "app/CMainDlg.h"
#include "app/COleSkin.h"
#include "app/CPlayerWnd.h"
#include "app/FilterModeTable.h"
#include "app/PluginRequest.h"
#include "app/skin/CSkinGroup.h"
#include "app/skin/CStripButton.h"
#include "app/skin/CZoomSlider.h"
#include "engine/Engine.h"

namespace {
// A skin without this element, or with one of another type, is left as it is. Only the element's
// own rectangle is repainted.
void SetSkinFrame(const char* name, const char* frame, QWidget* window, bool erase) {
  auto* a = dynamic_cast<CSkinAnimate*>(CSkinObj::FindByName(name));
  if (!a) return;
  a->SetFrame(frame);
  if (window) window->update(a->rect.left, a->rect.top, a->RectWidth(), a->RectHeight());
  (void)erase;  // the window paints its whole background from the skin either way
}

// The message is a carrier between PageTakesKey and this function: wParam holds a Qt key and
// lParam Qt modifiers, not Windows values. Both functions must keep to the same packing.
bool AcceleratorThroughSite(void* window, const MSG* msg) {
  auto* dlg = static_cast<CMainDlg*>(window);
  if (!dlg || !msg || msg->message != WM_KEYDOWN) return false;
  QKeyEvent k(QEvent::KeyPress, static_cast<int>(msg->wParam), Qt::KeyboardModifiers(static_cast<int>(msg->lParam)));
  return dlg->TranslateAcceleratorKey(&k);
}
}  // namespace

void CMainDlg::InitFilterModes() {
  // CreateEffectClip picks from this array by index, so the order is fixed: video effect, audio
  // effect, video transition, audio transition. Each class names DeleteClip as the function that
  // disposes of its data.
  filterClasses_[0] = EngineRegisterVideoEffect(&CFilterClip::VideoEffectProc, &CFilterClip::DeleteClip);
  filterClasses_[1] = EngineRegisterAudioEffect(&CFilterClip::AudioEffectProc, &CFilterClip::DeleteClip);
  filterClasses_[2] =
      EngineRegisterVideoTransition(&CFilterClip::VideoTransitionProc, nullptr, &CFilterClip::DeleteClip);
  filterClasses_[3] =
      EngineRegisterAudioTransition(&CFilterClip::AudioTransitionProc, nullptr, &CFilterClip::DeleteClip);
  // The table has to be read before the mode buttons are enabled from it; the cut mode needs no
  // entry there.
  filterModeTable_ = ReadFilterModeTable();
  setMouseTracking(true);  // the corner's size cursor follows the pointer
  // The site keeps a pointer to this window, which ExitFilterModes withdraws again.
  CPropertyPageSite::SetAcceleratorProc(&AcceleratorThroughSite, this);
  // A filter mode is offered when a plug-in serves it.
  for (auto [id, mode] : {std::pair{1092, 0}, {1093, 1}, {1071, 2}, {1095, 3}})
    if (CStripButton* b = buttons_[id]) b->setEnabled(mode == 0 || filterModeTable_.count(mode));
  chart_ = new CChartWnd(this);
  chart_->hide();
  // The chart gets the edit target before anything can zoom it.
  chart_->SetTarget(editTarget_, {video1Track_, audio1Track_});
}

void CMainDlg::ExitFilterModes() {
  // Pages go first, while the plug-in libraries are surely loaded; the clips' filters follow
  // with the engine.
  if (currentHost_) currentHost_->ApplyChanges();
  // The pointer is cleared before DeleteAll so that it cannot be left pointing at a deleted host.
  currentHost_ = nullptr;
  CFilterPageHost::DeleteAll();
  CPropertyPageSite::SetAcceleratorProc(nullptr, nullptr);
}

void CMainDlg::BindModeButtons() {
  // A mode button appears only if the skin has its section and the binding succeeds.
  for (auto [id, section] : {std::pair<int, const char*>{1092, "CutMode"}, {1093, "TitleMode"}, {1071, "AudioMode"},
                             {1095, "EffectMode"}}) {
    CStripButton* b = buttons_[id];
    if (b && CSkinObj::FindByName(section) && CSkinObj::BindWindow(section, b)) b->show();
  }
}

// The result points into filterModeTable_, so it should not be kept beyond a change of the table.
// Null means that no plug-in serves the mode.
const CLSID* CMainDlg::FilterModeClass(int mode) const {
  auto it = filterModeTable_.find(mode);
  return it == filterModeTable_.end() ? nullptr : &it->second;
}

bool CMainDlg::OnFilterCommand(int id) {
  switch (id) {
    case 1092: OnCutMergeMode(); return true;
    case 1093: OnFilterMode(1, id); return true;
    case 1071: OnFilterMode(2, id); return true;
    case 1095: OnFilterMode(3, id); return true;
    case 32784: SetViewMode(99); return true;
    default: return false;
  }
}

// ShowViewMode works on viewMode_, so the old view must be hidden before the assignment and the
// new one shown after it. Asking for the current view does nothing.
void CMainDlg::SetViewMode(int view) {
  if (view == viewMode_) return;
  ShowViewMode(false);
  viewMode_ = view;
  ShowViewMode(true);
}

RECT CMainDlg::PageRect() const {
  QWidget* frame = GetDlgItem(1077);
  if (!frame) return RECT{0, 0, 0, 0};
  const QRect g = frame->geometry();
  // Right and bottom are exclusive here, hence left plus width: a frame at 10 with width 300 ends
  // at 310, where QRect::right() would give 309.
  return RECT{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
}

void CMainDlg::ShowViewMode(bool show) {
  switch (viewMode_) {
    case 0:
      // The player is shown only while there is a current file; hiding ignores that.
      if (player_) player_->setVisible(show && currentFile_);
      if (positionSlider_) positionSlider_->setVisible(show);
      if (show) SetSkinFrame("CutTitle", "CUT", this, false);
      break;
    case 1:
    case 2:
    case 3:
    case 9: {
      if (positionSlider_) positionSlider_->setVisible(show);
      CFilterPageHost* host = CFilterPageHost::FindByMode(viewMode_);
      // A page host is made the first time its mode is needed and found again by mode afterwards.
      if (!host) {
        const CLSID* id = FilterModeClass(viewMode_);
        if (!id) return;
        host = new CFilterPageHost;
        // A host that could not be created is deleted before it gets into the shared list, so
        // Hosts() receives only hosts whose Create succeeded.
        if (!host->Create(*id)) {
          delete host;
          return;
        }
        host->mode = viewMode_;
        CFilterPageHost::Hosts().push_back(host);
      }
      const RECT r = PageRect();
      // A host is activated once; on later showings it is just moved, as the page area may have
      // changed while it was hidden.
      if (!host->active) host->Activate(TRUE, this, r);
      else if (show) host->Move(r);
      host->Show(show);
      if (!show) {
        // Leaving a page applies its changes and clears currentHost_, after which PageTakesKey
        // offers it no more keys.
        host->ApplyChanges();
        currentHost_ = nullptr;
      } else {
        currentHost_ = host;
      }
      break;
    }
    case 99:
      if (logList_) logList_->setVisible(show);
      if (progress_) progress_->setVisible(show);
      if (show) SetSkinFrame("CutTitle", "LOG", this, false);
      break;
    default: break;
  }
}

void CMainDlg::ShowCutButton(bool show) {
  // Because this acts in the cut mode alone, callers hide before changing filterMode_ and show
  // after it. Going from 0 to 1, the first call hides the button and the second does nothing.
  if (filterMode_ != 0) return;
  if (CStripButton* b = buttons_[1011]) b->setVisible(show);
  if (!show)
    if (CStripButton* r = buttons_[1092]) r->SetCheck(0);
}

bool CMainDlg::FirstItemIsFilter() const {
  if (!clipList_ || clipList_->count() == 0) return false;
  // The first row stands for the whole list: cut clips and effects are kept apart by clearing the
  // timeline when the kind changes.
  KvObject* obj = ClipOfRow(0);
  return obj && EngineIsType(obj, ENGINE_FILTER);
}

// Swaps the two button sets and the strip's skin frames, and switches the chart to the same kind
// of content.
void CMainDlg::SetFilterLayout(bool filters) {
  for (int id : {1096, 1097})
    if (CStripButton* b = buttons_[id]) b->setVisible(!filters);
  for (int id : {1098, 1100})
    if (CStripButton* b = buttons_[id]) b->setVisible(filters);
  const char* frame = filters ? "1" : "0";
  SetSkinFrame("ClipBack", frame, this, false);
  SetSkinFrame("ClipLeftBack", frame, this, true);
  SetSkinFrame("ClipRightBack", frame, this, true);
  if (clipList_) clipList_->viewport()->update();
  if (chart_) chart_->SetMode(filters ? 1 : 0);
  update();
}

void CMainDlg::OnCutMergeMode() {
  CStripButton* radio = buttons_[1092];
  // A click on the chosen button has already unchecked it, so it is checked again and nothing else
  // happens.
  if (radio && !radio->GetCheck()) {
    radio->SetCheck(1);
    return;
  }
  // Effects cannot stay on the timeline in the cut mode, so the user is asked before they are
  // cleared. On refusal the mode stays and this button is unchecked again.
  if (clipList_ && clipList_->count() > 0 && FirstItemIsFilter()) {
    if (AppMessageBox(this, AppString(1066), MB_YESNO) != IDYES) {
      if (radio) radio->SetCheck(0);
      return;
    }
    ClearTimeline();
  }
  ShowCutButton(false);
  filterMode_ = 0;
  ShowCutButton(true);
  for (int id : {1093, 1071, 1095})
    if (CStripButton* b = buttons_[id]) b->SetCheck(0);
  if (radio) radio->SetCheck(1);
  SetFilterLayout(false);
  SetViewMode(0);
}

bool CMainDlg::EnterFilterLayout() {
  // An empty list, or one that already starts with a filter, needs no question. False means the
  // user kept the clips, and the layout is then unchanged.
  if (clipList_ && clipList_->count() > 0 && !FirstItemIsFilter()) {
    if (AppMessageBox(this, AppString(1067), MB_YESNO) != IDYES) return false;
    ClearTimeline();
  }
  SetFilterLayout(true);
  return true;
}

void CMainDlg::OnFilterMode(int mode, int id) {
  CStripButton* radio = buttons_[id];
  // A missing button counts as unchecked and ends in the branch below, so radio is not null in the
  // rest of the method.
  const bool checked = radio && radio->GetCheck();
  if (!checked) {
    // A click on the mode already chosen leaves it chosen.
    if (radio) radio->SetCheck(filterMode_ == mode ? 1 : 0);
    return;
  }
  // Only the step out of the cut mode changes the layout and may clear the timeline; going from
  // one filter mode to another keeps the effects.
  if (filterMode_ == 0 && !EnterFilterLayout()) {
    radio->SetCheck(0);
    return;
  }
  ShowCutButton(false);
  filterMode_ = mode;
  ShowCutButton(true);
  for (int other : {1092, 1093, 1071, 1095})
    if (other != id)
      if (CStripButton* b = buttons_[other]) b->SetCheck(0);
  SetViewMode(mode);
}

// Creates the plug-in clip, then the engine filter that carries it. On failure it returns null,
// and a clip already made is deleted here because no filter has taken it over.
KvObject* CMainDlg::CreateEffectClip(KvObject* container, double start, double end) {
  const CLSID* id = FilterModeClass(filterMode_);
  if (!id || !container) return nullptr;
  auto* clip = new CFilterClip;
  if (!clip->Create(*id)) {
    delete clip;
    return nullptr;
  }
  // A negative mode marks a host not yet assigned; it takes the current mode so that FindByMode
  // can find it.
  if (CFilterPageHost* host = clip->GetPageHost())
    if (host->mode < 0) host->mode = filterMode_;
  // Mode 9 makes a video transition, mode 2 an audio effect, and the other modes a video effect.
  KvObject* cls = filterMode_ == 9 ? filterClasses_[2] : filterMode_ == 2 ? filterClasses_[1] : filterClasses_[0];
  KvObject* filter = EngineCreateFilter(container, cls, start, end, clip);
  if (!filter) {
    delete clip;
    return nullptr;
  }
  clip->filter = filter;
  auto* skin = new COleSkin(this);
  clip->SetDispatchProperty(u"SkinObj", skin);
  // This gives up the reference held since creation; whoever keeps the skin object must hold one
  // of its own.
  skin->Release();
  return filter;
}

KvObject* CMainDlg::AddEffectRange(KvObject* file, double in, double out) {
  if (filterMode_ == 0 || !editTarget_ || !file || !video1Track_) return nullptr;
  // One file lies on the timeline in a filter mode.
  if (EngineGetClipCount(video1Track_) == 0) {
    EngineAddClip(editTarget_, file, 0, EngineGetDuration(file), 0);
  } else if (EngineGetSourceFile(EngineGetClip(video1Track_, 0)) != file) {
    // The first clip's source file decides: an effect for another file is refused with a message
    // before anything is created.
    AppMessageBox(this, AppString(1034));
    return nullptr;
  }
  // Audio effects go on the audio track, but the file check above looks at the video track in each
  // mode.
  KvObject* track = filterMode_ == 2 ? audio1Track_ : video1Track_;
  KvObject* filter = CreateEffectClip(track, in, out);
  if (!filter) return nullptr;
  InsertClipItem(filter, FormatClipCaption(filter), -1);
  if (chart_) chart_->Refresh();
  ShowClipPage(filter);
  return filter;
}

void CMainDlg::ShowClipPage(KvObject* filter) {
  if (!filter || !EngineIsType(filter, ENGINE_FILTER) || EditorRunning()) return;
  PausePlayback();
  auto* clip = static_cast<CFilterClip*>(EngineGetFilterData(filter));
  // The view follows the host's own mode when that is above 0, otherwise the current filter mode.
  // Without a page the view stays as it is.
  if (CFilterPageHost* host = clip ? clip->ActivatePage() : nullptr) SetViewMode(host->mode > 0 ? host->mode : filterMode_);
  // In a filter mode the slider shows the effect's range.
  if (filterMode_ != 0 && positionSlider_) {
    positionSlider_->SetSelection(EngineGetStart(filter), EngineGetEnd(filter));
    positionSlider_->update();
  }
}

intptr_t CMainDlg::OnPluginRequest(uintptr_t wParam, intptr_t lParam) {
  // Request 1 creates an effect from the block and returns the new filter as an integer, 0 if that
  // failed. Request 2 shows the page of an existing filter and returns 0, as does any other
  // request.
  if (wParam == 1) {
    const auto* b = reinterpret_cast<const PluginRequestBlock*>(lParam);
    if (!b) return 0;
    return reinterpret_cast<intptr_t>(CreateEffectClip(reinterpret_cast<KvObject*>(b->container), b->start, b->end));
  }
  if (wParam == 2) {
    auto* obj = reinterpret_cast<KvObject*>(lParam);
    if (obj && EngineIsType(obj, ENGINE_FILTER)) ShowClipPage(obj);
  }
  return 0;
}

void CMainDlg::RelayoutPluginPages() {
  const RECT r = PageRect();
  // The hosts are moved only when the page area really changed, including those not on view at the
  // moment.
  if (!(r == pageRect_)) {
    for (CFilterPageHost* h : CFilterPageHost::Hosts()) h->Move(r);
    pageRect_ = r;
  }
  if (logList_ && logList_->size() != logSize_) logSize_ = logList_->size();
  if (player_) player_->setGeometry(player_->geometry());
}

// Packs the key in the form AcceleratorThroughSite unpacks and asks the current page first;
// without a page the key is free for the window.
bool CMainDlg::PageTakesKey(QKeyEvent* k) {
  if (!currentHost_) return false;
  MSG msg{};
  msg.hwnd = reinterpret_cast<HWND>(this);
  msg.message = WM_KEYDOWN;
  msg.wParam = static_cast<WPARAM>(k->key());
  msg.lParam = static_cast<LPARAM>(k->modifiers().toInt());
  return currentHost_->TranslateAccelerator(&msg);
}
