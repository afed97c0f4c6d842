#pragma once
// A registered filter kind: one processing callback (video effect, audio effect, video or
// audio transition), an optional extra callback for transitions that the engine stores but
// never calls, and the deleter of the user data its filters own (NULL: they own none).
#include "engine/EngineCallbacks.h"
#include "engine/KvObject.h"

class KvFilterClass : public KvObject {
 public:
  EngineVideoEffectProc videoEffect = nullptr;
  EngineAudioEffectProc audioEffect = nullptr;
  EngineVideoTransitionProc videoTransition = nullptr;
  EngineAudioTransitionProc audioTransition = nullptr;
  EngineTransitionExtraProc extra = nullptr;
  EngineUserDataDeleter deleter = nullptr;
};
