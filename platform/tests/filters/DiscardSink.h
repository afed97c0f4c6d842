#pragma once
// A renderer that takes any media type and drops what it receives (no clock: at once).
#include <atomic>

#include "platform/dshow/CBaseRenderer.h"

namespace flt {
class DiscardSink final : public CBaseRenderer {
 public:
  DiscardSink() : CBaseRenderer(GUID_NULL, "discard sink", nullptr, &hr_) {}
  HRESULT CheckMediaType(const CMediaType*) override { return S_OK; }
  HRESULT DoRenderSample(IMediaSample*) override {
    ++samples;
    return S_OK;
  }
  HRESULT EndOfStream() override {
    ended = true;
    return CBaseRenderer::EndOfStream();
  }
  std::atomic<int> samples{0};
  std::atomic<bool> ended{false};

 private:
  HRESULT hr_ = S_OK;
};
}  // namespace flt
