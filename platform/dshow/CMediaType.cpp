/*
 * Copies, compares, builds and frees media types whose format block lives in COM task memory and
 * whose pUnk is a counted reference. The class rests on the free functions at the end: Set empties
 * the object with FreeMediaType and fills it with CopyMediaType, and the destructor frees it.
 * Throughout, pbFormat and cbFormat change together, so a null block goes with length zero. A type
 * must hold valid or null pointers before it is reset, since resetting frees what they refer to.
 */
#include "CMediaType.h"

#include <cstring>

#include "platform/com/ComMemory.h"

// The base is zeroed first because InitMediaType frees pbFormat and releases pUnk, which would
// otherwise be garbage. The other constructors delegate here for the same reason.
CMediaType::CMediaType() : AM_MEDIA_TYPE{} { InitMediaType(); }

CMediaType::CMediaType(const GUID* majorType) : CMediaType() { majortype = *majorType; }

CMediaType::CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr) : CMediaType() {
  HRESULT hr = Set(mt);
  if (phr) *phr = hr;
}

// A copy cannot report failure: when memory runs out the new type is left blank, and IsValid then
// returns FALSE.
CMediaType::CMediaType(const CMediaType& mt) : CMediaType() { Set(mt); }

CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const CMediaType& mt) {
  Set(mt);
  return *this;
}

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& mt) {
  Set(mt);
  return *this;
}

// Compares the three GUIDs and the format bytes only; sample size, the fixed-size and compression
// flags and pUnk do not count.
bool CMediaType::operator==(const CMediaType& mt) const {
  return majortype == mt.majortype && subtype == mt.subtype && formattype == mt.formattype && cbFormat == mt.cbFormat &&
         (cbFormat == 0 || std::memcmp(pbFormat, mt.pbFormat, cbFormat) == 0);
}

// The cast picks the AM_MEDIA_TYPE overload; without it this method would call itself forever.
HRESULT CMediaType::Set(const CMediaType& mt) { return Set(static_cast<const AM_MEDIA_TYPE&>(mt)); }

HRESULT CMediaType::Set(const AM_MEDIA_TYPE& mt) {
  // Freeing first would destroy the source when a type is set to itself.
  if (&mt == this) return S_OK;
  FreeMediaType(*this);
  HRESULT hr = CopyMediaType(this, &mt);
  // CopyMediaType has already copied the GUIDs and flags when its allocation fails, so they are
  // wiped back to the defaults.
  if (FAILED(hr)) InitMediaType();
  return hr;
}

void CMediaType::SetSampleSize(ULONG size) {
  if (size == 0) {
    // lSampleSize keeps its old value, but GetSampleSize reports 0 while the fixed-size flag is
    // off.
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

BOOL CMediaType::SetFormat(const BYTE* format, ULONG length) {
  if (length && !format) return FALSE;
  // A null result is an error only for a nonzero length; for length 0 it means the old block was
  // dropped, which counts as success.
  if (!AllocFormatBuffer(length) && length) return FALSE;
  if (length) std::memcpy(pbFormat, format, length);
  return TRUE;
}

void CMediaType::ResetFormatBuffer() {
  if (pbFormat) CoTaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  // A block of the same length is reused, so earlier pointers to it stay valid but see zeros.
  if (pbFormat && cbFormat == length) {
    std::memset(pbFormat, 0, length);
    return pbFormat;
  }
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!p) return nullptr;
  std::memset(p, 0, length);
  // The old block is freed only after the new one exists, so a failed allocation leaves the type
  // unchanged.
  ResetFormatBuffer();
  pbFormat = p;
  cbFormat = length;
  return p;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (length == 0) {
    ResetFormatBuffer();
    return nullptr;
  }
  auto* p = static_cast<BYTE*>(CoTaskMemAlloc(length));
  if (!p) return nullptr;
  std::memset(p, 0, length);
  // Copies the shorter of the two lengths: growing from 4 to 10 bytes keeps 4 and leaves 6 zeros,
  // shrinking from 10 to 4 keeps the first 4.
  if (pbFormat) std::memcpy(p, pbFormat, cbFormat < length ? cbFormat : length);
  ResetFormatBuffer();
  pbFormat = p;
  cbFormat = length;
  return p;
}

void CMediaType::InitMediaType() {
  ResetFormatBuffer();
  if (pUnk) pUnk->Release();
  pUnk = nullptr;
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  formattype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
}

BOOL CMediaType::IsPartiallySpecified() const {
  return (majortype == GUID_NULL || formattype == GUID_NULL) ? TRUE : FALSE;
}

BOOL CMediaType::MatchesPartial(const CMediaType* partial) const {
  if (partial->majortype != GUID_NULL && majortype != partial->majortype) return FALSE;
  if (partial->subtype != GUID_NULL && subtype != partial->subtype) return FALSE;
  // The format block is compared only when the partial type names a format type; with GUID_NULL
  // there, its block is ignored.
  if (partial->formattype != GUID_NULL) {
    if (formattype != partial->formattype || cbFormat != partial->cbFormat) return FALSE;
    if (cbFormat && std::memcmp(pbFormat, partial->pbFormat, cbFormat) != 0) return FALSE;
  }
  return TRUE;
}

// Frees what the structure refers to, not the structure itself. The cleared pointers make a second
// call harmless.
void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.pbFormat) CoTaskMemFree(mt.pbFormat);
  mt.pbFormat = nullptr;
  mt.cbFormat = 0;
  if (mt.pUnk) mt.pUnk->Release();
  mt.pUnk = nullptr;
}

