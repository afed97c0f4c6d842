// The DV and Windows Media writing filters behind the tests' own sources: what outside tools
// read from what they write.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/com/ComCreate.h"
#include "platform/dshow/filters/AsfWriter.h"
#include "platform/dshow/filters/AsfWriter.h"
#include "platform/dshow/filters/DvEncoder.h"
#include "platform/dshow/filters/DvMux.h"
#include "platform/dshow/filters/FilterGuids.h"
#include "platform/tests/filters/ChainKit.h"
#include "platform/tests/writers/WriterTestKit.h"
#include "platform/win/WinStrings.h"
#include "platform/wmf/AsfHeaderReader.h"
#include "platform/vfw/AviReader.h"
#include "platform/wmf/WmProfile.h"
#include "platform/wmf/AsfHeaderReader.h"
#include "platform/wmf/WmHeaderInfo.h"
#include "platform/win/WinStrings.h"

namespace {

using flt::Ref;

// Declared ahead of the graphs and filters in a test, so that it is destroyed after them: COM must
// still be initialised when they are released.
struct ComScope {
  ComScope() { CoInitialize(nullptr); }
  ~ComScope() { CoUninitialize(); }
};

// The caller owns the returned reference; a failed creation gives null.
IGraphBuilder* NewGraph() {
  IGraphBuilder* g = nullptr;
  CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
  return g;
}

// The filter is not in a graph yet and the caller owns the reference. Null if it could not be
// created, which some tests assert on before going further.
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
  // A graph that will not start gives -1, which differs from the 0 of a timeout, so a failed
  // comparison with EC_COMPLETE shows which of them happened.
  if (FAILED(mc->Run())) return -1;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  long result = 0;
  while (std::chrono::steady_clock::now() < until) {
    LONG code = 0;
    LONG_PTR a = 0, b = 0;
    // Waits in slices of 50 ms, so the deadline is looked at even when no event comes. Events
    // other than the two awaited ones are dropped and the wait goes on.
    if (SUCCEEDED(ev->GetEvent(&code, &a, &b, 50))) {
      // An event's parameters may own memory or references, so they are freed for each event
      // fetched, before its code is judged.
      ev->FreeEventParams(code, a, b);
      if (code == EC_COMPLETE || code == EC_ERRORABORT) {
        result = code;
        break;
      }
    }
  }
  // Stopping also after a timeout or an error ends the streaming threads before the caller looks
  // at counters or the file.
  mc->Stop();
  return result;
}

