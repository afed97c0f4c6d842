/*
 * Keeps the property values of a plug-in in an array parallel to its class's property table and
 * makes them reachable by id through IDispatch, by stream through IPersistStreamInit and as a copy
 * through Snapshot. A client turns a name into an id with GetIDsOfNames and hands it to Invoke,
 * which sends table writes through Put and then calls Changed; Load ends in Changed too, InitNew
 * does not. One mutex guards the values, the dirty flag, the skin, the stream, the bitmap and the
 * feedback link. It is not recursive, so code that holds it must not call a method that takes it.
 */
#include "plugins/cwfx/CwfxObject.h"

#include <cmath>
#include <cstring>

#include "platform/com/ComMemory.h"

namespace cwfx {

std::atomic<long> g_objects{0};
std::atomic<long> g_locks{0};

namespace {
// Table properties use their index + 1 as id and Invoke tests those first, so a table must stay
// below 100 entries or it would hide these members.
constexpr DISPID kSkinObj = 100, kPreview = 101, kFeedBack = 102;

bool SameName(const char16_t* a, const char16_t* b) {
  // Automation names compare without regard to case (ASCII names here).
  for (;; ++a, ++b) {
    char16_t x = *a, y = *b;
    // Both sides are folded to capitals, so "skinobj" finds "SkinObj"; characters outside a to z
    // must match exactly.
    if (x >= u'a' && x <= u'z') x = static_cast<char16_t>(x - 32);
    if (y >= u'a' && y <= u'z') y = static_cast<char16_t>(y - 32);
    if (x != y) return false;
    // The characters are equal here, so a zero ends both names at once; a name that is only a
    // prefix has already failed on its terminator.
    if (!x) return true;
  }
}

HRESULT WriteAll(IStream* s, const void* p, ULONG n) {
  ULONG w = 0;
  HRESULT hr = s->Write(p, n, &w);
  if (FAILED(hr)) return hr;
  // A stream may report success and still take fewer bytes; the short write becomes an error so
  // that Save stops there.
  return w == n ? S_OK : STG_E_MEDIUMFULL;
}
template <typename T>
HRESULT WriteValue(IStream* s, T v) {
  // The raw bytes go out in the machine's own order, so the size of T is part of the stored
  // format; a different type here would make saved states unreadable.
  return WriteAll(s, &v, sizeof v);
}
template <typename T>
bool ReadValue(IStream* s, T* v) {
  return com::ReadExactly(s, v, sizeof *v) == S_OK;
}
}  // namespace

double ClampTo(const PropDesc& d, double v) {
  // NaN fails both comparisons below and would slip through, so it is replaced first. An infinity
  // also becomes the initial value, not the nearest bound.
  if (!std::isfinite(v)) v = d.initial;
  if (d.kind == PropKind::Bool) return v != 0 ? 1 : 0;
  // Rounding comes before the bounds so that it cannot push a value past them: with a maximum of
  // 10, 10.5 rounds to 11 and is then cut to 10.
  if (d.kind == PropKind::Int) v = std::round(v);
  if (v < d.minimum) v = d.minimum;
  if (v > d.maximum) v = d.maximum;
  return v;
}

// Only a reference to desc is kept, so the descriptor and its table must outlive the object.
CwfxObject::CwfxObject(const ClassDesc& desc) : desc_(desc) {
  ++g_objects;
  InitNew();
  dirty_ = false;
}

CwfxObject::~CwfxObject() {
  if (skin_) skin_->Release();
  if (stream_) stream_->Release();
  if (preview_) DeleteBitmap(reinterpret_cast<HBITMAP>(static_cast<intptr_t>(preview_)));
  --g_objects;
}

HRESULT CwfxObject::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  // IUnknown is a base several times over, so the cast goes through IDispatch; answering with the
  // same pointer each time is what COM identity asks for.
  if (riid == IID_IUnknown || riid == IID_IDispatch) *ppv = static_cast<IDispatch*>(this);
  else if (riid == IID_IPersistStreamInit || riid == IID_IPersist) *ppv = static_cast<IPersistStreamInit*>(this);
  else if (riid == IID_ISpecifyPropertyPages) *ppv = static_cast<ISpecifyPropertyPages*>(this);
  else if (riid == IID_IVStreamSink) *ppv = static_cast<IVStreamSink*>(this);
  else *ppv = ProcessingInterface(riid);
  if (!*ppv) return E_NOINTERFACE;
  AddRef();
  return S_OK;
}

