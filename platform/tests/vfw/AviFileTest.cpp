// The AVI file layer against ffprobe/ffmpeg as peers: what our reader reads, what our writer
// writes, and sample-exact copies through the AVIFile calls.
#include <gtest/gtest.h>

#include <cstring>
#include <algorithm>
#include <filesystem>
#include <sstream>

#include "AviTestUtil.h"
#include "DvTestFile.h"
#include "platform/vfw/AviFile.h"
#include "platform/vfw/AviReader.h"
#include "platform/vfw/AviStreamHelpers.h"
#include "platform/vfw/AviWriter.h"
#include "tests/harness/TestEnv.h"

using namespace avitest;

namespace {

std::string Need(const std::string& name) {
  if (!cwtest::HaveFixture(name)) return {};
  return cwtest::Fixture(name);
}

std::vector<AVISTREAMINFOA> Infos(const std::string& file, std::vector<std::vector<uint8_t>>* formats) {
  std::vector<AVISTREAMINFOA> r;
  PAVIFILE f = nullptr;
  if (FAILED(AVIFileOpenA(&f, file.c_str(), OF_READ, nullptr))) return r;
  PAVISTREAM s = nullptr;
  for (LONG i = 0; SUCCEEDED(AVIFileGetStream(f, &s, 0, i)); ++i) {
    AVISTREAMINFOA info;
    EXPECT_EQ(AVIStreamInfoA(s, &info, sizeof info), S_OK);
    r.push_back(info);
    std::vector<uint8_t> fmt;
    vfw::ReadStreamFormat(s, AVIStreamStart(s), fmt);
    if (formats) formats->push_back(fmt);
    AVIStreamRelease(s);
  }
  AVIFileRelease(f);
  return r;
}

}  // namespace

// Our reader sees exactly the packets ffprobe sees; the copy through AVIFile gives a file
// with the same streams, headers, formats, frame counts, key flags and packet bytes.
TEST(AviFile, ReadAndCopyMatchFfprobe) {
  for (const char* name : {"vfw_mjpeg_pcm.avi", "vfw_mpeg4_mp3.avi", "vfw_dv_type2.avi"}) {
    SCOPED_TRACE(name);
    std::string src = Need(name);
    ASSERT_FALSE(src.empty()) << "fixture missing";
    PacketMap peer = ProbePackets(src);
    ASSERT_EQ(peer.size(), 2u);
    EXPECT_EQ(ReadPackets(src), peer);

    std::string dst = cwtest::MakeTempDir("copy") + "/copy.avi";
    ASSERT_EQ(CopyThroughAviFile(src, dst), S_OK);
    EXPECT_EQ(ProbeStreams(dst), ProbeStreams(src));
    EXPECT_EQ(ProbePackets(dst), peer);

    std::vector<std::vector<uint8_t>> fa, fb;
    std::vector<AVISTREAMINFOA> a = Infos(src, &fa), b = Infos(dst, &fb);
    ASSERT_EQ(a.size(), b.size());
    for (size_t i = 0; i < a.size(); ++i) {
      EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof a[i]), 0) << "stream record " << i;
      EXPECT_EQ(fa[i], fb[i]) << "format " << i;
    }
    vfw::AviReader ra, rb;
    ASSERT_EQ(ra.Open(src.c_str()), S_OK);
    ASSERT_EQ(rb.Open(dst.c_str()), S_OK);
    for (size_t i = 0; i < ra.StreamCount(); ++i) {
      ASSERT_EQ(ra.Stream(i).chunks.size(), rb.Stream(i).chunks.size());
      for (size_t c = 0; c < ra.Stream(i).chunks.size(); ++c) {
        EXPECT_EQ(ra.Stream(i).chunks[c].size, rb.Stream(i).chunks[c].size);
        EXPECT_EQ(ra.Stream(i).chunks[c].key, rb.Stream(i).chunks[c].key);
      }
    }
  }
}

