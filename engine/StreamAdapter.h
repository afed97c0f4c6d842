#pragma once
// A processor's stream as the asynchronous reader's byte stream.  The adapter owns the
// provider stream and closes it when it is destroyed; it adds no lock (a provider stream is
// read by the reader's thread only).
#include "engine/KvProcessor.h"
#include "platform/dshow/filters/ReaderStream.h"

class StreamAdapter final : public ReaderStream {
 public:
  explicit StreamAdapter(KvProviderStream* stream) : stream_(stream) {}
  ~StreamAdapter() override;
  HRESULT SetPointer(LONGLONG position) override;
  // Success when the provider reads more than 0 bytes, else E_FAIL; the align flag is ignored.
  HRESULT Read(BYTE* buffer, DWORD bytes, BOOL aligned, DWORD* read) override;
  LONGLONG Size(LONGLONG* available) override;
  DWORD Alignment() override { return 1; }
  void Lock() override {}
  void Unlock() override {}

 private:
  KvProviderStream* stream_;
};
