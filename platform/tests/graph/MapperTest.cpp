// The filter mapper, filter and device monikers and the system device enumerator over a
// temporary registry store.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/com/ComMemory.h"
#include "platform/dshow/DeviceMoniker.h"
#include "platform/dshow/FilterMapper.h"
#include "platform/dshow/filters/BuiltinFilters.h"
#include "platform/win/WinRegistry.h"
#include "platform/win/WinStrings.h"
#include "platform/tests/graph/GraphTestFilters.h"

namespace {

using namespace gt;

// The five class ids differ in their first field alone. In text form the first two bytes of the
// last array make the fourth group, giving {6A000001-1111-2222-3333-444455556666} for this one.
constexpr CLSID CLSID_MapHigh{0x6A000001, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr CLSID CLSID_MapLow{0x6A000002, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr CLSID CLSID_MapWild{0x6A000003, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr CLSID CLSID_MapSource{0x6A000004, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
constexpr CLSID CLSID_MapUnused{0x6A000005, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};

const REGPINTYPES kA = {&MEDIATYPE_GT, &SUB_A};
const REGPINTYPES kB = {&MEDIATYPE_GT, &SUB_B};
// GUID_NULL as the subtype is the wildcard: it fits any subtype of this major type unless an exact
// match is asked for.
const REGPINTYPES kAny = {&MEDIATYPE_GT, &GUID_NULL};
// The four flags are rendered, output, zero and many, in that order. This filter takes SUB_A in
// and gives SUB_B out, so it can be found from either side.
const AMOVIESETUP_PIN kHighPins[] = {{u"In", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kA},
                                     {u"Out", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kB}};
// The rendered flag is set on this input and on no other pin array here, which is what the render
// query picks out.
const AMOVIESETUP_PIN kLowPins[] = {{u"In", TRUE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kA}};
const AMOVIESETUP_PIN kWildPins[] = {{u"In", FALSE, FALSE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kAny}};
// The single pin is an output, so a query that needs an input must leave this filter out.
const AMOVIESETUP_PIN kSourcePins[] = {{u"Out", FALSE, TRUE, FALSE, FALSE, &GUID_NULL, nullptr, 1, &kA}};
// The number before the pin array has to equal the array's length: 2 here, 1 for the others.
const AMOVIESETUP_FILTER kHigh = {&CLSID_MapHigh, u"Map High", MERIT_PREFERRED, 2, kHighPins};
const AMOVIESETUP_FILTER kLow = {&CLSID_MapLow, u"Map Low", MERIT_NORMAL, 1, kLowPins};
const AMOVIESETUP_FILTER kWild = {&CLSID_MapWild, u"Map Wild", MERIT_UNLIKELY, 1, kWildPins};
const AMOVIESETUP_FILTER kSource = {&CLSID_MapSource, u"Map Source", MERIT_NORMAL, 1, kSourcePins};
// Shares its pins with Map Low, so the two answer the same type queries and merit alone tells them
// apart.
const AMOVIESETUP_FILTER kUnused = {&CLSID_MapUnused, u"Map Unused", MERIT_DO_NOT_USE, 1, kLowPins};

// Gives an empty string when the moniker has no display name. The name is allocated by the callee
// and freed here; CoTaskMemFree accepts the null left by a failure.
std::string DisplayName(IMoniker* m) {
  IBindCtx* bc = nullptr;
  CreateBindCtx(0, &bc);
  LPOLESTR name = nullptr;
  std::string out;
  if (SUCCEEDED(m->GetDisplayName(bc, nullptr, &name))) out = win::WideToUtf8(name);
  CoTaskMemFree(name);
  bc->Release();
  return out;
}

// The two marker strings tell a moniker without a property bag from a bag without the key, so a
// failed comparison shows which step went wrong.
std::string BagString(IMoniker* m, const char16_t* key) {
  IPropertyBag* bag = nullptr;
  if (FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)))) return "<no bag>";
  VARIANT v;
  VariantInit(&v);
  // Presetting the type asks the bag for a string. VariantClear then frees whatever string was
  // read.
  v.vt = VT_BSTR;
  std::string out = "<missing>";
  if (SUCCEEDED(bag->Read(key, &v, nullptr))) out = com::Utf8FromBstr(v.bstrVal);
  VariantClear(&v);
  bag->Release();
  return out;
}

// Reads from the enumerator's current position to its end and releases each moniker. A null
// enumerator gives an empty list; a non-null one stays the caller's to release.
std::vector<std::string> Names(IEnumMoniker* e) {
  std::vector<std::string> out;
  IMoniker* m = nullptr;
  while (e && e->Next(1, &m, nullptr) == S_OK) {
    out.push_back(BagString(m, u"FriendlyName"));
    m->Release();
  }
  return out;
}

// Registers the five filters before each test and removes them after it, so a test starts from the
// same set whatever ran before.
class MapperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    CoInitialize(nullptr);
    for (const auto* s : {&kHigh, &kLow, &kWild, &kSource, &kUnused}) {
      ASSERT_EQ(dshow::RegisterFilterSetup(*s, TRUE), S_OK);
    }
    ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2,
                               reinterpret_cast<void**>(&mapper_)),
              S_OK);
  }
  void TearDown() override {
    // TearDown also runs when an assertion in SetUp failed, so the mapper may still be null here.
    if (mapper_) mapper_->Release();
    for (const auto* s : {&kHigh, &kLow, &kWild, &kSource, &kUnused}) dshow::RegisterFilterSetup(*s, FALSE);
    CoUninitialize();
  }
  // Both vectors hold major type and subtype in turn, so two GUIDs count as one pair. An empty
  // vector becomes a count of 0 with a null pointer, meaning no condition on the type.
  std::vector<std::string> Match(BOOL exact, DWORD merit, BOOL inputNeeded, std::vector<GUID> in, BOOL render,
                                 BOOL outputNeeded, std::vector<GUID> out) {
    IEnumMoniker* e = nullptr;
    HRESULT hr = mapper_->EnumMatchingFilters(&e, 0, exact, merit, inputNeeded, static_cast<DWORD>(in.size() / 2),
                                              in.empty() ? nullptr : in.data(), nullptr, nullptr, render, outputNeeded,
                                              static_cast<DWORD>(out.size() / 2), out.empty() ? nullptr : out.data(),
                                              nullptr, nullptr);
    EXPECT_EQ(hr, S_OK);
    std::vector<std::string> names = Names(e);
    if (e) e->Release();
    // Only this test's filters: the built-in ones of the platform are listed as well.
    std::vector<std::string> ours;
    // Searching backwards from position 0 can match at the start alone, which makes this a prefix
    // test. The order the mapper gave is kept.
    for (const std::string& n : names)
      if (n.rfind("Map ", 0) == 0) ours.push_back(n);
    return ours;
  }
  IFilterMapper2* mapper_ = nullptr;
};

