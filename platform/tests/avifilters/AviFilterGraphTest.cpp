// The AVI splitter, DV splitter and DV video decoder in graphs the graph manager builds by
// itself (intelligent connection by merit), checked against ffprobe and ffmpeg.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/dshow/filters/AviSplitter.h"
#include "platform/dshow/filters/DvSplitter.h"
#include "platform/dshow/filters/DvVideoDecoder.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/tests/filters/FilterTestKit.h"
#include "platform/tests/vfw/DvTestFile.h"
#include "platform/wmf/WMAsfReader.h"
#include "platform/wmf/WmGuids.h"
#include "tests/harness/TestEnv.h"

namespace {

using flt::CollectSink;

// These two are matched against GetClassID in Classes(), which is how a test learns that a Windows
// Media decoder was picked.
constexpr GUID kWmVideoDecoder{0x82D353DF, 0x90BD, 0x4382, {0x8B, 0xC2, 0x3F, 0x61, 0x92, 0xB7, 0x6E, 0x34}};
constexpr GUID kWmAudioDecoder{0x2EEB4ADF, 0x4578, 0x4D10, {0xBC, 0xA7, 0xBB, 0x95, 0x5F, 0x56, 0x32, 0x0A}};

// Widens byte by byte, one UTF-16 unit for each char, so it gives the right name only for ASCII
// paths.
std::u16string U16(const std::string& s) { return std::u16string(s.begin(), s.end()); }

// -count_frames makes ffprobe read the whole stream and count what it decodes, instead of trusting
// a number in the header. If the command prints nothing, strtol yields 0.
long PeerCount(const std::string& path, const char* stream) {
  std::string out;
  cwtest::RunCommand("ffprobe -v error -select_streams " + std::string(stream) +
                         " -count_frames -show_entries stream=nb_read_frames -of csv=p=0 '" + path + "'",
                     &out);
  return std::strtol(out.c_str(), nullptr, 10);
}

// Stereo 16-bit samples ffmpeg decodes from the file's first audio stream.
long PeerSamples(const std::string& path) {
  std::string out;
  cwtest::RunCommand("ffmpeg -v error -i '" + path + "' -map 0:a:0 -ac 2 -f s16le - | wc -c", &out);
  // Two channels of 16 bits make 4 bytes a sample, so 176400 bytes counted by wc are 44100
  // samples, one second at 44.1 kHz.
  return std::strtol(out.c_str(), nullptr, 10) / 4;
}

// Owns one COM reference: it adopts the pointer it is given without AddRef and releases it when it
// goes out of scope. Copying is deleted because two owners would release the same reference twice.
// operator& hands out the bare slot and releases nothing, so use it only on an empty Ref.
template <class T>
struct Ref {
  T* p = nullptr;
  Ref() = default;
  explicit Ref(T* q) : p(q) {}
  ~Ref() {
    if (p) p->Release();
  }
  Ref(const Ref&) = delete;
  Ref& operator=(const Ref&) = delete;
  T* operator->() const { return p; }
  operator T*() const { return p; }
  T** operator&() { return &p; }
};

// Returns the n-th pin of the direction, counting from 0; n drops only when the direction matches.
// The pin carries the reference that Next gave it, which the caller must release. nullptr means
// there are no more such pins, and callers use that to end their loops.
IPin* PinOf(IBaseFilter* f, PIN_DIRECTION dir, int n) {
  IEnumPins* e = nullptr;
  if (FAILED(f->EnumPins(&e))) return nullptr;
  IPin* p = nullptr;
  ULONG got = 0;
  while (e->Next(1, &p, &got) == S_OK) {
    PIN_DIRECTION d;
    p->QueryDirection(&d);
    if (d == dir && n-- == 0) {
      e->Release();
      return p;
    }
    p->Release();
  }
  e->Release();
  return nullptr;
}

// Each pointer in the result holds a reference, so a caller must release every element, including
// the ones it does nothing with. The vector is a snapshot: filters added to the graph afterwards
// are not in it.
std::vector<IBaseFilter*> Filters(IGraphBuilder* g) {
  std::vector<IBaseFilter*> v;
  IEnumFilters* e = nullptr;
  if (FAILED(g->EnumFilters(&e))) return v;
  IBaseFilter* f = nullptr;
  ULONG got = 0;
  while (e->Next(1, &f, &got) == S_OK) v.push_back(f);
  e->Release();
  return v;
}

// A file's source, and through the graph manager's own connection a video sink that takes
// RGB24 and an audio sink that takes PCM.
class FileGraph {
 public:
  explicit FileGraph(const std::string& path) {
    CoInitialize(nullptr);
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                     reinterpret_cast<void**>(&graph));
    vsink = new CollectSink(true);
    // A reference of the test's own keeps the sink alive whatever the graph does with it, so its
    // pictures and type can still be read after the run. The destructor gives it back.
    vsink->NonDelegatingAddRef();
    asink = new CollectSink(false);
    asink->NonDelegatingAddRef();
    // From here on an early return leaves the results at E_FAIL, which the tests then report. Both
    // sinks exist by now, so the destructor can release them without a check.
    if (!graph) return;
    graph->AddFilter(vsink, u"video sink");
    graph->AddFilter(asink, u"audio sink");
    std::u16string name = U16(path);
    addSource = graph->AddSourceFilter(reinterpret_cast<LPCWSTR>(name.c_str()), nullptr, &source);
    if (FAILED(addSource)) return;
    // Every free output pin in the graph, until both sinks are fed or nothing more connects.
    Ref<IPin> vin(PinOf(vsink, PINDIR_INPUT, 0)), ain(PinOf(asink, PINDIR_INPUT, 0));
    // Each pass makes at most one connection and then lists the filters afresh, because Connect
    // may have added filters whose output pins were not in the old list. A pass over all free pins
    // without success leaves progress false and ends the loop.
    for (bool progress = true; progress && (FAILED(videoConnect) || FAILED(audioConnect));) {
      progress = false;
      for (IBaseFilter* f : Filters(graph)) {
        for (int n = 0; !progress; ++n) {
          Ref<IPin> p(PinOf(f, PINDIR_OUTPUT, n));
          if (!p.p) break;
          IPin* peer = nullptr;
          // Success means the pin is already in use and returns a reference to its peer, which has
          // to be dropped before moving on.
          if (SUCCEEDED(p->ConnectedTo(&peer))) {
            peer->Release();
            continue;
          }
          // Video is tried first; audio gets the pin only if video is already connected or has
          // just refused it. A sink that is connected is not tried again, since its result no
          // longer reads as failed. After failures the variable keeps the last HRESULT, which the
          // test prints.
          if (FAILED(videoConnect) && SUCCEEDED(videoConnect = graph->Connect(p, vin))) progress = true;
          else if (FAILED(audioConnect) && SUCCEEDED(audioConnect = graph->Connect(p, ain))) progress = true;
        }
        // Reached also after a success has stopped the pin loop, so the remaining filters of the
        // snapshot are still released.
        f->Release();
      }
    }
  }
  // The order matters: a pin refuses to disconnect while its filter is active, so the graph is
  // stopped first. Then the pins are parted and the filters removed, and CoUninitialize comes
  // last, when no interface is held any longer.
  ~FileGraph() {
    if (graph) {
      Ref<IMediaControl> mc;
      graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
      if (mc) mc->Stop();
      for (IBaseFilter* f : Filters(graph)) {
        for (PIN_DIRECTION d : {PINDIR_INPUT, PINDIR_OUTPUT})
          for (int n = 0;; ++n) {
            Ref<IPin> p(PinOf(f, d, n));
            if (!p.p) break;
            graph->Disconnect(p);
          }
        graph->RemoveFilter(f);
        f->Release();
      }
    }
    if (source) source->Release();
    if (graph) graph->Release();
    vsink->NonDelegatingRelease();
    asink->NonDelegatingRelease();
    CoUninitialize();
  }
  // Reduces the graph to the set of known filter names. A filter outside the list adds nothing and
  // a second instance of a class counts once, so comparing sets catches a missing or surplus
  // filter of these eight kinds, but not a duplicate.
  std::set<std::string> Classes() {
    std::set<std::string> s;
    for (IBaseFilter* f : Filters(graph)) {
      CLSID c{};
      f->GetClassID(&c);
      if (c == CLSID_AviSplitter) s.insert("avi splitter");
      else if (c == CLSID_DVSplitter) s.insert("dv splitter");
      else if (c == CLSID_DVVideoCodec) s.insert("dv decoder");
      else if (c == CLSID_AVIDec) s.insert("avi decompressor");
      else if (c == CLSID_ACMWrapper) s.insert("acm wrapper");
      else if (c == CLSID_WMAsfReader) s.insert("asf reader");
      else if (c == kWmVideoDecoder) s.insert("wm video decoder");
      else if (c == kWmAudioDecoder) s.insert("wm audio decoder");
      f->Release();
    }
    return s;
  }
  // True only if the graph reports EC_COMPLETE within ms milliseconds. A timeout or an abort with
  // another event code gives false, and the graph is stopped in either case.
  bool RunToEnd(int ms = 60000) {
    Ref<IMediaControl> mc;
    Ref<IMediaEvent> me;
    graph->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
    graph->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&me));
    if (FAILED(mc->Run())) return false;
    LONG code = 0;
    bool ok = SUCCEEDED(me->WaitForCompletion(ms, &code)) && code == EC_COMPLETE;
    mc->Stop();
    return ok;
  }
  long AudioSamples() {
    long bytes = 0;
    for (const auto& r : asink->Take()) bytes += static_cast<long>(r.data.size());
    CMediaType t = asink->Type();
    const WAVEFORMATEX* w = reinterpret_cast<const WAVEFORMATEX*>(t.pbFormat);
    // The block alignment is the size of one sample across all channels: 176400 bytes at 4 bytes a
    // block are 44100 samples. With no format block or a zero alignment the result is 0, which the
    // test rejects because it wants more than 0.
    return w && w->nBlockAlign ? bytes / w->nBlockAlign : 0;
  }

  IGraphBuilder* graph = nullptr;
  IBaseFilter* source = nullptr;
  CollectSink* vsink;
  CollectSink* asink;
  // They start as failures because the constructor's loop reads a failed result as "not connected
  // yet".
  HRESULT addSource = E_FAIL, videoConnect = E_FAIL, audioConnect = E_FAIL;
};

