// The job list's source filters: local paths through the graph's own choice, a processor's
// stream through the asynchronous reader with the subtype its file type gives.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "engine/KvJoblist.h"
#include "engine/KvProcessor.h"
#include "platform/com/ComCreate.h"
#include "platform/dshow/CMediaType.h"
#include "platform/dshow/GraphInterfaces.h"
#include "platform/win/WinStrings.h"
#include "tests/harness/TestEnv.h"

namespace {

// Holds 300 bytes in memory, each equal to its own offset modulo 256, so a read at a known offset
// can be checked by value alone. An instance must come from new, because Close deletes it, and
// nothing may touch it afterwards.
class MemoryProviderStream final : public KvProviderStream {
 public:
  MemoryProviderStream(std::atomic<int>* closes) : closes_(closes) {
    // The cast wraps past one byte: offset 256 holds 0 again and offset 299 holds 43. The value
    // 100 occurs once, so finding it proves the position.
    for (int i = 0; i < 300; ++i) data_.push_back(static_cast<char>(i));
  }
  int Seek(int64_t position, int origin) override {
    // An origin other than 0 leaves the position alone and still answers 1.
    if (origin == 0) pos_ = position;
    return 1;
  }
  int Read(void* buffer, uint32_t count, uint32_t* read) override {
    int64_t left = static_cast<int64_t>(data_.size()) - pos_;
    // The request is cut to what remains: at position 295 a request for 10 copies 5 and returns 5.
    // At or past the end the count is 0.
    uint32_t n = left <= 0 ? 0 : static_cast<uint32_t>(std::min<int64_t>(count, left));
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    *read = n;
    return static_cast<int>(n);
  }
  int64_t Size() override { return static_cast<int64_t>(data_.size()); }
  void Close() override {
    // The counter belongs to the Processor, not to the stream, so its value can still be read once
    // the stream is gone.
    ++*closes_;
    delete this;
  }

 private:
  std::vector<char> data_;
  int64_t pos_ = 0;
  std::atomic<int>* closes_;
};

class Processor final : public KvProcessor {
 public:
  std::string GetName() override { return "remote"; }
  // Each call gives the caller a fresh stream to end with Close, and keeps the path for the check
  // after the loop.
  KvProviderStream* OpenStream(const std::string& path) override {
    opened.push_back(path);
    return new MemoryProviderStream(&closes);
  }
  std::vector<std::string> opened;
  std::atomic<int> closes{0};
};

// Deriving from the job list lets the constructor put a processor straight into processors_. The
// test declares the processor before the list, so it is destroyed after it.
class ProcessorJoblist : public KvJoblist {
 public:
  ProcessorJoblist(KvProcessor* p, const std::string& temp) : KvJoblist("Sources", nullptr, nullptr, temp) {
    processors_.push_back(p);
  }
};

IGraphBuilder* NewGraph() {
  IGraphBuilder* g = nullptr;
  EXPECT_EQ(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g)),
            S_OK);
  return g;
}

// Answers the first type the pin named Output enumerates, or GUID_NULL if it enumerates none. The
// filter stays the caller's to release.
GUID OfferedSubtype(IBaseFilter* f) {
  IPin* out = nullptr;
  f->FindPin(u"Output", &out);
  IEnumMediaTypes* e = nullptr;
  out->EnumMediaTypes(&e);
  AM_MEDIA_TYPE* mt = nullptr;
  GUID sub = GUID_NULL;
  if (e->Next(1, &mt, nullptr) == S_OK) {
    sub = mt->subtype;
    DeleteMediaType(mt);
  }
  e->Release();
  out->Release();
  return sub;
}

