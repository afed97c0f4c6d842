// The ASF header reader on a WMV file made by ffmpeg and on copies whose header the test
// patches; ffprobe is the peer for the stream list, the duration and the protection.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/wmf/AsfHeaderReader.h"
#include "tests/harness/TestEnv.h"

namespace {

// A path that cannot be opened gives an empty vector, so the tests check for the fixture before
// they index into the bytes.
std::vector<uint8_t> ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}
void WriteAll(const std::string& path, const std::vector<uint8_t>& b) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}
// Copying avoids an unaligned read. The bytes are taken in host order, so the helper relies on a
// little-endian machine.
uint64_t Le64(const uint8_t* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
void PutLe64(uint8_t* p, uint64_t v) { std::memcpy(p, &v, 8); }

std::string Fixture() { return cwtest::Fixture("wmf_wmv2_wmav2.wmv"); }

// Puts an object (GUID bytes as stored, then its body) first into the header object.
std::vector<uint8_t> InsertObject(std::vector<uint8_t> f, const uint8_t guid[16], const std::vector<uint8_t>& body) {
  std::vector<uint8_t> obj(guid, guid + 16);
  obj.resize(24);
  // The stored size includes the 24-byte object head of GUID and size: a 20-byte body gives 44.
  PutLe64(obj.data() + 16, 24 + body.size());
  obj.insert(obj.end(), body.begin(), body.end());
  // The header object's own head takes 30 bytes: GUID 16, size 8, object count 4 and two reserved
  // bytes.
  f.insert(f.begin() + 30, obj.begin(), obj.end());
  // The header's size and its object count must both grow with the insertion, or the patched file
  // would be malformed for a reason other than the one under test.
  PutLe64(f.data() + 16, Le64(f.data() + 16) + obj.size());
  uint32_t count;
  std::memcpy(&count, f.data() + 24, 4);
  ++count;
  std::memcpy(f.data() + 24, &count, 4);
  return f;
}

// GUIDs as stored: content encryption 2211B3FB-BD23-11D2-B4B7-00A0C955FC6E and extended
// content encryption 298AE614-2622-4C17-B935-DAE07EE9289C.
const uint8_t kContentEncryption[16] = {0xFB, 0xB3, 0x11, 0x22, 0x23, 0xBD, 0xD2, 0x11,
                                        0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E};
const uint8_t kExtendedContentEncryption[16] = {0x14, 0xE6, 0x8A, 0x29, 0x22, 0x26, 0x17, 0x4C,
                                                0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C};
// Used to confirm that the file properties come first in the fixture before their flags are
// patched at a fixed offset.
const uint8_t kFileProperties[16] = {0xA1, 0xDC, 0xAB, 0x8C, 0x47, 0xA9, 0xCF, 0x11,
                                     0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};

BOOL BoolAttribute(const wmf::AsfHeaderReader& r, const char16_t* name) {
  // The length goes in as the buffer's capacity and comes back as the size of the value.
  WORD stream = 0, len = 4;
  WMT_ATTR_DATATYPE type;
  // Minus one is neither TRUE nor FALSE, so a value the reader never wrote shows up in the
  // caller's comparison.
  BOOL v = -1;
  EXPECT_EQ(r.GetAttributeByName(&stream, name, &type, reinterpret_cast<BYTE*>(&v), &len), S_OK);
  EXPECT_EQ(type, WMT_TYPE_BOOL);
  EXPECT_EQ(len, 4);
  return v;
}

}  // namespace

