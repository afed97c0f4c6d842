/*
 * Finds out what streams a file holds by building a short-lived filter graph around it.
 * put_Filename does all the work: it adds a source, tries registered filters until one connects,
 * records each output pin's first media type and duration, and takes the graph down. The getters
 * then answer from that record for the stream chosen with put_CurrentStream, without touching the
 * file again. A load-time initializer registers the class for creation by CLSID_MediaDet.
 */
#include "platform/dshow/filters/MediaDet.h"

#include <new>

#include "platform/com/ComCreate.h"
#include "platform/com/ComMemory.h"
#include "platform/dshow/FilterSetup.h"
#include "platform/dshow/PinHelpers.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/win/WinMediaTypes.h"

namespace {

// The lambda returns a value only so that the registration can run as the initializer of a
// namespace-scope constant.
const bool g_registered = [] {
  com::RegisterBuiltinClass(CLSID_MediaDet, [](IUnknown* outer, REFIID riid, void** ppv) {
    return dshow::CreateLayerObject(&CMediaDet::CreateInstance, outer, riid, ppv);
  });
  return true;
}();

}  // namespace

CMediaDet::CMediaDet(LPUNKNOWN outer, HRESULT* phr) : CUnknown("MediaDet", outer, phr) {}
CMediaDet::~CMediaDet() = default;

CUnknown* CMediaDet::CreateInstance(LPUNKNOWN outer, HRESULT* phr) {
  auto* d = new (std::nothrow) CMediaDet(outer, phr);
  if (!d && phr) *phr = E_OUTOFMEMORY;
  return d;
}

HRESULT CMediaDet::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaDet) return GetInterface(static_cast<IMediaDet*>(this), ppv);
  return CUnknown::NonDelegatingQueryInterface(riid, ppv);
}

// Leaves m_name alone; resetting m_current together with the list keeps the index from pointing
// past a shorter new one.
void CMediaDet::Clear() {
  m_streams.clear();
  m_current = 0;
}

// The old streams are dropped and the name stored before anything can fail. After an error
// get_Filename therefore returns the new name, while the stream list is empty.
HRESULT CMediaDet::put_Filename(BSTR name) {
  if (!name) return E_POINTER;
  Clear();
  m_name = name;
  IGraphBuilder* g = nullptr;
  HRESULT hr = CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                reinterpret_cast<void**>(&g));
  if (FAILED(hr) || !g) return FAILED(hr) ? hr : E_FAIL;
  IBaseFilter* source = nullptr;
  hr = g->AddSourceFilter(m_name.c_str(), u"file", &source);
  if (FAILED(hr) || !source) {
    // The graph is dismantled before its last reference goes, on this path as on the normal one.
    dshow::TakeGraphApart(g);
    g->Release();
    return FAILED(hr) ? hr : E_FAIL;
  }
  IPin* out = dshow::FirstPin(source, PINDIR_OUTPUT);
  IBaseFilter* splitter = nullptr;
  IFilterMapper2* mapper = nullptr;
  IEnumMediaTypes* et = nullptr;
  // If any of these steps fails, splitter stays null and the method ends with
  // VFW_E_INVALID_FILE_FORMAT.
  if (out && SUCCEEDED(out->EnumMediaTypes(&et)) && et &&
      SUCCEEDED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_ALL, IID_IFilterMapper2,
                                 reinterpret_cast<void**>(&mapper))) &&
      mapper) {
    AM_MEDIA_TYPE* t = nullptr;
    ULONG got = 0;
    // The outer loop follows the source pin's types in the order offered, the inner one the
    // mapper's candidates for that type. The first connection ends both.
    while (!splitter && et->Next(1, &t, &got) == S_OK) {
      GUID pair[2] = {t->majortype, t->subtype};
      IEnumMoniker* em = nullptr;
      // MERIT_DO_NOT_USE + 1 as the floor leaves out filters registered as not for automatic use;
      // the one type pair limits the search to filters with a matching input.
      if (SUCCEEDED(mapper->EnumMatchingFilters(&em, 0, FALSE, MERIT_DO_NOT_USE + 1, TRUE, 1, pair, nullptr, nullptr,
                                                FALSE, FALSE, 0, nullptr, nullptr, nullptr)) &&
          em) {
        IMoniker* m = nullptr;
        while (!splitter && em->Next(1, &m, &got) == S_OK) {
          IBaseFilter* f = nullptr;
          if (SUCCEEDED(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f))) && f) {
            IPin* in = dshow::FirstPin(f, PINDIR_INPUT);
            // A filter must be in the graph before it can be connected. ConnectDirect adds no
            // filters in between, so success proves that this one reads the source's output
            // itself. Its reference is then kept in splitter; a rejected candidate is removed and
            // released.
            if (SUCCEEDED(g->AddFilter(f, nullptr)) && in && SUCCEEDED(g->ConnectDirect(out, in, nullptr)))
              splitter = f;
            else {
              g->RemoveFilter(f);
              f->Release();
            }
            if (in) in->Release();
          }
          m->Release();
        }
        em->Release();
      }
      DeleteMediaType(t);
    }
  }
  if (et) et->Release();
  if (mapper) mapper->Release();
  if (out) out->Release();
  if (splitter) {
    IEnumPins* pins = nullptr;
    if (SUCCEEDED(splitter->EnumPins(&pins)) && pins) {
      IPin* p = nullptr;
      ULONG got = 0;
      while (pins->Next(1, &p, &got) == S_OK) {
        PIN_DIRECTION d;
        IEnumMediaTypes* e = nullptr;
        if (SUCCEEDED(p->QueryDirection(&d)) && d == PINDIR_OUTPUT && SUCCEEDED(p->EnumMediaTypes(&e)) && e) {
          AM_MEDIA_TYPE* t = nullptr;
          // Only the pin's preferred type is recorded. An output pin offering none is skipped, so
          // stream numbers count recorded streams, not pins: if the second of three output pins
          // has no type, the streams are 0 and 1.
          if (e->Next(1, &t, &got) == S_OK) {
            Stream s;
            s.type = *t;
            IMediaSeeking* seek = nullptr;
            LONGLONG dur = 0;
            if (SUCCEEDED(p->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek))) && seek) {
              // Durations come in 100-nanosecond units: 50,000,000 becomes 5.0 seconds. A pin
              // without seeking, or whose GetDuration fails, keeps length 0.
              if (SUCCEEDED(seek->GetDuration(&dur))) s.length = static_cast<double>(dur) * 1e-7;
              seek->Release();
            }
            m_streams.push_back(std::move(s));
            DeleteMediaType(t);
          }
          e->Release();
        }
        p->Release();
      }
      pins->Release();
    }
    splitter->Release();
  }
  source->Release();
  dshow::TakeGraphApart(g);
  g->Release();
  // The splitter's reference is already gone, so the pointer is only tested, not used. S_OK means
  // that a filter connected; the stream list can still be empty.
  return splitter ? S_OK : VFW_E_INVALID_FILE_FORMAT;
}