TEST(JoblistSourceTest, ProcessorStreamsGetAReaderWithTheirTypesSubtype) {
  CoInitialize(nullptr);
  Processor proc;
  ProcessorJoblist jl(&proc, cwtest::MakeTempDir("jlsrc"));
  struct Case {
    // The table covers lower case ("mpeg"), an empty subtype, and WMV, which is expected to get
    // the MPEG-1 system subtype.
    const char* type;
    const char* subtype;
    GUID expected;
  } cases[] = {
      {"MPEG", "VCD", MEDIASUBTYPE_MPEG1System}, {"mpeg", "MPEG1", MEDIASUBTYPE_MPEG1System},
      {"MPEG", "DVD", MEDIASUBTYPE_MPEG2_PROGRAM}, {"AVI", "", MEDIASUBTYPE_Avi},
      {"DVAVI", "TYPE1", MEDIASUBTYPE_Avi},       {"WMV", "", MEDIASUBTYPE_MPEG1System},
  };
  // Counts the streams closed so far, one for each finished round.
  int n = 0;
  for (const Case& c : cases) {
    IGraphBuilder* g = NewGraph();
    IBaseFilter* f = nullptr;
    ASSERT_EQ(jl.AddSourceFilter(g, "kvee://remote/clips/a.mpg", c.type, c.subtype, "File 1", &f), S_OK) << c.type;
    EXPECT_EQ(OfferedSubtype(f), c.expected) << c.type << " " << c.subtype;
    IBaseFilter* byName = nullptr;
    EXPECT_EQ(g->FindFilterByName(u"File 1", &byName), S_OK);
    if (byName) byName->Release();
    // The stream reads through the reader's pin.
    IPin* out = nullptr;
    f->FindPin(u"Output", &out);
    IAsyncReader* r = nullptr;
    ASSERT_EQ(out->QueryInterface(IID_IAsyncReader, reinterpret_cast<void**>(&r)), S_OK);
    BYTE buf[10];
    EXPECT_EQ(r->SyncRead(100, 10, buf), S_OK);
    EXPECT_EQ(buf[0], 100);
    LONGLONG total = 0;
    r->Length(&total, nullptr);
    EXPECT_EQ(total, 300);
    r->Release();
    out->Release();
    f->Release();
    // Releasing the pin, the reader interface and the filter here must not close the stream, since
    // the graph still holds the filter.
    EXPECT_EQ(proc.closes.load(), n);
    g->Release();  // the graph lets the reader go, which closes the stream
    EXPECT_EQ(proc.closes.load(), ++n);
  }
  // Scheme and host are stripped before the processor sees the path. The host "remote" equals its
  // GetName; "elsewhere" below matches no processor.
  EXPECT_EQ(proc.opened.front(), "/clips/a.mpg");

  IGraphBuilder* g = NewGraph();
  // A non-null start value makes the null check below prove that a failed call clears the pointer.
  IBaseFilter* f = reinterpret_cast<IBaseFilter*>(1);
  EXPECT_EQ(jl.AddSourceFilter(g, "kvee://elsewhere/a.mpg", "MPEG", "VCD", "File 2", &f), VFW_E_NOT_FOUND);
  EXPECT_EQ(f, nullptr);
  // A local path: the graph's own source for it, or the file's error.
  std::string path = jl.GetTempFolder() + "/local.mpg";
  {
    std::ofstream out(path, std::ios::binary);
    // The length is given because the literal starts with zero bytes and would be taken as an
    // empty string without it. The enclosing block closes the file before the graph opens it.
    out.write("\x00\x00\x01\xBA\x44", 5);
    out << std::string(64, '\0');
  }
  // The /kvee_tmp/ prefix stands for the list's temporary folder, where the file was just written.
  ASSERT_EQ(jl.AddSourceFilter(g, "/kvee_tmp/local.mpg", "MPEG", "DVD", "File 3", &f), S_OK);
  EXPECT_EQ(OfferedSubtype(f), MEDIASUBTYPE_MPEG2_PROGRAM);
  f->Release();
  // Win32 error 2 is "file not found", so the caller gets the file's own error, not a general
  // graph one.
  EXPECT_EQ(jl.AddSourceFilter(g, "/kvee_tmp/missing.mpg", "MPEG", "DVD", "File 4", &f), HRESULT_FROM_WIN32(2));
  g->Release();
  CoUninitialize();
}

}  // namespace