// Without its 'idx1' index the file is read by walking the 'movi' list.
TEST(AviFile, FileWithoutIndexIsReadByWalkingTheData) {
  std::string src = Need("vfw_mjpeg_pcm.avi");
  ASSERT_FALSE(src.empty());
  std::vector<uint8_t> bytes = ReadAll(src);
  long idx = FindFourcc(bytes, "idx1", static_cast<size_t>(FindFourcc(bytes, "movi")));
  ASSERT_GT(idx, 0);
  bytes.resize(static_cast<size_t>(idx));
  const uint32_t riff = static_cast<uint32_t>(bytes.size() - 8);
  std::memcpy(bytes.data() + 4, &riff, 4);
  std::string dir = cwtest::MakeTempDir("noidx");
  WriteAll(dir + "/noidx.avi", bytes);

  PacketMap peer = ProbePackets(src);
  EXPECT_EQ(ReadPackets(dir + "/noidx.avi"), peer);
  ASSERT_EQ(CopyThroughAviFile(dir + "/noidx.avi", dir + "/copy.avi"), S_OK);
  EXPECT_EQ(ProbePackets(dir + "/copy.avi"), peer);
}

// Key-frame search over an MPEG-4 stream with a key frame every 12 frames.
TEST(AviFile, FindSampleFindsKeyFrames) {
  std::string src = Need("vfw_mpeg4_mp3.avi");
  ASSERT_FALSE(src.empty());
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, src.c_str(), OF_READ, nullptr), S_OK);
  PAVISTREAM v = nullptr, a = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &v, streamtypeVIDEO, 0), S_OK);
  ASSERT_EQ(AVIFileGetStream(f, &a, streamtypeAUDIO, 0), S_OK);
  PAVISTREAM none = nullptr;
  EXPECT_EQ(AVIFileGetStream(f, &none, streamtypeVIDEO, 1), AVIERR_NODATA);
  EXPECT_EQ(none, nullptr);
  // Key frames at 0, 13, 25, 37 and 49: the second frame is stored as an empty chunk (a
  // dropped frame), which still counts as a sample.
  const LONG K = FIND_KEY;
  struct {
    LONG pos, flags, want;
  } cases[] = {
      {0, K | FIND_NEXT, 0},   {1, K | FIND_NEXT, 13},  {13, K | FIND_NEXT, 13}, {24, K | FIND_PREV, 13},
      {25, K | FIND_PREV, 25}, {48, K | FIND_PREV, 37}, {50, K | FIND_NEXT, -1}, {500, K | FIND_PREV, 49},
      {-3, K | FIND_PREV, -1}, {-3, K | FIND_NEXT, 0},  {7, FIND_ANY | FIND_NEXT, 7},
      {30, K | FIND_FROM_START, 0},
  };
  for (auto& c : cases) EXPECT_EQ(AVIStreamFindSample(v, c.pos, c.flags), c.want) << c.pos << " " << c.flags;
  EXPECT_EQ(AVIStreamLength(v), 51);
  LONG bytes = -1, samples = 0;
  EXPECT_EQ(AVIStreamRead(v, 1, 1, nullptr, 0, &bytes, &samples), S_OK);
  EXPECT_EQ(bytes, 0);
  EXPECT_EQ(samples, 1);
  // Every MP3 frame is a key frame.
  EXPECT_EQ(AVIStreamFindSample(a, 5, K | FIND_PREV), 5);
  AVIStreamRelease(a);
  AVIStreamRelease(v);
  EXPECT_EQ(AVIFileRelease(f), 0u);
}

