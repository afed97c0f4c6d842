#pragma once
// The byte stream under the asynchronous reader: the file of the File Source (Async), or a
// stream that the engine adapts.  Lock and Unlock bracket one position-and-read pair.
#include "platform/win/WinTypes.h"

constexpr HRESULT OLE_S_FIRST = static_cast<HRESULT>(0x00040000);

class ReaderStream {
 public:
  virtual ~ReaderStream() = default;
  // S_OK when the next read starts there.
  virtual HRESULT SetPointer(LONGLONG position) = 0;
  // OLE_S_FIRST is a success that marks a discontinuity.
  virtual HRESULT Read(BYTE* buffer, DWORD bytes, BOOL aligned, DWORD* read) = 0;
  // The total length in bytes; *available (when given) what can be read now.
  virtual LONGLONG Size(LONGLONG* available = nullptr) = 0;
  // The alignment of positions, lengths and buffers (a power of two).
  virtual DWORD Alignment() = 0;
  virtual void Lock() = 0;
  virtual void Unlock() = 0;
};
