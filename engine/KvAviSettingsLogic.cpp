/*
 * Works out the choices of an AVI settings dialog from plain values, keeping no state between
 * calls. AviEnumCompressors yields display names, and the name functions take a handler code or a
 * sound format tag out of such names. A tag selects what AviAudioFormats lists, and AviBestFormat
 * picks the entry nearest a source's sound.
 */
#include "engine/KvAviSettingsLogic.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "platform/com/ComCreate.h"
#include "platform/com/Moniker.h"
#include "platform/com/PropertyBag.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/vfw/AudioCompression.h"
#include "platform/win/WinStrings.h"

namespace {
std::string Upper(std::string s) {
  // toupper is undefined for most negative values, so the character is passed as unsigned.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string Trim(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
  while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
  return s.substr(a, b - a);
}
}  // namespace

KvCompressorList AviEnumCompressors(int audio) {
  KvCompressorList out;
  ICreateDevEnum* de = nullptr;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              reinterpret_cast<void**>(&de))) ||
      !de)
    return out;
  IEnumMoniker* e = nullptr;
  // An empty category is reported as S_FALSE with no enumerator, so a test with SUCCEEDED would
  // not be enough.
  if (de->CreateClassEnumerator(audio ? CLSID_AudioCompressorCategory : CLSID_VideoCompressorCategory, &e, 0) == S_OK &&
      e) {
    IMoniker* m = nullptr;
    while (e->Next(1, &m, nullptr) == S_OK) {
      IPropertyBag* bag = nullptr;
      std::string friendly;
      if (SUCCEEDED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag))) && bag) {
        if (SUCCEEDED(com::ReadPropertyString(bag, u"FriendlyName", &friendly)) &&
            SUCCEEDED(com::ReadPropertyString(bag, u"CLSID", nullptr))) {
          IBindCtx* bc = nullptr;
          CreateBindCtx(0, &bc);
          LPOLESTR name = nullptr;
          if (SUCCEEDED(m->GetDisplayName(bc, nullptr, &name)) && name) {
            // Both lists grow together, and only once the display name is known, so one index
            // serves both.
            out.friendlyNames.push_back(friendly);
            out.displayNames.push_back(win::WideToUtf8(name));
            CoTaskMemFree(name);
          }
          if (bc) bc->Release();
        }
        bag->Release();
      }
      m->Release();
    }
    e->Release();
  }
  de->Release();
  return out;
}

std::string AviFrameRateText(double rate) {
  char text[32];
  // The hundredths are cut, not rounded, for this test: 25 gives 0 and the text "25". 23.976 gives
  // 97 and is then rounded to 2398 hundredths, so the text is "23.98".
  const double hundredths = std::fmod(std::trunc(rate * 100), 100.0);
  if (hundredths < 1) {
    std::snprintf(text, sizeof text, "%d", static_cast<int>(rate));
  } else {
    // Two decimals with a point whatever the locale.
    const long long cents = std::llround(rate * 100);
    std::snprintf(text, sizeof text, "%lld.%02lld", cents / 100, cents % 100);
  }
  return text;
}

std::string AviSizeText(int width, int height) { return std::to_string(width) + "x" + std::to_string(height); }

bool AviParseSize(const std::string& text, int* width, int* height) {
  int w = 0, h = 0;
  char tail = 0;
  // The extra %c catches anything after the height: "720x480p" fills three fields and is refused.
  if (std::sscanf(text.c_str(), "%dx%d%c", &w, &h, &tail) != 2 || w <= 0 || h <= 0) return false;
  *width = w;
  *height = h;
  return true;
}

// Adding one less than the step before dividing rounds up: 353 x 241 becomes 360 x 242, and 352 x
// 240 stays.
void AviRoundCustomSize(int* width, int* height) {
  *width = (*width + 7) / 8 * 8;
  *height = (*height + 1) / 2 * 2;
}

std::string AviHandlerOf(const std::string& displayName) {
  const size_t slash = displayName.rfind('\\');
  const std::string code = Trim(slash == std::string::npos ? displayName : displayName.substr(slash + 1));
  return code.size() == 4 ? code : std::string();
}

int AviCompressorForHandler(const std::vector<std::string>& displayNames, const std::string& handler) {
  // The backslash ties the code to the start of a name part, so the same letters inside a word do
  // not match.
  const std::string want = "\\" + Upper(handler);
  for (size_t i = 0; i < displayNames.size(); ++i) {
    const size_t at = Upper(displayNames[i]).find(want);
    if (at != std::string::npos && at > 0) return static_cast<int>(i);
  }
  return -1;
}

