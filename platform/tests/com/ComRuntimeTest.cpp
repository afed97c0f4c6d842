/*
 * Exercises the COM runtime as a client sees it: a server library is registered by running regsvr,
 * then created, aggregated, unloaded and unregistered, and classes built into the process,
 * monikers, variants and registry property bags follow. The helpers read HKEY_CLASSES_ROOT
 * directly, so what registration wrote is checked apart from whether creation works. The registry
 * store and the count of loaded servers outlive a single call, so the steps within a test depend
 * on their order. Interface pointers are raw and released by hand, because the checks are about
 * exact reference counts.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "platform/com/ComCreate.h"
#include "platform/com/ComMemory.h"
#include "platform/com/Moniker.h"
#include "platform/com/PropertyBag.h"
#include "platform/dshow/CClassFactory.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/win/WinRegistry.h"
#include "platform/tests/dshow/Watchdog.h"
#include "testserver/TestServer.h"
#include "tests/harness/TestEnv.h"

namespace {
// Declare it before the objects that need COM: locals are destroyed in reverse order, so
// CoUninitialize then runs after them.
struct ComScope {
  ComScope() { CoInitialize(nullptr); }
  ~ComScope() { CoUninitialize(); }
};

// An outer object that aggregates the test counter.
class Outer final : public IUnknown {
 public:
  // Answers IUnknown itself and hands other interfaces to the inner object, which gives the
  // aggregate a single identity.
  HRESULT QueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG AddRef() override { return static_cast<ULONG>(++refs); }
  ULONG Release() override { return static_cast<ULONG>(--refs); }  // lives on the test's stack
  // Starts at 1 for the test's own hold, so 1 means that no interface is out and 2 that one is.
  std::atomic<LONG> refs{1};
  // The inner object's own unknown, the one pointer whose Release really counts down the inner
  // object; the test owns it and must release it by hand.
  IUnknown* inner = nullptr;
};

std::string Bin(const std::string& name) { return std::string(CW_BINARY_DIR) + "/bin/" + name; }

// Error text is joined to the normal output; the tests compare the returned value with regsvr's
// exit codes 0, 1 and 2.
int Regsvr(const std::string& args) { return cwtest::RunCommand(Bin("regsvr") + " " + args + " 2>&1"); }

// A null name reads the key's default value. Failures come back as marker texts, so a failed
// comparison shows whether the key or only the value was missing.
std::string ReadString(const std::string& path, const char* name) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return "<no key>";
  char buf[1024] = {};
  // One byte is held back from the zeroed buffer, so the text ends in a zero even if the stored
  // data has none.
  DWORD size = sizeof buf - 1;
  LONG rc = RegQueryValueExA(k, name, nullptr, nullptr, reinterpret_cast<BYTE*>(buf), &size);
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? std::string(buf) : "<no value>";
}

bool KeyExists(const std::string& path) {
  HKEY k = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

// Creation function for the built-in class. QueryInterface takes the caller's reference and
// Release gives up the local one, so the caller ends up as sole owner, and a refused interface
// leaves no bag behind.
HRESULT CreateDummy(IUnknown*, REFIID riid, void** ppv) {
  auto* bag = static_cast<IPropertyBag*>(nullptr);
  HRESULT hr = com::CreateRegistryPropertyBag(HKEY_CURRENT_USER, "Software\\Dummy", &bag);
  if (FAILED(hr)) return hr;
  hr = bag->QueryInterface(riid, ppv);
  bag->Release();
  return hr;
}
// The same id as in the "clsid:" name parsed further down; the bytes 0x44, 0x44 form the fourth
// group of the text.
constexpr CLSID CLSID_Dummy{0x11111111, 0x2222, 0x3333, {0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}};
}  // namespace

TEST(ComRuntime, InProcessServerRegisteredCreatedAggregatedUnregistered) {
  cwwatch::Watchdog dog(60);
  const std::string lib = Bin("libcwtest_server.so");
  const std::string id = com::GuidToString(CLSID_CwTestCounter);
  ASSERT_EQ(Regsvr("-s " + lib), 0);

  // The class and the filter registration are in the store.
  EXPECT_EQ(ReadString("CLSID\\" + id, nullptr), "Cutweave Test Counter");
  EXPECT_EQ(ReadString("CLSID\\" + id + "\\InprocServer32", nullptr), lib);
  EXPECT_EQ(ReadString("CLSID\\" + id + "\\InprocServer32", "ThreadingModel"), "Both");
  EXPECT_EQ(ReadString("CLSID\\" + id + "\\Pins\\Output", "ConnectsToPin"), "Input");
  EXPECT_TRUE(KeyExists("CLSID\\" + id + "\\Pins\\Input\\Types\\" + com::GuidToString(MEDIATYPE_Audio) + "\\" +
                        com::GuidToString(MEDIASUBTYPE_PCM)));
  // Filters are listed a second time under their category, apart from the class key; unregistering
  // has to remove both.
  const std::string instance = "CLSID\\" + com::GuidToString(CLSID_LegacyAmFilterCategory) + "\\Instance\\" + id;
  EXPECT_EQ(ReadString(instance, "FriendlyName"), "Cutweave Test Counter");
  HKEY k = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, instance.c_str(), 0, KEY_READ, &k), ERROR_SUCCESS);
  DWORD merit = 0, size = 4;
  EXPECT_EQ(RegQueryValueExA(k, "Merit", nullptr, nullptr, reinterpret_cast<BYTE*>(&merit), &size), ERROR_SUCCESS);
  EXPECT_EQ(merit, 0x600000u);
  RegCloseKey(k);

  // The class is registered by now, but this thread has not initialized COM, so creation must
  // still be refused.
  ICwTestCounter* counter = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_CwTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ICwTestCounter,
                             reinterpret_cast<void**>(&counter)),
            CO_E_NOTINITIALIZED);
  {
    ComScope com;
    ASSERT_EQ(CoCreateInstance(CLSID_CwTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ICwTestCounter,
                               reinterpret_cast<void**>(&counter)),
              S_OK);
    // The failed creation below sets counter to null, so this copy keeps the only reference to the
    // first object, which holds the library loaded until it is released near the end.
    ICwTestCounter* first = counter;
    counter->Increment();
    LONG v = 0;
    counter->Get(&v);
    EXPECT_EQ(v, 1);

    // Aggregated: the inner object's interfaces count references on the outer object.
    Outer outer;
    // An aggregated object may only be asked for IUnknown at creation, since the outer object
    // needs the inner's own unknown; another interface is refused and the pointer nulled.
    EXPECT_EQ(CoCreateInstance(CLSID_CwTestCounter, &outer, CLSCTX_ALL, IID_ICwTestCounter,
                               reinterpret_cast<void**>(&counter)),
              CLASS_E_NOAGGREGATION);
    EXPECT_EQ(counter, nullptr);
    ASSERT_EQ(CoCreateInstance(CLSID_CwTestCounter, &outer, CLSCTX_ALL, IID_IUnknown,
                               reinterpret_cast<void**>(&outer.inner)),
              S_OK);
    EXPECT_EQ(outer.refs, 1);  // the inner unknown does not count on the outer object
    ICwTestCounter* viaOuter = nullptr;
    ASSERT_EQ(outer.QueryInterface(IID_ICwTestCounter, reinterpret_cast<void**>(&viaOuter)), S_OK);
    EXPECT_EQ(outer.refs, 2);
    IUnknown* back = nullptr;
    ASSERT_EQ(viaOuter->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&back)), S_OK);
    EXPECT_EQ(back, static_cast<IUnknown*>(&outer));  // identity is the outer object's
    back->Release();
    viaOuter->Increment();
    viaOuter->Get(&v);
    EXPECT_EQ(v, 1);  // a second object: its own count
    viaOuter->Release();
    EXPECT_EQ(outer.refs, 1);

    // The library is loaded once and stays while objects live.
    EXPECT_EQ(com::LoadedServerCount(), 1);
    CoFreeUnusedLibraries();
    EXPECT_EQ(com::LoadedServerCount(), 1);
    // Nothing refers to the aggregate through the outer object any more, so this drops the
    // aggregated counter's last reference.
    outer.inner->Release();
    outer.inner = nullptr;
    counter = nullptr;
    ASSERT_EQ(CoCreateInstance(CLSID_CwTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ICwTestCounter,
                               reinterpret_cast<void**>(&counter)),
              S_OK);
    counter->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(com::LoadedServerCount(), 1);  // the first counter still lives
    first->Release();
    CoFreeUnusedLibraries();
    EXPECT_EQ(com::LoadedServerCount(), 0);
  }
  // The scope above has uninitialized COM; without a new one the last creation would report
  // CO_E_NOTINITIALIZED instead of the missing class.
  ComScope com;

  ASSERT_EQ(Regsvr("-s -u " + lib), 0);
  EXPECT_FALSE(KeyExists("CLSID\\" + id));
  EXPECT_FALSE(KeyExists(instance));
  EXPECT_FALSE(KeyExists("Filter\\" + id));
  ICwTestCounter* none = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_CwTestCounter, nullptr, CLSCTX_INPROC_SERVER, IID_ICwTestCounter,
                             reinterpret_cast<void**>(&none)),
            REGDB_E_CLASSNOTREG);
  EXPECT_EQ(none, nullptr);
}

// Exit code 1 stands for a missing argument, 2 for a library that cannot be loaded or used.
TEST(ComRuntime, RegsvrRefusesBadLibraries) {
  EXPECT_EQ(Regsvr(""), 1);
  EXPECT_EQ(Regsvr("/nonexistent/libnothing.so"), 2);
  // A library without the entry points.
  EXPECT_EQ(Regsvr(Bin("regsvr")), 2);
  // A registered class whose library has vanished fails cleanly.
  ComScope com;
  // Written by hand, since regsvr would refuse the missing file. The id ends in 6, which keeps it
  // apart from CLSID_Dummy, ending in 5.
  HKEY k = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{11111111-2222-3333-4444-555555555556}\\InprocServer32", 0,
                            nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  const char path[] = "/nonexistent/libgone.so";
  // sizeof counts the closing zero, which REG_SZ data should include.
  RegSetValueExA(k, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(path), sizeof path);
  RegCloseKey(k);
  GUID gone;
  ASSERT_TRUE(com::GuidFromString("{11111111-2222-3333-4444-555555555556}", &gone));
  IUnknown* u = nullptr;
  EXPECT_EQ(CoCreateInstance(gone, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&u)), CO_E_DLLNOTFOUND);
  EXPECT_EQ(u, nullptr);
}

TEST(ComRuntime, BuiltinClassesThreadsAndMonikers) {
  // One registration serves both the thread below and the main thread, while each has to
  // initialize COM for itself.
  com::RegisterBuiltinClass(CLSID_Dummy, &CreateDummy);
  // COM is per thread.
  std::thread([] {
    IPropertyBag* bag = nullptr;
    EXPECT_EQ(CoCreateInstance(CLSID_Dummy, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyBag,
                               reinterpret_cast<void**>(&bag)),
              CO_E_NOTINITIALIZED);
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
    // S_FALSE still counts as an initialization, hence the two CoUninitialize calls below.
    EXPECT_EQ(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
    EXPECT_EQ(CoCreateInstance(CLSID_Dummy, nullptr, CLSCTX_INPROC_SERVER, IID_IPropertyBag,
                               reinterpret_cast<void**>(&bag)),
              S_OK);
    bag->Release();
    CoUninitialize();
    CoUninitialize();
  }).join();

  ComScope com;
  IUnknown* u = nullptr;
  GUID unknown{0x99, 0, 0, {0}};
  EXPECT_EQ(CoCreateInstance(unknown, nullptr, CLSCTX_ALL, IID_IUnknown, reinterpret_cast<void**>(&u)),
            REGDB_E_CLASSNOTREG);
  // The class exists, so it is the null result pointer that gets refused.
  EXPECT_EQ(CoCreateInstance(CLSID_Dummy, nullptr, CLSCTX_ALL, IID_IClassFactory, nullptr), E_POINTER);

  IBindCtx* bc = nullptr;
  ASSERT_EQ(CreateBindCtx(0, &bc), S_OK);
  ULONG eaten = 0;
  IMoniker* mk = nullptr;
  std::u16string name = u"clsid:11111111-2222-3333-4444-555555555555:";
  ASSERT_EQ(MkParseDisplayName(bc, name.c_str(), &eaten, &mk), S_OK);
  // The closing colon belongs to the name and is counted as parsed too.
  EXPECT_EQ(eaten, name.size());
  IPropertyBag* bag = nullptr;
  ASSERT_EQ(mk->BindToObject(bc, nullptr, IID_IPropertyBag, reinterpret_cast<void**>(&bag)), S_OK);
  bag->Release();
  LPOLESTR shown = nullptr;
  ASSERT_EQ(mk->GetDisplayName(bc, nullptr, &shown), S_OK);
  EXPECT_EQ(std::u16string(shown), name);
  CoTaskMemFree(shown);
  mk->Release();
  // On the first round mk still holds the address of the released moniker, so the null check shows
  // that a failed parse clears the pointer.
  for (const char16_t* bad : {u"clsid:", u"clsid:zz", u"nothing:at all", u""}) {
    EXPECT_EQ(MkParseDisplayName(bc, bad, &eaten, &mk), MK_E_SYNTAX);
    EXPECT_EQ(mk, nullptr);
  }
  bc->Release();
}

TEST(ComRuntime, StringsVariantsAndPropertyBags) {
  BSTR s = com::BstrFromUtf8("Fr\xc3\xa9quence");
  // Ten UTF-8 bytes become nine UTF-16 units, as é takes two bytes but one unit; the byte length
  // is therefore 18.
  EXPECT_EQ(SysStringLen(s), 9u);
  EXPECT_EQ(SysStringByteLen(s), 18u);
  EXPECT_EQ(s[9], 0);
  EXPECT_EQ(com::Utf8FromBstr(s), "Fr\xc3\xa9quence");
  EXPECT_EQ(SysStringLen(nullptr), 0u);

  VARIANT a, b;
  VariantInit(&a);
  VariantInit(&b);
  a.vt = VT_BSTR;
  // The variant takes over the string, so VariantClear frees it and s must not be freed
  // separately.
  a.bstrVal = s;
  ASSERT_EQ(VariantCopy(&b, &a), S_OK);
  // The copy has a string of its own, which is why b can still be written to the bag after a is
  // cleared.
  EXPECT_NE(b.bstrVal, a.bstrVal);
  EXPECT_EQ(com::Utf8FromBstr(b.bstrVal), "Fr\xc3\xa9quence");
  VariantClear(&a);
  EXPECT_EQ(a.vt, VT_EMPTY);

  // A bag over a registry key: strings, numbers and bytes, read in their own type or as asked.
  IPropertyBag* bag = nullptr;
  ASSERT_EQ(com::CreateRegistryPropertyBag(HKEY_CURRENT_USER, "Software\\Bag", &bag), S_OK);
  ASSERT_EQ(bag->Write(u"FriendlyName", &b), S_OK);
  VARIANT n;
  VariantInit(&n);
  n.vt = VT_I4;
  n.lVal = -5;
  ASSERT_EQ(bag->Write(u"Merit", &n), S_OK);
  VARIANT bytes;
  VariantInit(&bytes);
  bytes.vt = VT_ARRAY | VT_UI1;
  bytes.parray = SafeArrayCreateVector(VT_UI1, 0, 3);
  void* data = nullptr;
  SafeArrayAccessData(bytes.parray, &data);
  std::memcpy(data, "\x01\x02\x03", 3);
  SafeArrayUnaccessData(bytes.parray);
  ASSERT_EQ(bag->Write(u"FilterData", &bytes), S_OK);

  VARIANT r;
  VariantInit(&r);
  // The name is matched without regard to case, and an empty variant asks for the value in its
  // stored type.
  ASSERT_EQ(bag->Read(u"friendlyname", &r, nullptr), S_OK);
  EXPECT_EQ(r.vt, VT_BSTR);
  EXPECT_EQ(com::Utf8FromBstr(r.bstrVal), "Fr\xc3\xa9quence");
  VariantClear(&r);
  // Setting vt beforehand asks for that type: the 32-bit -5 must arrive as a 64-bit -5, sign kept.
  r.vt = VT_I8;
  ASSERT_EQ(bag->Read(u"Merit", &r, nullptr), S_OK);
  EXPECT_EQ(r.llVal, -5);
  VariantInit(&r);
  ASSERT_EQ(bag->Read(u"FilterData", &r, nullptr), S_OK);
  ASSERT_EQ(r.vt, VT_ARRAY | VT_UI1);
  // Starts with bounds that are wrong on purpose, so a call that writes nothing fails the checks.
  LONG lo = 1, hi = 0;
  SafeArrayGetLBound(r.parray, 1, &lo);
  SafeArrayGetUBound(r.parray, 1, &hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 2);
  VARIANT copy;
  VariantInit(&copy);
  ASSERT_EQ(VariantCopy(&copy, &r), S_OK);
  EXPECT_EQ(std::memcmp(copy.parray->pvData, "\x01\x02\x03", 3), 0);
  VariantClear(&copy);
  VariantClear(&r);
  r.vt = VT_BSTR;
  EXPECT_EQ(bag->Read(u"Merit", &r, nullptr), E_FAIL);  // no lossy conversions
  // Reset without clearing: r may still be marked as a string after the failed read, though it
  // owns none.
  VariantInit(&r);
  EXPECT_EQ(bag->Read(u"Missing", &r, nullptr), E_INVALIDARG);
  VariantClear(&b);
  VariantClear(&bytes);
  bag->Release();

  // Braces, hyphens and digits make 38 characters, and the closing zero makes 39; with room for
  // only 38 the call below returns 0.
  OLECHAR text[39];
  EXPECT_EQ(StringFromGUID2(MEDIATYPE_Video, text, 39), 39);
  EXPECT_EQ(std::u16string(text), u"{73646976-0000-0010-8000-00AA00389B71}");
  CLSID back;
  EXPECT_EQ(CLSIDFromString(u"{73646976-0000-0010-8000-00aa00389b71}", &back), S_OK);
  EXPECT_EQ(back, MEDIATYPE_Video);
  // One digit short in the last group.
  EXPECT_EQ(CLSIDFromString(u"{73646976-0000-0010-8000-00aa00389b7}", &back), CO_E_CLASSSTRING);
  EXPECT_EQ(StringFromGUID2(MEDIATYPE_Video, text, 38), 0);
}