// One file with what is expected of it. The slack is an upper limit on the difference in either
// direction for sound, but for pictures it allows only missing ones.
struct Case {
  const char* fixture;
  std::set<std::string> filters;  // what the graph manager must have chosen
  long audioSlack;                // samples the decoded sound may differ from ffmpeg's
  // No case below sets it, so the picture count has to equal ffprobe's exactly.
  long frameSlack = 0;            // pictures that may be missing at the start
};

const std::string kType1 = "avf_dv_type1.avi";

// The type 1 file is built from the raw DV fixture on first use and its path is kept for the rest
// of the process. If the fixture is missing or the writing fails, the path stays empty, and the
// caller skips on an empty path. The comparison with kType1 is by content, since kType1 is a
// std::string.
std::string PathOf(const char* fixture) {
  if (fixture == kType1) {
    static std::string made;
    if (made.empty() && cwtest::HaveFixture("avf_dv_raw.dv")) {
      std::string p = cwtest::MakeTempDir("type1") + "/" + kType1;
      if (dvtest::WriteDvType1(cwtest::Fixture("avf_dv_raw.dv"), p, 0) == S_OK) made = p;
    }
    return made;
  }
  return cwtest::HaveFixture(fixture) ? cwtest::Fixture(fixture) : std::string();
}