struct DvCase {
  bool ntsc;
  // The sound's sampling rate; the picture rate follows from ntsc.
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
  // Long enough to contain both default flashes, at frames 10 and 37.
  c.frames = 40;
  const std::string dir = cwtest::MakeTempDir("dvmux");
  const std::string path = dir + "/out.dv";
  {
    Ref<IGraphBuilder> g(NewGraph());
    auto* src = new wtest::PatternSource(c, true, true);
    auto* sink = new wtest::DumpSink(path);
    Ref<IBaseFilter> srcF, sinkF;
    // A new filter object has no reference yet, so the ones taken here keep it alive. The raw
    // pointers src and sink are good only while srcF, sinkF or the graph hold the objects.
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
    // Read after the inputs are connected, so this is the type the output ended up with and not
    // the one first agreed on with the sink.
    ASSERT_EQ(S_OK, muxOut->ConnectionMediaType(&mt));
    EXPECT_EQ(MEDIATYPE_Interleaved, mt.majortype);
    // One sample is a whole DV frame: 10 sequences of 12000 bytes for NTSC and 12 for PAL.
    EXPECT_EQ(p.ntsc ? 120000u : 144000u, mt.lSampleSize);
    ASSERT_EQ(sizeof(DVINFO), mt.cbFormat);
    DVINFO info;
    std::memcpy(&info, mt.pbFormat, sizeof info);
    // The code sits in bits 27 to 29, where 2 stands for 32 kHz and 0 for 48 kHz.
    EXPECT_EQ(p.rate == 32000 ? 2u : 0u, (info.dwDVAAuxSrc >> 27) & 7);  // the sampling frequency code
    FreeMediaType(mt);
    ASSERT_EQ(EC_COMPLETE, RunToEnd(g, 240));
    // The mux sends one sample per picture. The count is read inside this block because the sink
    // goes away with its last reference at the block's end.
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
  // Samples() counts per channel and the decoded vector holds both: PAL at 48000 Hz has 76800 per
  // channel, so 153600 values are expected.
  ASSERT_EQ(static_cast<size_t>(c.Samples()) * 2, s.size());
  size_t wrong = 0;
  // The channels alternate, so element 5 is sample 2 of channel 1.
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != wtest::Sample(c, static_cast<int64_t>(i / 2), static_cast<int>(i % 2))) ++wrong;
  EXPECT_EQ(0u, wrong);
  std::vector<std::vector<uint8_t>> pics = wtest::DecodedPictures(path, 720, c.height);
  // An ASSERT, because the loop below indexes pics by the frame number.
  ASSERT_EQ(static_cast<size_t>(c.frames), pics.size());
  // Starts at the value Psnr gives for equal pictures, so the minimum can only go down from there.
  double worst = 99;
  for (int k = 0; k < c.frames; ++k) worst = std::min(worst, wtest::Psnr(c, k, pics[static_cast<size_t>(k)]));
  std::fprintf(stderr, "DV %s %d Hz: lowest PSNR %.2f dB\n", p.ntsc ? "NTSC" : "PAL", p.rate, worst);
  EXPECT_GT(worst, 40.0);  // 44.1 dB measured
}

INSTANTIATE_TEST_SUITE_P(Standards, DvFilters,
                         ::testing::Values(DvCase{false, 48000}, DvCase{false, 32000}, DvCase{true, 48000},
                                           DvCase{true, 32000}),
                         [](const ::testing::TestParamInfo<DvCase>& i) {
                           // Gives names such as Pal48000 and Ntsc32000; gtest wants them unique
                           // and made of letters, digits and underscores.
                           return std::string(i.param.ntsc ? "Ntsc" : "Pal") + std::to_string(i.param.rate);
                         });

// The encoder takes only pictures of the size its resolution names, at its standard's rate.
TEST(DvEncoder, RefusesOtherSizesAndRates) {
  struct Row {
    int videoFormat, resolution, width, height;
    // The frame time the source announces. In one row it is 0, a type that names no rate, and the
    // encoder has to accept that.
    REFERENCE_TIME frameTime;
    bool accepted;
  };
  ComScope com;
  // The constants carry the NTSC sizes; under PAL the same ones mean 720 x 576, 360 x 288 and 88 x
  // 72. The first five rows fit. Each of the last four breaks one thing: a height of 66 instead of
  // 60, the NTSC height under PAL, the NTSC frame time under PAL, and a width of 704.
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
    // Only the announced rate changes; the content stays at 25 frames a second, which does not
    // matter because these graphs are connected but never run.
    src->declaredFrameTime = r.frameTime;
    Ref<IBaseFilter> srcF;
    src->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&srcF));
    Ref<IBaseFilter> enc(Create(CLSID_DVVidEnc));
    Ref<IDVEnc> dv;
    ASSERT_EQ(S_OK, enc->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dv)));
    // Comes before the connection, since the encoder judges the offered type by the resolution it
    // has been given.
    ASSERT_EQ(S_OK, dv->put_IFormatResolution(r.videoFormat, DVENCODERFORMAT_DVSD, r.resolution, 0, nullptr));
    g->AddFilter(srcF, u"Source");
    g->AddFilter(enc, u"DV Encoder");
    Ref<IPin> out(Pin(srcF, u"Video")), in(flt::PinOf(enc, PINDIR_INPUT));
    // ConnectDirect lets no other filter in between. With Connect the graph could insert a
    // converter, and a refusal by the encoder might go unseen.
    EXPECT_EQ(r.accepted, SUCCEEDED(g->ConnectDirect(out, in, nullptr))) << r.width << "x" << r.height;
    if (r.accepted) {
      // Configured once connected: refused.
      EXPECT_EQ(VFW_E_ALREADY_CONNECTED, dv->put_IFormatResolution(r.videoFormat, DVENCODERFORMAT_DVSD, r.resolution, 0, nullptr));
    }
  }
  // A fresh, unconnected encoder, so that the refusals below come from the arguments and not from
  // an existing connection. Each call has one argument that does not fit: the DV format, the video
  // standard, then the resolution.
  Ref<IBaseFilter> enc(Create(CLSID_DVVidEnc));
  Ref<IDVEnc> dv;
  enc->QueryInterface(IID_IDVEnc, reinterpret_cast<void**>(&dv));
  EXPECT_EQ(E_INVALIDARG, dv->put_IFormatResolution(DVENCODERVIDEOFORMAT_PAL, DVENCODERFORMAT_DVHD, DVENCODERRESOLUTION_720x480, 0, nullptr));
  EXPECT_EQ(E_INVALIDARG, dv->put_IFormatResolution(1999, DVENCODERFORMAT_DVSD, DVENCODERRESOLUTION_720x480, 0, nullptr));
  EXPECT_EQ(E_INVALIDARG, dv->put_IFormatResolution(DVENCODERVIDEOFORMAT_PAL, DVENCODERFORMAT_DVSD, 2016, 0, nullptr));
}