TEST(AsfHeaderReader, ReadsTheWmvFileAsFfprobeDoes) {
  ASSERT_TRUE(cwtest::HaveFixture("wmf_wmv2_wmav2.wmv"));
  wmf::AsfHeaderReader r;
  ASSERT_EQ(r.ReadFile(Fixture().c_str()), S_OK);
  EXPECT_EQ(BoolAttribute(r, u"Seekable"), TRUE);
  EXPECT_EQ(BoolAttribute(r, u"Is_Protected"), FALSE);

  WORD stream = 0, len = 0;
  WMT_ATTR_DATATYPE type;
  // Without a buffer the call reports the size and type needed.
  ASSERT_EQ(r.GetAttributeByName(&stream, u"Duration", &type, nullptr, &len), S_OK);
  EXPECT_EQ(len, 8);
  EXPECT_EQ(type, WMT_TYPE_QWORD);
  uint64_t duration = 0;
  // Four bytes cannot hold the 8-byte value, which must be refused rather than cut.
  len = 4;
  EXPECT_EQ(r.GetAttributeByName(&stream, u"Duration", &type, reinterpret_cast<BYTE*>(&duration), &len),
            ASF_E_BUFFERTOOSMALL);
  len = 8;
  ASSERT_EQ(r.GetAttributeByName(&stream, u"Duration", &type, reinterpret_cast<BYTE*>(&duration), &len), S_OK);
  // Durations count units of 100 ns and the preroll counts milliseconds, hence the factor 10000.
  // The play duration includes the preroll; the attribute leaves it out.
  EXPECT_EQ(duration, r.PlayDuration() - r.PrerollMs() * 10000);
  EXPECT_GT(r.PrerollMs(), 0u);
  std::string out;
  ASSERT_EQ(cwtest::RunCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + Fixture() + "'", &out),
            0);
  // Multiplying by 1e-7 turns 100 ns units into the seconds ffprobe prints.
  EXPECT_NEAR(duration * 1e-7, std::stod(out), 0.1);
  EXPECT_EQ(r.GetAttributeByName(&stream, u"Title", &type, nullptr, &len), ASF_E_NOTFOUND);
  // The attribute was found under stream 0, which stands for the file as a whole; under stream 1
  // it must not be.
  stream = 1;
  EXPECT_EQ(r.GetAttributeByName(&stream, u"Seekable", &type, nullptr, &len), ASF_E_NOTFOUND);

  // The stream list: WMV2 video at 352x288 and WMA 2 audio (tag 0x161), 44.1 kHz stereo.
  ASSERT_EQ(cwtest::RunCommand("ffprobe -v error -show_entries stream=codec_tag_string,width,height,sample_rate,"
                               "channels -of compact=p=0 '" + Fixture() + "'", &out),
            0);
  EXPECT_NE(out.find("codec_tag_string=WMV2|width=352|height=288"), std::string::npos) << out;
  EXPECT_NE(out.find("sample_rate=44100|channels=2"), std::string::npos) << out;
  ASSERT_EQ(r.Streams().size(), 2u);
  const wmf::AsfStream* v = nullptr;
  const wmf::AsfStream* a = nullptr;
  // Whatever is not video lands in the second pointer, which is why its kind is checked separately
  // below.
  for (const auto& s : r.Streams()) (s.kind == wmf::AsfStreamKind::Video ? v : a) = &s;
  ASSERT_TRUE(v && a);
  EXPECT_EQ(a->kind, wmf::AsfStreamKind::Audio);
  EXPECT_EQ(v->codecId, MAKEFOURCC('W', 'M', 'V', '2'));
  EXPECT_EQ(v->width, 352);
  EXPECT_EQ(v->height, 288);
  ASSERT_GE(v->format.size(), sizeof(BITMAPINFOHEADER));
  BITMAPINFOHEADER bih;
  std::memcpy(&bih, v->format.data(), sizeof bih);
  EXPECT_EQ(bih.biWidth, 352);
  // biSize counts the codec bytes that follow the 40-byte structure, so the stored format must end
  // exactly there.
  EXPECT_EQ(v->format.size(), bih.biSize);
  EXPECT_EQ(a->codecId, 0x161u);
  ASSERT_GE(a->format.size(), sizeof(WAVEFORMATEX));
  WAVEFORMATEX wf;
  std::memcpy(&wf, a->format.data(), sizeof wf);
  EXPECT_EQ(wf.nSamplesPerSec, 44100u);
  EXPECT_EQ(wf.nChannels, 2);
  // The audio format carries cbSize extra bytes after the fixed structure, and nothing more.
  EXPECT_EQ(a->format.size(), sizeof wf + wf.cbSize);
  // The data object (50-byte head and fixed-size packets) follows the header; an index may follow it.
  EXPECT_LE(r.HeaderSize() + 50 + r.DataPackets() * r.MaxPacketSize(), r.FileSize());
  EXPECT_EQ(r.FileSize(), ReadAll(Fixture()).size());
}

