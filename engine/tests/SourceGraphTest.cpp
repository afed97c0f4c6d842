// The decoder choice and the chain building from a source filter to the tests' own pins, in
// graphs of the filter graph manager; what arrives is compared with ffmpeg's decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "engine/GraphHelpers.h"
#include "platform/tests/filters/ChainKit.h"
#include "platform/win/WinMediaTypes.h"

namespace {

using namespace flt;

// Each row is an independent call of ChooseDecoder, so the order of rows does not matter. Some
// types appear twice to show what else decides: the MPEG-1 video payload gives a decoder with
// video 1 and nothing with video 0, and RGB24 gives a different answer for each of its two format
// types.
TEST(ChooseDecoder, TableOfTypes) {
  struct Row {
    GUID major, sub, format;
    int video;
    // A pointer to GUID_NULL is an answer of its own and not the same as nullptr: RGB24 with
    // FORMAT_VideoInfo and PCM sound expect it, while PCM asked for as video expects no answer at
    // all.
    const GUID* want;  // nullptr: nothing
  };
  const GUID XVID = MediaSubtypeFromTag(0x44495658);
  const Row rows[] = {
      {MEDIATYPE_Stream, MEDIASUBTYPE_Avi, GUID_NULL, 1, &CLSID_AviSplitter},
      {MEDIATYPE_Stream, MEDIASUBTYPE_Asf, GUID_NULL, 1, nullptr},
      {MEDIATYPE_Stream, MEDIASUBTYPE_MPEG1VideoCD, GUID_NULL, 0, &CLSID_MPEG1Splitter},
      {MEDIATYPE_Stream, GUID_NULL, GUID_NULL, 1, &CLSID_Mpeg2PsSplitter},
      {MEDIATYPE_Stream, MEDIASUBTYPE_WAVE, GUID_NULL, 1, nullptr},
      {MEDIATYPE_Stream, MEDIASUBTYPE_WAVE, GUID_NULL, 0, &CLSID_WAVEParser},
      {MEDIATYPE_Stream, MEDIASUBTYPE_QTMovie, GUID_NULL, 0, &CLSID_QTMovieParser},
      {MEDIATYPE_Interleaved, MEDIASUBTYPE_dvsd, FORMAT_DvInfo, 1, &CLSID_DVSplitter},
      {MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 1, &CLSID_CMpegVideoCodec},
      {MEDIATYPE_Video, MEDIASUBTYPE_MPEG1Payload, FORMAT_MPEGVideo, 0, nullptr},
      {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO, FORMAT_MPEG2Video, 1, &CLSID_Mpeg2VideoDecoder},
      {MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, 1, &GUID_NULL},
      {MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo2, 1, &CLSID_Yuy2FilterMarker},
      {MEDIATYPE_Video, MEDIASUBTYPE_dvsd, FORMAT_VideoInfo, 1, &CLSID_DVVideoCodec},
      {MEDIATYPE_Video, XVID, FORMAT_VideoInfo, 1, &CLSID_AVIDec},
      {MEDIATYPE_Video, MEDIASUBTYPE_YUY2, FORMAT_VideoInfo2, 1, &CLSID_Yuy2FilterMarker},
      {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG1AudioPayload, FORMAT_WaveFormatEx, 0, &CLSID_CMpegAudioCodec},
      {MEDIATYPE_Audio, MEDIASUBTYPE_MPEG2_AUDIO, FORMAT_WaveFormatEx, 0, &CLSID_Mpeg2AudioDecoder},
      {MEDIATYPE_Audio, MEDIASUBTYPE_DOLBY_AC3, FORMAT_WaveFormatEx, 0, &CLSID_TonalaxAc3Decoder},
      {MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_DOLBY_AC3, GUID_NULL, 0, &CLSID_TonalaxAc3Decoder},
      {MEDIATYPE_DVD_ENCRYPTED_PACK, MEDIASUBTYPE_DVD_LPCM_AUDIO, GUID_NULL, 0, &CLSID_DvdLpcmDecoder},
      {MEDIATYPE_MPEG2_PES, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, 0, nullptr},
      {MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, 0, &GUID_NULL},
      {MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, 1, nullptr},
      {MEDIATYPE_Audio, MediaSubtypeFromTag(0xFF), FORMAT_WaveFormatEx, 0, &CLSID_ACMWrapper},
      {MEDIATYPE_LegacyAsf, MEDIASUBTYPE_AsfVideoMedia, GUID_NULL, 1, &CLSID_LegacyAsfVideoHandler},
      {MEDIATYPE_LegacyAsf, MEDIASUBTYPE_AsfVideoMedia, GUID_NULL, 0, nullptr},
      {MEDIATYPE_LegacyAsf, MEDIASUBTYPE_AsfAudioMedia, GUID_NULL, 0, &CLSID_LegacyAsfAudioHandler},
  };
  CoInitialize(nullptr);
  for (const Row& r : rows) {
    // Zeroed anew for every row, so the format block stays empty and the choice can rest only on
    // the three identifiers and the video flag.
    AM_MEDIA_TYPE mt{};
    mt.majortype = r.major;
    mt.subtype = r.sub;
    mt.formattype = r.format;
    std::string name;
    const GUID* got = ChooseDecoder(&mt, r.video, &name, 0);
    if (!r.want)
      EXPECT_EQ(nullptr, got) << com::GuidToString(r.sub);
    else {
      // This must be an ASSERT: the next line dereferences the pointer.
      ASSERT_NE(nullptr, got) << com::GuidToString(r.sub);
      EXPECT_EQ(*r.want, *got) << com::GuidToString(r.sub);
    }
    EXPECT_TRUE(name.empty());  // no preferred decoders are registered here
  }
  CoUninitialize();
}

// Collects the class identifiers of the filters in the graph. Being a set, it shows neither order
// nor duplicates, and filters with the null identifier are left out, so a caller that cares about
// those has to look for them by name or count them.
std::set<std::string> ClassesInGraph(IGraphBuilder* g) {
  std::set<std::string> out;
  IEnumFilters* e = nullptr;
  g->EnumFilters(&e);
  IBaseFilter* f = nullptr;
  ULONG got = 0;
  while (e && e->Next(1, &f, &got) == S_OK) {
    CLSID c{};
    // The identifier starts zeroed, so a filter that does not fill it in is treated like one of
    // the null class and skipped.
    f->GetClassID(&c);
    if (c != GUID_NULL) out.insert(com::GuidToString(c));
    f->Release();
  }
  if (e) e->Release();
  return out;
}

// One fixture with the classes expected for each kind of chain. An empty chain is not skipped: the
// test still tries the build and expects it to fail.
struct Built {
  const char* fixture;
  GUID subtype;
  std::vector<CLSID> videoChain;  // empty: no video
  std::vector<CLSID> audioChain;  // empty: no audio
};

class BuildSourceGraphs : public ::testing::TestWithParam<Built> {};

// The caller's source stands in for the file source: a memory source whose pin offers the
// stream type; the chain is built to a collecting pin and run.
TEST_P(BuildSourceGraphs, ReachTheTargetThroughTheChoices) {
  const Built& c = GetParam();
  if (!cwtest::HaveFixture(c.fixture)) GTEST_SKIP();
  Watchdog dog(60);
  std::string path = cwtest::Fixture(c.fixture);
  // Each pass starts from a new graph, source and sink, so nothing of the video chain can satisfy
  // the audio chain's checks.
  for (int video = 1; video >= 0; --video) {
    SCOPED_TRACE(video ? "video chain" : "audio chain");
    const std::vector<CLSID>& chainWant = video ? c.videoChain : c.audioChain;
    CoInitialize(nullptr);
    IGraphBuilder* g = nullptr;
    ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                     reinterpret_cast<void**>(&g)));
    auto* src = new MemorySource(ReadAll(path), c.subtype);
    // The test holds its own reference to the source, and below to the sink, beside the graph's.
    // Both pointers therefore stay valid until the matching NonDelegatingRelease at the end of the
    // pass, even after the graph has been released.
    src->NonDelegatingAddRef();
    auto* sink = new CollectSink(video == 1);
    sink->NonDelegatingAddRef();
    g->AddFilter(src, u"file");
    g->AddFilter(sink, u"Renderer");
    IPin* target = PinOf(sink, PINDIR_INPUT);
    HRESULT hr = BuildSourceGraph(g, src, target, video, 0);
    // Taken straight after the build, before the graph runs or is dismantled, so it shows exactly
    // what the build put in.
    std::set<std::string> classes = ClassesInGraph(g);
    if (chainWant.empty()) {
      EXPECT_TRUE(FAILED(hr));
    } else {
      ASSERT_EQ(S_OK, hr);
      std::set<std::string> want;
      for (const CLSID& k : chainWant) want.insert(com::GuidToString(k));
      // Equality of the sets means that an extra filter fails the test just as a missing one does.
      // For the sound of flt_movie.mov only the parser may be there, so a video decoder in that
      // chain would be caught.
      EXPECT_EQ(want, classes);
      IBaseFilter* cvt = nullptr;
      bool xvid = std::string(c.fixture).rfind("flt_xvid.", 0) == 0;
      // The converter is invisible to ClassesInGraph, hence the search by name. It must be present
      // exactly for the video pass of the flt_xvid fixtures; flt_movie.mov uses the same decoder
      // class and must do without it.
      EXPECT_EQ(xvid && video, SUCCEEDED(g->FindFilterByName(u"Color Converter", &cvt)));
      if (cvt) cvt->Release();
      IMediaControl* mc = nullptr;
      IMediaEvent* me = nullptr;
      g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
      g->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&me));
      ASSERT_EQ(S_OK, mc->Run());
      LONG code = 0;
      // The wait is in milliseconds, so the chain has 20 seconds to play to its end; a timeout is
      // not S_OK and fails here.
      EXPECT_EQ(S_OK, me->WaitForCompletion(20000, &code));
      mc->Stop();
      std::vector<Rendered> got = sink->Take();
      CMediaType mt = sink->Type();
      if (video) {
        // The picture size comes from the type the sink was connected with, so that ffmpeg's
        // frames are made at the same size as the ones that arrived.
        int w = Vih(mt)->bmiHeader.biWidth, h = Vih(mt)->bmiHeader.biHeight;
        std::vector<std::string> peer = PeerFrames(path, w, h);
        // The counts must agree before the loop, which indexes both lists with the same i.
        ASSERT_EQ(peer.size(), got.size());
        for (size_t i = 0; i < got.size(); ++i) EXPECT_LT(MeanDiff(peer[i], Unpad(got[i].data, w, h)), 1.0) << i;
      } else {
        const WAVEFORMATEX* wf = Wfx(mt);
        size_t bytes = 0;
        for (const Rendered& r : got) bytes += r.data.size();
        std::vector<int16_t> peer = PeerAudio(path, wf->nChannels, static_cast<int>(wf->nSamplesPerSec));
        // A block holds one sample for every channel, so this counts sample frames: 4608 bytes of
        // 16-bit stereo at 4 bytes a block are 1152. ffmpeg's samples are divided by the channel
        // count to get the same unit.
        long long frames = static_cast<long long>(bytes / wf->nBlockAlign);
        // Only the length of the sound is compared, not its samples. It may differ either way by
        // 2304 sample frames, two MPEG Layer II frames or 48 ms at 48 kHz; the signed type keeps a
        // shorter result from wrapping around.
        EXPECT_LE(std::llabs(frames - static_cast<long long>(peer.size() / wf->nChannels)), 2 * 1152);
      }
      mc->Release();
      me->Release();
    }
    // Break the connections, then let the graph go.
    IEnumFilters* e = nullptr;
    g->EnumFilters(&e);
    IBaseFilter* f = nullptr;
    ULONG n = 0;
    // The filters are gathered first, each with the reference that Next gave, so the enumeration
    // is over before any connection is touched.
    std::vector<IBaseFilter*> all;
    while (e->Next(1, &f, &n) == S_OK) all.push_back(f);
    e->Release();
    for (IBaseFilter* x : all) {
      // The graph's Disconnect frees only the pin it is given, not the one at the other end, so
      // the loop visits the pins of both directions on every filter. PinOf returning null ends the
      // count of k; the result for a pin that was not connected is ignored.
      for (PIN_DIRECTION d : {PINDIR_INPUT, PINDIR_OUTPUT})
        for (int k = 0;; ++k) {
          IPin* p = PinOf(x, d, k);
          if (!p) break;
          g->Disconnect(p);
          p->Release();
        }
      x->Release();
    }
    // Everything obtained from COM goes before CoUninitialize: the pin, the graph, then the test's
    // own references to the two filters.
    target->Release();
    g->Release();
    sink->NonDelegatingRelease();
    src->NonDelegatingRelease();
    CoUninitialize();
  }
}