// Fixed-size samples read as one run of bytes across chunks: any span of PCM samples is the
// same span of the sound ffmpeg decodes from the file.
TEST(AviFile, PcmSamplesReadAcrossChunks) {
  std::string src = Need("vfw_mjpeg_pcm.avi");
  ASSERT_FALSE(src.empty());
  std::string pcm;
  ASSERT_EQ(cwtest::RunCommand("ffmpeg -v error -i " + Quote(src) + " -map 0:a -f s16le -", &pcm), 0);
  ASSERT_EQ(pcm.size(), 88200u * 4);
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, src.c_str(), OF_READ, nullptr), S_OK);
  PAVISTREAM a = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &a, streamtypeAUDIO, 0), S_OK);
  EXPECT_EQ(AVIStreamLength(a), 88200);
  struct {
    LONG start, count;
  } spans[] = {{0, 1}, {1000, 5000}, {1023, 2}, {88199, 1}, {87000, 5000}, {0, 88200}};
  std::vector<uint8_t> buf;
  for (auto& sp : spans) {
    SCOPED_TRACE(sp.start);
    LONG bytes = 0, samples = 0;
    ASSERT_EQ(AVIStreamRead(a, sp.start, sp.count, nullptr, 0, &bytes, &samples), S_OK);
    const LONG want = std::min(sp.count, 88200 - sp.start);
    EXPECT_EQ(samples, want);
    EXPECT_EQ(bytes, want * 4);
    buf.assign(static_cast<size_t>(bytes), 0);
    ASSERT_EQ(AVIStreamRead(a, sp.start, sp.count, buf.data(), bytes, &bytes, &samples), S_OK);
    EXPECT_EQ(std::memcmp(buf.data(), pcm.data() + sp.start * 4, buf.size()), 0);
  }
  // A convenient read ends with the chunk (4096 bytes of 4-byte samples here); a buffer
  // smaller than the span takes the whole samples that fit.
  LONG bytes = 0, samples = 0;
  ASSERT_EQ(AVIStreamRead(a, 1000, AVISTREAMREAD_CONVENIENT, nullptr, 0, &bytes, &samples), S_OK);
  EXPECT_EQ(samples, 1024 - 1000);
  buf.assign(10, 0);
  ASSERT_EQ(AVIStreamRead(a, 0, 100, buf.data(), 10, &bytes, &samples), S_OK);
  EXPECT_EQ(samples, 2);
  EXPECT_EQ(bytes, 8);
  EXPECT_EQ(AVIStreamRead(a, 0, 100, buf.data(), 3, &bytes, &samples), AVIERR_BUFFERTOOSMALL);
  EXPECT_EQ(AVIStreamFindSample(a, 5000, FIND_KEY | FIND_PREV), 5000);
  AVIStreamRelease(a);
  AVIFileRelease(f);
}

// Format blocks come with their true sizes: a 20-byte video format is reported as 20 bytes,
// never read as a 40-byte header, and a small buffer gets a clear answer.
TEST(AviFile, ShortFormatBlocksAreReportedNotOverRead) {
  std::string dir = cwtest::MakeTempDir("short");
  std::string path = dir + "/short.avi";
  {
    PAVIFILE f = nullptr;
    ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_CREATE | OF_WRITE, nullptr), S_OK);
    AVISTREAMINFOA info{};
    info.fccType = streamtypeVIDEO;
    info.fccHandler = MAKEFOURCC('M', 'J', 'P', 'G');
    info.dwScale = 1;
    info.dwRate = 25;
    PAVISTREAM s = nullptr;
    ASSERT_EQ(AVIFileCreateStream(f, &s, &info), S_OK);
    uint8_t fmt[20];
    std::memset(fmt, 0x5A, sizeof fmt);
    ASSERT_EQ(AVIStreamSetFormat(s, 0, fmt, sizeof fmt), S_OK);
    uint8_t frame[3] = {1, 2, 3};
    ASSERT_EQ(AVIStreamWrite(s, 0, 1, frame, 3, AVIIF_KEYFRAME, nullptr, nullptr), S_OK);
    AVIStreamRelease(s);
    AVIFileRelease(f);
  }
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), S_OK);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), S_OK);
  LONG size = 0;
  ASSERT_EQ(AVIStreamReadFormat(s, 0, nullptr, &size), S_OK);
  EXPECT_EQ(size, 20);
  std::vector<uint8_t> buf(40, 0xEE);
  size = 40;
  EXPECT_EQ(AVIStreamReadFormat(s, 0, buf.data(), &size), S_OK);
  EXPECT_EQ(size, 20);
  EXPECT_EQ(buf[19], 0x5A);
  EXPECT_EQ(buf[20], 0xEE);
  BITMAPINFOHEADER bih;
  EXPECT_FALSE(vfw::CopyBitmapInfoHeader(buf.data(), size, &bih));
  EXPECT_EQ(bih.biWidth, 0);
  size = 8;
  EXPECT_EQ(AVIStreamReadFormat(s, 0, buf.data(), &size), AVIERR_BUFFERTOOSMALL);
  EXPECT_EQ(size, 8);
  WAVEFORMATEX wf;
  EXPECT_EQ(vfw::CopyWaveFormat(buf.data(), 8, &wf), 8);
  EXPECT_EQ(wf.cbSize, 0);
  // The bytes of a sample come back as written.
  uint8_t got[8] = {};
  LONG bytes = 0, samples = 0;
  EXPECT_EQ(AVIStreamRead(s, 0, 1, got, 1, &bytes, &samples), AVIERR_BUFFERTOOSMALL);
  EXPECT_EQ(bytes, 3);
  EXPECT_EQ(AVIStreamRead(s, 0, 1, got, sizeof got, &bytes, &samples), S_OK);
  EXPECT_EQ(bytes, 3);
  EXPECT_EQ(got[2], 3);
  EXPECT_EQ(AVIStreamRead(s, 1, 1, got, sizeof got, &bytes, &samples), AVIERR_NODATA);
  AVIStreamRelease(s);
  AVIFileRelease(f);

  // The formats of real files keep their sizes (the MP3 format is longer than 18 bytes).
  std::vector<std::vector<uint8_t>> formats;
  Infos(Need("vfw_mpeg4_mp3.avi"), &formats);
  ASSERT_EQ(formats.size(), 2u);
  EXPECT_EQ(formats[0].size(), 40u);
  EXPECT_EQ(formats[1].size(), 30u);
}

