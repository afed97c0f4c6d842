/*
 * Connects a media file's source filter to a given pin by searching for a chain of decoders, and
 * can change the state of such a chain. BuildSourceGraph sets up a Builder and calls From, which
 * asks ChooseDecoder about each type a free output pin offers, adds the chosen filter and calls
 * itself on that filter. DirectConnect makes the final link once no decoder is needed. A branch
 * that fails is taken out before the next is tried. The Builder carries the graph, target and
 * flags through all levels of the recursion.
 */
#include "engine/GraphHelpers.h"

#include <cstring>
#include <vector>

#include "engine/CvtColorFilter.h"
#include "engine/Yuy2Filter.h"
#include "platform/com/ComCreate.h"
#include "platform/com/ComMemory.h"
#include "platform/dshow/CMediaType.h"
#include "platform/dshow/FilterSetup.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/win/WinStrings.h"

namespace {

// Accepts null and clears the pointer, so repeated calls do no harm.
template <class T>
void SafeRelease(T*& p) {
  if (p) {
    p->Release();
    p = nullptr;
  }
}

bool IsOneOf(const GUID& g, std::initializer_list<GUID> list) {
  for (const GUID& x : list)
    if (g == x) return true;
  return false;
}

// Turns a display name, as FindFilterName writes it, back into a filter. The caller owns the
// returned reference; nullptr means the name could not be parsed or bound.
IBaseFilter* BindDisplayName(IBindCtx* bc, const std::string& name) {
  IMoniker* m = nullptr;
  ULONG eaten = 0;
  std::u16string w = win::Utf8ToWide(name);
  if (FAILED(MkParseDisplayName(bc, w.c_str(), &eaten, &m)) || !m) return nullptr;
  IBaseFilter* f = nullptr;
  if (FAILED(m->BindToObject(bc, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)))) f = nullptr;
  m->Release();
  return f;
}

// Disconnects both ends of the pin's connection.
void Unlink(IGraphBuilder* graph, IPin* pin) {
  IPin* other = nullptr;
  if (SUCCEEDED(pin->ConnectedTo(&other)) && other) {
    // The graph's Disconnect breaks only the pin it is given, so the peer needs a call of its own.
    graph->Disconnect(other);
    other->Release();
  }
  graph->Disconnect(pin);
}

// Disconnects every pin of the filter and takes it out of the graph.  Output pins go first: a
// splitter drops its output pins when its input is disconnected.
void UnlinkPins(IGraphBuilder* graph, IBaseFilter* f, PIN_DIRECTION dir) {
  IEnumPins* e = nullptr;
  if (FAILED(f->EnumPins(&e)) || !e) return;
  // Pins are collected before any is disconnected, because a disconnection may change the filter's
  // pin list and upset the enumerator.
  std::vector<IPin*> pins;
  IPin* p = nullptr;
  ULONG got = 0;
  while (e->Next(1, &p, &got) == S_OK) {
    PIN_DIRECTION d;
    if (SUCCEEDED(p->QueryDirection(&d)) && d == dir)
      pins.push_back(p);
    else
      p->Release();
  }
  e->Release();
  for (IPin* q : pins) Unlink(graph, q);
  for (IPin* q : pins) q->Release();
}

void RemoveFilter(IGraphBuilder* graph, IBaseFilter* f) {
  UnlinkPins(graph, f, PINDIR_OUTPUT);
  UnlinkPins(graph, f, PINDIR_INPUT);
  // This drops the graph's reference; the caller still has to release its own.
  graph->RemoveFilter(f);
}

// The four-letter code of a subtype on the FourCC base.
bool FourccOf(const GUID& g, char code[4]) {
  if (!IsFourccSubtype(g)) return false;
  // The lowest byte is the first letter: Data1 0x44495658 gives 'X', 'V', 'I', 'D'. No terminating
  // zero is written, so callers must compare by length.
  for (int i = 0; i < 4; ++i) code[i] = static_cast<char>((g.Data1 >> (8 * i)) & 0xFF);
  return true;
}

