#pragma once
// The settings page of one plug-in class, shown in the main window's page area and bound to
// one effect clip at a time; all hosts live in one array until the window goes.  The page site
// the program gives each page is CPropertyPageSite.
#include <atomic>
#include <vector>

#include "platform/com/OleAuto.h"
#include "platform/com/OlePropertyPage.h"
#include "platform/com/ComObject.h"

class CFilterClip;
class QWidget;

class CFilterPageHost {
 public:
  CFilterPageHost() = default;
  ~CFilterPageHost();
  CFilterPageHost(const CFilterPageHost&) = delete;
  CFilterPageHost& operator=(const CFilterPageHost&) = delete;

  BOOL Create(const CLSID& clsid);  // a plug-in object of the class gives the page
  BOOL CreatePage(IDispatch* object);
  void Activate(BOOL active, QWidget* parent, const RECT& rect);
  void Show(BOOL show);
  void Move(const RECT& rect);
  CFilterClip* ApplyChanges();
  void Refresh();
  BOOL TranslateAccelerator(MSG* msg);
  // Binds the page to a clip (or to none).
  void Bind(CFilterClip* clip, IDispatch* object);

  CLSID clsid{};
  int mode = -1;
  CFilterClip* currentClip = nullptr;
  int active = 0;
  CLSID pageClsid{};
  IPropertyPage* page = nullptr;
  QWidget* parent = nullptr;
  RECT rect{};

  // The global array of hosts.  DeleteAll deactivates and frees every host and its page; the
  // main window calls it when it closes, before plug-in libraries can be unloaded.
  static std::vector<CFilterPageHost*>& Hosts();
  static int Find(const CLSID& clsid);
  static CFilterPageHost* FindByMode(int mode);
  static void DeleteAll();
};

// The site of every plug-in page: the main window's accelerators for keys the page does not take.
class CPropertyPageSite final : public com::ComObject<IPropertyPageSite, &IID_IPropertyPageSite> {
 public:
  // How the site reaches the main window's accelerators: true when a key was used.
  using AcceleratorProc = bool (*)(void* window, const MSG* msg);
  static void SetAcceleratorProc(AcceleratorProc proc, void* window);

  CPropertyPageSite() = default;
  HRESULT OnStatusChange(DWORD flags) override;
  HRESULT GetLocaleID(LCID* locale) override;
  HRESULT GetPageContainer(IUnknown** container) override;
  HRESULT TranslateAccelerator(MSG* msg) override;

 private:
  ~CPropertyPageSite() override = default;
};