// A stream header with scale 0 (or rate 0) reads as rate 0, not as a division by zero, and
// the file still reads and copies.
TEST(AviFile, ZeroRateOrScaleIsHandled) {
  std::string src = Need("vfw_mjpeg_pcm.avi");
  ASSERT_FALSE(src.empty());
  std::vector<uint8_t> bytes = ReadAll(src);
  long strh = FindFourcc(bytes, "strh");
  ASSERT_GT(strh, 0);
  std::memset(bytes.data() + strh + 8 + 20, 0, 4);  // dwScale of the video stream
  long strh2 = FindFourcc(bytes, "strh", static_cast<size_t>(strh) + 4);
  std::memset(bytes.data() + strh2 + 8 + 24, 0, 4);  // dwRate of the audio stream
  std::string dir = cwtest::MakeTempDir("rate0");
  WriteAll(dir + "/rate0.avi", bytes);
  std::vector<AVISTREAMINFOA> infos = Infos(dir + "/rate0.avi", nullptr);
  ASSERT_EQ(infos.size(), 2u);
  EXPECT_EQ(vfw::StreamRate(infos[0]), 0.0);
  EXPECT_EQ(vfw::StreamRate(infos[1]), 0.0);
  EXPECT_EQ(vfw::StreamRate(25, 1), 25.0);
  EXPECT_EQ(infos[0].dwLength, 50u);
  ASSERT_EQ(CopyThroughAviFile(dir + "/rate0.avi", dir + "/copy.avi"), S_OK);
  EXPECT_EQ(ReadPackets(dir + "/copy.avi"), ReadPackets(src));
}

// A stream start near the top of the range keeps every position of the stream within a LONG.
TEST(AviFile, StreamStartNearTheTopStaysAddressable) {
  std::string src = Need("vfw_mjpeg_pcm.avi");
  ASSERT_FALSE(src.empty());
  std::vector<uint8_t> bytes = ReadAll(src);
  long strh = FindFourcc(bytes, "strh");
  ASSERT_GT(strh, 0);
  const uint32_t start = 0xFFFFFFF0u;
  std::memcpy(bytes.data() + strh + 8 + 28, &start, 4);  // dwStart of the video stream
  std::string path = cwtest::MakeTempDir("start") + "/start.avi";
  WriteAll(path, bytes);
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_READ, nullptr), S_OK);
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), S_OK);
  const LONG first = AVIStreamStart(s), length = AVIStreamLength(s);
  EXPECT_EQ(length, 50);
  EXPECT_EQ(static_cast<int64_t>(first) + length, 0x7FFFFFFF);
  LONG bytesRead = 0, samples = 0;
  EXPECT_EQ(AVIStreamRead(s, first + length - 1, 1, nullptr, 0, &bytesRead, &samples), S_OK);
  EXPECT_EQ(samples, 1);
  EXPECT_EQ(AVIStreamFindSample(s, first + 3, FIND_KEY | FIND_PREV), first + 3);
  AVIStreamRelease(s);
  AVIFileRelease(f);
  EXPECT_EQ(ReadPackets(path), ReadPackets(src));
}

