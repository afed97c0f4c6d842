#pragma once
// The frame source lent to effect plug-ins: frames of a range of a media file through an engine
// video stream, with times relative to the range's start.
#include <atomic>

#include "app/PluginInterfaces.h"

class KvObject;

class CIVStream final : public IVStream {
 public:
  CIVStream() = default;
  // The range within the file: [start, end]; equal values mean the whole file.
  void Init(KvObject* file, double start, double end);

  HRESULT QueryInterface(REFIID riid, void** ppv) override;
  ULONG AddRef() override;
  ULONG Release() override;
  HRESULT Open(IVStreamFrameProc callback, void* user, double* duration) override;
  HRESULT Seek(double time) override;
  // Waits for the stream's next frame without serving the caller's window messages (a plug-in
  // calling from a page must not see the main window re-entered).
  HRESULT GetFrame(const BITMAPINFOHEADER** format, const void** bits, int timeoutMs) override;
  HRESULT Close() override;

  static int OnReaderProgress(void* self, double start, double end, const BITMAPINFOHEADER* format, const void* bits);

 private:
  ~CIVStream();
  IVStreamFrameProc callback_ = nullptr;
  void* user_ = nullptr;
  KvObject* file_ = nullptr;
  KvObject* stream_ = nullptr;
  double start_ = 0, end_ = 0;
  std::atomic<long> refs_{1};
};