TEST_F(MapperTest, MatchesByTypePairMeritAndPins) {
  using V = std::vector<std::string>;
  // Exact pairs and wildcards, highest merit first; the do-not-use filter only with a floor of 0.
  EXPECT_EQ(Match(FALSE, MERIT_DO_NOT_USE + 1, TRUE, {MEDIATYPE_GT, SUB_A}, FALSE, FALSE, {}),
            (V{"Map High", "Map Low", "Map Wild"}));
  // With exact matching the wildcard pin no longer counts, so Map Wild drops out.
  EXPECT_EQ(Match(TRUE, MERIT_DO_NOT_USE + 1, TRUE, {MEDIATYPE_GT, SUB_A}, FALSE, FALSE, {}), (V{"Map High", "Map Low"}));
  // The floor used above, MERIT_DO_NOT_USE + 1, is the lowest one that shuts out Map Unused; 0
  // lets it in, and it comes last.
  EXPECT_EQ(Match(FALSE, 0, TRUE, {MEDIATYPE_GT, SUB_A}, FALSE, FALSE, {}),
            (V{"Map High", "Map Low", "Map Wild", "Map Unused"}));
  // The floor is inclusive: Map High's merit equals it and still passes, while the MERIT_NORMAL
  // filter falls below.
  EXPECT_EQ(Match(FALSE, MERIT_PREFERRED, TRUE, {MEDIATYPE_GT, SUB_A}, FALSE, FALSE, {}), (V{"Map High"}));
  // Another subtype reaches the wildcard only; a rendered input; an output type.
  EXPECT_EQ(Match(FALSE, MERIT_DO_NOT_USE + 1, TRUE, {MEDIATYPE_GT, SUB_C}, FALSE, FALSE, {}), (V{"Map Wild"}));
  // Map Unused has the same rendered pin but stays under the merit floor.
  EXPECT_EQ(Match(FALSE, MERIT_DO_NOT_USE + 1, TRUE, {MEDIATYPE_GT, SUB_A}, TRUE, FALSE, {}), (V{"Map Low"}));
  // No input is asked for here, so the output type decides, and Map High is the one filter of the
  // five that gives SUB_B.
  EXPECT_EQ(Match(FALSE, MERIT_DO_NOT_USE + 1, FALSE, {}, FALSE, TRUE, {MEDIATYPE_GT, SUB_B}), (V{"Map High"}));
  // A source has no input: it is left out when an input is needed.
  EXPECT_EQ(Match(FALSE, MERIT_DO_NOT_USE + 1, FALSE, {}, FALSE, TRUE, {MEDIATYPE_GT, SUB_A}), (V{"Map Source"}));
  // Map Source is the one filter here with a SUB_A output, and it has no input, so nothing of ours
  // is left.
  EXPECT_EQ(Match(FALSE, MERIT_DO_NOT_USE + 1, TRUE, {}, FALSE, TRUE, {MEDIATYPE_GT, SUB_A}), (V{}));
}

