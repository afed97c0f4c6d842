/*
 * Holds the parts of the three graph controls that need the full FilterGraph type. The IUnknown
 * methods forward to the graph's owner, so a reference taken on a control keeps that owner alive,
 * and QueryInterface can reach whatever the owner exposes. Each Find asks the graph for one
 * interface, which the inline forwarding methods then call and release.
 */
#include "platform/dshow/GraphControls.h"

#include "platform/dshow/FilterGraph.h"

HRESULT GraphVideoWindow::QueryInterface(REFIID riid, void** ppv) { return m_graph->GetOwner()->QueryInterface(riid, ppv); }
ULONG GraphVideoWindow::AddRef() { return m_graph->GetOwner()->AddRef(); }
ULONG GraphVideoWindow::Release() { return m_graph->GetOwner()->Release(); }
HRESULT GraphVideoWindow::GetTypeInfoCount(UINT* count) {
  // A count of zero agrees with GetTypeInfo, which returns E_NOTIMPL.
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT GraphVideoWindow::Find(IVideoWindow** target) {
  // The interface identifier and the pointer type behind the cast must name the same interface;
  // change them together.
  return m_graph->FindFilterInterface(IID_IVideoWindow, reinterpret_cast<void**>(target));
}

HRESULT GraphBasicVideo::QueryInterface(REFIID riid, void** ppv) { return m_graph->GetOwner()->QueryInterface(riid, ppv); }
ULONG GraphBasicVideo::AddRef() { return m_graph->GetOwner()->AddRef(); }
ULONG GraphBasicVideo::Release() { return m_graph->GetOwner()->Release(); }
HRESULT GraphBasicVideo::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT GraphBasicVideo::Find(IBasicVideo** target) {
  return m_graph->FindFilterInterface(IID_IBasicVideo, reinterpret_cast<void**>(target));
}

HRESULT GraphBasicAudio::QueryInterface(REFIID riid, void** ppv) { return m_graph->GetOwner()->QueryInterface(riid, ppv); }
ULONG GraphBasicAudio::AddRef() { return m_graph->GetOwner()->AddRef(); }
ULONG GraphBasicAudio::Release() { return m_graph->GetOwner()->Release(); }
HRESULT GraphBasicAudio::GetTypeInfoCount(UINT* count) {
  if (!count) return E_POINTER;
  *count = 0;
  return S_OK;
}
HRESULT GraphBasicAudio::Find(IBasicAudio** target) {
  return m_graph->FindFilterInterface(IID_IBasicAudio, reinterpret_cast<void**>(target));
}
