/*
 * Connects two pins on a common media type, remembers the peer and the type, and lets callers
 * enumerate the types a pin proposes. Connect leads through AgreeMediaType and, when the type is
 * not fully given, TryMediaTypes to AttemptConnection, which calls ReceiveConnection on the other
 * pin. Both sides run the same hooks in the same order: CheckConnect, CheckMediaType,
 * SetMediaType, CompleteConnect, with BreakConnect undoing a failed attempt. Connection changes
 * happen under the filter lock, while m_csConnected guards just the peer pointer. CEnumMediaTypes
 * walks GetMediaType by position and refuses to go on once the pin's type version has changed.
 */
#include "CBasePin.h"

#include <algorithm>
#include <cstring>

#include "platform/com/ComMemory.h"

CBasePin::CBasePin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT*, LPCWSTR pinName,
                   PIN_DIRECTION dir)
    : CUnknown(objectName, nullptr), m_name(pinName ? pinName : u""), m_dir(dir), m_pLock(lock), m_pFilter(filter) {}

CBasePin::~CBasePin() {
  if (m_Connected) m_Connected->Release();
}

HRESULT CBasePin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IPin) return GetInterface(static_cast<IPin*>(this), ppv);
  if (riid == IID_IQualityControl) return GetInterface(static_cast<IQualityControl*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// A reference on a pin counts on its filter, so two connected pins keep each other's filters alive
// until they disconnect.
ULONG CBasePin::NonDelegatingAddRef() { return m_pFilter->AddRef(); }
ULONG CBasePin::NonDelegatingRelease() { return m_pFilter->Release(); }

// All three conditions must hold to refuse. A pin added to a running filter has m_bActivated FALSE
// and may therefore still connect.
BOOL CBasePin::RefuseWhileActive() {
  return (!IsStopped() && m_bActivated && !m_bCanReconnectWhenActive) ? TRUE : FALSE;
}

HRESULT CBasePin::Connect(IPin* receivePin, const AM_MEDIA_TYPE* mt) {
  if (!receivePin) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (RefuseWhileActive()) return VFW_E_NOT_STOPPED;
  return AgreeMediaType(receivePin, static_cast<const CMediaType*>(mt));
}

HRESULT CBasePin::AgreeMediaType(IPin* receivePin, const CMediaType* mt) {
  // A fully specified type gets one attempt, with no fallback to the types either pin proposes.
  if (mt && !mt->IsPartiallySpecified()) return AttemptConnection(receivePin, mt);
  HRESULT failure = VFW_E_NO_ACCEPTABLE_TYPES;
  for (int i = 0; i < 2; ++i) {
    IEnumMediaTypes* e = nullptr;
    // With m_bTryMyTypesFirst FALSE, round 0 uses the receiver's types and round 1 this pin's own;
    // TRUE compares with 1 and swaps the rounds.
    HRESULT hr = (i == (m_bTryMyTypesFirst ? 1 : 0)) ? receivePin->EnumMediaTypes(&e) : EnumMediaTypes(&e);
    if (SUCCEEDED(hr) && e) {
      hr = TryMediaTypes(receivePin, mt, e);
      e->Release();
      if (SUCCEEDED(hr)) return S_OK;
      // The three excluded codes say only that a type did not suit, so they do not replace a more
      // telling failure.
      if (hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED) failure = hr;
    }
  }
  return failure;
}

HRESULT CBasePin::TryMediaTypes(IPin* receivePin, const CMediaType* mt, IEnumMediaTypes* e) {
  HRESULT failure = S_OK;
  e->Reset();
  for (;;) {
    AM_MEDIA_TYPE* type = nullptr;
    ULONG fetched = 0;
    // Any answer but S_OK ends the search, including an enumerator that went out of sync.
    if (e->Next(1, &type, &fetched) != S_OK || fetched != 1) {
      if (failure == S_OK) failure = VFW_E_NO_ACCEPTABLE_TYPES;
      return failure;
    }
    const auto* candidate = static_cast<const CMediaType*>(type);
    HRESULT hr = VFW_E_NO_ACCEPTABLE_TYPES;
    if (!mt || candidate->MatchesPartial(mt)) hr = AttemptConnection(receivePin, candidate);
    // Keeps the first failure outside the three general codes, since failure is no longer a
    // success value afterwards.
    if (FAILED(hr) && SUCCEEDED(failure) && hr != E_FAIL && hr != E_INVALIDARG && hr != VFW_E_TYPE_NOT_ACCEPTED)
      failure = hr;
    DeleteMediaType(type);
    if (hr == S_OK) return S_OK;
  }
}

HRESULT CBasePin::AttemptConnection(IPin* receivePin, const CMediaType* mt) {
  HRESULT hr = CheckConnect(receivePin);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(mt);
  if (hr == S_OK) {
    // The peer is recorded before the type is set and the other side is called, so those hooks can
    // already use m_Connected.
    SetConnected(receivePin);
    hr = SetMediaType(mt);
    if (SUCCEEDED(hr)) {
      hr = receivePin->ReceiveConnection(static_cast<IPin*>(this), mt);
      if (SUCCEEDED(hr)) {
        hr = CompleteConnect(receivePin);
        if (SUCCEEDED(hr)) return hr;
        // The receiver already considers itself connected at this point, so it has to be told to
        // let go.
        receivePin->Disconnect();
      }
    }
  } else if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) {
    // A success code other than S_OK also counts as a refusal of the type. TryMediaTypes moves on
    // to the next candidate after it.
    hr = VFW_E_TYPE_NOT_ACCEPTED;
  }
  SetConnected(nullptr);
  BreakConnect();
  return hr;
}

