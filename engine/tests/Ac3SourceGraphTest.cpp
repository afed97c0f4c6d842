// AC-3 audio of a DVD program stream reaches the caller's pin through the tonalax decoder once
// that decoder is registered; what arrives is compared with ffmpeg's decoding of the same stream.
#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "engine/GraphHelpers.h"
#include "platform/tests/filters/ChainKit.h"
#include "tonalax/tests/Ac3TestStreams.h"

namespace {

using namespace flt;

// Checks that a graph built from a DVD program stream picks the expected filters and delivers the
// same sound as ffmpeg. The reference comes first: ffmpeg copies the AC-3 stream out and decodes
// it, and that result is mixed down to 16-bit stereo. Then the decoder's graph runs to its end,
// and the sink's buffers are joined, aligned with the reference and compared. The decoder has to
// be registered before the graph is built, and the pins disconnected before the last references
// go.
std::string Bin(const std::string& name) { return std::string(CW_BINARY_DIR) + "/bin/" + name; }

// The result is a set, so two filters of one class count once. Filters that report GUID_NULL are
// left out.
std::set<std::string> ClassesInGraph(IGraphBuilder* g) {
  std::set<std::string> out;
  IEnumFilters* e = nullptr;
  g->EnumFilters(&e);
  IBaseFilter* f = nullptr;
  ULONG got = 0;
  while (e && e->Next(1, &f, &got) == S_OK) {
    CLSID c{};
    f->GetClassID(&c);
    if (c != GUID_NULL) out.insert(com::GuidToString(c));
    f->Release();
  }
  if (e) e->Release();
  return out;
}

// Collects the filters before touching any connection, so the enumeration is over when the graph
// changes. Disconnect acts on one pin only, so both directions are walked to undo both ends of
// each connection.
void TearDownGraph(IGraphBuilder* g) {
  IEnumFilters* e = nullptr;
  g->EnumFilters(&e);
  IBaseFilter* f = nullptr;
  ULONG n = 0;
  std::vector<IBaseFilter*> all;
  while (e->Next(1, &f, &n) == S_OK) all.push_back(f);
  e->Release();
  for (IBaseFilter* x : all) {
    for (PIN_DIRECTION d : {PINDIR_INPUT, PINDIR_OUTPUT})
      for (int k = 0;; ++k) {
        IPin* p = PinOf(x, d, k);
        if (!p) break;
        g->Disconnect(p);
        p->Release();
      }
    x->Release();
  }
}

TEST(Ac3SourceGraph, RegisteredTonalaxDecodesAsFfmpegDoes) {
  const char* fx = "flt_ps_ac3.vob";
  if (!cwtest::HaveFixture(fx)) GTEST_SKIP() << "fixture " << fx << " missing";
  Watchdog dog(90);
  ASSERT_EQ(0, cwtest::RunCommand(Bin("regsvr") + " " + Bin("tonalax.so") + " 2>&1"));
  const std::string path = cwtest::Fixture(fx);

  // The peer: ffmpeg's decoding, without dynamic range compression, of the stream copied out.
  const std::string ac3 = cwtest::MakeTempDir("ac3graph") + "/a.ac3";
  ASSERT_EQ(0, cwtest::RunCommand("ffmpeg -nostdin -v error -y -i '" + path + "' -map 0:a:0 -c copy -f ac3 '" +
                                  ac3 + "'"));
  const std::vector<uint8_t> stream = ac3test::ReadBytes(ac3);
  std::vector<float> ff;
  int channels = 0;
  ASSERT_TRUE(ac3test::FfmpegDecode(ac3, &ff, &channels));
  const std::vector<int16_t> ref = ac3test::ReferenceDownmix(ff, channels, ac3test::FirstFrameInfo(stream));
  // The values are interleaved stereo, so this asks for more than 24000 sample frames, half a
  // second at 48 kHz; a nearly empty reference would prove little.
  ASSERT_GT(ref.size(), 48000u);

  CoInitialize(nullptr);
  IGraphBuilder* g = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&g)));
  auto* src = new MemorySource(ReadAll(path), MEDIASUBTYPE_MPEG2_PROGRAM);
  src->NonDelegatingAddRef();
  auto* sink = new CollectSink(false);
  sink->NonDelegatingAddRef();
  g->AddFilter(src, u"file");
  g->AddFilter(sink, u"Renderer");
  IPin* target = PinOf(sink, PINDIR_INPUT);
  ASSERT_EQ(S_OK, BuildSourceGraph(g, src, target, 0, 0));
  const std::set<std::string> want{com::GuidToString(CLSID_Mpeg2PsSplitter),
                                   com::GuidToString(CLSID_TonalaxAc3Decoder)};
  // The sets must be equal, so an additional filter class fails the test just as a missing one
  // does.
  EXPECT_EQ(want, ClassesInGraph(g));

  IMediaControl* mc = nullptr;
  IMediaEvent* me = nullptr;
  g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
  g->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&me));
  ASSERT_EQ(S_OK, mc->Run());
  LONG code = 0;
  EXPECT_EQ(S_OK, me->WaitForCompletion(30000, &code));
  mc->Stop();

  CMediaType mt = sink->Type();
  const WAVEFORMATEX* wf = Wfx(mt);
  ASSERT_NE(nullptr, wf);
  EXPECT_EQ(WAVE_FORMAT_PCM, wf->wFormatTag);
  EXPECT_EQ(2, wf->nChannels);
  EXPECT_EQ(16, wf->wBitsPerSample);
  EXPECT_EQ(48000u, wf->nSamplesPerSec);
  std::vector<int16_t> pcm;
  for (const Rendered& r : sink->Take()) {
    const size_t at = pcm.size();
    // Bytes become 16-bit samples and an odd last byte is dropped: 4609 bytes add 2304 samples and
    // copy 4608 bytes.
    pcm.resize(at + r.data.size() / 2);
    std::memcpy(pcm.data() + at, r.data.data(), r.data.size() / 2 * 2);
  }
  // Length: within one AC-3 frame (1536 samples a channel) of ffmpeg's.
  const long long frames = static_cast<long long>(pcm.size() / 2), peerFrames = static_cast<long long>(ref.size() / 2);
  EXPECT_LE(std::llabs(frames - peerFrames), 1536) << frames << " against " << peerFrames;
  // Content: sample for sample once aligned. The alignment is found within one frame; ours
  // may start up to one frame late, never early.
  int maxDiff = 0;
  const int shift = AlignAudio(pcm, ref, 2, 1536, &maxDiff);
  std::printf("ours %lld sample frames, ffmpeg %lld; ours start %d samples into ffmpeg's, largest difference %d\n",
              frames, peerFrames, shift, maxDiff);
  EXPECT_TRUE(shift == 0 || shift == 1536) << shift;
  // The shift counts sample frames, so it is doubled for two channels: 1536 skips 3072 values. The
  // clamps keep a negative shift from turning into a huge size_t and the start from passing the
  // end.
  const std::vector<int16_t> aligned(ref.begin() + std::min<size_t>(ref.size(), static_cast<size_t>(std::max(shift, 0)) * 2),
                                     ref.end());
  for (int ch = 0; ch < 2; ++ch) {
    const double snr = ac3test::SnrDb(pcm, aligned, ch);
    std::printf("channel %d: %.2f dB against ffmpeg\n", ch, snr);
    // 60 dB means an error about a thousandth of the signal's amplitude.
    EXPECT_GE(snr, 60.0) << "channel " << ch;
  }
  // A bound on the single worst sample catches a lone click that the averaged ratio could hide.
  EXPECT_LE(maxDiff, 2);

  me->Release();
  mc->Release();
  // Connected pins hold references to each other, so they are parted while the graph and both test
  // filters are still alive.
  TearDownGraph(g);
  target->Release();
  g->Release();
  sink->NonDelegatingRelease();
  src->NonDelegatingRelease();
  CoUninitialize();
}

}  // namespace
