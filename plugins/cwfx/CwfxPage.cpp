/*
 * Builds a property page from a class's property table, with one Qt field per property and a
 * length field for transitions. LoadFields reads the bound object's values by name through
 * IDispatch, MarkDirty reports edits to the site, and Apply writes the fields back. Activate makes
 * the window and SetObjects brings the object; LoadFields does nothing until both exist, so they
 * may come in either order. The preview, the skin and the feedback length need a CwfxObject behind
 * the interface, found by dynamic_cast; with any other object the page goes without them.
 */
#include "plugins/cwfx/CwfxPage.h"

#include <QApplication>
#include <QCheckBox>
#include <QDoubleSpinBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QPainter>
#include <QPixmap>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QWidget>
#include <functional>

#include "platform/com/ComMemory.h"
#include "platform/qt/BitmapImage.h"
#include "platform/qt/WindowHandle.h"

namespace cwfx {

CwfxPage::CwfxPage(const ClassDesc& desc) : desc_(desc) { ++g_objects; }

CwfxPage::~CwfxPage() {
  // The panel goes first: its paint callback and its signal handlers hold a bare pointer to this
  // page and use object_ and site_.
  delete panel_.data();
  if (object_) object_->Release();
  if (site_) site_->Release();
  --g_objects;
}

HRESULT CwfxPage::SetPageSite(IPropertyPageSite* site) {
  // AddRef comes before Release so that setting the same site again cannot free it; a null site
  // just drops the old one.
  if (site) site->AddRef();
  if (site_) site_->Release();
  site_ = site;
  return S_OK;
}

namespace {

// The page's window: its background painted by the page.
class PagePanel final : public QWidget {
 public:
  PagePanel(QWidget* parent, std::function<void(QPainter&)> paintBack) : QWidget(parent), paintBack_(std::move(paintBack)) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    paintBack_(p);
  }

 private:
  std::function<void(QPainter&)> paintBack_;
};

}  // namespace

void CwfxPage::Build(QWidget* parent) {
  panel_ = new PagePanel(parent, [this](QPainter& p) { PaintBackground(p); });
  panel_->setObjectName(QString::fromUtf8(desc_.name));
  // Qt fills the panel with the palette's window colour before paintEvent runs, so that colour is
  // what shows when no skin is bound.
  panel_->setAutoFillBackground(true);
  QPalette pal = panel_->palette();
  pal.setColor(QPalette::Window, QColor(0xE1, 0xE8, 0xEE));
  pal.setColor(QPalette::WindowText, Qt::black);
  panel_->setPalette(pal);
  auto* form = new QFormLayout(panel_);
  form->setContentsMargins(8, 6, 8, 6);
  auto* title = new QLabel(QString::fromUtf8(desc_.name), panel_);
  QFont f = title->font();
  f.setBold(true);
  title->setFont(f);
  icon_ = new QLabel(panel_);
  icon_->setObjectName("SkinIcon");
  icon_->hide();
  preview_ = new QLabel(panel_);
  preview_->setObjectName("Preview");
  preview_->hide();
  auto* head = new QHBoxLayout;
  head->addWidget(icon_);
  head->addWidget(title);
  head->addStretch(1);
  head->addWidget(preview_);
  form->addRow(head);
  // Field i belongs to property i of the table; LoadFields and Apply rely on it, so every kind
  // must add exactly one widget.
  fields_.clear();
  for (int i = 0; i < desc_.propCount; ++i) {
    const PropDesc& d = desc_.props[i];
    QWidget* w = nullptr;
    switch (d.kind) {
      case PropKind::Int: {
        auto* s = new QSpinBox(panel_);
        s->setRange(static_cast<int>(d.minimum), static_cast<int>(d.maximum));
        // This signal also fires when the program sets the value, which is why MarkDirty looks at
        // loading_.
        QObject::connect(s, &QSpinBox::valueChanged, panel_, [this] { MarkDirty(); });
        w = s;
        break;
      }
      case PropKind::Real: {
        auto* s = new QDoubleSpinBox(panel_);
        s->setRange(d.minimum, d.maximum);
        s->setDecimals(2);
        s->setSingleStep(0.05);
        QObject::connect(s, &QDoubleSpinBox::valueChanged, panel_, [this] { MarkDirty(); });
        w = s;
        break;
      }
      case PropKind::Bool: {
        auto* c = new QCheckBox(panel_);
        QObject::connect(c, &QCheckBox::toggled, panel_, [this] { MarkDirty(); });
        w = c;
        break;
      }
      case PropKind::Text: {
        auto* e = new QLineEdit(panel_);
        // Unlike the signals of the other fields, textEdited comes only from the user's typing,
        // not from setText.
        QObject::connect(e, &QLineEdit::textEdited, panel_, [this] { MarkDirty(); });
        w = e;
        break;
      }
    }
    w->setObjectName(QString::fromStdU16String(d.name));
    form->addRow(QString::fromUtf8(d.label), w);
    fields_.push_back(w);
  }
  lengthField_ = nullptr;
  if (desc_.mode == kModeVideoTransition || desc_.mode == kModeAudioTransition) {
    auto* s = new QDoubleSpinBox(panel_);
    s->setObjectName("Length");
    // The upper bound is a default; LoadFields replaces it when the object has a maximum of its
    // own.
    s->setRange(0.04, 3600);
    s->setDecimals(2);
    s->setSuffix(" s");
    QObject::connect(s, &QDoubleSpinBox::valueChanged, panel_, [this] { MarkDirty(); });
    form->addRow("Length", s);
    lengthField_ = s;
  }
}

