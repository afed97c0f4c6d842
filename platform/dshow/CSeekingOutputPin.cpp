/*
 * Answers IMediaSeeking for one output pin from four hooks the derived pin supplies: SeekDuration,
 * SeekStart, SeekStop and SeekTo. Media time is the only format and 1.0 the only rate, so the
 * format and rate setters just accept or refuse. The pin stores no position itself; getters read
 * the hooks on each call, and SetPositions passes its arguments to SeekTo unchanged.
 */
#include "platform/dshow/CSeekingOutputPin.h"

HRESULT CSeekingOutputPin::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (riid == IID_IMediaSeeking) return GetInterface(static_cast<IMediaSeeking*>(this), ppv);
  return CBaseOutputPin::NonDelegatingQueryInterface(riid, ppv);
}

// MAX_TIME means no stop was set, so callers get the duration instead of that marker.
LONGLONG CSeekingOutputPin::StopOrDuration() {
  const REFERENCE_TIME s = SeekStop();
  return s == MAX_TIME ? SeekDuration() : s;
}

HRESULT CSeekingOutputPin::GetCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  *caps = AM_SEEKING_CanSeekAbsolute | AM_SEEKING_CanSeekForwards | AM_SEEKING_CanSeekBackwards |
          AM_SEEKING_CanGetStopPos | AM_SEEKING_CanGetDuration;
  return S_OK;
}
// Reduces *caps to the supported bits. Asking for absolute seeking plus
// AM_SEEKING_CanGetCurrentPos leaves the first and gives S_FALSE; asking for the second alone
// leaves 0 and gives E_FAIL. An empty request gives S_OK.
HRESULT CSeekingOutputPin::CheckCapabilities(DWORD* caps) {
  if (!caps) return E_POINTER;
  DWORD have = 0;
  GetCapabilities(&have);
  DWORD asked = *caps;
  *caps &= have;
  return *caps == asked ? S_OK : (*caps ? S_FALSE : E_FAIL);
}
HRESULT CSeekingOutputPin::IsFormatSupported(const GUID* format) {
  if (!format) return E_POINTER;
  // An unsupported format is a plain no, S_FALSE, here, but an error in SetTimeFormat.
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
}
HRESULT CSeekingOutputPin::QueryPreferredFormat(GUID* format) {
  if (!format) return E_POINTER;
  *format = TIME_FORMAT_MEDIA_TIME;
  return S_OK;
}
HRESULT CSeekingOutputPin::GetTimeFormat(GUID* format) { return QueryPreferredFormat(format); }
HRESULT CSeekingOutputPin::IsUsingTimeFormat(const GUID* format) { return IsFormatSupported(format); }
HRESULT CSeekingOutputPin::SetTimeFormat(const GUID* format) {
  if (!format) return E_POINTER;
  return *format == TIME_FORMAT_MEDIA_TIME ? S_OK : E_INVALIDARG;
}
HRESULT CSeekingOutputPin::GetDuration(LONGLONG* duration) {
  if (!duration) return E_POINTER;
  *duration = SeekDuration();
  return S_OK;
}
HRESULT CSeekingOutputPin::GetStopPosition(LONGLONG* stop) {
  if (!stop) return E_POINTER;
  *stop = StopOrDuration();
  return S_OK;
}
HRESULT CSeekingOutputPin::GetCurrentPosition(LONGLONG*) { return E_NOTIMPL; }
HRESULT CSeekingOutputPin::ConvertTimeFormat(LONGLONG* target, const GUID* targetFormat, LONGLONG source,
                                             const GUID* sourceFormat) {
  if (!target) return E_POINTER;
  // A null format stands for the current one, which is media time, so a conversion that passes the
  // check is a plain copy.
  auto media = [](const GUID* g) { return !g || *g == TIME_FORMAT_MEDIA_TIME; };
  if (!media(targetFormat) || !media(sourceFormat)) return E_INVALIDARG;
  *target = source;
  return S_OK;
}
HRESULT CSeekingOutputPin::SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) {
  return SeekTo(current, currentFlags, stop, stopFlags);
}
// Either pointer may be null. The start is that of the current segment, not the playback position.
HRESULT CSeekingOutputPin::GetPositions(LONGLONG* current, LONGLONG* stop) {
  if (current) *current = SeekStart();
  const LONGLONG s = StopOrDuration();
  if (stop) *stop = s;
  return S_OK;
}
HRESULT CSeekingOutputPin::GetAvailable(LONGLONG* earliest, LONGLONG* latest) {
  if (earliest) *earliest = 0;
  if (latest) *latest = SeekDuration();
  return S_OK;
}
// Refusing other rates keeps this in step with GetRate, which reports a constant 1.0.
HRESULT CSeekingOutputPin::SetRate(double rate) { return rate == 1.0 ? S_OK : E_INVALIDARG; }
HRESULT CSeekingOutputPin::GetRate(double* rate) {
  if (!rate) return E_POINTER;
  *rate = 1.0;
  return S_OK;
}
HRESULT CSeekingOutputPin::GetPreroll(LONGLONG* preroll) {
  if (!preroll) return E_POINTER;
  *preroll = 0;
  return S_OK;
}