// The receiver's half of AttemptConnection, run while the connecting pin waits for the result. It
// never calls the connector's ReceiveConnection, and a failure leaves this pin unconnected so
// another type can be tried.
HRESULT CBasePin::ReceiveConnection(IPin* connector, const AM_MEDIA_TYPE* amt) {
  if (!connector || !amt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (m_Connected) return VFW_E_ALREADY_CONNECTED;
  if (RefuseWhileActive()) return VFW_E_NOT_STOPPED;
  const auto* mt = static_cast<const CMediaType*>(amt);
  HRESULT hr = CheckConnect(connector);
  if (FAILED(hr)) {
    BreakConnect();
    return hr;
  }
  hr = CheckMediaType(mt);
  if (hr != S_OK) {
    BreakConnect();
    if (SUCCEEDED(hr) || hr == E_FAIL || hr == E_INVALIDARG) hr = VFW_E_TYPE_NOT_ACCEPTED;
    return hr;
  }
  SetConnected(connector);
  hr = SetMediaType(mt);
  if (SUCCEEDED(hr)) {
    hr = CompleteConnect(connector);
    if (SUCCEEDED(hr)) return S_OK;
  }
  SetConnected(nullptr);
  BreakConnect();
  return hr;
}

HRESULT CBasePin::Disconnect() {
  CAutoLock lock(m_pLock);
  if (RefuseWhileActive()) return VFW_E_NOT_STOPPED;
  return DisconnectInternal();
}

HRESULT CBasePin::DisconnectInternal() {
  if (!m_Connected) return S_FALSE;
  // Runs while m_Connected is still set; if the hook fails, the pin stays connected.
  HRESULT hr = BreakConnect();
  if (FAILED(hr)) return hr;
  SetConnected(nullptr);
  return S_OK;
}

void CBasePin::SetConnected(IPin* pin) {
  if (pin) pin->AddRef();
  IPin* old = nullptr;
  {
    CAutoLock lock(&m_csConnected);
    old = m_Connected;
    m_Connected = pin;
  }
  // Released outside the lock, because dropping the last reference can run the peer filter's
  // destruction.
  if (old) old->Release();
}

// Only the small lock of the peer pointer: the position pass-through asks for the peer while a
// transform's receive lock is held, and the filter lock must not be waited for there.
HRESULT CBasePin::ConnectedTo(IPin** pin) {
  if (!pin) return E_POINTER;
  CAutoLock lock(&m_csConnected);
  *pin = m_Connected;
  if (!m_Connected) return VFW_E_NOT_CONNECTED;
  // Taken while the lock is held, so SetConnected cannot release the peer between reading the
  // pointer and referencing it.
  m_Connected->AddRef();
  return S_OK;
}

HRESULT CBasePin::ConnectionMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  CAutoLock lock(m_pLock);
  if (!m_Connected) {
    *mt = AM_MEDIA_TYPE{};
    return VFW_E_NOT_CONNECTED;
  }
  return CopyMediaType(mt, &m_mt);
}

