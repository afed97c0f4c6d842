/*
 * Lets a caller draw, bind and read elements of the application's skin by name, each name being
 * turned into local 8-bit text for the CSkinObj lookup. Each interface method first checks that it
 * runs on the user-interface thread. SelectElement keeps one skin window in selected_, and
 * GetElementBitmap takes its images from there, so a selection must come first.
 */
#include "app/COleSkin.h"

#include <QCoreApplication>
#include <QImage>
#include <QString>
#include <QThread>

#include "app/CMainDlg.h"
#include "app/skin/CSkinWindow.h"
#include "platform/qt/BitmapImage.h"
#include "platform/qt/WindowHandle.h"

namespace {
bool OnUiThread() { return QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread(); }
// A skin name as the registry looks it up (a null name stays null).
QByteArray NameOf(LPCOLESTR name) { return name ? QString::fromUtf16(name).toLocal8Bit() : QByteArray(); }
}  // namespace

COleSkin::COleSkin(QWidget* mainWindow) : main_(mainWindow) {}

HRESULT COleSkin::BindWindow(LPCOLESTR name, HWND window) {
  if (!OnUiThread()) return RPC_E_WRONG_THREAD;
  const QByteArray n = NameOf(name);
  return name && CSkinObj::BindWindow(n.constData(), WidgetOf(window)) ? S_OK : S_FALSE;
}

HRESULT COleSkin::DrawElement(LPCOLESTR name, HDC dc, const RECT* clip) {
  if (!OnUiThread()) return RPC_E_WRONG_THREAD;
  if (!name || !dc || !clip) return S_OK;
  const QByteArray n = NameOf(name);
  if (CSkinObj* obj = CSkinObj::FindByName(n.constData())) {
    // The clip is relative to the element, so it is moved by the element's origin: 0,0,20,10 in an
    // element at 100,40 becomes 100,40,120,50.
    RECT r = *clip;
    r.left += obj->rect.left;
    r.right += obj->rect.left;
    r.top += obj->rect.top;
    r.bottom += obj->rect.top;
    obj->Draw(PainterOf(dc), &r, FALSE);
  }
  return S_OK;
}

HRESULT COleSkin::SelectElement(LPCOLESTR name, BOOL select) {
  if (!OnUiThread()) return RPC_E_WRONG_THREAD;
  // The old selection gives up its children in any case, even when the new name is not found.
  if (selected_) {
    selected_->ReleaseChildren();
    selected_ = nullptr;
  }
  if (select && name) {
    const QByteArray n = NameOf(name);
    selected_ = dynamic_cast<CSkinWindow*>(CSkinObj::FindByName(n.constData()));
  }
  return S_OK;
}

HRESULT COleSkin::GetElementBitmap(LPCOLESTR childName, HBITMAP* bitmap) {
  if (!OnUiThread()) return RPC_E_WRONG_THREAD;
  if (!bitmap) return E_POINTER;
  *bitmap = nullptr;
  if (selected_ && childName) {
    const QByteArray n = NameOf(childName);
    QImage img = selected_->GetChildBitmap(n.constData());
    *bitmap = BitmapOfImage(img);  // a 24-bit bottom-up bitmap, as bitmaps cross module borders
  }
  // S_FALSE with a null bitmap means no selection, no name or no image.
  return *bitmap ? S_OK : S_FALSE;
}

HRESULT COleSkin::GetSkinIndex(int* index) {
  if (!OnUiThread()) return RPC_E_WRONG_THREAD;
  if (!index) return E_POINTER;
  auto* dlg = dynamic_cast<CMainDlg*>(main_);
  *index = dlg ? dlg->SkinNumber() : 0;
  return S_OK;
}
