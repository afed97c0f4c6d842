/*
 * Caches one thumbnail per timeline object: the first request lets ExtractFrame fill thumb_
 * through the callback, and DropThumbnail frees it, so the next request extracts again.
 */
#include "engine/KvEditObj.h"

#include "engine/OnThumbnail.h"

KvEditObj::~KvEditObj() { DropThumbnail(); }

HBITMAP KvEditObj::GetThumbnail() {
  if (!thumb_) ExtractFrame(OnThumbnail, &thumb_, 0, 0);
  return thumb_;
}

int KvEditObj::ExtractFrame(EngineFrameProc, void*, intptr_t, intptr_t) { return 0; }
void* KvEditObj::ShowInfo(void*, void*) { return nullptr; }
KvFile* KvEditObj::GetSource() { return nullptr; }
double KvEditObj::GetFrameRate() { return frameRate_; }

void KvEditObj::DropThumbnail() {
  if (thumb_) DeleteBitmap(thumb_);
  thumb_ = nullptr;
}