// What the platform's own ASF reader hands out of a file: the samples of its first video and
// first audio stream.
struct ReadBack {
  int videoSamples = 0, audioSamples = 0;
  // True only if the graph ended with EC_COMPLETE. When it is false, the counts may be zero or
  // cover part of the file.
  bool completed = false;
};
// Builds a graph of its own from the file's reader to at most two counting sinks and runs it to
// the end. The caller must have initialised COM and must have let go of the graph that wrote the
// file.
ReadBack ReadAsf(const std::string& path) {
  ReadBack r;
  Ref<IGraphBuilder> g(NewGraph());
  Ref<IBaseFilter> reader;
  if (FAILED(g->AddSourceFilter(win::Utf8ToWide(path).c_str(), u"Reader", &reader))) return r;
  wtest::CountSink* sinks[2] = {new wtest::CountSink, new wtest::CountSink};
  // An extra reference for each sink: the counters are read through the raw pointers after the
  // run, and a sink for which the file has no stream never gets into the graph and would have no
  // other owner.
  for (auto* s : sinks) s->NonDelegatingAddRef();
  bool used[2] = {false, false};
  // Goes through the output pins by number until there is none left; the loop has no other limit.
  for (int n = 0;; ++n) {
    Ref<IPin> out(flt::PinOf(reader, PINDIR_OUTPUT, n));
    if (!out.p) break;
    // Anything that is not video is treated as sound.
    const int k = flt::MajorOf(out) == MEDIATYPE_Video ? 0 : 1;
    // A further stream of a kind already connected stays unconnected and is not counted.
    if (used[k]) continue;
    g->AddFilter(sinks[k], k == 0 ? u"v" : u"a");
    Ref<IPin> in(flt::PinOf(sinks[k], PINDIR_INPUT));
    used[k] = SUCCEEDED(g->ConnectDirect(out, in, nullptr));
  }
  // The counters are read after RunToEnd has stopped the graph, so they no longer change.
  r.completed = RunToEnd(g, 120) == EC_COMPLETE;
  r.videoSamples = sinks[0]->samples;
  r.audioSamples = sinks[1]->samples;
  // Gives back the references taken above. Sinks that joined the graph live on until g releases it
  // at the return.
  for (auto* s : sinks) s->NonDelegatingRelease();
  return r;
}

