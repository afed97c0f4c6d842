// The multiplexer over elementary streams cut by the splitter, checked by the independent
// verifier, ffmpeg and the authoring tools.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

#include "mpeg/MpegStreamSplitter.h"
#include "mpeg/mux/MpegMultiplexer.h"
#include "mpeg/mux/MuxBitReader.h"
#include "mpeg/mux/MuxVideoScanner.h"
#include "mpeg/tests/MuxScanKit.h"
#include "mpeg/tests/PeerTools.h"
#include "mpeg/tests/PsVerifier.h"
#include "mpeg/tests/TestJob.h"

namespace {

struct Streams {
    std::string video, audio;
    uint32_t first = 0, last = 0;
};

Streams Demux(TestJob& job, const std::string& fixture, uint32_t first, uint32_t last)
{
    Streams s;
    s.video = job.Dir() + "/v.es";
    s.audio = job.Dir() + "/a.es";
    MpegStreamSplitter sp(&job);
    s.first = first;
    s.last = last;
    int kind = 0, second = 0;
    EXPECT_EQ(sp.Split(cwtest::Fixture(fixture), s.video, s.audio, &s.first, &s.last, 1, &kind,
                       &second, true, true, false),
              0);
    return s;
}

// The program streams of the cases below as they were last judged good; a change of a single
// byte fails.
const std::map<std::string, std::string> kMuxDigests = {
    {"mpeg_ps1.mpg cbr", "4770b11327bfaec6481b75955ad5550797b570a2bbf736fb1f541d5b21ed83e8"},
    {"mpeg_ps1.mpg vbr", "4770b11327bfaec6481b75955ad5550797b570a2bbf736fb1f541d5b21ed83e8"},
    {"mpeg_vcd_pal.mpg cbr", "87384ad44b76c4c18514ca95db90bee48505a1355f5b64f81f908467bac2017f"},
    {"mpeg_vcd_pal.mpg vbr", "87384ad44b76c4c18514ca95db90bee48505a1355f5b64f81f908467bac2017f"},
    {"mpeg_vcd_ntsc.mpg cbr", "5df0954f59b0dfba7f12a1bbf27e24e03f2aaacef8a36e35a26e82d2a0d69875"},
    {"mpeg_vcd_ntsc.mpg vbr", "5df0954f59b0dfba7f12a1bbf27e24e03f2aaacef8a36e35a26e82d2a0d69875"},
    {"mpeg_ps2_closed.mpg cbr", "d98bccb1220944734a3cf33727cce7f4f934b51c5dfc09d3f1db80e239055a6f"},
    {"mpeg_ps2_closed.mpg vbr", "d98bccb1220944734a3cf33727cce7f4f934b51c5dfc09d3f1db80e239055a6f"},
    {"mpeg_svcd.mpg cbr", "701842966b1c96f6256ce5f3e395294928f3aa0ce383f94687355a5fae4921a0"},
    {"mpeg_svcd.mpg vbr", "701842966b1c96f6256ce5f3e395294928f3aa0ce383f94687355a5fae4921a0"},
    {"mpeg_dvd_mp2.mpg cbr", "c38cf8142eeb4741ad7f1c36215393f0215697c58ab781d5ebb58add36b61078"},
    {"mpeg_dvd_mp2.mpg vbr", "c38cf8142eeb4741ad7f1c36215393f0215697c58ab781d5ebb58add36b61078"},
};

int SectorSize(int type) { return type == 1 || type == 3 ? 2324 : 2048; }

}  // namespace

