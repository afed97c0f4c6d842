#pragma once
// The settings page of a plug-in class: one field per property of the class's table (a spin
// box for numbers, a check box for switches, a line for texts) and, for transitions, the length
// that goes back to the main window through FeedBack.  The page reads the bound object's
// properties through its automation interface and writes them back on Apply.
#include <QPointer>
#include <atomic>
#include <vector>

#include "plugins/cwfx/CwfxObject.h"
#include "platform/com/ComObject.h"

class QWidget;

namespace cwfx {

class CwfxPage final : public com::ComObject<IPropertyPage, &IID_IPropertyPage> {
 public:
  explicit CwfxPage(const ClassDesc& desc);

  HRESULT SetPageSite(IPropertyPageSite* site) override;
  HRESULT Activate(HWND parent, const RECT* rect, BOOL modal) override;
  HRESULT Deactivate() override;
  HRESULT GetPageInfo(PROPPAGEINFO* info) override;
  HRESULT SetObjects(ULONG count, IUnknown** objects) override;
  HRESULT Show(UINT cmdShow) override;
  HRESULT Move(const RECT* rect) override;
  HRESULT IsPageDirty() override;
  HRESULT Apply() override;
  HRESULT Help(LPCOLESTR helpDir) override;
  HRESULT TranslateAccelerator(MSG* msg) override;

 private:
  ~CwfxPage() override;
  void Build(QWidget* parent);
  void LoadFields();  // from the bound object into the fields
  void MarkDirty();
  const ClassDesc& desc_;
  IPropertyPageSite* site_ = nullptr;
  IDispatch* object_ = nullptr;
  QPointer<QWidget> panel_;
  std::vector<QWidget*> fields_;
  QWidget* lengthField_ = nullptr;
  bool dirty_ = false;
  bool loading_ = false;
};

}  // namespace cwfx
