#pragma once
// The skin service lent to effect plug-ins: draw elements of the main window's skin, bind the
// plug-in's controls to skin sections, take named images as bitmaps, learn the skin number.
// The skin belongs to the user-interface thread: calls from any other thread are refused with
// RPC_E_WRONG_THREAD, so a plug-in's render code cannot reach it.
#include "app/PluginInterfaces.h"
#include "platform/com/ComObject.h"

class CSkinWindow;
class QWidget;

class COleSkin final : public com::ComObject<IOleSkin, &IID_IOleSkin> {
 public:
  // mainWindow: the window whose skin number GetSkinIndex reports (a CMainDlg).
  explicit COleSkin(QWidget* mainWindow);

  HRESULT BindWindow(LPCOLESTR name, HWND window) override;
  HRESULT DrawElement(LPCOLESTR name, HDC dc, const RECT* clip) override;
  HRESULT SelectElement(LPCOLESTR name, BOOL select) override;
  HRESULT GetElementBitmap(LPCOLESTR childName, HBITMAP* bitmap) override;
  HRESULT GetSkinIndex(int* index) override;

 private:
  ~COleSkin() override = default;
  CSkinWindow* selected_ = nullptr;
  QWidget* main_;
};