HRESULT CwfxObject::GetTypeInfoCount(UINT* count) {
  if (count) *count = 0;
  return S_OK;
}
HRESULT CwfxObject::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  if (info) *info = nullptr;
  return E_NOTIMPL;
}

HRESULT CwfxObject::GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) {
  if (!names || !ids || count == 0) return E_INVALIDARG;
  // Names after the first would be argument names, which are not supported and stay unknown:
  // "Preview" with one argument name gives the ids 101 and DISPID_UNKNOWN and the result
  // DISP_E_UNKNOWNNAME.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const char16_t* n = names[0];
  if (!n) return DISP_E_UNKNOWNNAME;
  for (int i = 0; i < desc_.propCount; ++i)
    if (SameName(n, desc_.props[i].name)) {
      // Ids start at 1 because DISPID 0 is reserved for an object's default member.
      ids[0] = i + 1;
      break;
    }
  if (ids[0] == DISPID_UNKNOWN) {
    if (SameName(n, u"SkinObj")) ids[0] = kSkinObj;
    else if (SameName(n, u"Preview")) ids[0] = kPreview;
    else if (SameName(n, u"FeedBack") && HasFeedback()) ids[0] = kFeedBack;
  }
  if (ids[0] == DISPID_UNKNOWN) return DISP_E_UNKNOWNNAME;
  return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;  // no named arguments
}

HRESULT CwfxObject::Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result, EXCEPINFO*,
                           UINT* argErr) {
  if (!params) return E_INVALIDARG;
  if (argErr) *argErr = 0;
  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  if (id >= 1 && id <= desc_.propCount) {
    const int index = id - 1;
    if (put) {
      if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
      HRESULT hr = Put(index, params->rgvarg[0]);
      // Put has released the mutex by now, so an override of Changed may call Snapshot without a
      // deadlock.
      if (SUCCEEDED(hr)) Changed();
      return hr;
    }
    if (!(flags & DISPATCH_PROPERTYGET)) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 0) return DISP_E_BADPARAMCOUNT;
    if (!result) return S_OK;
    const PropDesc& d = desc_.props[index];
    std::lock_guard<std::mutex> g(mu_);
    const PropValue& v = values_[static_cast<size_t>(index)];
    switch (d.kind) {
      case PropKind::Int: *result = com::VariantOfInt(static_cast<LONG>(v.number)); break;
      case PropKind::Real: *result = com::VariantOfDouble(v.number); break;
      case PropKind::Bool: *result = com::VariantOfBool(v.number != 0); break;
      case PropKind::Text: *result = com::VariantOfText(v.text); break;
    }
    return S_OK;
  }
  if (id == kSkinObj) {
    if (!put) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    const VARIANT& v = params->rgvarg[0];
    if (v.vt != VT_UNKNOWN && v.vt != VT_DISPATCH && v.vt != VT_EMPTY) return DISP_E_TYPEMISMATCH;
    IUnknown* skin = nullptr;
    // The reference that QueryInterface returns is the one skin_ keeps, so there is no further
    // AddRef. VT_EMPTY or a null object leaves skin null, which takes the present skin away.
    if (v.vt != VT_EMPTY && v.punkVal) v.punkVal->QueryInterface(IID_IOleSkin, reinterpret_cast<void**>(&skin));
    if (v.vt != VT_EMPTY && v.punkVal && !skin) return DISP_E_TYPEMISMATCH;
    std::lock_guard<std::mutex> g(mu_);
    if (skin_) skin_->Release();
    skin_ = skin;
    return S_OK;
  }
  if (id == kPreview) {
    if (!put) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 1) return DISP_E_BADPARAMCOUNT;
    LONGLONG bmp = 0;
    // Ownership of the bitmap passes only after the argument has been converted; when the call
    // fails, it stays with the caller.
    if (FAILED(com::ArgAsInt64(params->rgvarg[0], &bmp))) return DISP_E_TYPEMISMATCH;
    std::lock_guard<std::mutex> g(mu_);
    // The bitmap is ours now; the library keeps only the newest one.
    if (preview_) DeleteBitmap(reinterpret_cast<HBITMAP>(static_cast<intptr_t>(preview_)));
    preview_ = bmp;
    return S_OK;
  }
  if (id == kFeedBack && HasFeedback()) {
    if (!(flags & DISPATCH_METHOD)) return DISP_E_MEMBERNOTFOUND;
    if (params->cArgs != 4) return DISP_E_BADPARAMCOUNT;
    // Arguments arrive in reverse order: maximum, length, slot, callback.
    LONGLONG proc = 0, slot = 0;
    double length = 0, maximum = 0;
    // All four arguments are converted into locals first, so one bad argument leaves the previous
    // link whole.
    if (FAILED(com::ArgAsInt64(params->rgvarg[3], &proc)) || FAILED(com::ArgAsInt64(params->rgvarg[2], &slot)) ||
        FAILED(com::ArgAsDouble(params->rgvarg[1], &length)) || FAILED(com::ArgAsDouble(params->rgvarg[0], &maximum)))
      return DISP_E_TYPEMISMATCH;
    {
      std::lock_guard<std::mutex> g(mu_);
      feedback_ = reinterpret_cast<PluginFeedbackProc>(static_cast<intptr_t>(proc));
      feedbackSlot_ = static_cast<int>(slot);
      feedbackLength_ = length;
      feedbackMax_ = maximum;
    }
    if (result) *result = com::VariantOfBool(true);
    return S_OK;
  }
  return DISP_E_MEMBERNOTFOUND;
}

