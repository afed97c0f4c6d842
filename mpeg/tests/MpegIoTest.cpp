// Byte buffer, readers and clock.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "mpeg/BufferedFileReader.h"
#include "mpeg/ByteBuffer.h"
#include "mpeg/MpegBitReader.h"
#include "mpeg/MpegClock.h"
#include "mpeg/MpegScanner.h"
#include "mpeg/PieceStream.h"
#include "mpeg/StartCodeSearch.h"
#include "mpeg/VideoAccessUnit.h"
#include "tests/harness/TestEnv.h"

TEST(ByteBuffer, GrowsByAtLeastHalf)
{
    ByteBuffer b(0);
    EXPECT_EQ(b.size, 1024);
    ASSERT_TRUE(b.Grow(1023));
    EXPECT_EQ(b.size, 1536);
    ByteBuffer c(1024);
    c.data[7] = 42;
    ASSERT_TRUE(c.Grow(5000));
    EXPECT_EQ(c.size, 5001);
    EXPECT_EQ(c.data[7], 42);

    ByteBufferCursor cur;
    cur.Init(&b);
    for (int i = 0; i < 10000; ++i)
        ASSERT_TRUE(cur.Append(static_cast<uint8_t>(i)));
    EXPECT_GT(b.size, cur.pos);  // one spare byte past the fill count
    EXPECT_EQ(b.data[9999], static_cast<uint8_t>(9999));
}