class AviGraphs : public ::testing::TestWithParam<Case> {};

TEST_P(AviGraphs, StreamsReachTheSinksFrameForFrame) {
  const Case& c = GetParam();
  std::string path = PathOf(c.fixture);
  if (path.empty()) GTEST_SKIP() << c.fixture << " missing";
  FileGraph g(path);
  ASSERT_EQ(S_OK, g.addSource);
  ASSERT_TRUE(SUCCEEDED(g.videoConnect)) << std::hex << g.videoConnect;
  ASSERT_TRUE(SUCCEEDED(g.audioConnect)) << std::hex << g.audioConnect;
  EXPECT_EQ(c.filters, g.Classes());
  ASSERT_TRUE(g.RunToEnd());
  const long peerFrames = PeerCount(path, "v:0"), frames = static_cast<long>(g.vsink->Count());
  // The two limits enclose the count: with 50 pictures from ffprobe and a slack of 2, 48 to 50
  // would pass.
  EXPECT_LE(frames, peerFrames);
  EXPECT_GE(frames, peerFrames - c.frameSlack);
  // The pictures are whole RGB24 frames of the file's size.
  CMediaType vt = g.vsink->Type();
  // Points into the format block that vt owns, so vt has to outlive it.
  const auto* vih = reinterpret_cast<const VIDEOINFOHEADER*>(vt.pbFormat);
  ASSERT_NE(nullptr, vih);
  std::string size;
  cwtest::RunCommand("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0 '" + path + "'",
                     &size);
  // The newline that ffprobe prints is cut off: in "320,240\n" the last other character is at
  // index 6, so 7 characters stay. biHeight is compared with its sign, so a top-down picture,
  // whose height is negative, would fail here.
  EXPECT_EQ(size.substr(0, size.find_last_not_of("\n") + 1),
            std::to_string(vih->bmiHeader.biWidth) + "," + std::to_string(vih->bmiHeader.biHeight));
  // PeerSamples has ffmpeg convert to stereo while ours keeps the sink's channels; both count
  // samples per channel, so they can be compared.
  long peer = PeerSamples(path), ours = g.AudioSamples();
  EXPECT_GT(ours, 0);
  EXPECT_LE(std::labs(peer - ours), c.audioSlack) << "ours " << ours << " ffmpeg " << peer;
}