// Converts the variant by the property's kind and stores the finished value in one step, so a
// mismatch changes nothing. Text must be a BSTR: a null one gives empty text, and SysStringLen
// keeps embedded zeros. The index is not checked here; Invoke has done that.
HRESULT CwfxObject::Put(int index, const VARIANT& v) {
  const PropDesc& d = desc_.props[index];
  PropValue nv;
  if (d.kind == PropKind::Text) {
    if (v.vt != VT_BSTR) return DISP_E_TYPEMISMATCH;
    if (v.bstrVal) nv.text.assign(v.bstrVal, SysStringLen(v.bstrVal));
  } else if (d.kind == PropKind::Bool) {
    bool b;
    if (FAILED(com::ArgAsBool(v, &b))) return DISP_E_TYPEMISMATCH;
    nv.number = b ? 1 : 0;
  } else {
    double x;
    if (FAILED(com::ArgAsDouble(v, &x))) return DISP_E_TYPEMISMATCH;
    nv.number = ClampTo(d, x);
  }
  std::lock_guard<std::mutex> g(mu_);
  values_[static_cast<size_t>(index)] = nv;
  dirty_ = true;
  return S_OK;
}

std::vector<PropValue> CwfxObject::Snapshot() const {
  std::lock_guard<std::mutex> g(mu_);
  return values_;
}
bool CwfxObject::HasSkin() const {
  std::lock_guard<std::mutex> g(mu_);
  return skin_ != nullptr;
}
IOleSkin* CwfxObject::Skin() const {
  std::lock_guard<std::mutex> g(mu_);
  if (!skin_) return nullptr;
  skin_->AddRef();
  return static_cast<IOleSkin*>(skin_);  // asked for as IOleSkin when it was put
}
HBITMAP CwfxObject::CopyPreview() const {
  std::lock_guard<std::mutex> g(mu_);
  const auto* b = reinterpret_cast<HBITMAP>(static_cast<intptr_t>(preview_));
  if (!b) return nullptr;
  // The copy is made under the lock, since a new "Preview" would otherwise delete the source in
  // the middle of it.
  return CreateDibBitmap(&b->header, b->palette.empty() ? nullptr : b->palette.data(), b->bits.data(), b->bits.size());
}
bool CwfxObject::HasStream() const {
  std::lock_guard<std::mutex> g(mu_);
  return stream_ != nullptr;
}
bool CwfxObject::HasFeedback() const { return desc_.mode == kModeVideoTransition || desc_.mode == kModeAudioTransition; }