HRESULT CMediaDet::get_Filename(BSTR* name) {
  if (!name) return E_POINTER;
  *name = SysAllocString(m_name.c_str());
  return *name ? S_OK : E_OUTOFMEMORY;
}
HRESULT CMediaDet::get_OutputStreams(LONG* count) {
  if (!count) return E_POINTER;
  *count = static_cast<LONG>(m_streams.size());
  return S_OK;
}
HRESULT CMediaDet::get_CurrentStream(LONG* stream) {
  if (!stream) return E_POINTER;
  *stream = m_current;
  return S_OK;
}
HRESULT CMediaDet::put_CurrentStream(LONG stream) {
  // With no streams every number is refused, 0 included.
  if (stream < 0 || stream >= static_cast<LONG>(m_streams.size())) return E_INVALIDARG;
  m_current = stream;
  return S_OK;
}
HRESULT CMediaDet::get_StreamType(GUID* type) {
  if (!type) return E_POINTER;
  // m_current is 0 even when there are no streams, so this test has to precede the indexing here
  // and in the other stream getters.
  if (m_streams.empty()) return E_INVALIDARG;
  *type = m_streams[static_cast<size_t>(m_current)].type.majortype;
  return S_OK;
}
HRESULT CMediaDet::get_StreamMediaType(AM_MEDIA_TYPE* type) {
  if (!type) return E_POINTER;
  if (m_streams.empty()) return E_INVALIDARG;
  // The caller receives its own format block and has to free it.
  return CopyMediaType(type, &m_streams[static_cast<size_t>(m_current)].type);
}
HRESULT CMediaDet::get_StreamLength(double* seconds) {
  if (!seconds) return E_POINTER;
  if (m_streams.empty()) return E_INVALIDARG;
  *seconds = m_streams[static_cast<size_t>(m_current)].length;
  return S_OK;
}
HRESULT CMediaDet::get_FrameRate(double* rate) {
  if (!rate) return E_POINTER;
  if (m_streams.empty()) return E_INVALIDARG;
  const CMediaType& t = m_streams[static_cast<size_t>(m_current)].type;
  if (t.majortype != MEDIATYPE_Video) return VFW_E_INVALIDMEDIATYPE;
  REFERENCE_TIME ft = 0;
  // The MPEG format blocks begin with the matching VIDEOINFOHEADER or VIDEOINFOHEADER2, so the
  // frame time is read the same way. A time of 400,000 gives 1e7 / 400,000 = 25 frames a second; a
  // missing or non-positive time gives 0 with S_OK.
  if ((t.formattype == FORMAT_VideoInfo || t.formattype == FORMAT_MPEGVideo) && t.cbFormat >= sizeof(VIDEOINFOHEADER))
    ft = reinterpret_cast<const VIDEOINFOHEADER*>(t.pbFormat)->AvgTimePerFrame;
  else if ((t.formattype == FORMAT_VideoInfo2 || t.formattype == FORMAT_MPEG2Video) &&
           t.cbFormat >= sizeof(VIDEOINFOHEADER2))
    ft = reinterpret_cast<const VIDEOINFOHEADER2*>(t.pbFormat)->AvgTimePerFrame;
  *rate = ft > 0 ? 1e7 / static_cast<double>(ft) : 0;
  return S_OK;
}
// Not offered: filters given directly, type names and bitmap grabbing.
HRESULT CMediaDet::get_Filter(IUnknown**) { return E_NOTIMPL; }
HRESULT CMediaDet::put_Filter(IUnknown*) { return E_NOTIMPL; }
HRESULT CMediaDet::get_StreamTypeB(BSTR*) { return E_NOTIMPL; }
HRESULT CMediaDet::GetBitmapBits(double, LONG*, char*, LONG, LONG) { return E_NOTIMPL; }
HRESULT CMediaDet::WriteBitmapBits(double, LONG, LONG, BSTR) { return E_NOTIMPL; }
HRESULT CMediaDet::GetSampleGrabber(IUnknown**) { return E_NOTIMPL; }
HRESULT CMediaDet::EnterBitmapGrabMode(double) { return E_NOTIMPL; }
