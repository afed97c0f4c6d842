/*
 * Takes a reference to the upstream pin's IAsyncReader in CheckConnect and keeps it in m_pPending
 * until CompleteConnect opens it or BreakConnect drops it.
 */
#include "platform/dshow/filters/CReaderInputPin.h"

CReaderInputPin::CReaderInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr,
                                 LPCWSTR name)
    : CBasePin(objectName, filter, lock, phr, name, PINDIR_INPUT) {}

CReaderInputPin::~CReaderInputPin() {
  if (m_pPending) m_pPending->Release();
}

HRESULT CReaderInputPin::CheckConnect(IPin* pin) {
  HRESULT hr = CBasePin::CheckConnect(pin);
  if (FAILED(hr)) return hr;
  IAsyncReader* reader = nullptr;
  if (FAILED(pin->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&reader))) || !reader)
    return E_NOINTERFACE;
  // Several checks may come before one connection completes, so the reader from an earlier check
  // is let go first.
  if (m_pPending) m_pPending->Release();
  m_pPending = reader;
  return S_OK;
}

HRESULT CReaderInputPin::CompleteConnect(IPin* receivePin) {
  HRESULT hr = CBasePin::CompleteConnect(receivePin);
  if (FAILED(hr)) return hr;
  if (!m_pPending) return E_UNEXPECTED;
  IAsyncReader* reader = m_pPending;
  m_pPending = nullptr;
  hr = OpenReader(reader);
  // OpenReader takes its own reference, so this one is released whether it succeeded or not.
  reader->Release();
  return hr;
}

HRESULT CReaderInputPin::BreakConnect() {
  if (m_pPending) {
    m_pPending->Release();
    m_pPending = nullptr;
  }
  CloseReader();
  return CBasePin::BreakConnect();
}