// Protection objects make the file protected; ffmpeg sees the same file as DRM protected.
TEST(AsfHeaderReader, EncryptionObjectsMarkTheFileProtected) {
  ASSERT_TRUE(cwtest::HaveFixture("wmf_wmv2_wmav2.wmv"));
  const std::vector<uint8_t> file = ReadAll(Fixture());
  std::string dir = cwtest::MakeTempDir("asf");
  // Secret data (none), protection type "DRM", key id and licence address (none).
  std::vector<uint8_t> plain = {0, 0, 0, 0, 4, 0, 0, 0, 'D', 'R', 'M', 0, 0, 0, 0, 0, 0, 0, 0, 0};
  // A 4-byte length of 4, followed by that many bytes of data.
  std::vector<uint8_t> extended = {4, 0, 0, 0, '<', 'x', '/', '>'};
  struct {
    const char* name;
    const uint8_t* guid;
    const std::vector<uint8_t>* body;
  } cases[] = {{"plain.wmv", kContentEncryption, &plain}, {"extended.wmv", kExtendedContentEncryption, &extended}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> patched = InsertObject(file, c.guid, *c.body);
    wmf::AsfHeaderReader r;
    ASSERT_EQ(r.Parse(patched.data(), patched.size()), S_OK);
    EXPECT_EQ(BoolAttribute(r, u"Is_Protected"), TRUE);
    // The new object sits in front of all the others, so finding the flag and both streams shows
    // that the reader steps over it correctly.
    EXPECT_EQ(BoolAttribute(r, u"Seekable"), TRUE);
    EXPECT_EQ(r.Streams().size(), 2u);
    WriteAll(dir + "/" + c.name, patched);
  }
  std::string out;
  // The warning goes to the error output, so that is merged into the captured text. The exit
  // status is left unchecked, since the message is what matters.
  cwtest::RunCommand("ffprobe -v warning -show_entries format=nb_streams -of csv=p=0 '" + dir + "/plain.wmv' 2>&1",
                     &out);
  EXPECT_NE(out.find("DRM protected"), std::string::npos) << out;
}

TEST(AsfHeaderReader, ClearedSeekableFlagIsNotSeekable) {
  ASSERT_TRUE(cwtest::HaveFixture("wmf_wmv2_wmav2.wmv"));
  std::vector<uint8_t> f = ReadAll(Fixture());
  // The offset below holds only if the file properties object is the first one in the header.
  ASSERT_EQ(std::memcmp(f.data() + 30, kFileProperties, 16), 0);
  // Flags sit after the object head, file id, size, date, packets, two durations and preroll.
  const size_t flags = 30 + 24 + 16 + 8 * 6;
  // The bit must be set beforehand, or clearing it would prove nothing.
  ASSERT_EQ(f[flags] & 2, 2);
  f[flags] &= static_cast<uint8_t>(~2);
  wmf::AsfHeaderReader r;
  ASSERT_EQ(r.Parse(f.data(), f.size()), S_OK);
  EXPECT_EQ(BoolAttribute(r, u"Seekable"), FALSE);
  EXPECT_EQ(BoolAttribute(r, u"Is_Protected"), FALSE);
}