// State of one chain search, shared by every level of From. Graph and target are borrowed from the
// caller, and BuildSourceGraph creates and releases the bind context.
struct Builder {
  IGraphBuilder* graph;
  IPin* target;
  int wantVideo;
  int preview;
  IBindCtx* bc = nullptr;
  bool windowsMedia = false;
  // Set by From when it meets a DivX or XviD type and read by DirectConnect further down the
  // chain; it then stays set for the rest of the search.
  bool converterNeeded = false;

  HRESULT DirectConnect(IPin* p, const AM_MEDIA_TYPE* t);
  HRESULT From(IBaseFilter* current);
  IBaseFilter* Create(const GUID* answer, const std::string& name);
};

// Step for a type that needs no decoder: straight to the target, through the colour converter
// when a DivX or XviD decoder went before, or through the ACM Wrapper for audio.
HRESULT Builder::DirectConnect(IPin* p, const AM_MEDIA_TYPE* t) {
  HRESULT hr = E_FAIL;
  if (converterNeeded) {
    auto* cvt = new (std::nothrow) CvtColorFilter;
    if (cvt) {
      // This reference keeps the converter alive through the attempts below, even after
      // RemoveFilter has made the graph let go of it.
      cvt->NonDelegatingAddRef();
      IBaseFilter* f = cvt;
      if (SUCCEEDED(graph->AddFilter(f, u"Color Converter"))) {
        IPin* in = dshow::FirstPin(f, PINDIR_INPUT);
        IPin* out = dshow::FirstPin(f, PINDIR_OUTPUT);
        CMediaType rgb32(&MEDIATYPE_Video), rgb24(&MEDIATYPE_Video);
        rgb32.subtype = MEDIASUBTYPE_RGB32;
        rgb24.subtype = MEDIASUBTYPE_RGB24;
        if (in && out) {
          // The converter is fed RGB32 and gives RGB24, so the offered type t plays no part on
          // this path.
          hr = graph->ConnectDirect(p, in, &rgb32);
          if (SUCCEEDED(hr)) {
            hr = graph->ConnectDirect(out, target, &rgb24);
            if (FAILED(hr)) Unlink(graph, in);
          }
        } else {
          hr = E_FAIL;
        }
        SafeRelease(in);
        SafeRelease(out);
        if (FAILED(hr)) RemoveFilter(graph, f);  // nothing half-connected stays behind
      }
      cvt->NonDelegatingRelease();
    }
  } else {
    hr = graph->ConnectDirect(p, target, t);
  }
  // Only audio gets here after a failed direct link. If the wrapper cannot be created or added, hr
  // keeps the earlier failure and the last fallback still runs.
  if (FAILED(hr) && !wantVideo) {
    IBaseFilter* acm = nullptr;
    if (SUCCEEDED(CoCreateInstance(CLSID_ACMWrapper, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                   reinterpret_cast<void**>(&acm)))) {
      if (SUCCEEDED(graph->AddFilter(acm, u"ACM Wrapper"))) {
        IPin* in = dshow::FirstPin(acm, PINDIR_INPUT);
        IPin* out = dshow::FirstPin(acm, PINDIR_OUTPUT);
        hr = in && out ? graph->ConnectDirect(p, in, t) : E_FAIL;
        // No type is given, so the wrapper and the target settle the output format themselves.
        if (SUCCEEDED(hr)) hr = graph->ConnectDirect(out, target, nullptr);
        SafeRelease(in);
        SafeRelease(out);
        if (FAILED(hr)) RemoveFilter(graph, acm);
      }
      acm->Release();
    }
  }
  // Connect, unlike ConnectDirect, lets the graph manager insert filters of its own choice.
  if (FAILED(hr)) hr = graph->Connect(p, target);
  return hr;
}

