#pragma once
// The input pin of a pull-mode splitter: it connects only to an upstream pin that offers
// IAsyncReader, and hands that reader to its filter once the connection is complete.
#include "platform/dshow/CBasePin.h"
#include "platform/dshow/DShowInterfaces.h"

class CReaderInputPin : public CBasePin {
 public:
  CReaderInputPin(const char* objectName, CBaseFilter* filter, CCritSec* lock, HRESULT* phr, LPCWSTR name);
  ~CReaderInputPin() override;
  HRESULT CheckConnect(IPin* pin) override;
  HRESULT CompleteConnect(IPin* receivePin) override;
  HRESULT BreakConnect() override;
  HRESULT BeginFlush() override { return S_OK; }
  HRESULT EndFlush() override { return S_OK; }

 protected:
  // The filter opens its source on the reader (it takes its own reference).
  virtual HRESULT OpenReader(IAsyncReader* reader) = 0;
  // The filter lets its source go.
  virtual void CloseReader() = 0;

 private:
  IAsyncReader* m_pPending = nullptr;
};