HRESULT CBasePin::QueryPinInfo(PIN_INFO* info) {
  if (!info) return E_POINTER;
  info->pFilter = m_pFilter;
  // The caller receives this reference through info->pFilter and must release it.
  m_pFilter->AddRef();
  // Leaves room for the terminator: a name of exactly MAX_PIN_NAME characters loses its last one.
  size_t n = std::min<size_t>(m_name.size(), MAX_PIN_NAME - 1);
  std::copy(m_name.begin(), m_name.begin() + static_cast<ptrdiff_t>(n), info->achName);
  info->achName[n] = 0;
  info->dir = m_dir;
  return S_OK;
}

HRESULT CBasePin::QueryDirection(PIN_DIRECTION* dir) {
  if (!dir) return E_POINTER;
  *dir = m_dir;
  return S_OK;
}

// The id is the pin's name, copied with its terminator into memory the caller frees with
// CoTaskMemFree. A five-character name takes 6 * 2 = 12 bytes.
HRESULT CBasePin::QueryId(LPWSTR* id) {
  if (!id) return E_POINTER;
  *id = static_cast<LPWSTR>(CoTaskMemAlloc((m_name.size() + 1) * sizeof(WCHAR)));
  if (!*id) return E_OUTOFMEMORY;
  std::memcpy(*id, m_name.c_str(), (m_name.size() + 1) * sizeof(WCHAR));
  return S_OK;
}

HRESULT CBasePin::QueryAccept(const AM_MEDIA_TYPE* mt) {
  if (!mt) return E_POINTER;
  HRESULT hr = CheckMediaType(static_cast<const CMediaType*>(mt));
  // A refusal becomes S_FALSE, which SUCCEEDED still accepts, so callers must compare with S_OK.
  return FAILED(hr) ? S_FALSE : hr;
}

HRESULT CBasePin::EnumMediaTypes(IEnumMediaTypes** e) {
  if (!e) return E_POINTER;
  *e = new CEnumMediaTypes(this, nullptr);
  return S_OK;
}

HRESULT CBasePin::QueryInternalConnections(IPin**, ULONG*) { return E_NOTIMPL; }

HRESULT CBasePin::EndOfStream() { return S_OK; }

HRESULT CBasePin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  m_tStart = start;
  m_tStop = stop;
  m_dRate = rate;
  return S_OK;
}

HRESULT CBasePin::Notify(IBaseFilter*, Quality) { return E_NOTIMPL; }

HRESULT CBasePin::SetSink(IQualityControl* sink) {
  CAutoLock lock(m_pLock);
  m_pQSink = sink;  // not referenced: the sink is a pin of the graph that outlives this call
  return S_OK;
}

HRESULT CBasePin::SetMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  return m_mt.Set(*mt);
}

HRESULT CBasePin::CheckConnect(IPin* pin) {
  PIN_DIRECTION other;
  HRESULT hr = pin->QueryDirection(&other);
  if (FAILED(hr)) return hr;
  if (other == m_dir) return VFW_E_INVALID_DIRECTION;
  return S_OK;
}