// Makes the filter in one of three ways: by display name, as the engine's own Yuy2Filter, or by
// class identifier. The result carries one reference for the caller and is not yet in the graph;
// nullptr means it could not be made.
IBaseFilter* Builder::Create(const GUID* answer, const std::string& name) {
  IBaseFilter* f = nullptr;
  if ((*answer == CLSID_AVIDec || *answer == CLSID_ACMWrapper) && !name.empty()) {
    f = BindDisplayName(bc, name);
  } else if (*answer == CLSID_Yuy2FilterMarker) {
    auto* y = new (std::nothrow) Yuy2Filter;
    if (y) {
      y->NonDelegatingAddRef();
      f = y;
    }
  } else if (FAILED(CoCreateInstance(*answer, nullptr, CLSCTX_ALL, IID_IBaseFilter, reinterpret_cast<void**>(&f)))) {
    f = nullptr;
  }
  if (!f) return nullptr;
  if (*answer == CLSID_Mpeg2VideoDecoder) {
    IMpeg2DecoderConfig* cfg = nullptr;
    if (SUCCEEDED(f->QueryInterface(IID_IMpeg2DecoderConfig, reinterpret_cast<void**>(&cfg))) && cfg) {
      cfg->SetSkipPictures(0);
      // Accurate decoding is asked for unless the chain is built for preview.
      cfg->SetAccurateDecoding(preview == 0 ? 1 : 0);
      cfg->SetRgbOutput(1);
      cfg->Release();
    }
  } else if (*answer == CLSID_DVVideoCodec) {
    IIPDVDec* dv = nullptr;
    if (SUCCEEDED(f->QueryInterface(IID_IIPDVDec, reinterpret_cast<void**>(&dv))) && dv) {
      dv->put_IPDisplay(DVRESOLUTION_FULL);
      dv->Release();
    }
  }
  return f;
}