HRESULT CwfxPage::Activate(HWND parent, const RECT* rect, BOOL) {
  if (!rect) return E_POINTER;
  // The panel is built once and kept: Deactivate only hides it, and a later Activate moves it to
  // the new parent. Making it visible is left to Show.
  if (!panel_) Build(WidgetOf(parent));
  else panel_->setParent(WidgetOf(parent));
  Move(rect);
  LoadFields();
  return S_OK;
}

HRESULT CwfxPage::Deactivate() {
  if (panel_) panel_->hide();
  return S_OK;
}

HRESULT CwfxPage::GetPageInfo(PROPPAGEINFO* info) {
  if (!info) return E_POINTER;
  std::memset(info, 0, sizeof *info);
  info->cb = sizeof *info;
  const std::u16string title = QString::fromUtf8(desc_.name).toStdU16String();
  // The receiver of the info frees the title with CoTaskMemFree, hence this allocator; the size
  // includes the terminator.
  info->pszTitle = static_cast<LPOLESTR>(CoTaskMemAlloc((title.size() + 1) * sizeof(OLECHAR)));
  if (info->pszTitle) std::memcpy(info->pszTitle, title.c_str(), (title.size() + 1) * sizeof(OLECHAR));
  // The height grows with the table: five properties give 40 + 140 = 180.
  info->size = SIZE{260, 40 + 28 * desc_.propCount};
  return S_OK;
}

// Unbinds the old object before anything can fail, so after an error the page has no object. A
// count of 0 just unbinds. Only the first object is used, and the reference from QueryInterface is
// kept until the next call or the destructor.
HRESULT CwfxPage::SetObjects(ULONG count, IUnknown** objects) {
  if (object_) {
    object_->Release();
    object_ = nullptr;
  }
  dirty_ = false;
  if (count == 0) return S_OK;
  if (!objects || !objects[0]) return E_POINTER;
  if (FAILED(objects[0]->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&object_)))) return E_NOINTERFACE;
  LoadFields();
  return S_OK;
}