// Pictures and sound of one system profile through the WM ASF Writer: ffmpeg reads a WMV 2
// picture and WMA 2 sound of the profile's size and rates, every picture that went in, the sound
// as long as it went in, the flashes and beeps together; the platform's ASF reader reads it back.
TEST(AsfWriter, WritesTheProfilesStreams) {
  flt::Watchdog dog(300);
  ComScope com;
  IWMProfileManager* manager = nullptr;
  ASSERT_EQ(S_OK, wmf::WMCreateProfileManager(&manager));
  IWMProfile* profile = nullptr;
  ASSERT_EQ(S_OK, manager->LoadSystemProfile(1, &profile));  // 320 x 240 at 29.97, 44.1 kHz stereo
  // The profile holds its own reference, so the manager is no longer needed; the profile itself is
  // released after the graph is gone.
  manager->Release();
  wtest::Content c;
  c.width = 320;
  c.height = 240;
  c.rateNum = 30000;
  c.rateDen = 1001;
  c.sampleRate = 44100;
  c.frames = 60;
  // Both lie within the 60 frames and about 1.1 s apart, far more than the 0.2 s in which
  // FlashTimes and BeepTimes merge their finds.
  c.flashes = {12, 45};
  const std::string dir = cwtest::MakeTempDir("asfw");
  const std::string path = dir + "/out.wmv";
  {
    Ref<IGraphBuilder> g(NewGraph());
    auto* src = new wtest::PatternSource(c, true, true);
    Ref<IBaseFilter> srcF;
    src->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&srcF));
    Ref<IBaseFilter> w(Create(CLSID_WMAsfWriter));
    ASSERT_TRUE(w.p);
    Ref<IConfigAsfWriter> cfg;
    ASSERT_EQ(S_OK, w->QueryInterface(IID_IConfigAsfWriter, reinterpret_cast<void**>(&cfg)));
    // The profile decides which inputs the writer has, so it is set before any pin is looked up by
    // number or name.
    ASSERT_EQ(S_OK, cfg->ConfigureFilterUsingProfile(profile));
    Ref<IFileSinkFilter2> sink;
    ASSERT_EQ(S_OK, w->QueryInterface(IID_IFileSinkFilter2, reinterpret_cast<void**>(&sink)));
    ASSERT_EQ(S_OK, sink->SetFileName(win::Utf8ToWide(path).c_str(), nullptr));
    g->AddFilter(srcF, u"Source");
    g->AddFilter(w, u"ASF Writer");
    Ref<IPin> first(flt::PinOf(w, PINDIR_INPUT, 0)), second(flt::PinOf(w, PINDIR_INPUT, 1));
    PIN_INFO info{};
    first->QueryPinInfo(&info);
    // QueryPinInfo hands out the filter with a reference added, which has to be given back.
    if (info.pFilter) info.pFilter->Release();
    EXPECT_EQ(std::u16string(u"Audio Input 01"), std::u16string(info.achName));  // stream 0 is the sound
    Ref<IPin> vOut(Pin(srcF, u"Video")), aOut(Pin(srcF, u"Audio"));
    Ref<IPin> vIn(Pin(w, u"Video Input 01")), aIn(Pin(w, u"Audio Input 01"));
    // Connected directly, so the writer itself must take the source's RGB24 pictures and PCM
    // sound, with no converter between them.
    ASSERT_EQ(S_OK, g->ConnectDirect(vOut, vIn, nullptr));
    ASSERT_EQ(S_OK, g->ConnectDirect(aOut, aIn, nullptr));
    Ref<IMediaSeeking> seek;
    ASSERT_EQ(S_OK, w->QueryInterface(IID_IMediaSeeking, reinterpret_cast<void**>(&seek)));
    ASSERT_EQ(EC_COMPLETE, RunToEnd(g, 240));
    LONGLONG pos = 0;
    seek->GetCurrentPosition(&pos);
    // The position is in units of 100 ns; 60 frames at 30000/1001 last 2.002 s.
    EXPECT_NEAR(2.0, pos / 1e7, 0.05);
  }
  profile->Release();
  auto v = wtest::StreamInfo(path, "v:0", true);
  auto a = wtest::StreamInfo(path, "a:0");
  EXPECT_EQ("wmv2", v["codec_name"]);
  EXPECT_EQ("320", v["width"]);
  EXPECT_EQ("240", v["height"]);
  EXPECT_EQ("30000/1001", v["r_frame_rate"]);
  EXPECT_EQ(std::to_string(c.frames), v["nb_read_frames"]);
  EXPECT_EQ("wmav2", a["codec_name"]);
  EXPECT_EQ("44100", a["sample_rate"]);
  EXPECT_EQ("2", a["channels"]);
  EXPECT_EQ("", wtest::DecodeErrors(path));
  std::vector<int16_t> s = wtest::DecodedSound(path, 2, 44100);
  // Sound comes back whole, filled up to the end of its last 2048-sample frame.
  EXPECT_GE(s.size() / 2, static_cast<size_t>(c.Samples()));
  // 88288 samples per channel go in. They need 44 frames of 2048, or 90112 samples, which is below
  // the limit of 90336.
  EXPECT_LT(s.size() / 2, static_cast<size_t>(c.Samples()) + 2048);
  std::vector<std::vector<uint8_t>> pics = wtest::DecodedPictures(path, 320, 240);
  ASSERT_EQ(static_cast<size_t>(c.frames), pics.size());
  double worst = 99;
  for (int k = 0; k < c.frames; ++k) worst = std::min(worst, wtest::Psnr(c, k, pics[static_cast<size_t>(k)]));
  std::fprintf(stderr, "WMV: lowest PSNR %.2f dB\n", worst);
  EXPECT_GT(worst, 38.0);  // 42.2 dB measured
  std::vector<double> flashes = wtest::FlashTimes(pics, c.Fps()), beeps = wtest::BeepTimes(s, 2, 44100);
  // Both counts are asserted because the loop below indexes the two lists in step.
  ASSERT_EQ(2u, flashes.size());
  ASSERT_EQ(2u, beeps.size());
  // Picture and sound may be apart by one frame at most, about 33 ms.
  for (size_t i = 0; i < 2; ++i) EXPECT_NEAR(flashes[i], beeps[i], 1.0 / c.Fps()) << i;
  wmf::AsfHeaderReader header;
  ASSERT_EQ(S_OK, header.ReadFile(path.c_str()));
  EXPECT_NEAR(c.frames / c.Fps(), static_cast<double>(header.Duration()) / 1e7, 0.15);
  ASSERT_EQ(2u, header.Streams().size());
  // The header lists the streams in the profile's order, sound first, as the writer's first input
  // pin does.
  EXPECT_EQ(wmf::AsfStreamKind::Audio, header.Streams()[0].kind);
  // The format tag of WMA 2, the codec that ffprobe names wmav2 above.
  EXPECT_EQ(0x161u, header.Streams()[0].codecId);
  EXPECT_EQ(wmf::AsfStreamKind::Video, header.Streams()[1].kind);
  EXPECT_EQ(320, header.Streams()[1].width);
  ReadBack back = ReadAsf(path);
  EXPECT_TRUE(back.completed);
  EXPECT_EQ(c.frames, back.videoSamples);
  // How the sound is divided into samples is up to the writer and the reader, so only its presence
  // is checked; for the picture there is one sample per frame.
  EXPECT_GT(back.audioSamples, 0);
}