HRESULT CBasePin::BreakConnect() { return S_OK; }
HRESULT CBasePin::CompleteConnect(IPin*) { return S_OK; }
// A pin that does not override this proposes no types: the enumerator takes any result but S_OK as
// the end of the list.
HRESULT CBasePin::GetMediaType(int, CMediaType*) { return E_UNEXPECTED; }
HRESULT CBasePin::Active() { return S_OK; }
HRESULT CBasePin::Inactive() {
  m_bRunTimeError = FALSE;
  return S_OK;
}
HRESULT CBasePin::Run(REFERENCE_TIME) { return S_OK; }

// The reference keeps the pin, and through it the filter, alive. A copy takes over position and
// version, so it goes out of sync at the same change as its source.
CEnumMediaTypes::CEnumMediaTypes(CBasePin* pin, CEnumMediaTypes* copyOf) : m_pPin(pin) {
  m_pPin->AddRef();
  if (copyOf) {
    m_Position = copyOf->m_Position;
    m_Version = copyOf->m_Version;
  } else {
    m_Version = pin->GetMediaTypeVersion();
  }
}

CEnumMediaTypes::~CEnumMediaTypes() { m_pPin->Release(); }

HRESULT CEnumMediaTypes::QueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IUnknown || riid == IID_IEnumMediaTypes) {
    *ppv = static_cast<IEnumMediaTypes*>(this);
    AddRef();
    return S_OK;
  }
  *ppv = nullptr;
  return E_NOINTERFACE;
}

ULONG CEnumMediaTypes::AddRef() { return static_cast<ULONG>(++m_cRef); }

ULONG CEnumMediaTypes::Release() {
  // The decremented value is kept in a local, as m_cRef must not be read after the delete.
  LONG r = --m_cRef;
  if (r == 0) delete this;
  return static_cast<ULONG>(r);
}

HRESULT CEnumMediaTypes::Next(ULONG count, AM_MEDIA_TYPE** types, ULONG* fetched) {
  if (!types) return E_POINTER;
  if (fetched) {
    *fetched = 0;
  } else if (count > 1) {
    return E_INVALIDARG;
  }
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  ULONG got = 0;
  // With three types and m_Position 2, a request for 4 delivers one type, leaves the position at 3
  // and returns S_FALSE. Each delivered type belongs to the caller, who frees it as TryMediaTypes
  // does.
  while (got < count) {
    CMediaType mt;
    if (m_pPin->GetMediaType(m_Position, &mt) != S_OK) break;
    ++m_Position;
    types[got] = CreateMediaType(&mt);
    if (!types[got]) break;
    ++got;
  }
  if (fetched) *fetched = got;
  return got == count ? S_OK : S_FALSE;
}

HRESULT CEnumMediaTypes::Skip(ULONG count) {
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  if (count == 0) return S_OK;
  CMediaType mt;
  // Only the last skipped position is probed. From position 1, skipping 2 probes position 2 and
  // moves to 3; if that type does not exist, S_FALSE is returned and the position stays at 1.
  int last = m_Position + static_cast<int>(count) - 1;
  if (m_pPin->GetMediaType(last, &mt) != S_OK) return S_FALSE;
  m_Position = last + 1;
  return S_OK;
}

HRESULT CEnumMediaTypes::Reset() {
  m_Position = 0;
  // Taking the current version here is how an enumerator that went out of sync becomes usable
  // again.
  m_Version = m_pPin->GetMediaTypeVersion();
  return S_OK;
}

HRESULT CEnumMediaTypes::Clone(IEnumMediaTypes** out) {
  if (!out) return E_POINTER;
  if (AreWeOutOfSync()) return VFW_E_ENUM_OUT_OF_SYNC;
  *out = new CEnumMediaTypes(m_pPin, this);
  return S_OK;
}