TEST(Multiplexer, EveryTypeWritesAVerifiedStream)
{
    struct Case {
        const char* fixture;
        int type;
    } cases[] = {{"mpeg_ps1.mpg", 0},      {"mpeg_vcd_pal.mpg", 1}, {"mpeg_vcd_ntsc.mpg", 1},
                 {"mpeg_ps2_closed.mpg", 2}, {"mpeg_svcd.mpg", 3},   {"mpeg_dvd_mp2.mpg", 4}};
    for (const Case& c : cases) {
        std::string cbrBytes;
    for (int vbr = 0; vbr < 2; ++vbr) {
            SCOPED_TRACE(std::string(c.fixture) + " type " + std::to_string(c.type) +
                         (vbr ? " vbr" : " cbr"));
            TestJob job;
            Streams s = Demux(job, c.fixture, 12, 80);
            std::string out = job.Dir() + "/out.mpg";
            MpegMultiplexer m(&job);
            ASSERT_NE(m.Multiplex(s.video.c_str(), s.audio.c_str(), out.c_str(), c.type, vbr), 0)
                << (job.errors.empty() ? "" : job.errors[0]);
            peer::PsReport r = peer::VerifyProgramStream(out, SectorSize(c.type), c.type == 0 || c.type == 2);
            for (auto& f : r.faults)
                ADD_FAILURE() << f;
            if (getenv("CW_VERBOSE"))
                for (auto& m : job.messages)
                    printf("%s\n", m.c_str());
            EXPECT_EQ(r.mpeg2, c.type >= 2);
            EXPECT_GT(r.audioPackets, 0u);
            EXPECT_EQ(r.navPacks > 0, c.type == 4);
            EXPECT_EQ(peer::DecodeErrors(out), "");
            EXPECT_EQ(peer::CountFrames(out), int(s.last - s.first + 1));
            peer::ExpectStoredDigest(kMuxDigests, std::string(c.fixture) + (vbr ? " vbr" : " cbr"), out);
            // CBR and VBR runs differ only where the preset does (the DVD's rate choice).
            std::ifstream in(out, std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (!vbr) {
                cbrBytes = bytes;
            } else if (c.type != 4) {
                EXPECT_TRUE(bytes == cbrBytes) << "VBR output differs from CBR output";
            }
            // Only the temporary files of the job remain: units files are gone.
            for (auto& t : job.temps)
                EXPECT_NE(std::find(job.deleted.begin(), job.deleted.end(), t), job.deleted.end());
        }
    }
}

namespace {

std::string MuxFixture(TestJob& job, const char* fixture, int type, uint32_t first, uint32_t last)
{
    Streams s = Demux(job, fixture, first, last);
    std::string out = job.Dir() + "/out.mpg";
    MpegMultiplexer m(&job);
    EXPECT_NE(m.Multiplex(s.video.c_str(), s.audio.c_str(), out.c_str(), type, 0), 0);
    return out;
}

// Lines of a tool's output that are neither progress nor the closing summary.
std::string Complaints(const std::string& output)
{
    std::string bad, line;
    for (size_t i = 0; i <= output.size(); ++i) {
        if (i == output.size() || output[i] == '\n') {
            if (line.find("WARN") != std::string::npos || line.find("ERR") != std::string::npos ||
                line.find("rror") != std::string::npos)
                bad += line + "\n";
            line.clear();
        } else {
            line += output[i];
        }
    }
    return bad;
}

std::vector<std::vector<uint8_t>> ScanFields(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::vector<uint8_t> d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::vector<uint8_t>> r;
    for (size_t i = 0; i + 18 <= d.size(); ++i)
        if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1 && d[i + 3] == 0xB2 && d[i + 4] == 0x10 &&
            d[i + 5] == 0x0E)
            r.emplace_back(d.begin() + long(i) + 6, d.begin() + long(i) + 18);
    return r;
}

}  // namespace