// Walks down from the filter: the first choice that reaches the target wins; a filter whose
// chain cannot reach it is taken out again and the next choice is tried.
HRESULT Builder::From(IBaseFilter* current) {
  IEnumPins* pins = nullptr;
  HRESULT hr = current->EnumPins(&pins);
  if (FAILED(hr) || !pins) return FAILED(hr) ? hr : E_FAIL;
  std::vector<IPin*> outs;
  {
    IPin* p = nullptr;
    ULONG got = 0;
    while (pins->Next(1, &p, &got) == S_OK) {
      PIN_DIRECTION d;
      IPin* peer = nullptr;
      // ConnectedTo fails on an unconnected pin, so this keeps just the free output pins, along
      // with the references the enumerator gave.
      if (SUCCEEDED(p->QueryDirection(&d)) && d == PINDIR_OUTPUT && FAILED(p->ConnectedTo(&peer)))
        outs.push_back(p);
      else
        p->Release();
      SafeRelease(peer);
    }
    pins->Release();
  }
  HRESULT result = E_FAIL;
  bool done = false;
  for (IPin* p : outs) {
    if (done) break;
    IEnumMediaTypes* types = nullptr;
    if (FAILED(p->EnumMediaTypes(&types)) || !types) continue;
    // First pass: a type that needs no decoder goes straight on.
    AM_MEDIA_TYPE* t = nullptr;
    ULONG got = 0;
    // Going through all types for a direct link first means a decoder is not used needlessly: if a
    // pin offers YUY2 and then RGB24, YUY2 is passed over here and RGB24 is tried.
    while (!done && types->Next(1, &t, &got) == S_OK) {
      std::string name;
      const GUID* answer = ChooseDecoder(t, wantVideo, &name, windowsMedia ? 1 : 0);
      if (answer && *answer == GUID_NULL) {
        result = DirectConnect(p, t);
        done = SUCCEEDED(result);
      }
      DeleteMediaType(t);
    }
    // Second pass: decoders.
    types->Reset();
    while (!done && types->Next(1, &t, &got) == S_OK) {
      std::string name;
      const GUID* answer = ChooseDecoder(t, wantVideo, &name, windowsMedia ? 1 : 0);
      char code[4];
      // Three letters cover codes such as DIVX and DIV3. The flag has to be set before From goes
      // on to the decoder, whose output is linked by DirectConnect.
      if (wantVideo && answer && *answer != GUID_NULL && FourccOf(t->subtype, code) &&
          (std::memcmp(code, "DIV", 3) == 0 || std::memcmp(code, "XVID", 4) == 0))
        converterNeeded = true;
      if (!answer || *answer == GUID_NULL) {
        DeleteMediaType(t);
        continue;
      }
      std::vector<std::string> names{name};
      bool acmByName = *answer == CLSID_ACMWrapper && !name.empty();
      // Attempt 0 uses the name from ChooseDecoder, which is match 0; attempt 1 asks for match 1,
      // and so on until no match is left or a filter cannot be made. Other decoders get a single
      // attempt.
      for (size_t attempt = 0; !done; ++attempt) {
        if (attempt > 0) {
          // The preferred ACM decoder refused: its further matches in turn.
          std::string next;
          if (!acmByName || !FindFilterName(t, &next, static_cast<int>(attempt))) break;
          name = next;
        }
        IBaseFilter* f = Create(answer, name);
        if (!f) break;
        // Both filters must be in the graph before their pins can be connected.
        if (SUCCEEDED(graph->AddFilter(f, nullptr))) {
          IPin* in = dshow::FirstPin(f, PINDIR_INPUT);
          HRESULT c = in ? graph->ConnectDirect(p, in, nullptr) : E_FAIL;
          SafeRelease(in);
          if (SUCCEEDED(c)) {
            // For these two handlers the rest of the way is left to the graph manager instead of
            // being searched type by type.
            if (*answer == CLSID_LegacyAsfVideoHandler || *answer == CLSID_LegacyAsfAudioHandler) {
              IPin* out = dshow::FirstPin(f, PINDIR_OUTPUT);
              result = out ? graph->Connect(out, target) : E_FAIL;
              SafeRelease(out);
            } else {
              // The decoder's output pins are now treated like the source's, so a splitter, a
              // decoder and the final link each take one level.
              result = From(f);
            }
            done = SUCCEEDED(result);
          }
          // Also cuts the link to p, leaving the pin free for the next attempt or type.
          if (!done) RemoveFilter(graph, f);
        }
        f->Release();
        if (!acmByName) break;
      }
      DeleteMediaType(t);
    }
    types->Release();
  }
  // Last resort: the graph manager's own connection from this filter's free output pins.
  for (IPin* p : outs) {
    // This runs at every level, so the deepest filter tries the graph manager's connection before
    // the level above gives up on it and turns to its next choice.
    if (done) break;
    IPin* peer = nullptr;
    if (SUCCEEDED(p->ConnectedTo(&peer))) {
      SafeRelease(peer);
      continue;
    }
    HRESULT c = graph->Connect(p, target);
    if (SUCCEEDED(c)) {
      result = c;
      done = true;
    }
  }
  for (IPin* p : outs) p->Release();
  return done ? result : E_FAIL;
}

}  // namespace

// The name is cleared first, so it is empty whenever the result is 0.
int FindFilterName(const AM_MEDIA_TYPE* type, std::string* name, int skip) {
  if (name) name->clear();
  if (!type || !name) return 0;
  IFilterMapper2* mapper = nullptr;
  if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2,
                              reinterpret_cast<void**>(&mapper))) ||
      !mapper)
    return 0;
  GUID pair[2] = {type->majortype, type->subtype};
  IEnumMoniker* e = nullptr;
  int found = 0;
  // Asks for exact matches with at least preferred merit that have an input pin for this pair of
  // major type and subtype.
  if (SUCCEEDED(mapper->EnumMatchingFilters(&e, 0, TRUE, MERIT_PREFERRED, TRUE, 1, pair, nullptr, nullptr, FALSE,
                                            FALSE, 0, nullptr, nullptr, nullptr)) &&
      e) {
    IMoniker* m = nullptr;
    ULONG got = 0;
    int index = 0;
    while (!found && e->Next(1, &m, &got) == S_OK) {
      // With skip 2, indexes 0 and 1 are passed over and the third match is taken. The test holds
      // once at most, so a match whose name cannot be read gives 0, not the next one.
      if (index++ == skip) {
        IBindCtx* bc = nullptr;
        LPOLESTR text = nullptr;
        if (SUCCEEDED(CreateBindCtx(0, &bc)) && SUCCEEDED(m->GetDisplayName(bc, nullptr, &text)) && text) {
          *name = win::WideToUtf8(text);
          CoTaskMemFree(text);
          found = 1;
        }
        SafeRelease(bc);
      }
      m->Release();
    }
    e->Release();
  }
  mapper->Release();
  return found;
}