struct AviCase {
  bool type1, ntsc;
};
class DvAviGraphs : public ::testing::TestWithParam<AviCase> {};

// The DV-AVI output graph behind the tests' source: type 1 holds one interleaved stream, type 2
// a DV video and a PCM stream; ffmpeg reads the pictures and the sound, our AVI reader the file.
TEST_P(DvAviGraphs, WriteFilesThatFfmpegAndOurReaderRead) {
  flt::Watchdog dog(300);
  ComScope com;
  const AviCase p = GetParam();
  wtest::Content c;
  // The width of 720 and the stereo sound at 48000 Hz are the defaults of Content, and the checks
  // below count on them.
  c.height = p.ntsc ? 480 : 576;
  c.rateNum = p.ntsc ? 30000 : 25;
  c.rateDen = p.ntsc ? 1001 : 1;
  c.frames = 40;
  const std::string path = cwtest::MakeTempDir("dvavi") + "/out.avi";
  {
    // The graph and the source are released at the end of this block, before the outside tools and
    // our reader open the file.
    Ref<IGraphBuilder> g(NewGraph());
    auto* src = new wtest::PatternSource(c, true, true);
    Ref<IBaseFilter> srcF;
    src->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&srcF));
    g->AddFilter(srcF, u"Source");
    // The source is already in the graph here, because BuildDvAvi looks up its pins and renders
    // from them without adding it.
    ASSERT_TRUE(wtest::BuildDvAvi(g, srcF, path, p.type1, p.ntsc));
    ASSERT_EQ(EC_COMPLETE, RunToEnd(g, 240));
  }
  auto v = wtest::StreamInfo(path, "v:0", true);
  auto a = wtest::StreamInfo(path, "a:0");
  EXPECT_EQ("dvvideo", v["codec_name"]);
  EXPECT_EQ(std::to_string(c.height), v["height"]);
  EXPECT_EQ(p.ntsc ? "30000/1001" : "25/1", v["r_frame_rate"]);
  EXPECT_EQ(std::to_string(c.frames), v["nb_read_frames"]);
  EXPECT_EQ("pcm_s16le", a["codec_name"]);
  EXPECT_EQ("48000", a["sample_rate"]);
  EXPECT_EQ("", wtest::DecodeErrors(path));
  std::vector<int16_t> s = wtest::DecodedSound(path, 2, 48000);
  // NTSC gives 64064 samples per channel for the 40 frames and PAL 76800. The sound travels as PCM
  // in both kinds of file, so it must come back unchanged.
  ASSERT_EQ(static_cast<size_t>(c.Samples()) * 2, s.size());
  size_t wrong = 0;
  for (size_t i = 0; i < s.size(); ++i)
    if (s[i] != wtest::Sample(c, static_cast<int64_t>(i / 2), static_cast<int>(i % 2))) ++wrong;
  EXPECT_EQ(0u, wrong);
  std::vector<std::vector<uint8_t>> pics = wtest::DecodedPictures(path, 720, c.height);
  ASSERT_EQ(static_cast<size_t>(c.frames), pics.size());
  double worst = 99;
  for (int k = 0; k < c.frames; ++k) worst = std::min(worst, wtest::Psnr(c, k, pics[static_cast<size_t>(k)]));
  EXPECT_GT(worst, 40.0);
  vfw::AviReader r;
  ASSERT_EQ(S_OK, r.Open(path.c_str()));
  EXPECT_EQ(p.type1 ? vfw::DvKind::Type1 : vfw::DvKind::Type2, r.DvType());
  ASSERT_EQ(p.type1 ? 1u : 2u, r.StreamCount());
  // Stream 0 holds one sample per frame in both kinds: an interleaved frame with its sound for
  // type 1, a video frame for type 2.
  EXPECT_EQ(static_cast<uint64_t>(c.frames), r.Stream(0).SampleCount());
  if (!p.type1) {
    // A sample of the PCM stream covers both channels, so the count is Samples() and not twice
    // that. Type 1 has no stream 1 to ask.
    EXPECT_EQ(static_cast<uint64_t>(c.Samples()), r.Stream(1).SampleCount());
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, DvAviGraphs,
                         ::testing::Values(AviCase{true, false}, AviCase{false, false}, AviCase{true, true},
                                           AviCase{false, true}),
                         [](const ::testing::TestParamInfo<AviCase>& i) {
                           // Gives Type1Pal, Type2Pal, Type1Ntsc and Type2Ntsc, one name for each
                           // case.
                           return std::string(i.param.type1 ? "Type1" : "Type2") + (i.param.ntsc ? "Ntsc" : "Pal");
                         });

}  // namespace
