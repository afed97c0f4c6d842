#pragma once
// A generated clip: its frames come from the caller's user-clip class; its source is the
// engine's placeholder file.
#include "engine/KvClip.h"
#include "platform/win/WinTypes.h"

class KvUserClipClass;

class KvUserClip : public KvClip {
 public:
  // Calls the class's format callback at once; a width left at 0 makes the facade refuse it.
  KvUserClip(KvUserClipClass* cls, double start, double end, void* data, KvFile* placeholder);

  int ExtractFrame(EngineFrameProc proc, void* user, intptr_t a, intptr_t b) override;
  KvClipInst* CreateInst(KvTargetInst* inst, IGraphBuilder* graph) override;

  KvUserClipClass* GetClass() const { return class_; }
  void* GetData() const { return data_; }
  const BITMAPINFOHEADER& GetFormat() const { return format_; }

 protected:
  double LimitLength(double in, double length) override;

 private:
  KvUserClipClass* class_;
  void* data_;
  BITMAPINFOHEADER format_{};
};