// A stream described only inside the header extension (an extended stream properties object
// that carries its stream properties) joins the stream list; a garbled one is refused.
TEST(AsfHeaderReader, StreamsInTheHeaderExtensionAreListed) {
  ASSERT_TRUE(cwtest::HaveFixture("wmf_wmv2_wmav2.wmv"));
  const std::vector<uint8_t> f = ReadAll(Fixture());
  const size_t header = static_cast<size_t>(Le64(f.data() + 16));
  const uint8_t ext[16] = {0xB5, 0x03, 0xBF, 0x5F, 0x2E, 0xA9, 0xCF, 0x11,
                           0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  const uint8_t sp[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                          0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
  const uint8_t esp[16] = {0xCB, 0xA5, 0xE6, 0x14, 0x72, 0xC6, 0x32, 0x43,
                           0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A};
  size_t extAt = 0, lastSp = 0;
  // The scan looks for GUID bytes at every offset instead of walking the objects. It begins at 30,
  // so a position of 0 can mean "not found".
  for (size_t i = 30; i + 16 < header; ++i) {
    if (std::memcmp(f.data() + i, ext, 16) == 0 && !extAt) extAt = i;
    if (std::memcmp(f.data() + i, sp, 16) == 0) lastSp = i;
  }
  ASSERT_TRUE(extAt && lastSp);
  // The last stream's properties, renumbered as stream 3.
  std::vector<uint8_t> streamObj(f.begin() + static_cast<long>(lastSp),
                                 f.begin() + static_cast<long>(lastSp + Le64(f.data() + lastSp + 16)));
  // The stream number is the low seven bits of the flags, which follow two GUIDs, an 8-byte time
  // offset and two 4-byte lengths: 16 + 16 + 8 + 4 + 4 = 48. The top bit is kept, so 0x02 becomes
  // 0x03.
  streamObj[24 + 48] = static_cast<uint8_t>((streamObj[24 + 48] & 0x80) | 3);
  // Builds a copy of the file with one more object in its header extension. The argument is the
  // number of stream names announced; as none are stored, any value but 0 makes a reader take the
  // embedded object's bytes for names.
  auto build = [&](uint16_t names) {
    std::vector<uint8_t> body(64, 0);
    body[48] = 3;                                                  // stream number
    std::memcpy(body.data() + 60, &names, 2);                      // stream names (none stored)
    body.insert(body.end(), streamObj.begin(), streamObj.end());
    std::vector<uint8_t> obj(esp, esp + 16);
    obj.resize(24);
    PutLe64(obj.data() + 16, 24 + body.size());
    obj.insert(obj.end(), body.begin(), body.end());
    // Appended to the extension's data: the extension, its data size and the header grow.
    std::vector<uint8_t> g = f;
    // Inserting at the end of the extension leaves extAt and the size fields before it where they
    // were, so they can be patched afterwards.
    const size_t extEnd = extAt + static_cast<size_t>(Le64(g.data() + extAt + 16));
    g.insert(g.begin() + static_cast<long>(extEnd), obj.begin(), obj.end());
    PutLe64(g.data() + extAt + 16, Le64(g.data() + extAt + 16) + obj.size());
    uint32_t dsize;
    // The data size follows the extension's 24-byte head, a 16-byte GUID and two more bytes.
    std::memcpy(&dsize, g.data() + extAt + 24 + 18, 4);
    dsize += static_cast<uint32_t>(obj.size());
    std::memcpy(g.data() + extAt + 24 + 18, &dsize, 4);
    // The header's object count stays as it is, because the new object is nested in the extension
    // and not a direct child of the header.
    PutLe64(g.data() + 16, Le64(g.data() + 16) + obj.size());
    return g;
  };
  std::vector<uint8_t> good = build(0);
  wmf::AsfHeaderReader r;
  ASSERT_EQ(r.Parse(good.data(), good.size()), S_OK);
  ASSERT_EQ(r.Streams().size(), 3u);
  // Gives null for a number that is not listed, which the assertion below relies on.
  auto byNumber = [&](WORD n) -> const wmf::AsfStream* {
    for (const auto& st : r.Streams())
      if (st.number == n) return &st;
    return nullptr;
  };
  // The number the copied stream has in the file comes from the unpatched bytes, because streamObj
  // already says 3.
  const WORD copied = streamObj[24 + 48] == 3 ? static_cast<WORD>(f[lastSp + 24 + 48] & 0x7F) : 0;
  ASSERT_TRUE(byNumber(3) && byNumber(copied));
  EXPECT_EQ(byNumber(3)->kind, byNumber(copied)->kind);
  EXPECT_EQ(byNumber(3)->format, byNumber(copied)->format);
  std::string dir = cwtest::MakeTempDir("ext");
  WriteAll(dir + "/ext.wmv", good);
  std::string out;
  // The exit status alone is checked: ffprobe must accept the extended file too.
  EXPECT_EQ(cwtest::RunCommand("ffprobe -v error -show_entries stream=index -of csv=p=0 '" + dir + "/ext.wmv'", &out), 0);
  std::vector<uint8_t> bad = build(5);  // five names announced, none stored
  // The same reader is used again, so a failed parse must be reported even after a successful one.
  EXPECT_EQ(r.Parse(bad.data(), bad.size()), ASF_E_INVALIDHEADER);
}

// Cut or garbled headers are refused with ASF_E_INVALIDHEADER and answer no attributes.
TEST(AsfHeaderReader, TruncatedAndGarbledHeadersAreRefused) {
  ASSERT_TRUE(cwtest::HaveFixture("wmf_wmv2_wmav2.wmv"));
  const std::vector<uint8_t> f = ReadAll(Fixture());
  const size_t header = static_cast<size_t>(Le64(f.data() + 16));
  std::vector<std::pair<std::string, std::vector<uint8_t>>> bad;
  // The first three cuts end inside the 30-byte head. The others keep the head, but its stored
  // size then promises more bytes than there are.
  for (size_t cut : {size_t{0}, size_t{16}, size_t{29}, size_t{100}, header / 2, header - 1})
    bad.push_back({"cut at " + std::to_string(cut), std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(cut))});
  // Overwrites the first bytes at one offset with the low bytes of the value and queues the result
  // under a name that appears in a failure message.
  auto patch = [&](const char* what, size_t at, uint64_t v, int bytes) {
    std::vector<uint8_t> g = f;
    std::memcpy(g.data() + at, &v, static_cast<size_t>(bytes));
    bad.push_back({what, g});
  };
  patch("header size beyond the file", 16, f.size() + 1, 8);
  // Ten is less than the 30 bytes the header object's head takes by itself.
  patch("header size below its head", 16, 10, 8);
  patch("object size zero", 30 + 16, 0, 8);
  // The object starts at 30, so a size equal to the whole header ends 30 bytes beyond it.
  patch("object size past the header", 30 + 16, header, 8);
  // With all bits set, 30 plus the size wraps round to 29, so a check that merely adds the two
  // would let it pass.
  patch("object size huge", 30 + 16, ~uint64_t{0}, 8);
  {
    std::vector<uint8_t> g = f;
    g[0] ^= 0xFF;
    bad.push_back({"not a header object", g});
  }
  {
    // The file properties object renamed: no file properties at all.
    std::vector<uint8_t> g = f;
    // One flipped bit makes the GUID a different one while the size stays valid, so the objects
    // after it can still be reached.
    g[30] ^= 0x01;
    bad.push_back({"no file properties", g});
  }
  {
    // A stream properties object whose type-specific size runs past the object.
    std::vector<uint8_t> g = f;
    const uint8_t sp[16] = {0x91, 0x07, 0xDC, 0xB7, 0xB7, 0xA9, 0xCF, 0x11,
                            0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65};
    for (size_t i = 30; i + 16 < header; ++i)
      if (std::memcmp(g.data() + i, sp, 16) == 0) {
        // The length sits after two GUIDs and the time offset, at 40 in the body. It is so close
        // to the 32-bit limit that adding 16 already wraps to 0.
        const uint32_t huge = 0xFFFFFFF0u;
        std::memcpy(g.data() + i + 24 + 40, &huge, 4);
        break;
      }
    bad.push_back({"stream format past its object", g});
  }
  for (auto& [what, bytes] : bad) {
    SCOPED_TRACE(what);
    // A new reader for each case keeps results of an earlier parse from hiding a fault.
    wmf::AsfHeaderReader r;
    EXPECT_EQ(r.Parse(bytes.data(), bytes.size()), ASF_E_INVALIDHEADER);
    WORD stream = 0, len = 4;
    WMT_ATTR_DATATYPE type;
    BOOL v = 0;
    EXPECT_EQ(r.GetAttributeByName(&stream, u"Seekable", &type, reinterpret_cast<BYTE*>(&v), &len), ASF_E_NOTFOUND);
    // A refused header must not leave streams behind that were read before the fault was met.
    EXPECT_TRUE(r.Streams().empty());
  }
  wmf::AsfHeaderReader r;
  // A file that cannot be opened is told apart from one whose header is bad.
  EXPECT_EQ(r.ReadFile((cwtest::MakeTempDir("none") + "/missing.wmv").c_str()), E_FAIL);
  std::string cut = cwtest::MakeTempDir("cut") + "/cut.wmv";
  // Ten bytes short of the header's end: the refusal seen with Parse must come through ReadFile as
  // well.
  WriteAll(cut, std::vector<uint8_t>(f.begin(), f.begin() + static_cast<long>(header - 10)));
  EXPECT_EQ(r.ReadFile(cut.c_str()), ASF_E_INVALIDHEADER);
}
