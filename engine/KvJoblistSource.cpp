// The job list's source filters: a file name resolves to a local path, whose source filter the
// graph picks, or to a processor's stream, served through an asynchronous reader.
#include <cctype>

#include "engine/KvJoblist.h"
#include "engine/StreamAdapter.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/dshow/filters/StreamSourceFilter.h"
#include "platform/win/WinStrings.h"

namespace {
// Ignores letter case and needs equal lengths: the loop covers all of b, and the final test turns
// away a longer a, so "MPEG" matches "mpeg" but "mpeg2" stops at n = 4 with size 5 and fails.
bool SameText(const std::string& a, const char* b) {
  size_t n = 0;
  for (; b[n]; ++n)
    if (n >= a.size() || std::tolower(static_cast<unsigned char>(a[n])) != std::tolower(static_cast<unsigned char>(b[n])))
      return false;
  return n == a.size();
}
}  // namespace

HRESULT KvJoblist::AddSourceFilter(IGraphBuilder* graph, const std::string& path, const std::string& type,
                                   const std::string& subtype, const std::string& filterName, IBaseFilter** filter) {
  if (!graph || !filter) return E_POINTER;
  *filter = nullptr;
  KvProviderStream* stream = nullptr;
  std::string local;
  // After a successful resolve, a non-null stream selects the asynchronous reader; otherwise local
  // goes to the graph.
  if (!ResolvePath(path, &stream, &local)) return VFW_E_NOT_FOUND;
  std::u16string name = win::Utf8ToWide(filterName);
  if (!stream) {
    std::u16string wide = win::Utf8ToWide(local);
    return graph->AddSourceFilter(wide.c_str(), name.c_str(), filter);
  }
  HRESULT hr = S_OK;
  auto* reader = new StreamSourceFilter("Stream Source", nullptr, new StreamAdapter(stream), &hr);
  // This reference keeps the reader alive through every step below and is dropped at the end on
  // success and failure alike; on success the graph and *filter hold references of their own.
  reader->NonDelegatingAddRef();
  if (SUCCEEDED(hr)) {
    // Types other than these leave the reader's subtype unset.
    if (SameText(type, "mpeg")) {
      reader->SetSubtype(SameText(subtype, "vcd") || SameText(subtype, "mpeg1") ? MEDIASUBTYPE_MPEG1System
                                                                               : MEDIASUBTYPE_MPEG2_PROGRAM);
    } else if (SameText(type, "avi") || SameText(type, "dvavi")) {
      reader->SetSubtype(MEDIASUBTYPE_Avi);
    }
    hr = graph->AddFilter(reader, name.c_str());
    // *filter is filled only once the graph has accepted the reader, so a refusal leaves it null.
    if (SUCCEEDED(hr)) hr = reader->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(filter));
  }
  reader->NonDelegatingRelease();
  return hr;
}