void CwfxPage::LoadFields() {
  if (!panel_ || !object_) return;
  // While this is set, MarkDirty ignores the signals that filling the fields sends; otherwise
  // merely showing an object would report the page as changed.
  loading_ = true;
  for (int i = 0; i < desc_.propCount; ++i) {
    VARIANT v;
    if (FAILED(com::DispatchGet(object_, desc_.props[i].name, &v))) continue;
    QWidget* w = fields_[static_cast<size_t>(i)];
    double x = 0;
    com::ArgAsDouble(v, &x);
    if (auto* s = qobject_cast<QSpinBox*>(w)) s->setValue(static_cast<int>(x));
    else if (auto* d = qobject_cast<QDoubleSpinBox*>(w)) d->setValue(x);
    else if (auto* c = qobject_cast<QCheckBox*>(w)) c->setChecked(v.vt == VT_BOOL && v.boolVal != 0);
    else if (auto* e = qobject_cast<QLineEdit*>(w))
      e->setText(v.vt == VT_BSTR && v.bstrVal ? QString::fromUtf16(v.bstrVal, static_cast<qsizetype>(SysStringLen(v.bstrVal))) : QString());
    VariantClear(&v);
  }
  auto* o = dynamic_cast<CwfxObject*>(object_);
  if (auto* s = qobject_cast<QDoubleSpinBox*>(lengthField_)) {
    // The maximum must be set before the value, because the spin box cuts values to its range:
    // with a maximum of 5000, a length of 4000 would otherwise end up as 3600.
    if (o && o->FeedbackMaximum() > 0) s->setMaximum(o->FeedbackMaximum());
    s->setValue(o ? o->FeedbackLength() : 0);
  }
  HBITMAP copy = o ? o->CopyPreview() : nullptr;
  const QImage picture = ImageOfBitmap(copy);
  DeleteBitmap(copy);
  // The width follows the proportions: a 720 x 576 picture becomes 45 x 36.
  if (!picture.isNull()) preview_->setPixmap(QPixmap::fromImage(picture.scaledToHeight(36, Qt::SmoothTransformation)));
  preview_->setVisible(!picture.isNull());
  ApplySkin();
  loading_ = false;
  dirty_ = false;
}

// The result carries a reference, which ApplySkin and PaintBackground release when they are done
// with it.
IOleSkin* CwfxPage::BoundSkin() const {
  auto* o = dynamic_cast<CwfxObject*>(object_);
  return o ? o->Skin() : nullptr;
}

void CwfxPage::ApplySkin() {
  IOleSkin* skin = BoundSkin();
  if (!skin) return;
  // The skin's window of this page ("ColourPage", ...): its picture first, then the page's
  // window bound to it (which hands the pictures over: they are taken once per skin, and the
  // page keeps what it took until a new skin offers them again).
  const std::u16string section = QString::fromUtf8(desc_.name).append("Page").toStdU16String();
  skin->SelectElement(section.c_str(), TRUE);
  HBITMAP bmp = nullptr;
  QImage strip;
  if (skin->GetElementBitmap(u"ICON", &bmp) == S_OK) strip = ImageOfBitmap(bmp);
  DeleteBitmap(bmp);
  skin->SelectElement(nullptr, FALSE);
  // Bound, the page repaints with the main window when the skin changes.
  skin->BindWindow(section.c_str(), HwndOf(panel_));
  skin->Release();
  // A button's strip holds five states side by side; the first is the plain one.
  if (strip.width() >= 5) {
    icon_->setPixmap(QPixmap::fromImage(strip.copy(0, 0, strip.width() / 5, strip.height())));
    icon_->show();
  }
  // Texts stay readable on the skin: light on a dark background, dark on a light one.
  if (panel_->width() > 0 && panel_->height() > 0) {
    QImage back(panel_->size(), QImage::Format_RGB32);
    // A new QImage has undefined pixels, so the plain colour goes in before the skin is drawn over
    // it.
    back.fill(panel_->palette().color(QPalette::Window));
    {
      QPainter p(&back);
      PaintBackground(p);
    }
    long long sum = 0, n = 0;
    // Every fourth pixel both ways is enough for a mean: a 260 x 180 page gives 65 x 45 = 2925
    // samples. A mean grey below 128 counts as dark.
    for (int y = 0; y < back.height(); y += 4)
      for (int x = 0; x < back.width(); x += 4, ++n) sum += qGray(back.pixel(x, y));
    const QColor text = n && sum / n < 128 ? QColor(0xF0, 0xF4, 0xF8) : QColor(Qt::black);
    for (QLabel* label : panel_->findChildren<QLabel*>()) {
      QPalette pal = label->palette();
      pal.setColor(QPalette::WindowText, text);
      label->setPalette(pal);
    }
  }
  panel_->update();
}