TEST(ByteBuffer, FlushFailureKeepsData)
{
    std::string dir = cwtest::MakeTempDir("flush");
    ByteBuffer b(16);
    std::memcpy(b.data, "abcd", 4);
    int32_t count = 4;
    HANDLE ro = CreateFileA("/dev/full", GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(ro, INVALID_HANDLE_VALUE);
    EXPECT_EQ(b.Flush(ro, count), 0);
    EXPECT_EQ(count, 4);
    CloseHandle(ro);
    HANDLE h = CreateFileA((dir + "/o").c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    EXPECT_EQ(b.Flush(h, count), 1);
    EXPECT_EQ(count, 0);
    CloseHandle(h);
}

TEST(BufferedFileReader, SmallBlocksAndEnd)
{
    std::string dir = cwtest::MakeTempDir("bfr");
    std::string p = dir + "/five";
    std::ofstream(p, std::ios::binary).write("\x00\x00\x01\xba\x07", 5);
    BufferedFileReader r(nullptr, 4);
    ASSERT_EQ(r.Open(p), 1);
    EXPECT_EQ(r.Length(), 5);
    EXPECT_EQ(r.ReadBE32(), 0x1BA);
    EXPECT_EQ(r.Tell(), 4);
    EXPECT_EQ(r.ReadByte(), 7);
    EXPECT_EQ(r.ReadByte(), -1);
    EXPECT_EQ(r.ReadByte(), -1);
    ASSERT_EQ(r.Seek(1), 1);
    EXPECT_EQ(r.Tell(), 1);
    EXPECT_EQ(r.ReadByte(), 0);
    EXPECT_EQ(r.ReadByte(), 1);
    EXPECT_EQ(r.Open(dir + "/missing"), 0);
}

TEST(MpegBitReader, BitsPeeksAndBlockEdges)
{
    std::vector<uint8_t> d(MpegBitReader::kBlockSize + 10);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(i * 7 + 1);
    MpegBitReader r;
    ASSERT_EQ(r.Open(std::make_unique<MemoryByteSource>(d.data(), d.size())), 1);
    EXPECT_EQ(r.GetBits(4), d[0] >> 4u);
    EXPECT_EQ(r.GetBits(12), ((d[0] & 15u) << 8) | d[1]);
    EXPECT_EQ(r.GetBits(32), uint32_t(d[2]) << 24 | d[3] << 16 | d[4] << 8 | d[5]);
    // Move to 3 bytes before the end of the full first block.
    while (r.Tell() < MpegBitReader::kBlockSize - 3)
        ASSERT_TRUE(r.AdvanceByte());
    size_t k = MpegBitReader::kBlockSize - 3;
    uint32_t want = uint32_t(d[k]) << 24 | d[k + 1] << 16 | d[k + 2] << 8 | d[k + 3];
    EXPECT_EQ(r.PeekBits(32), want);
    EXPECT_EQ(r.Tell(), int64_t(k));
    EXPECT_EQ(r.GetBits(32), want);  // crossing into the second block
    EXPECT_EQ(r.Tell(), int64_t(k + 4));
    EXPECT_FALSE(r.AtEnd());
    EXPECT_EQ(r.PeekBits(16), 0u + (d[k + 4] << 8 | d[k + 5]));
    while (r.AdvanceByte()) {
    }
    EXPECT_TRUE(r.AtEnd());

    std::vector<uint8_t> e;
    EXPECT_EQ(r.Open(std::make_unique<MemoryByteSource>(e.data(), 0)), 0);
    EXPECT_EQ(r.Open(std::string("/nonexistent/file")), 0);
}

// Reads of every width at every bit position, across the end of the first block, against
// the bits counted out one by one.
TEST(MpegBitReader, BitsOfAnyWidthAtAnyPosition)
{
    std::vector<uint8_t> d(MpegBitReader::kBlockSize + 64);
    uint32_t seed = 12345;
    for (uint8_t& b : d) {
        seed = seed * 1103515245u + 12345u;
        b = static_cast<uint8_t>(seed >> 16);
    }
    auto bitsAt = [&](int64_t pos, int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i, ++pos)
            v = v << 1 | ((d[static_cast<size_t>(pos >> 3)] >> (7 - (pos & 7))) & 1u);
        return v;
    };
    for (int64_t start : {int64_t(0), int64_t(8) * (MpegBitReader::kBlockSize - 40)}) {
        MpegBitReader r;
        ASSERT_EQ(r.Open(std::make_unique<MemoryByteSource>(d.data(), d.size())), 1);
        ASSERT_TRUE(r.Skip(start / 8));
        int64_t pos = start;
        for (int k = 0; pos + 32 <= int64_t(d.size()) * 8 - 8 && k < 400; ++k) {
            int n = 1 + (k * 7) % 32;
            ASSERT_EQ(r.GetBits(n), bitsAt(pos, n)) << "width " << n << " at bit " << pos;
            pos += n;
            ASSERT_EQ(r.Tell(), pos / 8);
            ASSERT_EQ(r.BitIndex(), 8 - int(pos % 8));
        }
    }
}

// Jumps to packets far apart read small blocks; the reads that go on from there must still see
// every byte in order, across the small blocks and the growing ones, and stop only at the end.
TEST(MpegBitReader, JumpsAheadThenReadsOnToTheEnd)
{
    std::vector<uint8_t> d(3 * MpegBitReader::kBlockSize + 5);
    for (size_t i = 0; i < d.size(); ++i)
        d[i] = static_cast<uint8_t>(i * 13 + i / 251);
    const int64_t size = static_cast<int64_t>(d.size());
    struct Case {
        int64_t to;
    } jumps[] = {{100}, {5000}, {5001}, {300000}, {300000 + 4095}, {600000}, {size - 3}};
    MpegBitReader r;
    ASSERT_EQ(r.Open(std::make_unique<MemoryByteSource>(d.data(), d.size())), 1);
    for (const Case& c : jumps) {
        SCOPED_TRACE(c.to);
        ASSERT_TRUE(r.JumpTo(c.to));
        EXPECT_EQ(r.Tell(), c.to);
        EXPECT_EQ(r.ReadByte(), d[static_cast<size_t>(c.to)]);
    }
    // From a jump just past the first block, byte after byte up to the very end.
    ASSERT_TRUE(r.JumpTo(MpegBitReader::kBlockSize + 7));
    ASSERT_TRUE(r.JumpTo(MpegBitReader::kBlockSize + 9));  // inside the small block: no read
    for (int64_t i = MpegBitReader::kBlockSize + 9; i < size; ++i) {
        int b = r.ReadByte();
        ASSERT_EQ(b, d[static_cast<size_t>(i)]) << "at " << i;
        if (i + 4 < size && (i & 4095) == 4094) {
            ASSERT_EQ(r.PeekBits(32), uint32_t(d[i + 1]) << 24 | d[i + 2] << 16 | d[i + 3] << 8 | d[i + 4]);
        }
    }
    EXPECT_EQ(r.ReadByte(), -1);
    EXPECT_TRUE(r.AtEnd());
    EXPECT_FALSE(r.JumpTo(size + 10));
}

TEST(MpegBitReader, PeekPastShortBlockReadsZeros)
{
    const uint8_t d[] = {0xAB, 0xCD};
    MpegBitReader r;
    ASSERT_EQ(r.Open(std::make_unique<MemoryByteSource>(d, 2)), 1);
    EXPECT_EQ(r.PeekBits(32), 0xABCD0000u);
    EXPECT_EQ(r.GetBits(3), 5u);
    EXPECT_EQ(r.PeekBits(8), 0x5Eu);
}

// Pieces of two sources and bytes of its own read back in order, also where a piece reaches past
// the reader's window of its source, where it was cut, and from any place; a source that has
// become shorter fails the read instead of giving other bytes. The same with the table spilled
// to a file two pieces at a time, and cut inside a spilled block.
TEST(PieceStream, ReadsItsPiecesInOrder)
{
  for (int spill = 0; spill < 2; ++spill) {
    SCOPED_TRACE(spill ? "spilled" : "in memory");
    std::string dir = cwtest::MakeTempDir("pieces");
    std::vector<uint8_t> one(3 * 1024 * 1024), two(5000);
    for (size_t i = 0; i < one.size(); ++i)
        one[i] = static_cast<uint8_t>(i * 31 + i / 4099);
    for (size_t i = 0; i < two.size(); ++i)
        two[i] = static_cast<uint8_t>(255 - i);
    std::ofstream(dir + "/one", std::ios::binary).write(reinterpret_cast<char*>(one.data()), one.size());
    std::ofstream(dir + "/two", std::ios::binary).write(reinterpret_cast<char*>(two.data()), two.size());

    PieceStream s(nullptr, spill ? 2 : 32768);
    if (spill) {
        ASSERT_TRUE(s.SpillTo(dir + "/table"));
    }
    int a = s.Source(dir + "/one"), b = s.Source(dir + "/two");
    EXPECT_EQ(s.Source(dir + "/one"), a);
    std::vector<uint8_t> want;
    auto take = [&](int src, int64_t from, uint32_t n) {
        s.AppendSource(src, from, n);
        const std::vector<uint8_t>& d = src == a ? one : two;
        want.insert(want.end(), d.begin() + from, d.begin() + from + n);
    };
    const uint8_t own[] = {0, 0, 1, 0xB8, 9};
    take(a, 10, 100);
    take(a, 110, 2 * 1024 * 1024);  // follows on: one piece, longer than the window
    s.AppendBytes(own, 4);
    s.AppendBytes(own + 4, 1);
    want.insert(want.end(), own, own + 5);
    take(b, 4000, 1000);
    take(a, 5, 7);  // back in the first source
    take(a, 2 * 1024 * 1024 + 500000, 540000);
    ASSERT_EQ(s.Length(), static_cast<int64_t>(want.size()));

    // Read into the caller's block, or lent where the reader holds the bytes.
    auto readFrom = [&](int64_t at, uint32_t chunk, bool lent) {
        auto r = s.Open();
        std::vector<uint8_t> got;
        if (!r || r->Seek(at) != at || !r->CanLend())
            return got;
        std::vector<uint8_t> block(chunk);
        const uint8_t* d = nullptr;
        for (int64_t n; (n = lent ? r->Lend(&d, chunk) : r->Read(block.data(), chunk)) > 0;)
            got.insert(got.end(), lent ? d : block.data(), (lent ? d : block.data()) + n);
        return got;
    };
    for (uint32_t chunk : {1u << 20, 4093u}) {
        for (bool lent : {false, true}) {
            SCOPED_TRACE(std::to_string(chunk) + (lent ? " lent" : " read"));
            EXPECT_TRUE(readFrom(0, chunk, lent) == want);
            std::vector<uint8_t> tail(want.begin() + 2 * 1024 * 1024 + 107, want.end());
            EXPECT_TRUE(readFrom(2 * 1024 * 1024 + 107, chunk, lent) == tail);
        }
    }
    uint8_t five[5];
    ASSERT_TRUE(s.ReadAt(100 + 2 * 1024 * 1024, five, 5));
    EXPECT_EQ(std::memcmp(five, own, 5), 0);
    EXPECT_FALSE(s.ReadAt(s.Length() - 2, five, 5));

    // Cut inside the piece of the second source, then go on with own bytes.
    int64_t cut = 100 + 2 * 1024 * 1024 + 5 + 300;
    EXPECT_TRUE(s.Truncate(cut));
    want.resize(static_cast<size_t>(cut));
    s.AppendBytes(own, 4);
    want.insert(want.end(), own, own + 4);
    EXPECT_TRUE(readFrom(0, 65536, false) == want);
    EXPECT_TRUE(readFrom(0, 65536, true) == want);

    // The first source shorter now than its pieces.
    std::ofstream(dir + "/one", std::ios::binary).write(reinterpret_cast<char*>(one.data()), 1000);
    auto r = s.Open();
    std::vector<uint8_t> block(1 << 20);
    EXPECT_EQ(r->Read(block.data(), 500), 500);
    EXPECT_LT(r->Read(block.data(), 1 << 20), 1 << 20);
    EXPECT_EQ(r->Read(block.data(), 1 << 20), -1);
    auto lender = s.Open();
    const uint8_t* d = nullptr;
    int64_t lent = 0, n = 0;
    while ((n = lender->Lend(&d, 1 << 20)) > 0)
        lent += n;
    EXPECT_EQ(n, -1);
    EXPECT_EQ(lent, 1000 - 10);

    s.Clear();
    EXPECT_EQ(s.Length(), 0);
    EXPECT_EQ(s.Open(), nullptr);
  }
}

TEST(MpegClock, ConversionsAndWriting)
{
    MpegClock c;
    MpegClockFromDouble(27000000.0, c, true);
    EXPECT_EQ(c.bit32, 0u);
    EXPECT_EQ(c.base, 90000u);
    EXPECT_EQ(c.extension, 0u);
    EXPECT_EQ(MpegClockToDouble(c), 27000000.0);

    double big = 300.0 * 4294967296.0 + 150;
    MpegClockFromDouble(big, c, true);
    EXPECT_EQ(c.bit32, 1u);
    EXPECT_EQ(c.base, 0u);
    EXPECT_EQ(c.extension, 150u);
    EXPECT_EQ(MpegClockToDouble(c), big);

    MpegClockFromDouble(-600, c, true);
    EXPECT_EQ(c.negative, 1u);
    EXPECT_EQ(c.base, 2u);
    EXPECT_EQ(MpegClockToDouble(c), -600.0);

    MpegClockFromDouble(299, c, false);
    EXPECT_EQ(c.base, 0u);
    EXPECT_EQ(c.extension, 0u);
    EXPECT_EQ(MpegClockNotAfter(c, c), 1);

    MpegClock a{0, 90000, 0, 0};
    uint8_t buf[8], *p = buf;
    MpegWriteTimeStamp(a, 2, 0, p);
    EXPECT_EQ(p - buf, 5);
    EXPECT_EQ(std::vector<uint8_t>(buf, p), (std::vector<uint8_t>{0x21, 0x00, 0x05, 0xBF, 0x21}));
    a.extension = 150;
    p = buf;
    MpegWriteTimeStamp(a, 1, 2, p);
    EXPECT_EQ(std::vector<uint8_t>(buf, p),
              (std::vector<uint8_t>{0x44, 0x00, 0x16, 0xFC, 0x85, 0x2D}));
    // Bit 32 reaches the written time stamp.
    MpegClock hi{1, 0, 0, 0};
    p = buf;
    MpegWriteTimeStamp(hi, 3, 2, p);
    EXPECT_EQ(buf[0], 0x39);
}

// A hand-made MPEG-2 pack with one video packet: a sequence header of 720 x 576 at 25 frames per
// second with the all-ones bit-rate value, its extension (main profile at main level) and a group.
TEST(MpegScanner, VariableRateStreamGetsTheScaledVcdRate)
{
    std::vector<uint8_t> d = {0, 0, 1, 0xBA, 0x44, 0, 4, 0, 4, 1, 0x01, 0x89, 0xC3, 0xF8};
    std::vector<uint8_t> es = {0, 0, 1, 0xB3, 0x2D, 0x02, 0x40, 0x13, 0xFF, 0xFF, 0xE0, 0x18,
                               0, 0, 1, 0xB5, 0x14, 0x88, 0x00, 0x01, 0x00, 0x00,
                               0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40, 0, 0, 1, 0x00, 0x00, 0x0F};
    std::vector<uint8_t> pes = {0, 0, 1, 0xE0, 0, static_cast<uint8_t>(3 + es.size()), 0x80, 0x00, 0x00};
    d.insert(d.end(), pes.begin(), pes.end());
    d.insert(d.end(), es.begin(), es.end());
    d.insert(d.end(), {0, 0, 1, 0xB9});
    MpegScanner s;
    int v = 0, a = 0;
    s.Scan([&] { return std::make_unique<MemoryByteSource>(d.data(), d.size()); }, &v, &a);
    EXPECT_EQ(v, 1);
    EXPECT_EQ(a, 0);
    EXPECT_EQ(s.mpeg2, 1);
    EXPECT_EQ(s.kind, 4);
    EXPECT_EQ(s.horizontalSize, 720);
    EXPECT_EQ(s.verticalSize, 576);
    EXPECT_EQ(s.vbr, 1);
    int64_t want = static_cast<int64_t>(720 * 0.002840909090909091 * 576 * 0.004166666666666667 * 1150000.0);
    EXPECT_EQ(s.bitRate, want - want % 400);
    EXPECT_EQ(s.profile, 4);
    EXPECT_EQ(s.level, 8);
    MpegScanner missing;
    missing.Scan("/nonexistent/file.mpg", &v, &a);
    EXPECT_EQ(v + a, 0);
}

TEST(StartCodeSearch, FindsEveryPrefixAsAByteWalkDoes)
{
    // Random bytes rich in zeros, with prefixes planted at every place near the ends of the
    // sixteen-byte steps and of the range.
    uint32_t x = 99;
    auto next = [&] {
        x = x * 1103515245u + 12345u;
        return x >> 24;
    };
    for (int round = 0; round < 1200; ++round) {
        size_t n = 1 + next() % (round < 400 ? 80 : 300);
        std::vector<uint8_t> d(n);
        for (auto& b : d)
            b = next() % 3 == 0 ? 0 : static_cast<uint8_t>(next() % 3);
        if (round % 2 && n >= 3) {
            size_t at = next() % (n - 2);
            d[at] = 0, d[at + 1] = 0, d[at + 2] = 1;
        }
        std::vector<size_t> walked, found;
        for (size_t i = 0; i + 4 <= n; ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
                walked.push_back(i);
        ForEachStartCode(d.data(), n, [&](size_t i, uint8_t code) {
            EXPECT_EQ(code, d[i + 3]);
            found.push_back(i);
            return true;
        });
        EXPECT_EQ(found, walked) << "round " << round;
        size_t first = n;
        for (size_t i = 0; i + 3 <= n && first == n; ++i)
            if (d[i] == 0 && d[i + 1] == 0 && d[i + 2] == 1)
                first = i;
        EXPECT_EQ(FindStartCodePrefix(d.data(), n), first) << "round " << round;
    }
}
