/*
 * Passes the reader's positioning, reading and size calls on to the provider stream, and reports
 * the whole size as available at once.
 */
#include "engine/StreamAdapter.h"

StreamAdapter::~StreamAdapter() {
  if (stream_) stream_->Close();
}

HRESULT StreamAdapter::SetPointer(LONGLONG position) {
  stream_->Seek(position, 0);
  return S_OK;
}

HRESULT StreamAdapter::Read(BYTE* buffer, DWORD bytes, BOOL, DWORD* read) {
  uint32_t got = 0;
  int n = stream_->Read(buffer, bytes, &got);
  // End of data and a failed read look the same to the caller.
  if (n <= 0) {
    *read = 0;
    return E_FAIL;
  }
  *read = got > bytes ? bytes : got;
  return S_OK;
}

LONGLONG StreamAdapter::Size(LONGLONG* available) {
  LONGLONG size = stream_->Size();
  if (available) *available = size;
  return size;
}
