/*
 * Walks filters and connections through the COM enumerators, and takes whole graphs apart. PinsOf
 * and NthPin enumerate one filter's pins; IsUpstream and IsRenderer build on PinsOf, and
 * IsUpstream climbs from each input pin through its peer to the filter behind it. Pins and filters
 * handed out carry a reference, so a list from PinsOf has to go through ReleaseAll.
 */
#include "platform/dshow/PinHelpers.h"

namespace dshow {

std::vector<IPin*> PinsOf(IBaseFilter* f, PIN_DIRECTION want) {
  std::vector<IPin*> out;
  IEnumPins* e = nullptr;
  if (FAILED(f->EnumPins(&e)) || !e) return out;
  IPin* p = nullptr;
  while (e->Next(1, &p, nullptr) == S_OK) {
    PIN_DIRECTION d;
    // A pin that can't tell its direction is released like one of the wrong direction.
    if (SUCCEEDED(p->QueryDirection(&d)) && d == want) {
      out.push_back(p);
    } else {
      p->Release();
    }
  }
  e->Release();
  return out;
}

void ReleaseAll(std::vector<IPin*>& pins) {
  for (IPin* p : pins) p->Release();
  pins.clear();
}

bool PinConnected(IPin* p) {
  IPin* other = nullptr;
  if (SUCCEEDED(p->ConnectedTo(&other)) && other) {
    other->Release();
    return true;
  }
  return false;
}

IBaseFilter* FilterOf(IPin* p) {
  PIN_INFO info{};
  if (FAILED(p->QueryPinInfo(&info))) return nullptr;
  // QueryPinInfo has already added a reference to pFilter, and it passes straight to the caller.
  return info.pFilter;
}

// The guard counts levels and ends the climb beyond 64, so a loop in the graph can't recurse
// forever.
bool IsUpstream(IBaseFilter* candidate, IBaseFilter* f, int guard) {
  if (!f || guard > 64) return false;
  if (candidate == f) return true;
  bool found = false;
  std::vector<IPin*> ins = PinsOf(f, PINDIR_INPUT);
  for (IPin* p : ins) {
    IPin* up = nullptr;
    // Testing found first matters: once it is set, ConnectedTo is not called and no peer is left
    // to release.
    if (found || FAILED(p->ConnectedTo(&up)) || !up) continue;
    if (IBaseFilter* uf = FilterOf(up)) {
      found = IsUpstream(candidate, uf, guard + 1);
      uf->Release();
    }
    up->Release();
  }
  ReleaseAll(ins);
  return found;
}

bool IsRenderer(IBaseFilter* f) {
  std::vector<IPin*> outs = PinsOf(f, PINDIR_OUTPUT);
  std::vector<IPin*> ins = PinsOf(f, PINDIR_INPUT);
  bool connectedIn = false;
  for (IPin* p : ins) connectedIn = connectedIn || PinConnected(p);
  bool result = outs.empty() && connectedIn;
  ReleaseAll(outs);
  ReleaseAll(ins);
  return result;
}

IPin* NthPin(IBaseFilter* f, PIN_DIRECTION dir, int n) {
  IEnumPins* e = nullptr;
  if (!f || FAILED(f->EnumPins(&e)) || !e) return nullptr;
  IPin* p = nullptr;
  ULONG got = 0;
  while (e->Next(1, &p, &got) == S_OK) {
    PIN_DIRECTION d;
    // Only pins of the right direction count down n, because the test on n comes last. With n = 1
    // the first match makes it 0 and the second is returned.
    if (SUCCEEDED(p->QueryDirection(&d)) && d == dir && n-- == 0) {
      e->Release();
      return p;
    }
    p->Release();
  }
  e->Release();
  return nullptr;
}

void TakeGraphApart(IFilterGraph* g, unsigned teardown) {
  if (!g) return;
  if (teardown & kTeardownStop) {
    IMediaControl* mc = nullptr;
    if (SUCCEEDED(g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc))) && mc) {
      mc->Stop();
      mc->Release();
    }
  }
  // The filters are collected first, since removing them during the enumeration would put the
  // enumerator out of step.
  std::vector<IBaseFilter*> all;
  IEnumFilters* e = nullptr;
  if (SUCCEEDED(g->EnumFilters(&e)) && e) {
    IBaseFilter* f = nullptr;
    ULONG got = 0;
    while (e->Next(1, &f, &got) == S_OK) all.push_back(f);
    e->Release();
  }
  // Pins may go away as connections break: the walk starts again after each one.
  for (PIN_DIRECTION dir : {PINDIR_OUTPUT, PINDIR_INPUT})
    for (IBaseFilter* f : all)
      for (bool again = true; again;) {
        again = false;
        IEnumPins* pe = nullptr;
        if (FAILED(f->EnumPins(&pe)) || !pe) break;
        IPin* p = nullptr;
        ULONG got = 0;
        while (!again && pe->Next(1, &p, &got) == S_OK) {
          PIN_DIRECTION d;
          IPin* other = nullptr;
          if (SUCCEEDED(p->QueryDirection(&d)) && d == dir && SUCCEEDED(p->ConnectedTo(&other)) && other) {
            // Disconnect clears one end only, so both pins of the connection need a call.
            g->Disconnect(other);
            g->Disconnect(p);
            other->Release();
            again = true;
          }
          p->Release();
        }
        pe->Release();
      }
  if (teardown & kTeardownRemoveFilters)
    for (IBaseFilter* f : all) g->RemoveFilter(f);
  for (IBaseFilter* f : all) f->Release();
}

}  // namespace dshow