// The order of the tests decides, since special subtypes must be caught before the general format
// tests. Results point to constants, so callers free nothing and compare by value. The name is
// touched only where FindFilterName is called.
const GUID* ChooseDecoder(const AM_MEDIA_TYPE* type, int wantVideo, std::string* name, int windowsMediaSource) {
  if (!type) return nullptr;
  const GUID& major = type->majortype;
  const GUID& sub = type->subtype;
  const GUID& format = type->formattype;
  if (major == MEDIATYPE_Stream) {
    if (sub == MEDIASUBTYPE_Avi) return &CLSID_AviSplitter;
    if (sub == MEDIASUBTYPE_Asf) return nullptr;
    if (IsOneOf(sub, {MEDIASUBTYPE_MPEG1System, MEDIASUBTYPE_MPEG1VideoCD, MEDIASUBTYPE_MPEG1Video}))
      return &CLSID_MPEG1Splitter;
    // A stream without a subtype is treated as an MPEG-2 program stream.
    if (sub == MEDIASUBTYPE_MPEG2_PROGRAM || sub == GUID_NULL) return &CLSID_Mpeg2PsSplitter;
    if (sub == MEDIASUBTYPE_WAVE) return wantVideo ? nullptr : &CLSID_WAVEParser;
    if (sub == MEDIASUBTYPE_QTMovie) return &CLSID_QTMovieParser;
    return nullptr;
  }
  if (major == MEDIATYPE_Interleaved) {
    if (IsOneOf(sub, {MEDIASUBTYPE_dvsd, MEDIASUBTYPE_dvhd, MEDIASUBTYPE_dvsl})) return &CLSID_DVSplitter;
    return nullptr;
  }
  if (major == MEDIATYPE_Video && wantVideo) {
    if (sub == MEDIASUBTYPE_MPEG1Payload || sub == MEDIASUBTYPE_MPEG1Packet) return &CLSID_CMpegVideoCodec;
    if (sub == MEDIASUBTYPE_MPEG2_VIDEO) return &CLSID_Mpeg2VideoDecoder;
    // Must come before the FORMAT_VideoInfo test, which would send RGB24 to the AVI Decompressor.
    // RGB24 with FORMAT_VideoInfo2 falls through to the Yuy2Filter marker.
    if (sub == MEDIASUBTYPE_RGB24 && format != FORMAT_VideoInfo2) return &GUID_NULL;
    if (IsOneOf(sub, {MEDIASUBTYPE_dvsd, MEDIASUBTYPE_dvhd, MEDIASUBTYPE_dvsl})) return &CLSID_DVVideoCodec;
    if (format == FORMAT_VideoInfo) {
      // Only Windows Media sources look up a registered decoder by name; for others the name stays
      // as it was and Create uses the class identifier.
      if (windowsMediaSource && name) FindFilterName(type, name, 0);
      return &CLSID_AVIDec;
    }
    if (format == FORMAT_VideoInfo2) return &CLSID_Yuy2FilterMarker;
    return nullptr;
  }
  const bool audioMajor = major == MEDIATYPE_Audio;
  const bool pesMajor = major == MEDIATYPE_DVD_ENCRYPTED_PACK || major == MEDIATYPE_MPEG2_PES;
  if (audioMajor && !wantVideo) {
    if (IsOneOf(sub, {MEDIASUBTYPE_MPEG1Audio, MEDIASUBTYPE_MPEG1Payload, MEDIASUBTYPE_MPEG1AudioPayload}))
      return &CLSID_CMpegAudioCodec;
  }
  if ((audioMajor || pesMajor) && !wantVideo) {
    if (sub == MEDIASUBTYPE_MPEG2_AUDIO) return &CLSID_Mpeg2AudioDecoder;
    if (sub == MEDIASUBTYPE_DOLBY_AC3) return &CLSID_TonalaxAc3Decoder;
    if (sub == MEDIASUBTYPE_DVD_LPCM_AUDIO) return &CLSID_DvdLpcmDecoder;
    // The remaining tests apply to plain audio; packet types with another subtype have no decoder
    // here.
    if (pesMajor) return nullptr;
    // PCM usually carries FORMAT_WaveFormatEx too, so testing it later would send it through the
    // ACM Wrapper.
    if (sub == MEDIASUBTYPE_PCM) return &GUID_NULL;
    if (format == FORMAT_WaveFormatEx) {
      if (name) FindFilterName(type, name, 0);
      return &CLSID_ACMWrapper;
    }
    return nullptr;
  }
  if (major == MEDIATYPE_LegacyAsf) {
    if (wantVideo && sub == MEDIASUBTYPE_AsfVideoMedia) return &CLSID_LegacyAsfVideoHandler;
    if (!wantVideo && sub == MEDIASUBTYPE_AsfAudioMedia) return &CLSID_LegacyAsfAudioHandler;
  }
  return nullptr;
}

