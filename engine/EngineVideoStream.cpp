// The facade's video streams.
#include "engine/Engine.h"
#include "engine/KvFile.h"
#include "engine/KvVideoStream.h"

// The stream is opened by the file's name. A null handle or one of another kind gives nullptr, and
// a failed Open deletes the new stream, so a non-null result has opened successfully.
EngineHandle EngineOpenVideoStream(EngineHandle file, EngineStreamFrameProc proc, void* user) {
  auto* f = dynamic_cast<KvFile*>(file);
  if (!f) return nullptr;
  auto* s = new KvVideoStream;
  if (!s->Open(f->GetFileName(), proc, user)) {
    delete s;
    return nullptr;
  }
  return s;
}

int EngineVideoStreamSeek(EngineHandle stream, double seconds) {
  auto* s = dynamic_cast<KvVideoStream*>(stream);
  return s ? s->Seek(seconds) : 0;
}

// A handle that is no video stream gives 0.
int EngineVideoStreamGetFrame(EngineHandle stream, const BITMAPINFOHEADER** header, const void** bits, int timeoutMs) {
  auto* s = dynamic_cast<KvVideoStream*>(stream);
  return s ? s->WaitFrame(header, bits, timeoutMs) : 0;
}
