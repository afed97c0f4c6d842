/*
 * Gives a plug-in frames from a media file, shifting times between the range and the file. Init
 * sets the range and Open starts the engine stream; Seek and GetFrame fail without one.
 */
#include "app/CIVStream.h"

#include <algorithm>

#include "engine/Engine.h"

CIVStream::~CIVStream() { Close(); }

void CIVStream::Init(KvObject* file, double start, double end) {
  file_ = file;
  start_ = start;
  end_ = end;
}

HRESULT CIVStream::Open(IVStreamFrameProc callback, void* user, double* duration) {
  Close();
  callback_ = callback;
  user_ = user;
  if (!file_) return E_FAIL;
  stream_ = EngineOpenVideoStream(file_, &CIVStream::OnReaderProgress, this);
  if (!stream_) return E_FAIL;
  double d = EngineGetDuration(stream_);
  // A range from 10 to 25 in a file of length 60 reports 15.
  if (start_ != end_) d = std::min(d, end_ - start_);
  if (duration) *duration = d;
  Seek(0);
  return S_OK;
}

HRESULT CIVStream::Seek(double t) {
  if (!stream_) return E_FAIL;
  double target = t;
  if (start_ != end_) {
    // With a range from 10 to 25, time 5 becomes 15, while 20 would give 30 and is held at 25.
    target = t + start_;
    if (target >= end_) target = end_;
  }
  return EngineVideoStreamSeek(stream_, target) ? S_OK : E_FAIL;
}

HRESULT CIVStream::GetFrame(const BITMAPINFOHEADER** format, const void** bits, int timeoutMs) {
  if (!stream_) return E_FAIL;
  return EngineVideoStreamGetFrame(stream_, format, bits, timeoutMs) ? S_OK : E_FAIL;
}

HRESULT CIVStream::Close() {
  // Just the stream is freed; file_ is left to its owner.
  if (stream_) EngineFreeObject(stream_);
  stream_ = nullptr;
  return S_OK;
}

int CIVStream::OnReaderProgress(void* self, double start, double end, const BITMAPINFOHEADER* format,
                                const void* bits) {
  auto* s = static_cast<CIVStream*>(self);
  if (!s->callback_) return 1;
  return s->callback_(s->user_, start - s->start_, end - s->start_, format, bits);
}