// The rows also tie in with the table above: flt_es2.m2v is offered with the null subtype and must
// still reach the MPEG-2 splitter.
INSTANTIATE_TEST_SUITE_P(
    Fixtures, BuildSourceGraphs,
    ::testing::Values(
        Built{"flt_m1s.mpg", MEDIASUBTYPE_MPEG1System, {CLSID_MPEG1Splitter, CLSID_CMpegVideoCodec},
              {CLSID_MPEG1Splitter, CLSID_CMpegAudioCodec}},
        Built{"flt_vcd.mpg", MEDIASUBTYPE_MPEG1VideoCD, {CLSID_MPEG1Splitter, CLSID_CMpegVideoCodec},
              {CLSID_MPEG1Splitter, CLSID_CMpegAudioCodec}},
        Built{"flt_es1.m1v", MEDIASUBTYPE_MPEG1Video, {CLSID_MPEG1Splitter, CLSID_CMpegVideoCodec}, {}},
        Built{"flt_ps_mp2.mpg", MEDIASUBTYPE_MPEG2_PROGRAM, {CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder},
              {CLSID_Mpeg2PsSplitter, CLSID_Mpeg2AudioDecoder}},
        Built{"flt_ps_lpcm.vob", MEDIASUBTYPE_MPEG2_PROGRAM, {CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder},
              {CLSID_Mpeg2PsSplitter, CLSID_DvdLpcmDecoder}},
        // AC-3 goes only to its own decoder, which is not registered in the tests' registry.
        Built{"flt_ps_ac3.vob", MEDIASUBTYPE_MPEG2_PROGRAM, {CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder}, {}},
        Built{"flt_es2.m2v", GUID_NULL, {CLSID_Mpeg2PsSplitter, CLSID_Mpeg2VideoDecoder}, {}},
        Built{"flt_tone.wav", MEDIASUBTYPE_WAVE, {}, {CLSID_WAVEParser}},
        Built{"flt_movie.mov", MEDIASUBTYPE_QTMovie, {CLSID_QTMovieParser, CLSID_AVIDec}, {CLSID_QTMovieParser}},
        // XviD: the decoder's 32-bit output reaches the pin through the colour converter (whose
        // class identifier is the null one: it is not listed).
        Built{"flt_xvid.mov", MEDIASUBTYPE_QTMovie, {CLSID_QTMovieParser, CLSID_AVIDec}, {}},
        Built{"flt_xvid.avi", MEDIASUBTYPE_Avi, {CLSID_AviSplitter, CLSID_AVIDec}, {}}),
    [](const ::testing::TestParamInfo<Built>& i) {
      // Test names may not contain a dot, so flt_xvid.mov becomes flt_xvid_mov. Keeping the
      // extension matters, since names must be unique and flt_xvid.avi differs in nothing else.
      std::string n = i.param.fixture;
      for (char& ch : n)
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      return n;
    });

