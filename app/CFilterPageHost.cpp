/*
 * Keeps one settings page per plug-in class and moves it from clip to clip. CreatePage asks a
 * plug-in object for its page class and makes the page with a site; Activate gives it a window,
 * Bind points it at a clip's object, and ApplyChanges writes edits back. Code that switches clips
 * must apply first, since Bind does not save. Keys a page passes to its site go to one registered
 * accelerator procedure.
 */
#include "app/CFilterPageHost.h"

#include "app/CFilterClip.h"
#include "platform/com/ComCreate.h"
#include "platform/com/OleAuto.h"
#include "platform/qt/WindowHandle.h"

namespace {
CPropertyPageSite::AcceleratorProc g_accelProc = nullptr;
void* g_accelWindow = nullptr;
}  // namespace

std::vector<CFilterPageHost*>& CFilterPageHost::Hosts() {
  static std::vector<CFilterPageHost*> hosts;
  return hosts;
}

int CFilterPageHost::Find(const CLSID& id) {
  auto& hosts = Hosts();
  for (size_t i = 0; i < hosts.size(); ++i)
    if (hosts[i]->clsid == id) return static_cast<int>(i);
  return -1;
}

CFilterPageHost* CFilterPageHost::FindByMode(int m) {
  // mode starts at -1, so a search for -1 finds the first host whose mode was not set.
  for (CFilterPageHost* h : Hosts())
    if (h->mode == m) return h;
  return nullptr;
}

void CFilterPageHost::DeleteAll() {
  // Clips still alive lose their page: their index no longer names a host.
  auto& hosts = Hosts();
  // The array is emptied before the first delete, so a clip that looks up its host during the
  // teardown gets null, not a pointer being freed.
  std::vector<CFilterPageHost*> gone;
  gone.swap(hosts);
  for (CFilterPageHost* h : gone) delete h;
}

CFilterPageHost::~CFilterPageHost() {
  if (page) {
    // The page must give up its window, plug-in object and site before the release, since other
    // references may still keep it alive.
    if (active) Activate(FALSE, parent, rect);
    page->SetObjects(0, nullptr);
    page->SetPageSite(nullptr);
    SafeRelease(&page);
  }
}

BOOL CFilterPageHost::Create(const CLSID& id) {
  IDispatch* object = nullptr;
  if (!CreateDispatchByClsid(id, &object)) return FALSE;
  clsid = id;
  BOOL ok = CreatePage(object);
  object->Release();
  return ok;
}

BOOL CFilterPageHost::CreatePage(IDispatch* object) {
  ISpecifyPropertyPages* specify = nullptr;
  if (!object || FAILED(object->QueryInterface(IID_ISpecifyPropertyPages, reinterpret_cast<void**>(&specify))) ||
      !specify)
    return FALSE;
  CAUUID pages{0, nullptr};
  HRESULT hr = specify->GetPages(&pages);
  specify->Release();
  if (FAILED(hr) || pages.cElems == 0) {
    CoTaskMemFree(pages.pElems);
    return FALSE;
  }
  // Of several pages the first is used. The plug-in allocated the array, and the caller has to
  // free it.
  pageClsid = pages.pElems[0];
  CoTaskMemFree(pages.pElems);
  IPropertyPage* p = nullptr;
  hr = CoCreateInstance(pageClsid, nullptr, CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER | CLSCTX_LOCAL_SERVER,
                        IID_IPropertyPage, reinterpret_cast<void**>(&p));
  if (FAILED(hr) || !p) return FALSE;
  auto* site = new CPropertyPageSite;
  p->SetPageSite(site);
  site->Release();
  page = p;
  active = 0;
  return TRUE;
}

void CFilterPageHost::Activate(BOOL on, QWidget* parentWindow, const RECT& r) {
  if (!page) return;
  if (on) {
    page->Activate(HwndOf(parentWindow), &r, FALSE);
    parent = parentWindow;
    rect = r;
  } else {
    page->Show(SW_HIDE);
    page->Deactivate();
  }
  active = on ? 1 : 0;
}

void CFilterPageHost::Show(BOOL show) {
  if (page) page->Show(show ? SW_SHOW : SW_HIDE);
}

void CFilterPageHost::Move(const RECT& r) {
  if (!page) return;
  page->Move(&r);
  rect = r;
}

CFilterClip* CFilterPageHost::ApplyChanges() {
  // Only S_OK means unsaved edits: S_FALSE is a success code too, so SUCCEEDED would also apply a
  // clean page.
  if (currentClip && page && page->IsPageDirty() == S_OK) page->Apply();
  return currentClip;
}

void CFilterPageHost::Refresh() {
  ApplyChanges();
  // Binding the same clip again hands its object to the page anew, so the page can pick up values
  // changed elsewhere.
  if (currentClip) currentClip->ActivatePage();
}

BOOL CFilterPageHost::TranslateAccelerator(MSG* msg) { return page && page->TranslateAccelerator(msg) == S_OK; }

void CFilterPageHost::Bind(CFilterClip* clip, IDispatch* object) {
  if (!page) return;
  if (clip && object) {
    IUnknown* objects[1] = {object};
    page->SetObjects(1, objects);
  } else {
    page->SetObjects(0, nullptr);
  }
  currentClip = clip;
}

void CPropertyPageSite::SetAcceleratorProc(AcceleratorProc proc, void* window) {
  g_accelProc = proc;
  g_accelWindow = window;
}

// Change notices need no handling: ApplyChanges asks the page itself through IsPageDirty.
HRESULT CPropertyPageSite::OnStatusChange(DWORD) { return S_OK; }
HRESULT CPropertyPageSite::GetLocaleID(LCID* locale) {
  if (!locale) return E_POINTER;
  *locale = LOCALE_SYSTEM_DEFAULT;
  return S_OK;
}
HRESULT CPropertyPageSite::GetPageContainer(IUnknown** container) {
  if (container) *container = nullptr;
  return E_NOTIMPL;
}
// The main window's accelerators see the key here, once: a key used here is reported handled,
// so the window's own pre-translation skips it.
HRESULT CPropertyPageSite::TranslateAccelerator(MSG* msg) {
  if (!msg) return E_POINTER;
  return g_accelProc && g_accelProc(g_accelWindow, msg) ? S_OK : S_FALSE;
}