// The slack is 0 where no sound decoder is in the list of filters; the cases that go through the
// ACM wrapper or the WM audio decoder are allowed a difference.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, AviGraphs,
    ::testing::Values(Case{"avf_mjpeg_pcm.avi", {"avi splitter", "avi decompressor"}, 0},
                      Case{"avf_mpeg4_mp3.avi", {"avi splitter", "avi decompressor", "acm wrapper"}, 2304},
                      Case{"avf_dv_type2.avi", {"avi splitter", "dv decoder"}, 0},
                      Case{"avf_dv_type1.avi", {"avi splitter", "dv splitter", "dv decoder"}, 0},
                      Case{"avf_wmv2_wmav2.wmv", {"asf reader", "wm video decoder", "wm audio decoder"}, 4096}),
    [](const auto& info) {
      // GoogleTest accepts only letters, digits and underscores in a parameter name, so
      // "avf_dv_type2.avi" becomes "avf_dv_type2_avi".
      std::string n = info.param.fixture;
      for (char& ch : n)
        if (ch == '.') ch = '_';
      return n;
    });

// A seek lands on the frame at the target: the first picture after it is stamped at 0 and
// one second of a 25 fps file leaves 25 pictures of the 50.
TEST(AviSplitterSeeking, FromTheTargetOn) {
  std::string path = PathOf("avf_mjpeg_pcm.avi");
  if (path.empty()) GTEST_SKIP();
  FileGraph g(path);
  ASSERT_TRUE(SUCCEEDED(g.videoConnect));
  Ref<IMediaSeeking> ms;
  g.graph->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&ms));
  ASSERT_TRUE(ms.p);
  LONGLONG d = 0;
  ASSERT_EQ(S_OK, ms->GetDuration(&d));
  // Media times count units of 100 ns, so 20000000 is 2 seconds, and the target of 10000000 below
  // is the middle of the file.
  EXPECT_EQ(20000000, d);
  LONGLONG pos = 10000000;
  // The seek is made while the graph is stopped, so the run that follows starts at the target.
  // Only the start position is changed; the stop position is left alone.
  ASSERT_TRUE(SUCCEEDED(ms->SetPositions(&pos, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning)));
  ASSERT_TRUE(g.RunToEnd());
  auto got = g.vsink->Take();
  size_t notPreroll = 0;
  for (const auto& r : got)
    if (r.start >= 0) ++notPreroll;
  EXPECT_EQ(25u, notPreroll);
  ASSERT_FALSE(got.empty());
  // Pictures with a negative start were left out of the count above; this requires that none of
  // them comes before the first counted one.
  EXPECT_EQ(0, got.front().start);
}

