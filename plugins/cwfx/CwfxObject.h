#pragma once
// The common part of the plug-ins of this library: reference counting, the automation object
// over a table of named properties, the stored state, the page the class names, the frame
// source the program lends, the skin service it hands over and the FeedBack link of the
// transitions.  A plug-in class adds its processing interface and its table.
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "app/PluginInterfaces.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComStream.h"
#include "platform/com/OleAuto.h"

namespace cwfx {

// Objects alive and server locks, for DllCanUnloadNow.
extern std::atomic<long> g_objects;
extern std::atomic<long> g_locks;

enum class PropKind { Int, Real, Bool, Text };

struct PropDesc {
  const char16_t* name;
  PropKind kind;
  double minimum, maximum;  // bounds for numbers (values are clamped)
  double initial;
  const char16_t* initialText;  // for text
  const char* label;            // the page's label
};

struct PropValue {
  double number = 0;
  std::u16string text;
};

struct ClassDesc {
  const CLSID* clsid;
  const CLSID* page;
  const char* name;
  int mode;  // PluginFilterMode
  const PropDesc* props;
  int propCount;
};

// The stored state: "CWFX", a 16-bit version and count, then per property its name and a
// typed value.
constexpr uint32_t kStateMagic = 0x58465743u;

class CwfxObject : public com::ComObject<IDispatch, &IID_IDispatch>,
                   public IPersistStreamInit,
                   public ISpecifyPropertyPages,
                   public IVStreamSink {
 public:
  explicit CwfxObject(const ClassDesc& desc);

  // IUnknown, one count for all the interfaces; the processing interface of a derived class
  // comes through ProcessingInterface.
  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override { return ComObject::AddRef(); }
  ULONG Release() override { return ComObject::Release(); }

  // IDispatch: the table's properties, "SkinObj" (object, put only), "Preview" (bitmap handle
  // as an integer, put only) and, for transitions, the method "FeedBack".
  HRESULT GetTypeInfoCount(UINT* count) override;
  HRESULT GetTypeInfo(UINT index, LCID lcid, ITypeInfo** info) override;
  HRESULT GetIDsOfNames(REFIID riid, LPOLESTR* names, UINT count, LCID lcid, DISPID* ids) override;
  HRESULT Invoke(DISPID id, REFIID riid, LCID lcid, WORD flags, DISPPARAMS* params, VARIANT* result,
                 EXCEPINFO* excepInfo, UINT* argErr) override;

  // IPersistStreamInit.
  HRESULT GetClassID(CLSID* clsid) override;
  HRESULT IsDirty() override;
  HRESULT Load(IStream* stream) override;
  HRESULT Save(IStream* stream, BOOL clearDirty) override;
  HRESULT GetSizeMax(ULARGE_INTEGER* size) override;
  HRESULT InitNew() override;

  // ISpecifyPropertyPages.
  HRESULT GetPages(CAUUID* pages) override;

  // IVStreamSink.
  HRESULT SetStream(IVStream* stream) override;

  // The values as the render sees them now.
  std::vector<PropValue> Snapshot() const;
  const ClassDesc& Desc() const { return desc_; }
  bool HasSkin() const;
  bool HasStream() const;
  // The skin service the program lent, with a reference for the caller; null without one.
  IOleSkin* Skin() const;
  // A copy of the picture the program gave as "Preview" (the caller deletes it), null without one.
  HBITMAP CopyPreview() const;

 protected:
  virtual ~CwfxObject();
  virtual void* ProcessingInterface(REFIID riid) = 0;
  // Called after a property changed (under no lock).
  virtual void Changed() {}
  // The transitions' FeedBack link; the page calls Feedback when the user sets a new length.
 public:
  bool HasFeedback() const;
  // Asks the main window to take a new length through the FeedBack callback; false without one.
  bool Feedback(double length);
  double FeedbackLength() const;
  double FeedbackMaximum() const;

 private:
  HRESULT Put(int index, const VARIANT& v);
  const ClassDesc& desc_;
  mutable std::mutex mu_;
  std::vector<PropValue> values_;
  bool dirty_ = false;
  IUnknown* skin_ = nullptr;
  IVStream* stream_ = nullptr;
  LONGLONG preview_ = 0;
  PluginFeedbackProc feedback_ = nullptr;
  int feedbackSlot_ = 0;
  double feedbackLength_ = 0, feedbackMax_ = 0;
};

// A plug-in class: the common object with its one processing interface (whose GetKind answers
// the filter mode of the class).
template <class Processing, const IID* ProcessingIid>
class CwfxPlugin : public CwfxObject, public Processing {
 public:
  explicit CwfxPlugin(const ClassDesc& desc) : CwfxObject(desc) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return CwfxObject::QueryInterface(riid, ppv); }
  ULONG AddRef() override { return CwfxObject::AddRef(); }
  ULONG Release() override { return CwfxObject::Release(); }
  HRESULT GetKind(int* kind) override {
    if (kind) *kind = Desc().mode;
    return S_OK;
  }

 private:
  void* ProcessingInterface(REFIID riid) override {
    return riid == *ProcessingIid ? static_cast<Processing*>(this) : nullptr;
  }
};

// Clamps a number to a property's bounds (integers and booleans rounded).
double ClampTo(const PropDesc& d, double v);

}  // namespace cwfx
