#pragma once
// The frame source lent to effect plug-ins: frames of a range of a media file through an engine
// video stream, with times relative to the range's start.
#include "app/PluginInterfaces.h"
#include "platform/com/ComObject.h"

class KvObject;

class CIVStream final : public com::ComObject<IVStream, &IID_IVStream> {
 public:
  CIVStream() = default;
  // The range within the file: [start, end]; equal values mean the whole file.
  void Init(KvObject* file, double start, double end);

  HRESULT Open(IVStreamFrameProc callback, void* user, double* duration) override;
  HRESULT Seek(double time) override;
  // Waits for the stream's next frame without serving the caller's window messages (a plug-in
  // calling from a page must not see the main window re-entered).
  HRESULT GetFrame(const BITMAPINFOHEADER** format, const void** bits, int timeoutMs) override;
  HRESULT Close() override;

  static int OnReaderProgress(void* self, double start, double end, const BITMAPINFOHEADER* format, const void* bits);

 private:
  ~CIVStream() override;
  IVStreamFrameProc callback_ = nullptr;
  void* user_ = nullptr;
  KvObject* file_ = nullptr;
  KvObject* stream_ = nullptr;
  double start_ = 0, end_ = 0;
};
