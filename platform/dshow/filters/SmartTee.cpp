/*
 * Splits one input stream into a capture path and a preview path. Samples arrive on the upstream
 * thread, which first offers a copy to the preview and then delivers the original to capture. The
 * copy waits in m_mailbox until PreviewLoop, on its own thread, sends it downstream. m_mu guards
 * the mailbox, the end and quit flags and the thread handle, and m_cv wakes the loop. The thread
 * lives from the preview pin's Active to its Inactive.
 */
#include "platform/dshow/filters/SmartTee.h"

#include <cstring>

#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/filters/BuiltinFilters.h"

namespace {
const REGPINTYPES kTypes = {&GUID_NULL, &GUID_NULL};
const AMOVIESETUP_PIN kPins[] = {
    {u"Input", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kTypes},
    {u"Capture", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kTypes},
    {u"Preview", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kTypes},
};
const AMOVIESETUP_FILTER kSetup = {&CLSID_SmartTee, u"Smart Tee", MERIT_DO_NOT_USE, 3, kPins};
dshow::BuiltinFilterInstaller g_install(kSetup, &SmartTee::CreateInstance);
}  // namespace

CUnknown* SmartTee::CreateInstance(LPUNKNOWN outer, HRESULT* phr) { return new SmartTee(outer, phr); }

SmartTee::SmartTee(LPUNKNOWN outer, HRESULT* phr)
    : CBaseFilter("Smart Tee", outer, &m_lock, CLSID_SmartTee, phr),
      m_input(this, phr),
      m_capture(this, phr, u"Capture", false),
      m_previewPin(this, phr, u"Preview", true) {}

// A std::thread destroyed while joinable ends the program, so the thread is joined here while the
// members it uses still exist.
SmartTee::~SmartTee() { StopPreview(); }

// The order must agree with kPins and with GetPinCount. The pins are members of the filter, and no
// reference is added for the caller.
CBasePin* SmartTee::GetPin(int n) {
  switch (n) {
    case 0: return &m_input;
    case 1: return &m_capture;
    case 2: return &m_previewPin;
    default: return nullptr;
  }
}

void SmartTee::StartPreview() {
  std::lock_guard<std::mutex> g(m_mu);
  // A repeated call leaves the running thread alone. The flags are reset before the new thread
  // starts, or an old m_quit would end it at once.
  if (m_thread.joinable()) return;
  m_quit = false;
  m_previewEos = false;
  m_thread = std::thread([this] { PreviewLoop(); });
}

void SmartTee::StopPreview() {
  std::thread t;
  {
    std::lock_guard<std::mutex> g(m_mu);
    m_quit = true;
    if (m_mailbox) {
      m_mailbox->Release();
      m_mailbox = nullptr;
    }
    // The handle is taken out under the lock but joined outside it, because PreviewLoop needs m_mu
    // to see m_quit and leave. The swap also leaves m_thread empty, so a second call finds nothing
    // to join.
    t.swap(m_thread);
  }
  m_cv.notify_all();
  if (t.joinable()) t.join();
}

void SmartTee::OfferPreview(IMediaSample* sample) {
  if (!m_previewPin.IsConnected()) return;
  IMediaSample* copy = nullptr;
  // Never wait for a preview buffer: without one the sample is lost for the preview.
  if (FAILED(m_previewPin.GetDeliveryBuffer(&copy, nullptr, nullptr, AM_GBF_NOWAIT)) || !copy) {
    ++m_previewDropped;
    return;
  }
  BYTE* src = nullptr;
  BYTE* dst = nullptr;
  LONG len = sample->GetActualDataLength();
  // A sample longer than the preview buffer is dropped whole and counted, not cut short.
  if (FAILED(sample->GetPointer(&src)) || FAILED(copy->GetPointer(&dst)) || len > copy->GetSize() || len < 0) {
    copy->Release();
    ++m_previewDropped;
    return;
  }
  std::memcpy(dst, src, static_cast<size_t>(len));
  copy->SetActualDataLength(len);
  copy->SetTime(nullptr, nullptr);
  copy->SetSyncPoint(sample->IsSyncPoint() == S_OK);
  copy->SetDiscontinuity(sample->IsDiscontinuity() == S_OK);
  // The lock is taken after the copy is finished, so the preview thread is not held up by the
  // memcpy.
  std::lock_guard<std::mutex> g(m_mu);
  if (m_quit || !m_thread.joinable()) {
    copy->Release();
    return;
  }
  // The newer frame wins. If A is being delivered while B and then C arrive, and buffers are
  // available, C replaces B: two delivered, one dropped.
  if (m_mailbox) {
    m_mailbox->Release();
    ++m_previewDropped;
  }
  m_mailbox = copy;
  m_cv.notify_all();
}