// Files that are not AVI files, or cut short, are refused or read as far as they go.
TEST(AviFile, BadFilesAreRefusedCleanly) {
  std::string src = Need("vfw_mjpeg_pcm.avi");
  ASSERT_FALSE(src.empty());
  std::vector<uint8_t> bytes = ReadAll(src);
  std::string dir = cwtest::MakeTempDir("bad");
  PAVIFILE f = reinterpret_cast<PAVIFILE>(1);
  EXPECT_EQ(AVIFileOpenA(&f, (dir + "/missing.avi").c_str(), OF_READ, nullptr), AVIERR_FILEOPEN);
  EXPECT_EQ(f, nullptr);
  struct {
    const char* name;
    size_t keep;
    HRESULT want;
  } cases[] = {{"empty", 0, AVIERR_BADFORMAT}, {"riff_only", 12, AVIERR_BADFORMAT}, {"cut_header", 300, AVIERR_BADFORMAT}};
  for (auto& c : cases) {
    WriteAll(dir + "/" + c.name, std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(c.keep)));
    EXPECT_EQ(AVIFileOpenA(&f, (dir + "/" + c.name).c_str(), OF_READ, nullptr), c.want) << c.name;
  }
  std::vector<uint8_t> wav = bytes;
  std::memcpy(wav.data() + 8, "WAVE", 4);
  WriteAll(dir + "/wave", wav);
  EXPECT_EQ(AVIFileOpenA(&f, (dir + "/wave").c_str(), OF_READ, nullptr), AVIERR_BADFORMAT);

  // Cut in the middle of the data: what is whole is read, the cut chunk is not.
  const size_t cut = bytes.size() / 2;
  WriteAll(dir + "/half.avi", std::vector<uint8_t>(bytes.begin(), bytes.begin() + static_cast<long>(cut)));
  PacketMap half = ReadPackets(dir + "/half.avi");
  PacketMap full = ReadPackets(src);
  ASSERT_EQ(half.size(), 2u);
  EXPECT_GT(half[0].size(), 10u);
  EXPECT_LT(half[0].size(), full[0].size());
  for (size_t i = 0; i < half[0].size(); ++i) EXPECT_EQ(half[0][i], full[0][i]);
  // Existing files are only read.
  EXPECT_EQ(AVIFileOpenA(&f, src.c_str(), OF_WRITE, nullptr), AVIERR_READONLY);
}

// The writer's rules: streams and formats before the first sample, samples appended in
// order, streams being written are not read.
TEST(AviFile, WriterRefusesOutOfOrderUse) {
  std::string path = cwtest::MakeTempDir("rules") + "/w.avi";
  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, path.c_str(), OF_CREATE | OF_WRITE, nullptr), S_OK);
  AVISTREAMINFOA info{};
  info.fccType = streamtypeAUDIO;
  info.dwScale = 4;
  info.dwRate = 4 * 8000;
  info.dwSampleSize = 4;
  PAVISTREAM s = nullptr;
  ASSERT_EQ(AVIFileCreateStream(f, &s, &info), S_OK);
  uint8_t data[16] = {};
  EXPECT_EQ(AVIStreamWrite(s, 0, 4, data, 16, 0, nullptr, nullptr), AVIERR_BADFORMAT);
  WAVEFORMATEX wf{WAVE_FORMAT_PCM, 2, 8000, 32000, 4, 16, 0};
  ASSERT_EQ(AVIStreamSetFormat(s, 0, &wf, sizeof wf), S_OK);
  EXPECT_EQ(AVIStreamWrite(s, 0, 3, data, 16, 0, nullptr, nullptr), AVIERR_BADSIZE);
  LONG n = 0;
  EXPECT_EQ(AVIStreamWrite(s, 0, 4, data, 16, 0, &n, nullptr), S_OK);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(AVIStreamWrite(s, 0, 4, data, 16, 0, nullptr, nullptr), AVIERR_UNSUPPORTED);
  EXPECT_EQ(AVIStreamWrite(s, 4, 4, data, 16, 0, nullptr, nullptr), S_OK);
  EXPECT_EQ(AVIStreamLength(s), 8);
  EXPECT_EQ(AVIStreamSetFormat(s, 0, &wf, sizeof wf), AVIERR_UNSUPPORTED);
  PAVISTREAM s2 = nullptr;
  EXPECT_EQ(AVIFileCreateStream(f, &s2, &info), AVIERR_UNSUPPORTED);
  LONG bytes = 0;
  EXPECT_EQ(AVIStreamRead(s, 0, 1, nullptr, 0, &bytes, nullptr), AVIERR_UNSUPPORTED);
  // The file is completed when its last handle goes: here the stream's.
  EXPECT_EQ(AVIFileRelease(f), 1u);
  EXPECT_EQ(AVIStreamRelease(s), 0u);
  std::string out;
  ASSERT_EQ(cwtest::RunCommand("ffprobe -v error -show_entries stream=codec_name,sample_rate,channels,duration_ts "
                               "-of compact=p=0 " + Quote(path), &out), 0);
  EXPECT_NE(out.find("codec_name=pcm_s16le|sample_rate=8000|channels=2"), std::string::npos) << out;
  PacketMap m = ReadPackets(path);
  ASSERT_EQ(m[0].size(), 2u);
  EXPECT_EQ(m[0][0].size, 16);
}