// A decoder that connects but cannot reach the target is taken out again, and so is the colour
// converter whose second connection fails: a failed build leaves the caller's two filters
// alone and unconnected.
class BuildSourceGraphFailures : public ::testing::TestWithParam<std::pair<const char*, GUID>> {};

TEST_P(BuildSourceGraphFailures, NothingStaysBehind) {
  if (!cwtest::HaveFixture(GetParam().first)) GTEST_SKIP();
  Watchdog dog(30);
  CoInitialize(nullptr);
  IGraphBuilder* g = nullptr;
  ASSERT_EQ(S_OK, CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder,
                                   reinterpret_cast<void**>(&g)));
  auto* src = new MemorySource(ReadAll(cwtest::Fixture(GetParam().first)), GetParam().second);
  src->NonDelegatingAddRef();
  auto* sink = new CollectSink(true);
  sink->requiredWidth = 7;  // no decoder output can be taken
  sink->NonDelegatingAddRef();
  g->AddFilter(src, u"file");
  g->AddFilter(sink, u"Renderer");
  IPin* target = PinOf(sink, PINDIR_INPUT);
  EXPECT_TRUE(FAILED(BuildSourceGraph(g, src, target, 1, 0)));
  // The source and the sink report the null class, so the set is empty even with both in the
  // graph. The converter would be hidden in the same way, which is why the search by name and the
  // count of filters follow.
  EXPECT_TRUE(ClassesInGraph(g).empty());
  IBaseFilter* cvt = nullptr;
  EXPECT_TRUE(FAILED(g->FindFilterByName(u"Color Converter", &cvt)));
  if (cvt) cvt->Release();
  IEnumFilters* ef = nullptr;
  g->EnumFilters(&ef);
  IBaseFilter* any = nullptr;
  ULONG n = 0, count = 0;
  while (ef->Next(1, &any, &n) == S_OK) {
    ++count;
    any->Release();
  }
  ef->Release();
  EXPECT_EQ(2u, count);  // the source and the target only
  IPin* peer = nullptr;
  // Both ends are asked, because a connection is recorded in each pin separately and one could be
  // left set alone.
  EXPECT_TRUE(FAILED(src->Pin()->ConnectedTo(&peer)));
  EXPECT_TRUE(FAILED(target->ConnectedTo(&peer)));
  target->Release();
  g->Release();
  sink->NonDelegatingRelease();
  src->NonDelegatingRelease();
  CoUninitialize();
}

// The name depends on the index alone: a third value would be called Xvid again and clash, so
// extend the naming along with the list.
INSTANTIATE_TEST_SUITE_P(Fixtures, BuildSourceGraphFailures,
                         ::testing::Values(std::make_pair("flt_m1s.mpg", MEDIASUBTYPE_MPEG1System),
                                           std::make_pair("flt_xvid.mov", MEDIASUBTYPE_QTMovie)),
                         [](const auto& i) { return std::string(i.index == 0 ? "Mpeg1" : "Xvid"); });

}  // namespace
