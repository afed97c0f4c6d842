// Drives a splitter over the input bytes through its IAsyncReader input: open, then stream
// every exposed pin into a discarding sink until the streams end (bounded), then stop.
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

#include "platform/dshow/filters/Splitters.h"
#include "platform/tests/filters/DiscardSink.h"
#include "platform/tests/filters/FilterTestKit.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // The first byte picks the splitter and the announced subtype.
  const uint8_t pick = data[0] % 4;
  // The rest is the stream, and it is empty for a one-byte input. A first byte of 6 gives 6 % 4 =
  // 2, the wave parser.
  std::vector<uint8_t> bytes(data + 1, data + size);
  HRESULT hr = S_OK;
  CDemuxFilter* split = nullptr;
  GUID subtype;
  switch (pick) {
    case 0: split = new CMpeg1Splitter(nullptr, &hr); subtype = MEDIASUBTYPE_MPEG1System; break;
    case 1: split = new CMpeg2PsSplitter(nullptr, &hr); subtype = MEDIASUBTYPE_MPEG2_PROGRAM; break;
    case 2: split = new CWaveParser(nullptr, &hr); subtype = MEDIASUBTYPE_WAVE; break;
    default: split = new CQtMovieParser(nullptr, &hr); subtype = MEDIASUBTYPE_QTMovie; break;
  }
  split->NonDelegatingAddRef();
  auto* src = new flt::MemorySource(std::move(bytes), subtype);
  src->NonDelegatingAddRef();
  std::vector<flt::DiscardSink*> sinks;
  if (SUCCEEDED(src->Pin()->Connect(split->GetPin(0), nullptr))) {
    // Pin 0 is the input, so outputs start at 1. They are counted only after the input has
    // connected.
    for (int i = 1; i < split->GetPinCount(); ++i) {
      auto* s = new flt::DiscardSink;
      s->NonDelegatingAddRef();
      if (SUCCEEDED(split->GetPin(i)->Connect(s->GetPin(0), nullptr)))
        sinks.push_back(s);
      else
        s->NonDelegatingRelease();
    }
    // Sinks change state ahead of the splitter, so they are ready before it starts delivering.
    for (auto* s : sinks) s->Pause();
    split->Pause();
    for (auto* s : sinks) s->Run(0);
    split->Run(0);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // With no connected sink, all stays true and the loop ends on its first pass; otherwise a sink
    // that never ends costs about five seconds.
    for (;;) {
      bool all = true;
      for (auto* s : sinks) all = all && s->ended;
      if (all || std::chrono::steady_clock::now() > until) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Sinks stop first, so that a delivery waiting in one can return before the splitter is
    // stopped.
    for (auto* s : sinks) s->Stop();
    split->Stop();
    for (auto* s : sinks) {
      IPin* in = s->GetPin(0);
      IPin* peer = nullptr;
      if (SUCCEEDED(in->ConnectedTo(&peer))) {
        // Both ends are disconnected, since a connected pin holds a reference to its peer.
        // ConnectedTo adds one more, released here.
        peer->Disconnect();
        peer->Release();
      }
      in->Disconnect();
    }
    split->GetPin(0)->Disconnect();
    src->Pin()->Disconnect();
  }
  for (auto* s : sinks) s->NonDelegatingRelease();
  src->NonDelegatingRelease();
  split->NonDelegatingRelease();
  return 0;
}