HRESULT CopyMediaType(AM_MEDIA_TYPE* dest, const AM_MEDIA_TYPE* src) {
  if (!dest || !src) return E_POINTER;
  *dest = *src;
  if (src->cbFormat) {
    dest->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(src->cbFormat));
    if (!dest->pbFormat) {
      dest->cbFormat = 0;
      // The structure copy took the source's pointer without a reference, so it must be cleared or
      // a later FreeMediaType would release one that was never added.
      dest->pUnk = nullptr;
      return E_OUTOFMEMORY;
    }
    std::memcpy(dest->pbFormat, src->pbFormat, src->cbFormat);
  } else {
    dest->pbFormat = nullptr;
  }
  if (dest->pUnk) dest->pUnk->AddRef();
  return S_OK;
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src) {
  auto* mt = static_cast<AM_MEDIA_TYPE*>(CoTaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (!mt) return nullptr;
  // The new memory is uninitialized, which is fine because CopyMediaType overwrites the structure
  // before reading it. A null source fails here and gives null.
  if (FAILED(CopyMediaType(mt, src))) {
    CoTaskMemFree(mt);
    return nullptr;
  }
  return mt;
}

void DeleteMediaType(AM_MEDIA_TYPE* mt) {
  if (!mt) return;
  FreeMediaType(*mt);
  CoTaskMemFree(mt);
}

// Overwrites mt without freeing it, so the caller must free any earlier contents first. Without
// setFormat the format type is still set but the block stays empty.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* wfx, AM_MEDIA_TYPE* mt, BOOL setFormat) {
  if (!wfx || !mt) return E_POINTER;
  *mt = AM_MEDIA_TYPE{};
  mt->majortype = MEDIATYPE_Audio;
  if (wfx->wFormatTag == WAVE_FORMAT_EXTENSIBLE) {
    // The extensible part is 22 bytes: 6 bytes of other fields, then the 16-byte subtype GUID
    // copied below.
    if (wfx->cbSize < 22) return E_INVALIDARG;
    std::memcpy(&mt->subtype, reinterpret_cast<const BYTE*>(wfx) + sizeof(WAVEFORMATEX) + 6, sizeof(GUID));
  } else {
    mt->subtype = MEDIASUBTYPE_PCM;
    // Only the first field of the GUID varies with the format tag: tag 1 gives MEDIASUBTYPE_PCM
    // itself, tag 0x55 the same GUID with Data1 0x55.
    mt->subtype.Data1 = wfx->wFormatTag;
  }
  mt->formattype = FORMAT_WaveFormatEx;
  mt->bFixedSizeSamples = TRUE;
  mt->bTemporalCompression = FALSE;
  mt->lSampleSize = wfx->nBlockAlign;
  if (setFormat) {
    ULONG size = sizeof(WAVEFORMATEX) + wfx->cbSize;
    mt->pbFormat = static_cast<BYTE*>(CoTaskMemAlloc(size));
    if (!mt->pbFormat) return E_OUTOFMEMORY;
    std::memcpy(mt->pbFormat, wfx, size);
    mt->cbFormat = size;
  }
  return S_OK;
}

GUID GetBitmapSubtype(const BITMAPINFOHEADER* bih) {
  if (!bih) return GUID_NULL;
  if (bih->biCompression == BI_RGB || bih->biCompression == BI_BITFIELDS) {
    switch (bih->biBitCount) {
      case 8:
        return MEDIASUBTYPE_RGB8;
      case 16:
        return MEDIASUBTYPE_RGB555;
      case 24:
        return MEDIASUBTYPE_RGB24;
      case 32:
        return MEDIASUBTYPE_RGB32;
      default:
        return GUID_NULL;
    }
  }
  GUID g = MEDIASUBTYPE_PCM;  // FOURCC subtypes share its base
  // For example, the code 'YUY2' is 0x32595559 and becomes Data1 unchanged.
  g.Data1 = bih->biCompression;
  return g;
}