TEST_F(MapperTest, FilterMonikersNameBindAndParse) {
  IEnumMoniker* e = nullptr;
  // One pair of major type and subtype, passed with a count of 1. With the floor at Map High's
  // merit and exact matching on, the first moniker should be that filter.
  GUID pair[2] = {MEDIATYPE_GT, SUB_A};
  ASSERT_EQ(mapper_->EnumMatchingFilters(&e, 0, TRUE, MERIT_PREFERRED, TRUE, 1, pair, nullptr, nullptr, FALSE, FALSE, 0,
                                         nullptr, nullptr, nullptr),
            S_OK);
  IMoniker* m = nullptr;
  ASSERT_EQ(e->Next(1, &m, nullptr), S_OK);
  e->Release();
  // The name is the "sw" device kind, the filter category's id, a backslash and the class id. It
  // is spelled out so that a change in the format shows up here.
  const std::string expected = "@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE86}\\{6A000001-1111-2222-3333-444455556666}";
  EXPECT_EQ(DisplayName(m), expected);
  EXPECT_EQ(BagString(m, u"FriendlyName"), "Map High");
  EXPECT_EQ(BagString(m, u"CLSID"), "{6A000001-1111-2222-3333-444455556666}");

  // The display name parses back into a moniker that binds to the class.
  static std::atomic<int> made{0};
  // The registry setup gives the filter a name, pins and merit but no code. This class factory is
  // what lets the moniker bind to an object. The lambdas capture nothing, which works because the
  // counter is static.
  com::RegisterBuiltinClass(CLSID_MapHigh, [](IUnknown* o, REFIID r, void** p) {
    return dshow::CreateLayerObject(
        [](LPUNKNOWN outer, HRESULT*) -> CUnknown* { return new Convert(outer, SUB_A, SUB_B, &made); }, o, r, p);
  });
  IBindCtx* bc = nullptr;
  CreateBindCtx(0, &bc);
  IMoniker* parsed = nullptr;
  ULONG eaten = 0;
  std::u16string wide = win::Utf8ToWide(expected);
  ASSERT_EQ(MkParseDisplayName(bc, wide.c_str(), &eaten, &parsed), S_OK);
  // The parser must consume the whole string, not just a valid beginning.
  EXPECT_EQ(eaten, wide.size());
  // The two monikers come from different routes, one enumerated and one parsed, so this compares
  // what they name.
  EXPECT_EQ(parsed->IsEqual(m), S_OK);
  IBaseFilter* f = nullptr;
  EXPECT_EQ(parsed->BindToObject(bc, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
  ASSERT_NE(f, nullptr);
  // One bind must make exactly one filter. The exchange also resets the static counter, which
  // would otherwise carry its count into a repeated run in the same process.
  EXPECT_EQ(made.exchange(0), 1);
  f->Release();
  parsed->Release();
  m->Release();

  // Malformed names and names of nothing registered.
  for (const char16_t* bad : {u"@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE86}", u"@device:sw:{nonsense}\\x",
                              u"@device:", u"@device:sw:\\{6A000001-1111-2222-3333-444455556666}"})
    EXPECT_EQ(MkParseDisplayName(bc, bad, &eaten, &parsed), MK_E_SYNTAX) << win::WideToUtf8(bad);
  // A well-formed name of an unregistered class still parses. The missing registration shows up at
  // the bind below, as MK_E_NOOBJECT.
  ASSERT_EQ(MkParseDisplayName(bc, u"@device:sw:{083863F1-70DE-11D0-BD40-00A0C911CE86}\\{6A0000FF-1111-2222-3333-444455556666}",
                               &eaten, &parsed),
            S_OK);
  EXPECT_EQ(parsed->BindToObject(bc, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), MK_E_NOOBJECT);
  parsed->Release();
  bc->Release();
}

// Compressor entries as the media filters register them, read back through the enumerator.
TEST(DeviceEnumTest, CategoriesAnswerTheirEntriesAndEmptyOnesSFalse) {
  CoInitialize(nullptr);
  ICreateDevEnum* de = nullptr;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                             reinterpret_cast<void**>(&de)),
            S_OK);
  constexpr GUID kEmpty{0x6A0000EE, 0x1111, 0x2222, {0x33, 0x33, 0x44, 0x44, 0x55, 0x55, 0x66, 0x66}};
  IEnumMoniker* e = reinterpret_cast<IEnumMoniker*>(1);
  // S_FALSE is a success code, so SUCCEEDED alone would let a caller go on with a null enumerator.
  // The non-null start value above proves that the pointer was cleared.
  EXPECT_EQ(de->CreateClassEnumerator(kEmpty, &e, 0), S_FALSE);
  EXPECT_EQ(e, nullptr);

  // Writes one instance under a category's registry key, with the friendly name and class id that
  // the enumerator reads back. The assertion inside leaves the lambda alone, not the test, and
  // needs it to return void.
  auto writeEntry = [](const GUID& cat, const std::string& inst, const std::string& name) {
    HKEY k = nullptr;
    std::string path = "CLSID\\" + com::GuidToString(cat) + "\\Instance\\" + inst;
    ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
              ERROR_SUCCESS);
    std::string clsid = com::GuidToString(CLSID_NullRenderer);
    // The size of a REG_SZ value includes the terminating zero, hence the added 1.
    RegSetValueExA(k, "FriendlyName", 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                   static_cast<DWORD>(name.size() + 1));
    RegSetValueExA(k, "CLSID", 0, REG_SZ, reinterpret_cast<const BYTE*>(clsid.c_str()),
                   static_cast<DWORD>(clsid.size() + 1));
    RegCloseKey(k);
  };
  // The instance name, the second argument, becomes the tail of the display name; the friendly
  // name is a separate property.
  writeEntry(CLSID_VideoCompressorCategory, "dvsd", "DV Video Encoder");
  writeEntry(CLSID_AudioCompressorCategory, "85MPEG Layer-3", "MPEG Layer-3");
  dshow::RegisterBuiltinDevice({CLSID_VideoCompressorCategory, "MJPG", {{"FriendlyName", "MJPEG Compressor"}, {"CLSID", com::GuidToString(CLSID_NullRenderer)}}, 0});

  ASSERT_EQ(de->CreateClassEnumerator(CLSID_VideoCompressorCategory, &e, 0), S_OK);
  std::vector<std::string> names, displays;
  IMoniker* m = nullptr;
  // Friendly and display names are gathered in one pass, so the same index in both vectors means
  // the same device.
  while (e->Next(1, &m, nullptr) == S_OK) {
    names.push_back(BagString(m, u"FriendlyName"));
    displays.push_back(DisplayName(m));
    m->Release();
  }
  e->Release();
  // The built-in compressors come first (the test's MJPG entry replaced ours), the registered
  // ones after them.
  ASSERT_GE(names.size(), 2u);
  EXPECT_EQ(names.front(), "MJPEG Compressor");
  EXPECT_EQ(names.back(), "DV Video Encoder");
  // Compressor entries carry the "cm" kind, where filters from the mapper carry "sw".
  EXPECT_EQ(displays.back(), "@device:cm:{33D9A760-90C8-11D0-BD43-00A0C911CE86}\\dvsd");
  // The text after the last backslash is the handler code the output dialog opens.
  EXPECT_EQ(displays.back().substr(displays.back().rfind('\\') + 1), "dvsd");

  ASSERT_EQ(de->CreateClassEnumerator(CLSID_AudioCompressorCategory, &e, 0), S_OK);
  std::string audio;
  // Leaving by break skips the release, so m still holds the matching moniker for the bind further
  // down. The others are released as the loop goes on.
  while (audio.empty() && e->Next(1, &m, nullptr) == S_OK) {
    if (DisplayName(m).find("85MPEG Layer-3") != std::string::npos) {
      audio = DisplayName(m);
      break;
    }
    m->Release();
  }
  EXPECT_EQ(audio, "@device:cm:{33D9A761-90C8-11D0-BD43-00A0C911CE86}\\85MPEG Layer-3");
  // The format tag stands before the friendly name, after the last backslash.
  size_t at = audio.find("MPEG Layer-3");
  // This has to stop the test: without a match audio is empty and m no longer holds a reference,
  // so the bind below must not be reached.
  ASSERT_NE(at, std::string::npos);
  ASSERT_GT(at, 0u);
  std::string before = audio.substr(0, at);
  // For "...\85MPEG Layer-3" the part before the friendly name ends in "\85", which leaves "85"
  // after the last backslash.
  EXPECT_EQ(before.substr(before.rfind('\\') + 1), "85");
  IBaseFilter* f = nullptr;
  // The entry names the Null Renderer's class, so binding gives a real filter although no
  // compressor is registered for it.
  EXPECT_EQ(m->BindToObject(nullptr, nullptr, IID_IBaseFilter, reinterpret_cast<void**>(&f)), S_OK);
  if (f) f->Release();
  m->Release();
  e->Release();

  // The filter category lists the platform's own filters.
  ASSERT_EQ(de->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, &e, 0), S_OK);
  std::vector<std::string> filters = Names(e);
  e->Release();
  for (const char* want : {"Null Renderer", "Smart Tee", "File writer"})
    EXPECT_NE(std::find(filters.begin(), filters.end(), want), filters.end()) << want;
  de->Release();
  // Deletes the whole registry tree of both categories, so the entries written above do not leak
  // into later tests.
  for (const GUID& cat : {CLSID_VideoCompressorCategory, CLSID_AudioCompressorCategory})
    RegDeleteTreeA(HKEY_CLASSES_ROOT, ("CLSID\\" + com::GuidToString(cat)).c_str());
  CoUninitialize();
}

}  // namespace