// Cuts the length to the maximum if one is set, then calls the callback with the mutex free, so
// that it may call back into this object. The length is stored only when the callback accepts it:
// with a maximum of 5, a wish for 8 asks for 5, and a refusal keeps the old length.
bool CwfxObject::Feedback(double length) {
  PluginFeedbackProc proc;
  int slot;
  {
    std::lock_guard<std::mutex> g(mu_);
    proc = feedback_;
    slot = feedbackSlot_;
    if (feedbackMax_ > 0 && length > feedbackMax_) length = feedbackMax_;
  }
  if (!proc || !proc(slot, length)) return false;
  std::lock_guard<std::mutex> g(mu_);
  feedbackLength_ = length;
  return true;
}
double CwfxObject::FeedbackLength() const {
  std::lock_guard<std::mutex> g(mu_);
  return feedbackLength_;
}
double CwfxObject::FeedbackMaximum() const {
  std::lock_guard<std::mutex> g(mu_);
  return feedbackMax_;
}

HRESULT CwfxObject::GetClassID(CLSID* clsid) {
  if (!clsid) return E_POINTER;
  *clsid = *desc_.clsid;
  return S_OK;
}
HRESULT CwfxObject::IsDirty() {
  std::lock_guard<std::mutex> g(mu_);
  return dirty_ ? S_OK : S_FALSE;
}

HRESULT CwfxObject::InitNew() {
  std::lock_guard<std::mutex> g(mu_);
  // The array always gets the table's size, which lets the other methods index it by table
  // position without a check.
  values_.assign(static_cast<size_t>(desc_.propCount), PropValue{});
  for (int i = 0; i < desc_.propCount; ++i) {
    const PropDesc& d = desc_.props[i];
    values_[static_cast<size_t>(i)].number = d.initial;
    if (d.initialText) values_[static_cast<size_t>(i)].text = d.initialText;
  }
  dirty_ = false;
  return S_OK;
}

HRESULT CwfxObject::Save(IStream* stream, BOOL clearDirty) {
  if (!stream) return E_POINTER;
  const std::vector<PropValue> v = Snapshot();
  HRESULT hr = WriteValue(stream, kStateMagic);
  if (SUCCEEDED(hr)) hr = WriteValue<uint16_t>(stream, 1);
  if (SUCCEEDED(hr)) hr = WriteValue<uint16_t>(stream, static_cast<uint16_t>(desc_.propCount));
  for (int i = 0; i < desc_.propCount && SUCCEEDED(hr); ++i) {
    const PropDesc& d = desc_.props[i];
    const std::u16string name(d.name);
    // The length counts 16-bit characters without a terminator: "Gain" is stored as 4 followed by
    // 8 bytes.
    hr = WriteValue<uint16_t>(stream, static_cast<uint16_t>(name.size()));
    if (SUCCEEDED(hr)) hr = WriteAll(stream, name.data(), static_cast<ULONG>(name.size() * 2));
    if (SUCCEEDED(hr)) hr = WriteValue<uint8_t>(stream, static_cast<uint8_t>(d.kind));
    if (FAILED(hr)) break;
    const PropValue& p = v[static_cast<size_t>(i)];
    if (d.kind == PropKind::Text) {
      hr = WriteValue<uint32_t>(stream, static_cast<uint32_t>(p.text.size()));
      if (SUCCEEDED(hr)) hr = WriteAll(stream, p.text.data(), static_cast<ULONG>(p.text.size() * 2));
    } else {
      hr = WriteValue<double>(stream, p.number);
    }
  }
  if (SUCCEEDED(hr) && clearDirty) {
    std::lock_guard<std::mutex> g(mu_);
    dirty_ = false;
  }
  return hr;
}