int AviTagOf(const std::string& displayName, const std::string& name) {
  if (name.empty()) return 0;
  const size_t at = displayName.find(name);
  if (at == std::string::npos || at == 0) return 0;
  const std::string before = displayName.substr(0, at);
  const size_t slash = before.rfind('\\');
  // With "x\85MPEG" and the name "MPEG", the text before the name is "x\85", which gives 85. Text
  // that does not start with a number gives 0.
  return std::atoi(before.substr(slash == std::string::npos ? 0 : slash + 1).c_str());
}

int AviBestFormat(const WAVEFORMATEX& s, const std::vector<WAVEFORMATEX>& entries) {
  int best = 0, bestScore = 0;
  for (size_t i = 0; i < entries.size(); ++i) {
    const WAVEFORMATEX& e = entries[i];
    // Each weight is greater than the sum of the smaller ones, so the same rate alone (8) beats
    // the other three together (7).
    const int score = (e.nSamplesPerSec == s.nSamplesPerSec ? 8 : 0) + (e.nChannels == s.nChannels ? 4 : 0) +
                      (e.wBitsPerSample == s.wBitsPerSample ? 2 : 0) + (e.nAvgBytesPerSec == s.nAvgBytesPerSec ? 1 : 0);
    if (score > bestScore) {
      bestScore = score;
      best = static_cast<int>(i);
    }
  }
  return best;
}

namespace {
struct EnumContext {
  std::vector<KvAudioFormatItem>* out;
};
// Returning TRUE asks for the next format, so a skipped entry does not end the enumeration.
BOOL OnFormat(HACMDRIVERID, ACMFORMATDETAILSA* d, DWORD_PTR user, DWORD) {
  auto* ctx = reinterpret_cast<EnumContext*>(user);
  const WAVEFORMATEX* w = d->pwfx;
  if (d->cbwfx < 16) return TRUE;
  // Only PCM may come without cbSize, which is read below for the other tags.
  if (d->cbwfx < sizeof(WAVEFORMATEX) && w->wFormatTag != WAVE_FORMAT_PCM) return TRUE;
  switch (w->nSamplesPerSec) {
    case 8000: case 11025: case 22050: case 32000: case 44100: case 48000: break;
    default: return TRUE;
  }
  KvAudioFormatItem item;
  const size_t bytes = w->wFormatTag == WAVE_FORMAT_PCM ? sizeof(WAVEFORMATEX)
                                                        : std::min<size_t>(sizeof(WAVEFORMATEX) + w->cbSize, d->cbwfx);
  item.format.assign(reinterpret_cast<const uint8_t*>(w), reinterpret_cast<const uint8_t*>(w) + bytes);
  if (w->wFormatTag == WAVE_FORMAT_PCM) reinterpret_cast<WAVEFORMATEX*>(item.format.data())->cbSize = 0;
  item.text = d->szFormat;
  ctx->out->push_back(std::move(item));
  return TRUE;
}
}  // namespace

std::vector<KvAudioFormatItem> AviAudioFormats(int tag) {
  std::vector<KvAudioFormatItem> out;
  if (tag <= 0) return out;
  DWORD largest = 0;
  if (acmMetrics(nullptr, ACM_METRIC_MAX_SIZE_FORMAT, &largest) != MMSYSERR_NOERROR || largest < sizeof(WAVEFORMATEX))
    return out;
  // Sized for the largest format the installed drivers report, since the enumeration uses this one
  // buffer for each of them.
  std::vector<uint8_t> buf(largest, 0);
  auto* w = reinterpret_cast<WAVEFORMATEX*>(buf.data());
  w->wFormatTag = static_cast<WORD>(tag);
  ACMFORMATDETAILSA d{};
  d.cbStruct = sizeof d;
  d.dwFormatTag = static_cast<DWORD>(tag);
  d.pwfx = w;
  d.cbwfx = largest;
  EnumContext ctx{&out};
  // OnFormat is called before this returns, so the local context is still valid. The flag limits
  // the formats to the tag set above.
  acmFormatEnumA(nullptr, &d, &OnFormat, reinterpret_cast<DWORD_PTR>(&ctx), ACM_FORMATENUMF_WFORMATTAG);
  return out;
}
