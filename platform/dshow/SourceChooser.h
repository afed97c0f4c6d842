#pragma once
// How the filter graph manager picks the source filter of a file name: by its protocol
// ("scheme://"), else by its extension, else by the check bytes of its first bytes, else the
// File Source (Async) with an open subtype.  Registry entries (HKEY_CLASSES_ROOT):
//   <protocol>                       "Source Filter" = "{clsid}"
//   Media Type\Extensions\<.ext>     "Source Filter" = "{clsid}", optional "Media Type", "Subtype"
//   Media Type\{major}\{subtype}     "0", "1", ... = check bytes; optional "Source Filter"
// Check bytes: groups of "offset,length,mask,value" (hexadecimal mask and value, an empty
// mask meaning all ones, a negative offset counting from the end); every group must match.
#include <string>

#include "platform/win/WinTypes.h"

namespace dshow {

struct SourceChoice {
  CLSID source{};
  GUID majorType{};
  GUID subtype{};
};

void RegisterSourceProtocol(const std::string& protocol, REFCLSID source);
void RegisterSourceExtension(const std::string& extension, REFCLSID source, REFGUID major, REFGUID subtype);
void RegisterCheckBytes(REFGUID major, REFGUID subtype, const std::string& checkBytes, REFCLSID source);

// S_OK and the choice; the file's open error when it cannot be read for its check bytes.
HRESULT ChooseSourceFilter(const std::string& name, SourceChoice* choice);
// True when the check-bytes text matches the bytes (whose total file length is fileSize);
// a malformed text matches nothing.
bool MatchCheckBytes(const std::string& checkBytes, const unsigned char* head, size_t headSize,
                     const unsigned char* tail, size_t tailSize, long long fileSize);

}  // namespace dshow