// An OpenDML file in several RIFF parts (a small part limit stands in for the gigabyte):
// ffprobe reads every packet, and so does our reader, through the super indexes.
TEST(AviFile, OpenDmlPartsAreWrittenAndRead) {
  std::string src = Need("vfw_mjpeg_pcm.avi");
  ASSERT_FALSE(src.empty());
  std::string path = cwtest::MakeTempDir("odml") + "/parts.avi";
  vfw::AviReader in;
  ASSERT_EQ(in.Open(src.c_str()), S_OK);
  {
    vfw::AviWriter w(200 * 1024);
    ASSERT_EQ(w.Create(path.c_str()), S_OK);
    std::vector<std::vector<uint8_t>> fmts;
    std::vector<AVISTREAMINFOA> infos = Infos(src, &fmts);
    for (size_t i = 0; i < infos.size(); ++i) {
      ASSERT_EQ(w.AddStream(infos[i], nullptr), S_OK);
      ASSERT_EQ(w.SetFormat(i, fmts[i].data(), static_cast<LONG>(fmts[i].size())), S_OK);
    }
    // Interleave by file order of the source chunks.
    std::vector<std::pair<uint64_t, std::pair<size_t, size_t>>> order;
    for (size_t s = 0; s < in.StreamCount(); ++s)
      for (size_t c = 0; c < in.Stream(s).chunks.size(); ++c) order.push_back({in.Stream(s).chunks[c].offset, {s, c}});
    std::sort(order.begin(), order.end());
    for (auto& [off, sc] : order) {
      const vfw::AviChunk& c = in.Stream(sc.first).chunks[sc.second];
      std::vector<uint8_t> buf(c.size);
      ASSERT_TRUE(in.ReadChunkBytes(sc.first, sc.second, 0, buf.data(), c.size));
      const uint32_t ss = in.Stream(sc.first).header.dwSampleSize;
      ASSERT_EQ(w.Write(sc.first, ss ? static_cast<LONG>(c.size / ss) : 1, buf.data(), static_cast<LONG>(c.size),
                        c.key ? AVIIF_KEYFRAME : 0),
                S_OK);
    }
    ASSERT_EQ(w.Close(), S_OK);
  }
  std::vector<uint8_t> bytes = ReadAll(path);
  int parts = 0;
  for (long at = 0; (at = FindFourcc(bytes, "AVIX", static_cast<size_t>(at))) >= 0; at += 4) ++parts;
  EXPECT_GE(parts, 3);
  PacketMap peer = ProbePackets(src);
  EXPECT_EQ(ProbePackets(path), peer);
  EXPECT_EQ(ProbeStreams(path), ProbeStreams(src));
  vfw::AviReader back;
  ASSERT_EQ(back.Open(path.c_str()), S_OK);
  EXPECT_TRUE(back.IsOpenDml());
  EXPECT_EQ(back.GrandFrames(), 50u);
  EXPECT_LT(back.MainHeader().dwTotalFrames, 50u);  // the frames of the first part
  EXPECT_EQ(ReadPackets(path), peer);
}