// The DV decoder answers its display-resolution interface; only the full size is offered.
TEST(DvVideoDecoder, DisplayResolution) {
  CoInitialize(nullptr);
  IIPDVDec* dv = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_DVVideoCodec, nullptr, CLSCTX_INPROC_SERVER, IID_IIPDVDec,
                                   reinterpret_cast<void**>(&dv)));
  EXPECT_EQ(S_OK, dv->put_IPDisplay(DVRESOLUTION_FULL));
  int r = 0;
  EXPECT_EQ(S_OK, dv->get_IPDisplay(&r));
  EXPECT_EQ(DVRESOLUTION_FULL, r);
  EXPECT_TRUE(FAILED(dv->put_IPDisplay(DVRESOLUTION_HALF)));
  // The interface goes before CoUninitialize, as no COM object may be used after it.
  dv->Release();
  CoUninitialize();
}

// ---- the ASF reader

std::vector<char> Bytes(const std::string& path) {
  // A file that cannot be opened gives an empty vector; FindObject then finds nothing and the test
  // stops at its npos checks.
  FILE* f = std::fopen(path.c_str(), "rb");
  std::vector<char> b;
  if (!f) return b;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) b.insert(b.end(), buf, buf + n);
  std::fclose(f);
  return b;
}
std::string Write(const std::vector<char>& b, const char* name) {
  std::string p = cwtest::MakeTempDir("asf") + "/" + name;
  FILE* f = std::fopen(p.c_str(), "wb");
  std::fwrite(b.data(), 1, b.size(), f);
  std::fclose(f);
  return p;
}
// The offset of the first header object with this GUID.
size_t FindObject(const std::vector<char>& b, const GUID& g) {
  // The search compares the GUID's 16 bytes as they lie in memory. On a little-endian machine that
  // is also the order in an ASF file: 0xB7DC0791 is stored as 91 07 DC B7. The length is passed
  // explicitly because these GUIDs contain zero bytes, at which a C string would end.
  const auto* gb = reinterpret_cast<const char*>(&g);
  std::string s(b.begin(), b.end());
  return s.find(std::string(gb, 16));
}
constexpr GUID kStreamProperties{0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
constexpr GUID kFileProperties{0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};

// The starting values are ones the reader would not answer: 99 is neither 0 nor 1, and -1 pins
// means the filter was never created. An attribute left unanswered therefore shows up in the test.
struct Attrs {
  HRESULT load = E_FAIL;
  DWORD seekable = 99, isProtected = 99;
  uint64_t duration = 0;
  int pins = -1;
};

Attrs ReadAttrs(const std::string& path) {
  Attrs a;
  CoInitialize(nullptr);
  IBaseFilter* f = nullptr;
  if (SUCCEEDED(CoCreateInstance(CLSID_WMAsfReader, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                 reinterpret_cast<void**>(&f)))) {
    IFileSourceFilter* fs = nullptr;
    f->QueryInterface(IID_IFileSourceFilter, reinterpret_cast<void**>(&fs));
    std::u16string w = U16(path);
    // The result is only recorded; the attributes and pins are read even after a failed load.
    a.load = fs->Load(reinterpret_cast<LPCOLESTR>(w.c_str()), nullptr);
    fs->Release();
    IWMHeaderInfo* h = nullptr;
    if (SUCCEEDED(f->QueryInterface(IID_IWMHeaderInfo, reinterpret_cast<void**>(&h)))) {
      // Stream 0 asks for attributes of the file as a whole. len holds the buffer size going in
      // and the attribute size coming out, so it is set again before each call: 4 bytes for the
      // two flags, 8 for the duration.
      WORD stream = 0, len = 4;
      WMT_ATTR_DATATYPE type;
      h->GetAttributeByName(&stream, reinterpret_cast<LPCWSTR>(u"Seekable"), &type, reinterpret_cast<BYTE*>(&a.seekable), &len);
      len = 4;
      h->GetAttributeByName(&stream, reinterpret_cast<LPCWSTR>(u"Is_Protected"), &type,
                            reinterpret_cast<BYTE*>(&a.isProtected), &len);
      len = 8;
      h->GetAttributeByName(&stream, reinterpret_cast<LPCWSTR>(u"Duration"), &type, reinterpret_cast<BYTE*>(&a.duration), &len);
      h->Release();
    }
    a.pins = 0;
    // The count doubles as the index of the next pin: with two outputs, indexes 0 and 1 are found,
    // 2 gives null, and the count stays at 2.
    while (true) {
      Ref<IPin> p(PinOf(f, PINDIR_OUTPUT, a.pins));
      if (!p.p) break;
      ++a.pins;
    }
    f->Release();
  }
  CoUninitialize();
  return a;
}

// The reader answers the three attributes from the header: "Duration" is the play duration
// less the preroll, as ffprobe reports the file's duration; a file with an encrypted stream is
// protected and gets no output pins; a broadcast header is not seekable.
TEST(AsfReader, AttributesAndProtectedFiles) {
  if (!cwtest::HaveFixture("avf_wmv2_wmav2.wmv")) GTEST_SKIP();
  const std::string path = cwtest::Fixture("avf_wmv2_wmav2.wmv");
  Attrs plain = ReadAttrs(path);
  ASSERT_EQ(S_OK, plain.load);
  EXPECT_EQ(1u, plain.seekable);
  EXPECT_EQ(0u, plain.isProtected);
  std::string out;
  cwtest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + path + "'", &out);
  // The attribute is in units of 100 ns, so 20000000 times 1e-7 is 2.0 seconds, to be met within a
  // tenth of a second.
  EXPECT_NEAR(std::stod(out), static_cast<double>(plain.duration) * 1e-7, 0.1);
  EXPECT_EQ(2, plain.pins);

  std::vector<char> b = Bytes(path);
  size_t sp = FindObject(b, kStreamProperties), fp = FindObject(b, kFileProperties);
  ASSERT_NE(std::string::npos, sp);
  ASSERT_NE(std::string::npos, fp);
  std::vector<char> enc = b;
  // The flags are a 16-bit little-endian field after 72 bytes: GUID 16, size 8, two type GUIDs 32,
  // time offset 8 and two lengths of 4. The encrypted flag is the top bit, so it is 0x80 in the
  // second byte, at 73.
  enc[sp + 73] = static_cast<char>(enc[sp + 73] | 0x80);  // the stream's encrypted-content flag
  Attrs prot = ReadAttrs(Write(enc, "protected.wmv"));
  ASSERT_EQ(S_OK, prot.load);
  EXPECT_EQ(1u, prot.isProtected);
  EXPECT_EQ(0, prot.pins);

  std::vector<char> live = b;
  // The flags of the file properties begin at byte 88, after the GUID, the object size, the file
  // GUID and six 8-byte fields. Bit 0 marks a broadcast and bit 1 a seekable file, so clearing 2
  // leaves the other flags as they were.
  live[fp + 88] = static_cast<char>(live[fp + 88] & ~2);  // the seekable flag
  EXPECT_EQ(0u, ReadAttrs(Write(live, "live.wmv")).seekable);

  // An AVI has none of the ASF header, so loading it must fail instead of giving a reader without
  // pins.
  EXPECT_TRUE(FAILED(ReadAttrs(cwtest::Fixture("avf_mjpeg_pcm.avi")).load));
}

}  // namespace