TEST(Multiplexer, VideoCdOutputsPassVcdimager)
{
    struct Case {
        const char* fixture;
        int type;
        const char* disc;
    } cases[] = {{"mpeg_vcd_pal.mpg", 1, "vcd2"}, {"mpeg_vcd_ntsc.mpg", 1, "vcd2"}, {"mpeg_svcd.mpg", 3, "svcd"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fixture);
        TestJob job;
        std::string out = MuxFixture(job, c.fixture, c.type, 20, 120);
        std::string log;
        std::string cmd = "cd " + peer::Quote(job.Dir()) + " && vcdimager -t " + c.disc +
                          " -c disc.cue -b disc.bin " + peer::Quote(out) + " 2>&1";
        EXPECT_EQ(cwtest::RunCommand(cmd, &log), 0) << log;
        EXPECT_EQ(Complaints(log), "") << log;
        if (c.type == 3) {
            // vcdimager's own scan offsets (it rewrites them) equal ours.
            std::string log2;
            EXPECT_EQ(cwtest::RunCommand("cd " + peer::Quote(job.Dir()) +
                                             " && vcdimager --update-scan-offsets -t svcd -c u.cue "
                                             "-b u.bin " + peer::Quote(out) + " 2>&1",
                                         &log2),
                      0)
                << log2;
            auto ours = ScanFields(out), theirs = ScanFields(job.Dir() + "/u.bin");
            ASSERT_FALSE(ours.empty());
            ASSERT_EQ(ours.size(), theirs.size());
            for (size_t i = 0; i < ours.size(); ++i)
                EXPECT_EQ(ours[i], theirs[i]) << "scan information of picture " << i;
        }
    }
}

TEST(Multiplexer, DvdOutputPassesDvdauthor)
{
    TestJob job;
    std::string out = MuxFixture(job, "mpeg_dvd_mp2.mpg", 4, 10, 80);
    std::string log;
    std::string dir = job.Dir() + "/dvd";
    EXPECT_EQ(cwtest::RunCommand("VIDEO_FORMAT=PAL dvdauthor -o " + peer::Quote(dir) + " -t " +
                                     peer::Quote(out) + " 2>&1 && VIDEO_FORMAT=PAL dvdauthor -o " +
                                     peer::Quote(dir) + " -T 2>&1",
                                 &log),
              0)
        << log;
    EXPECT_EQ(Complaints(log), "") << log;
}

TEST(Multiplexer, AudioFramesAreTakenAsTheirOwnHeadersSay)
{
    // A tag in front (whose bytes hold an AC-3 sync word), and a change of bit rate with junk
    // between the frames: every frame is packed whole, with its own time stamp.
    struct Case {
        const char* audio;
        int frames;
    } cases[] = {{"mpeg_a_id3.mp2", 84}, {"mpeg_a_mixed.mp2", 168}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.audio);
        TestJob job;
        std::string out = job.Dir() + "/out.mpg";
        MpegMultiplexer m(&job);
        ASSERT_NE(m.Multiplex(cwtest::Fixture("mpeg_es2.m2v").c_str(), cwtest::Fixture(c.audio).c_str(),
                              out.c_str(), 2, 0),
                  0)
            << (job.errors.empty() ? "" : job.errors[0]);
        EXPECT_EQ(peer::DecodeErrors(out), "");
        std::string list;
        cwtest::RunCommand("ffprobe -v error -select_streams a:0 -show_entries packet=pts_time -of csv=p=0 " +
                               peer::Quote(out),
                           &list);
        std::istringstream in(list);
        std::vector<double> pts;
        for (double x; in >> x;)
            pts.push_back(x);
        ASSERT_EQ(static_cast<int>(pts.size()), c.frames);
        EXPECT_NEAR(pts.back() - pts.front(), (c.frames - 1) * 0.024, 0.002);
    }
}

TEST(Multiplexer, AStoppedOrFailedRunLeavesNoOutput)
{
    TestJob probe;
    std::string out = probe.Dir() + "/out.mpg";
    {
        MpegMultiplexer m(&probe);
        ASSERT_NE(m.Multiplex(cwtest::Fixture("mpeg_es2.m2v").c_str(), cwtest::Fixture("mpeg_a128.mp2").c_str(),
                              out.c_str(), 4, 0),
                  0);
    }
    // Stops in the scans, just before packing and while packing.
    for (long stop : {3L, probe.calls / 2, probe.calls - 40, probe.calls - 3}) {
        SCOPED_TRACE(stop);
        TestJob job;
        job.stopAfter = stop;
        std::string part = job.Dir() + "/part.mpg";
        MpegMultiplexer m(&job);
        EXPECT_EQ(m.Multiplex(cwtest::Fixture("mpeg_es2.m2v").c_str(), cwtest::Fixture("mpeg_a128.mp2").c_str(),
                              part.c_str(), 4, 0),
                  0);
        EXPECT_FALSE(std::ifstream(part).good()) << "a stopped run left its output";
    }
}

