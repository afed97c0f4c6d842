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

class QLabel;
class QPainter;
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
  // The page's looks come from the main window's skin, through the service the bound object
  // was lent: the skin under the page as its background, and the picture of the skin's window
  // for this page (its mode's button) beside its title; the page's window is bound to it.
  IOleSkin* BoundSkin() const;
  void ApplySkin();
  void PaintBackground(QPainter& p);
  const ClassDesc& desc_;
  IPropertyPageSite* site_ = nullptr;
  IDispatch* object_ = nullptr;
  QPointer<QWidget> panel_;
  std::vector<QWidget*> fields_;
  QWidget* lengthField_ = nullptr;
  QLabel* icon_ = nullptr;     // the mode button's picture from the skin
  QLabel* preview_ = nullptr;  // the frame at the effect's start the program gave

  bool dirty_ = false;
  bool loading_ = false;
};

}  // namespace cwfx