void SmartTee::PreviewLoop() {
  std::unique_lock<std::mutex> l(m_mu);
  while (true) {
    m_cv.wait(l, [this] { return m_quit || m_mailbox || m_previewEos; });
    if (m_quit) return;
    if (m_mailbox) {
      IMediaSample* s = m_mailbox;
      m_mailbox = nullptr;
      // Delivery runs unlocked, since a slow downstream filter would otherwise block OfferPreview
      // and with it capture. The local pointer now owns the reference the mailbox held.
      l.unlock();
      if (m_previewPin.Deliver(s) == S_OK) ++m_previewDelivered;
      s->Release();
      l.lock();
      continue;
    }
    // Reached with an empty mailbox, so the last sample goes out before the end of stream.
    if (m_previewEos) {
      m_previewEos = false;
      l.unlock();
      m_previewPin.DeliverEndOfStream();
      l.lock();
    }
  }
}

// Input ----------------------------------------------------------------------------------------

SmartTeeInputPin::SmartTeeInputPin(SmartTee* tee, HRESULT* phr)
    : CBaseInputPin("Smart Tee input", tee, &tee->m_lock, phr, u"Input"), m_tee(tee) {}

HRESULT SmartTeeInputPin::CheckMediaType(const CMediaType* mt) {
  // Outputs already connected keep their type.
  for (SmartTeeOutputPin* out : {&m_tee->m_capture, &m_tee->m_previewPin})
    if (out->IsConnected() && out->CurrentMediaType() != *mt) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT SmartTeeInputPin::BreakConnect() {
  HRESULT hr = CBaseInputPin::BreakConnect();
  return hr;
}

HRESULT SmartTeeInputPin::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  // The copy is made before capture's downstream filters get the sample. Preview failures are not
  // reported upstream; the result comes from capture alone.
  m_tee->OfferPreview(sample);
  if (!m_tee->m_capture.IsConnected()) return S_OK;
  return m_tee->m_capture.Deliver(sample);
}

HRESULT SmartTeeInputPin::EndOfStream() {
  HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  if (m_tee->m_capture.IsConnected()) m_tee->m_capture.DeliverEndOfStream();
  // The end is left to the preview thread as a flag. Sending it from here could overtake a sample
  // still in the mailbox.
  if (m_tee->m_previewPin.IsConnected()) {
    std::lock_guard<std::mutex> g(m_tee->m_mu);
    m_tee->m_previewEos = true;
    m_tee->m_cv.notify_all();
  }
  return S_OK;
}

HRESULT SmartTeeInputPin::BeginFlush() {
  // The base call comes first so that new samples are refused before the mailbox is emptied. A
  // pending end of stream belongs to the old data and is cancelled too.
  HRESULT hr = CBaseInputPin::BeginFlush();
  {
    std::lock_guard<std::mutex> g(m_tee->m_mu);
    if (m_tee->m_mailbox) {
      m_tee->m_mailbox->Release();
      m_tee->m_mailbox = nullptr;
    }
    m_tee->m_previewEos = false;
  }
  for (SmartTeeOutputPin* out : {&m_tee->m_capture, &m_tee->m_previewPin})
    if (out->IsConnected()) out->DeliverBeginFlush();
  return hr;
}

