// The DV and Windows Media writing filters behind the tests' own sources: what outside tools
// read from what they write.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/com/ComCreate.h"
#include "platform/dshow/filters/DvEncoder.h"
#include "platform/dshow/filters/DvMux.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/tests/filters/ChainKit.h"
#include "platform/tests/writers/WriterTestKit.h"

namespace {

using flt::Ref;

struct ComScope {
  ComScope() { CoInitialize(nullptr); }
  ~ComScope() { CoUninitialize(); }
};

IGraphBuilder* NewGraph() {
  IGraphBuilder* g = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
  return g;
}

IBaseFilter* Create(const GUID& clsid) {
  IBaseFilter* f = nullptr;
  CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, reinterpret_cast<void**>(&f));
  return f;
}

IPin* Pin(IBaseFilter* f, const char16_t* name) {
  IPin* p = nullptr;
  f->FindPin(name, &p);
  return p;
}

// Runs the graph to its end: the event that ended it (EC_COMPLETE, EC_ERRORABORT) or 0 after
// the timeout.
long RunToEnd(IGraphBuilder* g, int seconds) {
  Ref<IMediaControl> mc;
  Ref<IMediaEventEx> ev;
  g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
  g->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&ev));
  if (FAILED(mc->Run())) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long result = 0;
  while (std::chrono::steady_clock::now() < until) {
    LONG code = 0;
    LONG_PTR a = 0, b = 0;
    if (SUCCEEDED(ev->GetEvent(&code, &a, &b, 50))) {
      ev->FreeEventParams(code, a, b);
      if (code == EC_COMPLETE || code == EC_ERRORABORT) {
        result = code;
        break;
      }
    }
  }
  mc->Stop();
  return result;
}

struct DvCase {
  bool ntsc;
  int rate;
};

class DvFilters : public ::testing::TestWithParam<DvCase> {};

// Source -> DV Video Encoder -> DV Mux <- source sound; the interleaved frames written as raw
// DV, which ffmpeg reads as DV video with PCM sound.
TEST_P(DvFilters, InterleavedFramesCarryPictureAndSound) {
  flt::Watchdog dog(300);
  ComScope com;
  const DvCase p = GetParam();
  wtest::Content c;
  c.width = 720;
  c.height = p.ntsc ? 480 : 576;
  c.rateNum = p.ntsc ? 30000 : 25;
  c.rateDen = p.ntsc ? 1001 : 1;
  c.sampleRate = p.rate;
  c.frames = 40;
  const std::string dir = cwtest::MakeTempDir("dvmux");
  const std::string path = dir + "/out.dv";
  {
    Ref<IGraphBuilder> g(NewGraph());
    auto* src = new wtest::PatternSource(c, true, true);
    auto* sink = new wtest::DumpSink(path);
    Ref<IBaseFilter> srcF, sinkF;
    src->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&srcF));
    sink->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&sinkF));
    Ref<IBaseFilter> enc(Create(CLSID_DVVidEnc)), mux(Create(CLSID_DVMux));
    ASSERT_TRUE(enc.p && mux.p);
    Ref<IDVEnc> dv;
    ASSERT_EQ(S_OK, enc->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dv)));
    ASSERT_EQ(S_OK, dv->put_IFormatResolution(p.ntsc ? DVENCODERVIDEOFORMAT_NTSC : DVENCODERVIDEOFORMAT_PAL,
                                              DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, 0, nullptr));
    g->AddFilter(srcF, u"Source");
    g->AddFilter(enc, u"DV Encoder");
    g->AddFilter(mux, u"DV Mux");
    g->AddFilter(sinkF, u"Sink");
    // The output first, as the output graphs connect it: the inputs then change its type.
    Ref<IPin> muxOut(Pin(mux, u"Output")), sinkIn(flt::PinOf(sinkF, PINDIR_INPUT));
    ASSERT_EQ(S_OK, g->ConnectDirect(muxOut, sinkIn, nullptr));
    Ref<IPin> vOut(Pin(srcF, u"Video")), aOut(Pin(srcF, u"Audio"));
    Ref<IPin> encIn(flt::PinOf(enc, PINDIR_INPUT)), encOut(flt::PinOf(enc, PINDIR_OUTPUT));
    Ref<IPin> muxV(Pin(mux, u"Stream 0")), muxA(Pin(mux, u"Stream 1"));
    ASSERT_EQ(S_OK, g->Connect(vOut, encIn));
    ASSERT_EQ(S_OK, g->Connect(encOut, muxV));
    ASSERT_EQ(S_OK, g->Connect(aOut, muxA));
    AM_MEDIA_TYPE mt{};
    ASSERT_EQ(S_OK, muxOut->ConnectionMediaType(&mt));
    EXPECT_EQ(MEDIATYPE_Interleaved, mt.majortype);
    EXPECT_EQ(p.ntsc ? 120000u : 144000u, mt.lSampleSize);
    ASSERT_EQ(sizeof(DVINFO), mt.cbFormat);
    DVINFO info;
    std::memcpy(&info, mt.pbFormat, sizeof info);
    EXPECT_EQ(p.rate == 32000 ? 2u : 0u, (info.dwDVAAuxSrc >> 27) & 7);  // the sampling frequency code
    FreeMediaType(mt);
    ASSERT_EQ(EC_COMPLETE, RunToEnd(g, 240));
    EXPECT_EQ(c.frames, sink->samples.load());
  }
  auto v = wtest::StreamInfo(path, "v:0", true);
  auto a = wtest::StreamInfo(path, "a:0");
  EXPECT_EQ("dvvideo", v["codec_name"]);
  EXPECT_EQ("720", v["width"]);
  EXPECT_EQ(std::to_string(c.height), v["height"]);
  EXPECT_EQ(p.ntsc ? "30000/1001" : "25/1", v["r_frame_rate"]);
  EXPECT_EQ(std::to_string(c.frames), v["nb_read_frames"]);
  EXPECT_EQ("pcm_s16le", a["codec_name"]);
  EXPECT_EQ(std::to_string(p.rate), a["sample_rate"]);
  EXPECT_EQ("2", a["channels"]);
  EXPECT_EQ("", wtest::DecodeErrors(path));
  // DV keeps 16-bit sound as it is: every sample comes back.
  std::vector<int16_t> s = wtest::DecodedSound(path, 2, p.rate);
  ASSERT_EQ(static_cast<size_t>(c.Samples()) * 2, s.size());
  size_t wrong = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != wtest::Sample(c, static_cast<int64_t>(i / 2), static_cast<int>(i % 2))) ++wrong;
  EXPECT_EQ(0u, wrong);
  std::vector<std::vector<uint8_t>> pics = wtest::DecodedPictures(path, 720, c.height);
  ASSERT_EQ(static_cast<size_t>(c.frames), pics.size());
  double worst = 99;
  for (int k = 0; k < c.frames; ++k) worst = std::min(worst, wtest::Psnr(c, k, pics[static_cast<size_t>(k)]));
  std::fprintf(stderr, "DV %s %d Hz: lowest PSNR %.2f dB\n", p.ntsc ? "NTSC" : "PAL", p.rate, worst);
  EXPECT_GT(worst, 40.0);  // 44.1 dB measured
}

