#pragma once
// A registered kind of generated clip: the five callbacks through which its frames come.
#include "engine/EngineCallbacks.h"
#include "engine/KvObject.h"

class KvUserClipClass : public KvObject {
 public:
  UserClipFormatProc format = nullptr;
  UserClipBeginProc begin = nullptr;
  UserClipFrameProc frame = nullptr;
  UserClipReleaseProc release = nullptr;
  UserClipEndProc end = nullptr;
};