void CwfxPage::PaintBackground(QPainter& p) {
  IOleSkin* skin = panel_ ? BoundSkin() : nullptr;
  if (!skin) return;  // the palette's colour stays
  // The main window's skin as it lies under the page (the page's place is in the main window's
  // client coordinates, which are the skin's).
  const QRect g = panel_->geometry();
  // QRect::right() is left + width - 1, while a RECT ends one past the last pixel, so the far
  // edges are computed from the size.
  const RECT r{g.left(), g.top(), g.left() + g.width(), g.top() + g.height()};
  p.save();
  // The painter starts at the page's own corner. For a page at (300, 40) this shift brings the
  // skin's point (300, 40) to the page's (0, 0).
  p.translate(-g.topLeft());
  skin->DrawElement(u"Main", HdcOf(&p), &r);
  p.restore();
  skin->Release();
}

void CwfxPage::MarkDirty() {
  if (loading_) return;
  // The site hears of the first change only; later edits stay silent until Apply or LoadFields
  // clears the flag.
  if (!dirty_ && site_) site_->OnStatusChange(PROPPAGESTATUS_DIRTY);
  dirty_ = true;
}

HRESULT CwfxPage::Show(UINT cmdShow) {
  if (!panel_) return E_UNEXPECTED;
  panel_->setVisible(cmdShow != SW_HIDE);
  if (cmdShow != SW_HIDE) panel_->raise();
  return S_OK;
}

HRESULT CwfxPage::Move(const RECT* rect) {
  if (!rect) return E_POINTER;
  if (!panel_) return E_UNEXPECTED;
  panel_->setGeometry(rect->left, rect->top, rect->right - rect->left, rect->bottom - rect->top);
  return S_OK;
}

HRESULT CwfxPage::IsPageDirty() { return dirty_ ? S_OK : S_FALSE; }

// Writes every field, changed or not, and goes on after a failure so that one refused value does
// not hold back the rest; the last error is returned. Without an object or a panel there is
// nothing to write and the result is S_OK.
HRESULT CwfxPage::Apply() {
  if (!object_ || !panel_) return S_OK;
  HRESULT result = S_OK;
  for (int i = 0; i < desc_.propCount; ++i) {
    const PropDesc& d = desc_.props[i];
    QWidget* w = fields_[static_cast<size_t>(i)];
    VARIANT v;
    VariantInit(&v);
    if (auto* s = qobject_cast<QSpinBox*>(w)) v = com::VariantOfInt(s->value());
    else if (auto* r = qobject_cast<QDoubleSpinBox*>(w)) v = com::VariantOfDouble(r->value());
    else if (auto* c = qobject_cast<QCheckBox*>(w)) v = com::VariantOfBool(c->isChecked());
    else if (auto* e = qobject_cast<QLineEdit*>(w)) v = com::VariantOfText(e->text().toStdU16String());
    HRESULT hr = com::DispatchPut(object_, d.name, v);
    VariantClear(&v);
    if (FAILED(hr)) result = hr;
  }
  // The length is not in the property table: it goes to the main window through Feedback, and only
  // when it differs from the stored one by more than 1e-9.
  if (auto* s = qobject_cast<QDoubleSpinBox*>(lengthField_))
    if (auto* o = dynamic_cast<CwfxObject*>(object_))
      if (std::abs(s->value() - o->FeedbackLength()) > 1e-9) o->Feedback(s->value());
  dirty_ = false;
  if (site_) site_->OnStatusChange(PROPPAGESTATUS_CLEAN);
  return result;
}

HRESULT CwfxPage::Help(LPCOLESTR) { return E_NOTIMPL; }

// A key that edits one of the page's fields (the field has the focus, no Ctrl or Alt) is the
// page's own: S_OK, and the container leaves it to the field.  Every other key goes to the
// container's accelerators through the site, once: S_OK when the site used it, and the
// container does not look at it again.
HRESULT CwfxPage::TranslateAccelerator(MSG* msg) {
  if (!msg) return E_POINTER;
  // The lParam is tested for Qt's modifier bits here. Shift is not among them, so typing capitals
  // stays with the field.
  const bool ours = panel_ && panel_->isVisible() && panel_->isAncestorOf(QApplication::focusWidget()) &&
                    (msg->lParam & (Qt::ControlModifier | Qt::AltModifier)) == 0;
  if (ours) return S_OK;
  return site_ ? site_->TranslateAccelerator(msg) : S_FALSE;
}

}  // namespace cwfx