// A writer that runs out of parts fails the write and the completion, and leaves no file.
TEST(AviFile, PartLimitFailsAndLeavesNoFile) {
  std::string path = cwtest::MakeTempDir("limit") + "/full.avi";
  vfw::AviWriter w(4096);
  ASSERT_EQ(w.Create(path.c_str()), S_OK);
  AVISTREAMINFOA info{};
  info.fccType = MAKEFOURCC('v', 'i', 'd', 's');
  info.fccHandler = MAKEFOURCC('M', 'J', 'P', 'G');
  info.dwScale = 1;
  info.dwRate = 25;
  ASSERT_EQ(w.AddStream(info, nullptr), S_OK);
  BITMAPINFOHEADER bih{};
  bih.biSize = sizeof bih;
  bih.biWidth = 16;
  bih.biHeight = 16;
  bih.biPlanes = 1;
  bih.biBitCount = 24;
  bih.biCompression = MAKEFOURCC('M', 'J', 'P', 'G');
  ASSERT_EQ(w.SetFormat(0, &bih, sizeof bih), S_OK);
  std::vector<uint8_t> chunk(1500, 0x5A);
  HRESULT hr = S_OK;
  int written = 0;
  while (written < 5000 && SUCCEEDED(hr = w.Write(0, 1, chunk.data(), static_cast<LONG>(chunk.size()), AVIIF_KEYFRAME)))
    ++written;
  EXPECT_TRUE(FAILED(hr)) << written << " chunks written";
  EXPECT_GT(written, static_cast<int>(vfw::AviWriter::kSuperIndexEntries));
  EXPECT_TRUE(FAILED(w.Write(0, 1, chunk.data(), static_cast<LONG>(chunk.size()), AVIIF_KEYFRAME)));
  EXPECT_TRUE(FAILED(w.Close()));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A super index whose entries name one standard index again and again is refused (the reader
// takes the file's other index): the chunks stay the file's own, however many entries repeat.
TEST(AviFile, SuperIndexRepeatingOneIndexIsRefused) {
  const std::string dir = cwtest::MakeTempDir("superrepeat");
  const std::string path = dir + "/plain.avi";
  constexpr int kChunks = 2000;
  {
    vfw::AviWriter w;
    ASSERT_EQ(w.Create(path.c_str()), S_OK);
    AVISTREAMINFOA info{};
    info.fccType = MAKEFOURCC('v', 'i', 'd', 's');
    info.fccHandler = MAKEFOURCC('M', 'J', 'P', 'G');
    info.dwScale = 1;
    info.dwRate = 25;
    ASSERT_EQ(w.AddStream(info, nullptr), S_OK);
    BITMAPINFOHEADER bih{};
    bih.biSize = sizeof bih;
    bih.biWidth = 16;
    bih.biHeight = 16;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biCompression = info.fccHandler;
    ASSERT_EQ(w.SetFormat(0, &bih, sizeof bih), S_OK);
    std::vector<uint8_t> chunk(16, 0x33);
    for (int i = 0; i < kChunks; ++i) ASSERT_EQ(w.Write(0, 1, chunk.data(), 16, AVIIF_KEYFRAME), S_OK);
    ASSERT_EQ(w.Close(), S_OK);
  }
  const std::vector<uint8_t> good = ReadAll(path);
  const long indx = FindFourcc(good, "indx");
  ASSERT_GT(indx, 0);
  const size_t head = static_cast<size_t>(indx) + 8, entries = head + sizeof(vfw::AviSuperIndexHead);
  vfw::AviSuperIndexHead sh;
  std::memcpy(&sh, good.data() + head, sizeof sh);
  ASSERT_EQ(1u, sh.h.nEntriesInUse);
  for (uint32_t repeats : {2u, 64u, 256u}) {
    SCOPED_TRACE(repeats);
    std::vector<uint8_t> bad = good;
    sh.h.nEntriesInUse = repeats;
    std::memcpy(bad.data() + head, &sh, sizeof sh);
    for (uint32_t e = 1; e < repeats; ++e)
      std::memcpy(bad.data() + entries + e * sizeof(vfw::AviSuperIndexEntry), good.data() + entries,
                  sizeof(vfw::AviSuperIndexEntry));
    const std::string p = dir + "/repeat" + std::to_string(repeats) + ".avi";
    WriteAll(p, bad);
    vfw::AviReader r;
    ASSERT_EQ(S_OK, r.Open(p.c_str()));
    EXPECT_EQ(static_cast<size_t>(kChunks), r.Stream(0).chunks.size());
  }
}

// DV type 1 (one interleaved 'iavs' stream, written here from raw DV frames) and type 2
// ('vids' dvsd with an 'auds' stream) are told apart; ffmpeg reads our type-1 file with its
// picture and sound.
TEST(AviFile, DvTypesAreToldApart) {
  std::string raw = Need("vfw_dv_raw.dv"), type2 = Need("vfw_dv_type2.avi"), mjpeg = Need("vfw_mjpeg_pcm.avi");
  ASSERT_FALSE(raw.empty() || type2.empty() || mjpeg.empty());
  std::string type1 = cwtest::MakeTempDir("dv") + "/type1.avi";
  ASSERT_EQ(dvtest::WriteDvType1(raw, type1, 0), S_OK);

  vfw::AviReader r1, r2, r3;
  ASSERT_EQ(r1.Open(type1.c_str()), S_OK);
  ASSERT_EQ(r2.Open(type2.c_str()), S_OK);
  ASSERT_EQ(r3.Open(mjpeg.c_str()), S_OK);
  EXPECT_EQ(r1.DvType(), vfw::DvKind::Type1);
  EXPECT_EQ(r2.DvType(), vfw::DvKind::Type2);
  EXPECT_EQ(r3.DvType(), vfw::DvKind::None);
  ASSERT_EQ(r1.StreamCount(), 1u);
  EXPECT_EQ(r1.Stream(0).format.size(), sizeof(vfw::DVINFO));
  EXPECT_TRUE(vfw::IsDvHandler(MAKEFOURCC('D', 'V', 'S', 'D')));
  EXPECT_FALSE(vfw::IsDvHandler(MAKEFOURCC('M', 'J', 'P', 'G')));

  PAVIFILE f = nullptr;
  ASSERT_EQ(AVIFileOpenA(&f, type1.c_str(), OF_READ, nullptr), S_OK);
  PAVISTREAM s = nullptr;
  EXPECT_EQ(AVIFileGetStream(f, &s, streamtypeVIDEO, 0), AVIERR_NODATA);
  ASSERT_EQ(AVIFileGetStream(f, &s, streamtypeINTERLEAVED, 0), S_OK);
  EXPECT_EQ(AVIStreamLength(s), 25);
  AVIStreamRelease(s);
  AVIFileRelease(f);

  std::string streams = ProbeStreams(type1);
  EXPECT_NE(streams.find("codec_name=dvvideo"), std::string::npos) << streams;
  EXPECT_NE(streams.find("codec_name=pcm_s16le"), std::string::npos) << streams;
  EXPECT_NE(streams.find("width=720|height=576"), std::string::npos) << streams;
  // The picture ffmpeg takes out of our file is the raw DV's, frame by frame.
  std::string a, b;
  ASSERT_EQ(cwtest::RunCommand("ffmpeg -v error -i " + Quote(raw) + " -map 0:v -c copy -f framemd5 -", &a), 0);
  ASSERT_EQ(cwtest::RunCommand("ffmpeg -v error -i " + Quote(type1) + " -map 0:v -c copy -f framemd5 -", &b), 0);
  auto hashes = [](const std::string& t) {
    std::vector<std::string> r;
    std::istringstream in(t);
    std::string line;
    while (std::getline(in, line))
      if (!line.empty() && line[0] != '#') r.push_back(line.substr(line.rfind(',') + 1));
    return r;
  };
  EXPECT_EQ(hashes(a).size(), 25u);
  EXPECT_EQ(hashes(a), hashes(b));
  // And the copy through AVIFile keeps it whole.
  std::string copy = type1 + ".copy.avi";
  ASSERT_EQ(CopyThroughAviFile(type1, copy), S_OK);
  EXPECT_EQ(ProbePackets(copy), ProbePackets(type1));
}