HRESULT CwfxObject::Load(IStream* stream) {
  if (!stream) return E_POINTER;
  uint32_t magic = 0;
  uint16_t version = 0, count = 0;
  if (!ReadValue(stream, &magic) || magic != kStateMagic || !ReadValue(stream, &version) || version != 1 ||
      !ReadValue(stream, &count))
    return E_FAIL;
  // Loading works on a copy of the present values: a broken stream returns E_FAIL with the object
  // unchanged, and properties the stream lacks keep what they have.
  std::vector<PropValue> next;
  {
    std::lock_guard<std::mutex> g(mu_);
    next = values_;
  }
  // Properties are matched by name, so a state of an older or newer table still loads what it
  // shares; every length is checked against what the stream still holds.
  for (uint16_t k = 0; k < count; ++k) {
    uint16_t nameLen = 0;
    if (!ReadValue(stream, &nameLen) || nameLen * 2ull > com::BytesLeft(stream)) return E_FAIL;
    std::u16string name(nameLen, u'\0');
    if (nameLen && com::ReadExactly(stream, name.data(), nameLen * 2u) != S_OK) return E_FAIL;
    uint8_t kind = 0;
    // The kind decides how many bytes follow, so after an unknown one the next entry could not be
    // found.
    if (!ReadValue(stream, &kind) || kind > static_cast<uint8_t>(PropKind::Text)) return E_FAIL;
    PropValue p;
    if (static_cast<PropKind>(kind) == PropKind::Text) {
      uint32_t len = 0;
      // The product is taken in 64 bits: a length of 0x80000000 doubled in 32 bits would wrap to 0
      // and pass the check.
      if (!ReadValue(stream, &len) || len * 2ull > com::BytesLeft(stream)) return E_FAIL;
      p.text.assign(len, u'\0');
      if (len && com::ReadExactly(stream, p.text.data(), len * 2u) != S_OK) return E_FAIL;
    } else if (!ReadValue(stream, &p.number)) {
      return E_FAIL;
    }
    for (int i = 0; i < desc_.propCount; ++i) {
      const PropDesc& d = desc_.props[i];
      // An entry with no match in name (here with regard to case) and kind is dropped, but its
      // value has been read, so the stream stands at the next entry.
      if (name != d.name || static_cast<uint8_t>(d.kind) != kind) continue;
      if (d.kind != PropKind::Text) p.number = ClampTo(d, p.number);
      next[static_cast<size_t>(i)] = p;
    }
  }
  {
    std::lock_guard<std::mutex> g(mu_);
    values_ = next;
    dirty_ = false;
  }
  Changed();
  return S_OK;
}

HRESULT CwfxObject::GetSizeMax(ULARGE_INTEGER* size) {
  if (!size) return E_POINTER;
  const std::vector<PropValue> v = Snapshot();
  // This sum must follow the layout Save writes: 4 bytes of magic, 2 of version and 2 of count. A
  // Real property "Gain" then adds 2 + 8 + 1 + 8 = 19, which makes 27.
  ULONGLONG n = 8;
  for (int i = 0; i < desc_.propCount; ++i) {
    n += 2 + std::u16string(desc_.props[i].name).size() * 2 + 1;
    n += desc_.props[i].kind == PropKind::Text ? 4 + v[static_cast<size_t>(i)].text.size() * 2 : 8;
  }
  size->QuadPart = n;
  return S_OK;
}

HRESULT CwfxObject::GetPages(CAUUID* pages) {
  if (!pages) return E_POINTER;
  // The caller frees this array with CoTaskMemFree, so it has to come from the COM task allocator.
  pages->pElems = static_cast<GUID*>(CoTaskMemAlloc(sizeof(GUID)));
  if (!pages->pElems) {
    pages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pages->cElems = 1;
  pages->pElems[0] = *desc_.page;
  return S_OK;
}

HRESULT CwfxObject::SetStream(IVStream* stream) {
  // The new stream gets its reference before the old one loses its own, so setting the same stream
  // again cannot free it.
  if (stream) stream->AddRef();
  std::lock_guard<std::mutex> g(mu_);
  if (stream_) stream_->Release();
  stream_ = stream;
  return S_OK;
}

}  // namespace cwfx