HRESULT SmartTeeInputPin::EndFlush() {
  // The outputs leave the flush before the input accepts samples again, so new data does not meet
  // a downstream pin that is still flushing.
  for (SmartTeeOutputPin* out : {&m_tee->m_capture, &m_tee->m_previewPin})
    if (out->IsConnected()) out->DeliverEndFlush();
  return CBaseInputPin::EndFlush();
}

HRESULT SmartTeeInputPin::NewSegment(REFERENCE_TIME start, REFERENCE_TIME stop, double rate) {
  CBasePin::NewSegment(start, stop, rate);
  for (SmartTeeOutputPin* out : {&m_tee->m_capture, &m_tee->m_previewPin})
    if (out->IsConnected()) out->DeliverNewSegment(start, stop, rate);
  return S_OK;
}

// Outputs --------------------------------------------------------------------------------------

SmartTeeOutputPin::SmartTeeOutputPin(SmartTee* tee, HRESULT* phr, LPCWSTR name, bool preview)
    : CBaseOutputPin("Smart Tee output", tee, &tee->m_lock, phr, name), m_tee(tee), m_preview(preview) {}

// The tee converts nothing, so an output can connect only after the input and with exactly its
// type.
HRESULT SmartTeeOutputPin::CheckMediaType(const CMediaType* mt) {
  if (!m_tee->m_input.IsConnected()) return VFW_E_NOT_CONNECTED;
  return m_tee->m_input.CurrentMediaType() == *mt ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT SmartTeeOutputPin::GetMediaType(int position, CMediaType* mt) {
  if (position < 0) return E_INVALIDARG;
  if (!m_tee->m_input.IsConnected()) return VFW_E_NOT_CONNECTED;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  *mt = m_tee->m_input.CurrentMediaType();
  return S_OK;
}

HRESULT SmartTeeOutputPin::DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) {
  ALLOCATOR_PROPERTIES want = *request;
  LONG size = static_cast<LONG>(m_tee->m_input.CurrentMediaType().GetSampleSize());
  // Types without a fixed sample size report 0 and get 1 << 20, or 1,048,576 bytes. A larger
  // upstream buffer raises the figure: 230,400 against an upstream 300,000 gives 300,000, and an
  // allocator that then grants less makes the connection fail.
  if (size <= 0) size = 1 << 20;
  ALLOCATOR_PROPERTIES upstream{};
  IMemAllocator* inAlloc = nullptr;
  if (SUCCEEDED(m_tee->m_input.GetAllocator(&inAlloc)) && inAlloc) {
    if (SUCCEEDED(inAlloc->GetProperties(&upstream)) && upstream.cbBuffer > size) size = upstream.cbBuffer;
    inAlloc->Release();
  }
  if (want.cbBuffer < size) want.cbBuffer = size;
  if (want.cBuffers < 1) want.cBuffers = 1;
  if (want.cbAlign < 1) want.cbAlign = 1;
  ALLOCATOR_PROPERTIES actual{};
  HRESULT hr = allocator->SetProperties(&want, &actual);
  if (FAILED(hr)) return hr;
  return actual.cbBuffer < size ? E_FAIL : S_OK;
}

HRESULT SmartTeeOutputPin::Active() {
  HRESULT hr = CBaseOutputPin::Active();
  // The thread starts after the base class has activated the pin, and not at all if that failed.
  if (SUCCEEDED(hr) && m_preview) m_tee->StartPreview();
  return hr;
}

HRESULT SmartTeeOutputPin::Inactive() {
  // Decommitting releases a preview thread waiting in the downstream allocator; the thread
  // itself ends before the pin is inactive.
  if (m_preview) {
    HRESULT hr = CBaseOutputPin::Inactive();
    m_tee->StopPreview();
    return hr;
  }
  return CBaseOutputPin::Inactive();
}