INSTANTIATE_TEST_SUITE_P(Standards, DvFilters,
                         ::testing::Values(DvCase{false, 48000}, DvCase{false, 32000}, DvCase{true, 48000},
                                           DvCase{true, 32000}),
                         [](const ::testing::TestParamInfo<DvCase>& i) {
                           return std::string(i.param.ntsc ? "Ntsc" : "Pal") + std::to_string(i.param.rate);
                         });

// The encoder takes only pictures of the size its resolution names, at its standard's rate.
TEST(DvEncoder, RefusesOtherSizesAndRates) {
  struct Row {
    int videoFormat, resolution, width, height;
    REFERENCE_TIME frameTime;
    bool accepted;
  };
  ComScope com;
  const Row rows[] = {
      {DVENCODERVIDEOFORMAT_PAL, DVENCODERRESOLUTION_720x480, 720, 576, 400000, true},
      {DVENCODERVIDEOFORMAT_PAL, DVENCODERRESOLUTION_360x240, 360, 288, 400000, true},
      {DVENCODERVIDEOFORMAT_NTSC, DVENCODERRESOLUTION_180x120, 180, 120, 333667, true},
      {DVENCODERVIDEOFORMAT_NTSC, DVENCODERRESOLUTION_88x60, 88, 60, 333667, true},
      {DVENCODERVIDEOFORMAT_PAL, DVENCODERRESOLUTION_88x60, 88, 72, 0, true},
      {DVENCODERVIDEOFORMAT_NTSC, DVENCODERRESOLUTION_88x60, 88, 66, 333667, false},
      {DVENCODERVIDEOFORMAT_PAL, DVENCODERRESOLUTION_720x480, 720, 480, 400000, false},
      {DVENCODERVIDEOFORMAT_PAL, DVENCODERRESOLUTION_720x480, 720, 576, 333667, false},
      {DVENCODERVIDEOFORMAT_NTSC, DVENCODERRESOLUTION_720x480, 704, 480, 333667, false},
  };
  for (const Row& r : rows) {
    wtest::Content c;
    c.width = r.width;
    c.height = r.height;
    Ref<IGraphBuilder> g(NewGraph());
    auto* src = new wtest::PatternSource(c, true, false);
    src->declaredFrameTime = r.frameTime;
    Ref<IBaseFilter> srcF;
    src->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&srcF));
    Ref<IBaseFilter> enc(Create(CLSID_DVVidEnc));
    Ref<IDVEnc> dv;
    ASSERT_EQ(S_OK, enc->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dv)));
    ASSERT_EQ(S_OK, dv->put_IFormatResolution(r.videoFormat, DVENCODERFORMAT_DVSD, r.resolution, 0, nullptr));
    g->AddFilter(srcF, u"Source");
    g->AddFilter(enc, u"DV Encoder");
    Ref<IPin> out(Pin(srcF, u"Video")), in(flt::PinOf(enc, PINDIR_INPUT));
    EXPECT_EQ(r.accepted, SUCCEEDED(g->ConnectDirect(out, in, nullptr))) << r.width << "x" << r.height;
    if (r.accepted) {
      // Configured once connected: refused.
      EXPECT_EQ(VFW_E_ALREADY_CONNECTED, dv->put_IFormatResolution(r.videoFormat, DVENCODERFORMAT_DVSD, r.resolution, 0, nullptr));
    }
  }
  Ref<IBaseFilter> enc(Create(CLSID_DVVidEnc));
  Ref<IDVEnc> dv;
  enc->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dv));
  EXPECT_EQ(E_INVALIDARG, dv->put_IFormatResolution(DVENCODERVIDEOFORMAT_PAL, DVENCODERFORMAT_DVHD, DVENCODERRESOLUTION_720x480, 0, nullptr));
  EXPECT_EQ(E_INVALIDARG, dv->put_IFormatResolution(1999, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, 0, nullptr));
  EXPECT_EQ(E_INVALIDARG, dv->put_IFormatResolution(DVENCODERVIDEOFORMAT_PAL, DVENCODERFORMAT_DVSD, 2016, 0, nullptr));
}

}  // namespace
