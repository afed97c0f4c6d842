/*
 * Converts class identifiers between binary and braced text; the two global functions wrap the com
 * ones with wide characters and COM results.
 */
#include "ComBase.h"

#include <cstdio>

#include "platform/win/WinStrings.h"

namespace com {
std::string GuidToString(REFGUID g) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return buf;
}

bool GuidFromString(const std::string& s, GUID* out) {
  // 32 digits, 4 dashes and 2 braces make 38; checking the length first keeps the fixed positions
  // below in range.
  if (s.size() != 38 || s[0] != '{' || s[37] != '}') return false;
  static const int dashes[] = {9, 14, 19, 24};
  for (int d : dashes)
    if (s[d] != '-') return false;
  // Reads n digits at four bits each; the longest group, 12 digits, needs 48 of the 64 bits.
  auto hex = [&](size_t pos, size_t n, uint64_t* v) {
    *v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      char c = s[i];
      int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
      if (d < 0) return false;
      *v = (*v << 4) | static_cast<uint64_t>(d);
    }
    return true;
  };
  uint64_t a, b, c, d, e;
  if (!hex(1, 8, &a) || !hex(10, 4, &b) || !hex(15, 4, &c) || !hex(20, 4, &d) || !hex(25, 12, &e)) return false;
  GUID g{};
  g.Data1 = static_cast<uint32_t>(a);
  g.Data2 = static_cast<uint16_t>(b);
  g.Data3 = static_cast<uint16_t>(c);
  // The last eight bytes follow text order, high byte first: a fourth group of A310 gives 0xA3,
  // then 0x10.
  g.Data4[0] = static_cast<uint8_t>(d >> 8);
  g.Data4[1] = static_cast<uint8_t>(d);
  for (int i = 0; i < 6; ++i) g.Data4[2 + i] = static_cast<uint8_t>(e >> (40 - 8 * i));
  *out = g;
  return true;
}
}  // namespace com

int StringFromGUID2(REFGUID guid, LPOLESTR buffer, int chars) {
  // 38 characters and the closing zero.
  if (!buffer || chars < 39) return 0;
  std::string s = com::GuidToString(guid);
  for (size_t i = 0; i < s.size(); ++i) buffer[i] = static_cast<OLECHAR>(s[i]);
  buffer[s.size()] = 0;
  return 39;
}

HRESULT CLSIDFromString(LPCOLESTR text, CLSID* clsid) {
  if (!clsid) return E_INVALIDARG;
  // Null text counts as the null identifier and succeeds, whereas malformed text leaves *clsid
  // untouched.
  if (!text) {
    *clsid = CLSID_NULL;
    return NOERROR;
  }
  return com::GuidFromString(win::WideToUtf8(text), clsid) ? NOERROR : CO_E_CLASSSTRING;
}