// The source must already be in the graph, as must the filter that owns the target pin. All three
// pointers stay the caller's.
HRESULT BuildSourceGraph(IGraphBuilder* graph, IBaseFilter* source, IPin* target, int wantVideo, int preview) {
  if (!graph || !source || !target) return E_POINTER;
  Builder b{graph, target, wantVideo, preview};
  HRESULT hr = CreateBindCtx(0, &b.bc);
  if (FAILED(hr)) return hr;
  IUnknown* wm = nullptr;
  // The header interface serves only as a sign of a Windows Media source and is released at once.
  if (SUCCEEDED(source->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&wm))) && wm) {
    b.windowsMedia = true;
    wm->Release();
  }
  hr = b.From(source);
  // Released after the search, because Create binds display names through it.
  b.bc->Release();
  return hr;
}

// Goes from an input pin to its peer, the peer's filter and that filter's first input pin, then
// repeats. For target, decoder, splitter and source it changes the decoder, then the splitter,
// then the source; the filter owning the starting pin is left alone. A null pin gives S_OK with
// nothing done.
HRESULT SetFilterChainState(IPin* pin, int operation) {
  IPin* current = pin;
  if (current) current->AddRef();
  while (current) {
    IPin* up = nullptr;
    HRESULT hr = current->ConnectedTo(&up);
    current->Release();
    current = nullptr;
    // A broken link ends the walk with a failure, though filters nearer the starting pin have
    // already changed state.
    if (FAILED(hr) || !up) return FAILED(hr) ? hr : E_FAIL;
    PIN_INFO info{};
    hr = up->QueryPinInfo(&info);
    up->Release();
    if (FAILED(hr) || !info.pFilter) return FAILED(hr) ? hr : E_FAIL;
    IBaseFilter* f = info.pFilter;
    if (operation == 2)
      f->Run(0);
    else if (operation == 1)
      f->Pause();
    else
      f->Stop();
    current = dshow::FirstPin(f, PINDIR_INPUT);
    // QueryPinInfo returned the filter with a reference, which is held until its next input pin
    // has been found.
    f->Release();
    // A filter without an input pin is the source, so the whole chain has been walked.
    if (!current) return S_OK;
  }
  return S_OK;
}
