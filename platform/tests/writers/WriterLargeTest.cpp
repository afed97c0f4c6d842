// A DV-AVI over 1 GiB written by the DV-AVI output graph: ffprobe reads every frame of it and
// our AVI reader finds its OpenDML parts.  Release runs only (label "release").
#include <gtest/gtest.h>

#include <fstream>

#include "platform/tests/filters/ChainKit.h"
#include "platform/tests/writers/WriterTestKit.h"
#include "platform/vfw/AviReader.h"

namespace {

TEST(DvAviLarge, TypeOneOverOneGiBReadsBack) {
  CoInitialize(nullptr);
  wtest::Content c;
  c.frames = 7800;  // 7800 x 144000 bytes: 1.05 GiB
  // Only 25 pictures are drawn and then repeated, because Picture computes sines for every pixel
  // and 7800 fresh ones would take long.
  c.cycle = 25;
  // Flashes do not go with a cycle: Picture gets the index within the cycle, so a flash at 10
  // would come back at 35 and 60, while its beep would sound once.
  c.flashes = {};
  const std::string path = cwtest::MakeTempDir("dvbig") + "/big.avi";
  {
    IGraphBuilder* g = nullptr;
    CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC_SERVER, IID_IGraphBuilder, reinterpret_cast<void**>(&g));
    ASSERT_NE(nullptr, g);
    auto* src = new wtest::PatternSource(c, true, true);
    IBaseFilter* srcF = nullptr;
    src->NonDelegatingQueryInterface(IID_IBaseFilter, reinterpret_cast<void**>(&srcF));
    g->AddFilter(srcF, u"Source");
    ASSERT_TRUE(wtest::BuildDvAvi(g, srcF, path, true, false));
    IMediaControl* mc = nullptr;
    IMediaEvent* ev = nullptr;
    g->QueryInterface(IID_IMediaControl, reinterpret_cast<void**>(&mc));
    g->QueryInterface(IID_IMediaEvent, reinterpret_cast<void**>(&ev));
    ASSERT_EQ(S_OK, mc->Run());
    LONG code = 0;
    // The wait is in milliseconds, so the graph has 25 minutes for 312 seconds of content.
    ev->WaitForCompletion(1500000, &code);
    mc->Stop();
    EXPECT_EQ(EC_COMPLETE, code);
    ev->Release();
    mc->Release();
    srcF->Release();
    g->Release();
  }
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  EXPECT_GT(static_cast<uint64_t>(in.tellg()), 1ull << 30);
  std::string out;
  cwtest::RunCommand("ffprobe -v error -count_packets -select_streams v:0 -show_entries stream=nb_read_packets,codec_name "
                     "-of default=nw=1 '" + path + "'",
                     &out);
  EXPECT_NE(std::string::npos, out.find("codec_name=dvvideo")) << out;
  // Packets are counted, not frames, so ffprobe need not decode the whole gigabyte.
  EXPECT_NE(std::string::npos, out.find("nb_read_packets=" + std::to_string(c.frames))) << out;
  // The last seconds decode cleanly (past the first RIFF part).
  std::string err;
  // At 25 frames a second, second 300 is frame 7500, which starts after 7500 x 144000 =
  // 1,080,000,000 bytes of pictures, beyond 1 GiB (1,073,741,824). The 12 seconds left are
  // decoded, and 2>&1 brings any message into err.
  cwtest::RunCommand("ffmpeg -nostdin -v error -xerror -ss 300 -i '" + path + "' -f null - 2>&1", &err);
  EXPECT_EQ("", err);
  vfw::AviReader r;
  ASSERT_EQ(S_OK, r.Open(path.c_str()));
  EXPECT_TRUE(r.IsOpenDml());
  EXPECT_EQ(vfw::DvKind::Type1, r.DvType());
  EXPECT_EQ(static_cast<uint64_t>(c.frames), r.Stream(0).SampleCount());
  CoUninitialize();
}

}  // namespace
