#pragma once
// A media type that owns its format block, and the helpers for plain AM_MEDIA_TYPEs.
#include "platform/dshow/DShowInterfaces.h"

class CMediaType : public AM_MEDIA_TYPE {
 public:
  CMediaType();
  explicit CMediaType(const GUID* majorType);
  CMediaType(const AM_MEDIA_TYPE& mt, HRESULT* phr = nullptr);
  CMediaType(const CMediaType& mt);
  ~CMediaType();
  CMediaType& operator=(const CMediaType& mt);
  CMediaType& operator=(const AM_MEDIA_TYPE& mt);
  bool operator==(const CMediaType& mt) const;
  bool operator!=(const CMediaType& mt) const { return !(*this == mt); }

  HRESULT Set(const CMediaType& mt);
  HRESULT Set(const AM_MEDIA_TYPE& mt);
  BOOL IsValid() const { return majortype != GUID_NULL ? TRUE : FALSE; }

  const GUID* Type() const { return &majortype; }
  void SetType(const GUID* t) { majortype = *t; }
  const GUID* Subtype() const { return &subtype; }
  void SetSubtype(const GUID* t) { subtype = *t; }
  const GUID* FormatType() const { return &formattype; }
  void SetFormatType(const GUID* t) { formattype = *t; }
  BOOL IsFixedSize() const { return bFixedSizeSamples; }
  BOOL IsTemporalCompressed() const { return bTemporalCompression; }
  ULONG GetSampleSize() const { return IsFixedSize() ? lSampleSize : 0; }
  void SetSampleSize(ULONG size);
  void SetVariableSize() { bFixedSizeSamples = FALSE; }
  void SetTemporalCompression(BOOL compressed) { bTemporalCompression = compressed; }

  BYTE* Format() const { return pbFormat; }
  ULONG FormatLength() const { return cbFormat; }
  BOOL SetFormat(const BYTE* format, ULONG length);
  void ResetFormatBuffer();
  // A zeroed block of the length (NULL when out of memory); keeps nothing of the old one.
  BYTE* AllocFormatBuffer(ULONG length);
  // Keeps the first bytes of the old block.
  BYTE* ReallocFormatBuffer(ULONG length);
  void InitMediaType();

  // True when the major type or the format type is left open.
  BOOL IsPartiallySpecified() const;
  // True when every field the partial type sets matches this type.
  BOOL MatchesPartial(const CMediaType* partial) const;
};

void FreeMediaType(AM_MEDIA_TYPE& mt);
HRESULT CopyMediaType(AM_MEDIA_TYPE* dest, const AM_MEDIA_TYPE* src);
// A type in task memory with a copy of the source (for enumerators and GetMediaType).
AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src);
void DeleteMediaType(AM_MEDIA_TYPE* mt);
// An audio type (MEDIATYPE_Audio, FORMAT_WaveFormatEx) from a WAVEFORMATEX and its extra bytes.
HRESULT CreateAudioMediaType(const WAVEFORMATEX* wfx, AM_MEDIA_TYPE* mt, BOOL setFormat);
// The subtype of an uncompressed bitmap format (GUID_NULL when it has none).
GUID GetBitmapSubtype(const BITMAPINFOHEADER* bih);