TEST(Multiplexer, HeadersTooLongForTheUnitRecordFailClearly)
{
    // 70 KB of user data between the first group header and its picture: the offset to the
    // picture does not fit the record's 16 bits.
    TestJob job;
    std::ifstream in(cwtest::Fixture("mpeg_es2.m2v"), std::ios::binary);
    std::string es((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t gop = es.find(std::string("\0\0\1\xB8", 4));
    ASSERT_NE(gop, std::string::npos);
    es.insert(gop + 8, std::string("\0\0\1\xB2", 4) + std::string(70000, '\x55'));
    std::string video = job.Dir() + "/long.m2v", out = job.Dir() + "/out.mpg";
    std::ofstream(video, std::ios::binary) << es;
    MpegMultiplexer m(&job);
    EXPECT_EQ(m.Multiplex(video.c_str(), nullptr, out.c_str(), 2, 0), 0);
    bool said = false;
    for (auto& e : job.errors)
        said |= e.find("bytes of headers") != std::string::npos;
    EXPECT_TRUE(said);
    EXPECT_FALSE(std::ifstream(out).good());
}

TEST(MuxBitReader, SeekSyncFindsWhatAByteWalkFinds)
{
    // Start codes everywhere, also across the reader's 32 KB blocks, among bytes rich in zeros.
    std::vector<uint8_t> d(3 * MuxBitReader::kBlockSize + 77);
    uint32_t x = 7;
    for (auto& b : d) {
        x = x * 1103515245u + 12345u;
        b = (x >> 24) % 4 == 0 ? static_cast<uint8_t>(x >> 16) : static_cast<uint8_t>((x >> 20) % 2);
    }
    for (size_t edge : {size_t(MuxBitReader::kBlockSize), size_t(2 * MuxBitReader::kBlockSize)})
        for (size_t back = 1; back <= 4; ++back) {
            size_t at = edge - back + (back == 4 ? 0 : 64 * back);
            d[at] = 0, d[at + 1] = 0, d[at + 2] = 1, d[at + 3] = 0xB5;
        }
    const uint8_t tail[] = {0, 0, 1};
    std::memcpy(&d[d.size() - 3], tail, 3);
    for (int width : {24, 32}) {
        uint32_t value = width == 24 ? 1u : 0x1B5u;
        SCOPED_TRACE(width);
        std::vector<int64_t> walked, found;
        for (size_t i = 1; i + width / 8 <= d.size(); ++i) {
            uint32_t w = 0;
            for (int k = 0; k < width / 8; ++k)
                w = w << 8 | d[i + k];
            if (w == value)
                walked.push_back(static_cast<int64_t>(i + width / 8) * 8);
        }
        MuxBitReader r;
        ASSERT_TRUE(r.Open(std::make_unique<MemoryByteSource>(d.data(), d.size())));
        r.GetBits(3);  // a search starts at the next byte boundary
        while (r.SeekSync(value, width))
            found.push_back(r.Tell());
        ASSERT_GE(walked.size(), 8u);
        EXPECT_EQ(found, walked);
    }
    // The next whole start code, whichever it is; one whose code byte is the last byte counts.
    for (uint32_t code : {0x1B5u, 0x100u}) {
        SCOPED_TRACE(code);
        std::vector<uint8_t> e = d;
        e.push_back(0xB5);  // the last start code ends the data
        std::vector<std::pair<int64_t, uint32_t>> walked, found;
        for (size_t i = 1; i + 4 <= e.size(); ++i)
            if (e[i] == 0 && e[i + 1] == 0 && e[i + 2] == 1) {
                const uint32_t w = 0x100u | e[i + 3];
                walked.push_back({static_cast<int64_t>(i + 4) * 8, w == code ? 0u : w});
                i += 3;
            }
        ASSERT_EQ(walked.back().first, static_cast<int64_t>(e.size()) * 8);
        MuxBitReader r;
        ASSERT_TRUE(r.Open(std::make_unique<MemoryByteSource>(e.data(), e.size())));
        r.GetBits(3);
        uint32_t other = 0;
        while (r.SeekSyncOrStop(code, other))
            found.push_back({r.Tell(), other});
        EXPECT_EQ(found, walked);
    }
}

// Bytes in bulk are the bytes GetBits(8) reads one by one, at any bit position, across the
// reader's blocks and up to the end.
TEST(MuxBitReader, ReadBytesReadsWhatGetBitsReads)
{
    std::vector<uint8_t> d(2 * MuxBitReader::kBlockSize + 1000);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(i * 7 + i / 513);
    for (int skip : {0, 3, 8}) {
        for (uint32_t n : {1000u, uint32_t(MuxBitReader::kBlockSize) + 5u, uint32_t(d.size())}) {
            SCOPED_TRACE(std::to_string(skip) + " " + std::to_string(n));
            MuxBitReader a, b;
            ASSERT_TRUE(a.Open(std::make_unique<MemoryByteSource>(d.data(), d.size())));
            ASSERT_TRUE(b.Open(std::make_unique<MemoryByteSource>(d.data(), d.size())));
            a.GetBits(skip);
            b.GetBits(skip);
            a.GetBits(4);  // past the first block once and back
            a.SetPosition(MuxBitReader::kBlockSize * 8 + 3);
            a.SetPosition(skip);
            std::vector<uint8_t> bulk(n), single;
            const uint32_t got = a.ReadBytes(bulk.data(), n);
            while (single.size() < n) {
                const uint32_t v = b.GetBits(8);
                if (b.AtEnd())
                    break;
                single.push_back(static_cast<uint8_t>(v));
            }
            ASSERT_EQ(got, single.size());
            bulk.resize(got);
            EXPECT_TRUE(bulk == single);
            EXPECT_EQ(a.Tell(), b.Tell());
            EXPECT_EQ(a.AtEnd(), b.AtEnd());
        }
    }
}

namespace {

std::vector<uint8_t> Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}


}  // namespace

// A start code, and the header bytes after it, split between two pieces anywhere: the scan
// finds what it finds in one piece. MPEG-1 and MPEG-2 video, SVCD scan information, and streams
// that end inside a header.
TEST(MuxVideoScanner, FindsInPiecesOfAnySizeWhatItFindsInOne)
{
    struct Case {
        const char* fixture;
        int type;
    } cases[] = {{"mpeg_es1.m1v", 0}, {"mpeg_es2.m2v", 2}, {"mpeg_svcd.mpg", 3}, {"mpeg_dvd_mp2.mpg", 4}};
    for (const Case& c : cases) {
        std::vector<uint8_t> whole;
        if (std::string(c.fixture).find(".mpg") != std::string::npos) {
            TestJob job;
            whole = Bytes(Demux(job, c.fixture, 0, 40).video);
        } else {
            whole = Bytes(cwtest::Fixture(c.fixture));
        }
        ASSERT_GT(whole.size(), 20000u);
        // Where the 20th start code is: the stream ends 1..12 bytes into it.
        size_t code = 0;
        for (int found = 0; code + 3 < whole.size(); ++code)
            if (whole[code] == 0 && whole[code + 1] == 0 && whole[code + 2] == 1 && ++found == 20)
                break;
        for (size_t length : {whole.size(), whole.size() / 2 + 1, code + 2, code + 4, code + 6, code + 12}) {
            std::vector<uint8_t> d(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(length));
            const ScanResult one = ScanInPieces(d.data(), d.size(), c.type, 0);
            if (length == whole.size()) {
                EXPECT_TRUE(one.ok && one.units.size() > 20);
            }
            for (size_t piece : {1, 3, 15, 16, 17, 31, 4099}) {
                SCOPED_TRACE(std::string(c.fixture) + " length " + std::to_string(length) + " pieces of " +
                             std::to_string(piece));
                EXPECT_TRUE(ScanInPieces(d.data(), d.size(), c.type, piece) == one);
            }
        }
    }
}

// The tap holds back the end that the splitter may cut off (a trailing sequence header): a cut
// up to that far back gives the scan of the shorter stream, a cut further back or a restart is
// no scan the multiplexer may use.
TEST(MuxVideoScanTap, ACutAtTheEndGivesTheScanOfTheShorterStream)
{
    const std::vector<uint8_t> es = Bytes(cwtest::Fixture("mpeg_es2.m2v"));
    ASSERT_GT(es.size(), 20000u);
    const ScanResult expected = ScanInPieces(es.data(), es.size(), 2, 0);
    ASSERT_TRUE(expected.ok);
    struct Row {
        size_t extra;  // bytes appended after the stream and cut off again
        bool usable;
    } rows[] = {{0, true}, {140, true}, {MuxVideoScanTap::kHold, true}, {MuxVideoScanTap::kHold + 1, false},
                {4000, false}};
    for (const Row& row : rows) {
        SCOPED_TRACE(row.extra);
        TestJob job;
        const std::string units = job.Dir() + "/units";
        MuxVideoScanTap tap(2, units);
        tap.Clear();  // nothing yet: no harm
        std::vector<uint8_t> d = es;
        for (size_t i = 0; i < row.extra; ++i)
            d.push_back(es[i % 200]);
        for (size_t at = 0; at < d.size(); at += 1000)
            tap.Append(d.data() + at, std::min<size_t>(1000, d.size() - at));
        tap.Truncate(static_cast<int64_t>(es.size()));
        EXPECT_EQ(tap.Finish(), row.usable);
        EXPECT_EQ(tap.Usable(), row.usable);
        if (!row.usable)
            continue;
        EXPECT_EQ(tap.Length(), static_cast<int64_t>(es.size()));
        ScanResult got;
        got.ok = true;
        got.info = tap.Info();
        got.earliest = tap.EarliestPts();
        const std::vector<uint8_t> file = Bytes(units);
        got.units.resize(file.size() / sizeof(VideoAccessUnit));
        std::memcpy(got.units.data(), file.data(), got.units.size() * sizeof(VideoAccessUnit));
        EXPECT_EQ(file.size() % sizeof(VideoAccessUnit), 0u);
        EXPECT_EQ(tap.Records(), got.units.size());
        EXPECT_TRUE(got == expected);
    }
    TestJob job;
    MuxVideoScanTap restarted(2, job.Dir() + "/units");
    restarted.Append(es.data(), es.size());
    restarted.Clear();
    restarted.Append(es.data(), es.size());
    EXPECT_FALSE(restarted.Finish());
}

// Given the scan made with the video, the multiplexer writes the bytes it writes after its own
// scan; a scan of another length or type is not used. (The video has no SVCD scan information
// of its own: a scan for another type would give units without the place for it.)
TEST(Multiplexer, UsesAScanMadeWithTheVideoOnlyWhereItFits)
{
    TestJob job;
    Streams s = Demux(job, "mpeg_ps2_closed.mpg", 12, 80);
    const std::vector<uint8_t> es = Bytes(s.video);
    auto mux = [&](const MuxVideoScanTap* scan, const std::string& name) {
        std::string out = job.Dir() + "/" + name;
        MpegMultiplexer m(&job);
        m.SetVideoScan(scan);
        EXPECT_NE(m.Multiplex(s.video.c_str(), s.audio.c_str(), out.c_str(), 3, 0), 0);
        return Bytes(out);
    };
    const std::vector<uint8_t> plain = mux(nullptr, "plain.mpg");
    ASSERT_GT(plain.size(), 100000u);
    struct Row {
        int type;
        size_t length;
    } rows[] = {{3, es.size()}, {2, es.size()}, {3, es.size() - 3000}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.type) + " " + std::to_string(row.length));
        MuxVideoScanTap tap(row.type, job.Dir() + "/units" + std::to_string(row.length) + std::to_string(row.type));
        tap.Append(es.data(), row.length);
        ASSERT_TRUE(tap.Finish());
        EXPECT_TRUE(mux(&tap, "scanned.mpg") == plain);
    }
}
