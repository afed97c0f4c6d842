// The tonalax filter in a graph wired by hand: a source of our own delivering AC-3 samples, the
// filter created by its class identifier after registration with tools/regsvr, and a sink of our
// own recording what arrives.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "platform/com/ComCreate.h"
#include "platform/dshow/CBaseFilter.h"
#include "platform/dshow/CBaseInputPin.h"
#include "platform/dshow/CBaseOutputPin.h"
#include "platform/dshow/DShowGuids.h"
#include "platform/win/WinRegistry.h"
#include "tests/harness/TestEnv.h"
#include "tonalax/Ac3DecoderFilter.h"
#include "tonalax/tests/Ac3TestStreams.h"

using namespace ac3test;

namespace {

// Runs the registered filter between a source and a sink defined here and checks the bytes, sample
// sizes, time stamps and formats that come out. Each test starts from cleared settings, and most
// call Build, which connects the three filters and pauses them. Data then goes from Play or Push
// through the source pin into the filter and ends in TestSinkPin::Receive, which records it in
// got_. The tests read got_ once the pushing calls have returned, often against DecodeAll run on
// the same bytes.
constexpr char kSettingsKey[] = "Software\\tavolex\\tavolex Decoder\\Filters\\KVI AC3 Audio Decoder";

std::string Bin(const std::string& name) { return std::string(CW_BINARY_DIR) + "/bin/" + name; }

// ---- the source ----
class TestSource;
class TestSourcePin final : public CBaseOutputPin {
 public:
  // TestSource is only declared at this point, so the compiler does not yet know its base class
  // and a static_cast would not build. The cast therefore relies on CBaseFilter being the first
  // base of TestSource.
  TestSourcePin(TestSource* filter, CCritSec* lock, HRESULT* phr, WAVEFORMATEX wfx, int formatBytes)
      : CBaseOutputPin("test source pin", reinterpret_cast<CBaseFilter*>(filter), lock, phr, u"Out"),
        wfx_(wfx), formatBytes_(formatBytes) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return *mt->Subtype() == MEDIASUBTYPE_DOLBY_AC3 ? S_OK : S_FALSE;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    mt->InitMediaType();
    mt->SetType(&MEDIATYPE_Audio);
    mt->SetSubtype(&MEDIASUBTYPE_DOLBY_AC3);
    mt->SetFormatType(&FORMAT_WaveFormatEx);
    // The block may be longer than the 18 bytes of the structure copied into it, which lets a test
    // offer an odd format length such as 20 or 23. It must never be shorter than 18.
    BYTE* block = mt->AllocFormatBuffer(ULONG(formatBytes_));
    if (!block) return E_OUTOFMEMORY;
    std::memcpy(block, &wfx_, sizeof wfx_);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* allocator, ALLOCATOR_PROPERTIES* request) override {
    request->cBuffers = 4;
    // This is the upper limit for one Push, which copies its data into a single buffer. Play is
    // used with sizes of up to 4096 bytes.
    request->cbBuffer = 16384;
    ALLOCATOR_PROPERTIES actual{};
    return allocator->SetProperties(request, &actual);
  }
  // A null start gives a sample with neither a time nor the sync-point mark; the two go together
  // here. The result of Deliver is handed back, so a refusal downstream reaches the test.
  HRESULT Push(const uint8_t* data, size_t bytes, const REFERENCE_TIME* start, bool discontinuity) {
    IMediaSample* s = nullptr;
    // The allocator hands out buffers only once it is committed, so the graph has to be paused
    // before the first push.
    HRESULT hr = GetDeliveryBuffer(&s, nullptr, nullptr, 0);
    if (FAILED(hr)) return hr;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    std::memcpy(p, data, bytes);
    s->SetActualDataLength(LONG(bytes));
    // The stop time is just one unit after the start: the sample needs a valid interval, and its
    // length says nothing about the duration of the data.
    REFERENCE_TIME t0 = start ? *start : 0, t1 = t0 + 1;
    s->SetTime(start ? &t0 : nullptr, start ? &t1 : nullptr);
    s->SetSyncPoint(start ? TRUE : FALSE);
    s->SetDiscontinuity(discontinuity ? TRUE : FALSE);
    hr = Deliver(s);
    // This gives up our own reference only; a receiver that keeps the sample holds another.
    s->Release();
    return hr;
  }

 private:
  WAVEFORMATEX wfx_;
  int formatBytes_;
};

class TestSource final : public CBaseFilter {
 public:
  TestSource(WAVEFORMATEX wfx, int formatBytes)
      : CBaseFilter("test source", nullptr, &lock_, GUID_NULL) {
    HRESULT hr = S_OK;
    pin_ = new TestSourcePin(this, &lock_, &hr, wfx, formatBytes);
  }
  // In the DirectShow base classes a pin's references are counted on its filter, so the filter
  // owns the pin and the pin must not be released to death by itself.
  ~TestSource() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  TestSourcePin* pin_;

 private:
  CCritSec lock_;
};

// ---- the sink ----
struct Received {
  std::vector<uint8_t> bytes;
  // Entry i of times and of sizes belongs to the same delivered sample, while bytes joins the data
  // of all samples.
  std::vector<std::pair<REFERENCE_TIME, REFERENCE_TIME>> times;
  std::vector<long> sizes;
  int endOfStream = 0, flushes = 0;
};

class TestSinkPin final : public CBaseInputPin {
 public:
  TestSinkPin(CBaseFilter* filter, CCritSec* lock, HRESULT* phr, Received* into)
      : CBaseInputPin("test sink pin", filter, lock, phr, u"In"), into_(into) {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return *mt->Type() == MEDIATYPE_Audio && *mt->Subtype() == MEDIASUBTYPE_PCM ? S_OK : S_FALSE;
  }
  HRESULT Receive(IMediaSample* s) override {
    // The base class answers with something other than S_OK while flushing or stopped, and such a
    // sample must not be recorded.
    HRESULT hr = CBaseInputPin::Receive(s);
    if (hr != S_OK) return hr;
    std::lock_guard<std::mutex> hold(mutex_);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    const long n = s->GetActualDataLength();
    // The length is set by the filter under test, so it is checked against the room in the buffer.
    EXPECT_LE(n, s->GetSize());
    into_->bytes.insert(into_->bytes.end(), p, p + n);
    into_->sizes.push_back(n);
    REFERENCE_TIME a = -1, b = -1;
    // S_OK means that both start and stop are set; a sample without a stop time returns a
    // different success code and fails here.
    EXPECT_EQ(s->GetTime(&a, &b), S_OK);
    into_->times.emplace_back(a, b);
    return S_OK;
  }
  HRESULT EndOfStream() override {
    ++into_->endOfStream;
    return S_OK;
  }
  HRESULT BeginFlush() override { return CBaseInputPin::BeginFlush(); }
  HRESULT EndFlush() override {
    // Counting at the end makes one BeginFlush and EndFlush pair count as one flush.
    ++into_->flushes;
    return CBaseInputPin::EndFlush();
  }

 private:
  Received* into_;
  std::mutex mutex_;
};

class TestSink final : public CBaseFilter {
 public:
  explicit TestSink(Received* into) : CBaseFilter("test sink", nullptr, &lock_, GUID_NULL) {
    HRESULT hr = S_OK;
    pin_ = new TestSinkPin(this, &lock_, &hr, into);
  }
  ~TestSink() override { delete pin_; }
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override { return n == 0 ? pin_ : nullptr; }
  TestSinkPin* pin_;

 private:
  CCritSec lock_;
};

// It returns void because ASSERT needs that. Call it before Build, so that the values are in place
// when the filter is created.
void WriteSetting(const char* name, DWORD value) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExA(HKEY_CURRENT_USER, kSettingsKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key,
                            nullptr),
            ERROR_SUCCESS);
  ASSERT_EQ(RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), 4), ERROR_SUCCESS);
  RegCloseKey(key);
}

// The result is ignored because the key need not exist. Deleting the whole tree keeps one test's
// values from reaching the next.
void ClearSettings() { RegDeleteTreeA(HKEY_CURRENT_USER, kSettingsKey); }

WAVEFORMATEX Ac3Format(DWORD rate, WORD channels) {
  WAVEFORMATEX wfx{};
  wfx.wFormatTag = WAVE_FORMAT_DOLBY_AC3;
  wfx.nChannels = channels;
  wfx.nSamplesPerSec = rate;
  // 24000 bytes per second is 192 kbit/s, or 768 bytes for each 32 ms frame at 48 kHz. The figure
  // stays the same for other rates.
  wfx.nAvgBytesPerSec = 24000;
  wfx.nBlockAlign = 1;
  return wfx;
}

class FilterGraphTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    CoInitialize(nullptr);
    // Registration records where the library is, which CoCreateInstance needs to find the filter
    // by its class identifier; once per suite is enough.
    ASSERT_EQ(cwtest::RunCommand(Bin("regsvr") + " " + Bin("tonalax.so") + " 2>&1"), 0);
  }
  void SetUp() override { ClearSettings(); }

  // Source -> tonalax -> sink, connected and paused.
  bool Build(WAVEFORMATEX wfx = Ac3Format(48000, 2), int formatBytes = 18) {
    source_ = new TestSource(wfx, formatBytes);
    // Objects of the base classes start with a count of zero, so this first reference is the one
    // that the Release in TearDown gives back, deleting the filter.
    source_->AddRef();
    sink_ = new TestSink(&got_);
    sink_->AddRef();
    HRESULT hr = CoCreateInstance(CLSID_TonalaxDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                                  reinterpret_cast<void**>(&filter_));
    EXPECT_EQ(hr, S_OK);
    // ASSERT cannot be used in a function that returns bool. The early return leaves a partly
    // built graph, which TearDown can take apart.
    if (FAILED(hr)) return false;
    EXPECT_EQ(filter_->FindPin(u"In", &in_), S_OK);
    EXPECT_EQ(filter_->FindPin(u"Out", &out_), S_OK);
    if (!in_ || !out_) return false;
    // The input goes first because the output format takes its sample rate from the input format.
    hr = source_->pin_->Connect(in_, nullptr);
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) return false;
    hr = out_->Connect(sink_->pin_, nullptr);
    EXPECT_EQ(hr, S_OK);
    if (FAILED(hr)) return false;
    // Pausing runs from the sink back to the source, so that each receiver is ready before
    // anything upstream can deliver to it.
    EXPECT_EQ(sink_->Pause(), S_OK);
    EXPECT_EQ(filter_->Pause(), S_OK);
    EXPECT_EQ(source_->Pause(), S_OK);
    return true;
  }
  void TearDown() override {
    // Every pointer is tested, since a test may have built only part of the graph. The filters
    // stop first because connected pins refuse to disconnect while running, and each connection is
    // undone on both of its pins.
    if (source_) source_->Stop();
    if (filter_) filter_->Stop();
    if (sink_) sink_->Stop();
    if (source_ && in_) source_->pin_->Disconnect(), in_->Disconnect();
    if (out_ && sink_) out_->Disconnect(), sink_->pin_->Disconnect();
    if (in_) in_->Release();
    if (out_) out_->Release();
    if (filter_) filter_->Release();
    if (source_) source_->Release();
    if (sink_) sink_->Release();
    ClearSettings();
  }
  // The connected output format.
  WAVEFORMATEX OutputFormat() {
    AM_MEDIA_TYPE mt{};
    WAVEFORMATEX wfx{};
    // If there is no connection or the format is too short, the result stays all zero and the
    // caller's expectations fail.
    if (out_->ConnectionMediaType(&mt) == S_OK && mt.pbFormat && mt.cbFormat >= sizeof wfx)
      std::memcpy(&wfx, mt.pbFormat, sizeof wfx);
    FreeMediaType(mt);
    return wfx;
  }
  // Delivers a stream in samples of the given sizes (cycled); a sample in which a frame starts
  // is a sync point stamped with that frame's time.
  void Play(const std::vector<uint8_t>& s, const std::vector<size_t>& sizes, REFERENCE_TIME frameTime,
            size_t from = 0, bool discontinuity = false) {
    const auto frames = SplitFrames(s);
    size_t pos = from, k = 0, f = 0;
    while (pos < s.size()) {
      const size_t n = std::min(sizes[k++ % sizes.size()], s.size() - pos);
      while (f < frames.size() && frames[f].first < pos) ++f;
      // After the loop above, f is the first frame starting at or after pos. With 768-byte frames
      // and sizes 769 and 768, the second sample covers bytes 769 to 1536; frame 2 starts at 1536,
      // so that sample is stamped 640000 though it holds just one byte of the frame.
      const bool starts = f < frames.size() && frames[f].first < pos + n;
      // Time counts from the start of the stream and not from the offset given, so playing from
      // frame 30 begins at 30 frame times.
      REFERENCE_TIME t = REFERENCE_TIME(f) * frameTime;
      ASSERT_EQ(source_->pin_->Push(s.data() + pos, n, starts ? &t : nullptr, discontinuity && pos == from), S_OK);
      pos += n;
    }
  }
  void CheckTimes(REFERENCE_TIME frameTime, REFERENCE_TIME first, size_t frames) {
    ASSERT_FALSE(got_.times.empty());
    EXPECT_EQ(got_.times.front().first, first);
    // With both ends fixed and each start equal to the stop before it, there is no gap or overlap,
    // however the filter groups frames into samples.
    for (size_t i = 1; i < got_.times.size(); ++i) EXPECT_EQ(got_.times[i].first, got_.times[i - 1].second) << i;
    EXPECT_EQ(got_.times.back().second, first + REFERENCE_TIME(frames) * frameTime);
  }

  TestSource* source_ = nullptr;
  TestSink* sink_ = nullptr;
  IBaseFilter* filter_ = nullptr;
  IPin* in_ = nullptr;
  IPin* out_ = nullptr;
  Received got_;
};

}  // namespace

TEST_F(FilterGraphTest, RegisteredUnderItsClassIdentifier) {
  HKEY key = nullptr;
  ASSERT_EQ(RegOpenKeyExA(HKEY_CLASSES_ROOT, "CLSID\\{19FACBA3-3DD1-4FD0-A310-12A70027A66B}", 0, KEY_READ, &key),
            ERROR_SUCCESS);
  char name[64] = {};
  DWORD size = sizeof name, type = 0;
  EXPECT_EQ(RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(name), &size), ERROR_SUCCESS);
  EXPECT_STREQ(name, "tonalaxDecoder");
  DWORD merit = 0;
  size = sizeof merit;
  EXPECT_EQ(RegQueryValueExA(key, "Merit", nullptr, &type, reinterpret_cast<BYTE*>(&merit), &size), ERROR_SUCCESS);
  // This is the value of MERIT_NORMAL, as set in the filter's registration record.
  EXPECT_EQ(merit, 0x600000u);
  RegCloseKey(key);
  ASSERT_TRUE(Build());
  CLSID clsid{};
  EXPECT_EQ(filter_->GetClassID(&clsid), S_OK);
  EXPECT_TRUE(clsid == CLSID_TonalaxDecoder);
}

// Byte counts, contiguous time stamps and end of stream, with sync words split across samples
// (sizes chosen so that some samples end on the 0x0B of a sync word).
TEST_F(FilterGraphTest, DecodesEveryFrameWithContiguousTimes) {
  const std::vector<uint8_t> s = ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3"));
  const auto frames = SplitFrames(s);
  ASSERT_TRUE(Build());
  const WAVEFORMATEX wfx = OutputFormat();
  EXPECT_EQ(wfx.wBitsPerSample, 16);
  EXPECT_EQ(wfx.nChannels, 2);
  EXPECT_EQ(wfx.nSamplesPerSec, 48000u);
  // 768-byte frames: a sample of 769 bytes after one of 768 ends just past the next sync's 0x0B.
  Play(s, {769, 768, 1000, 313, 2000, 1}, 320000);
  ASSERT_EQ(in_->EndOfStream(), S_OK);
  EXPECT_EQ(got_.endOfStream, 1);
  // A frame is 1536 samples of two 16-bit channels, which is 6144 bytes; the limit of 12288 below
  // is two frames.
  EXPECT_EQ(got_.bytes.size(), frames.size() * 6144);
  for (long n : got_.sizes) EXPECT_LE(n, 12288);
  CheckTimes(320000, 0, frames.size());
  const Decoded ref = DecodeAll(s);
  ASSERT_EQ(got_.bytes.size(), ref.pcm.size() * 2);
  EXPECT_EQ(0, std::memcmp(got_.bytes.data(), ref.pcm.data(), got_.bytes.size()));
}

TEST_F(FilterGraphTest, AlternatingFrameLengthsAt44kDecodeFully) {
  const std::vector<uint8_t> s = ReadBytes(cwtest::Fixture("tonalax_20_44k_128k.ac3"));
  const auto frames = SplitFrames(s);
  ASSERT_TRUE(Build(Ac3Format(44100, 2)));
  // 1536 samples at 44100 Hz last 348299.3 units of 100 ns. The expected step is that value cut to
  // a whole number, the same for every frame.
  Play(s, {4096}, 348299);
  ASSERT_EQ(in_->EndOfStream(), S_OK);
  EXPECT_EQ(got_.bytes.size(), frames.size() * 6144);
  CheckTimes(348299, 0, frames.size());
  const Decoded ref = DecodeAll(s);
  EXPECT_EQ(0, std::memcmp(got_.bytes.data(), ref.pcm.data(), std::min(got_.bytes.size(), ref.pcm.size() * 2)));
}

TEST_F(FilterGraphTest, FlushDropsStagedDataAndResetsTheOverlap) {
  // Dither off, so that a decoder's output depends on nothing but the frames and its overlap.
  const std::vector<uint8_t> s = EditFrames(ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3")), DitherOff);
  const auto frames = SplitFrames(s);
  ASSERT_GT(frames.size(), 40u);
  ASSERT_TRUE(Build());
  // The extra 100 bytes leave the beginning of frame 20 waiting in the filter. If the flush did
  // not drop them, they would be joined to the data that follows.
  std::vector<uint8_t> head(s.begin(), s.begin() + long(frames[20].first + 100));
  Play(head, {1000}, 320000);
  const size_t before = got_.bytes.size();
  EXPECT_EQ(before, 20u * 6144);
  ASSERT_EQ(in_->BeginFlush(), S_OK);
  ASSERT_EQ(in_->EndFlush(), S_OK);
  EXPECT_EQ(got_.flushes, 1);
  // The sink pin keeps a pointer to got_, so the contents are replaced and the object stays where
  // it is.
  got_ = Received{};
  // Playing goes on at frame 30 with a discontinuity on the first sample, whose time is 9600000.
  Play(s, {1500}, 320000, frames[30].first, true);
  ASSERT_EQ(in_->EndOfStream(), S_OK);
  const size_t tail = frames.size() - 30;
  EXPECT_EQ(got_.bytes.size(), tail * 6144);
  CheckTimes(320000, 30 * 320000, tail);
  // After the flush the decoder starts afresh, like a new decoder on the tail of the stream.
  const std::vector<uint8_t> rest(s.begin() + long(frames[30].first), s.end());
  const Decoded ref = DecodeAll(rest);
  ASSERT_EQ(got_.bytes.size(), ref.pcm.size() * 2);
  EXPECT_EQ(0, std::memcmp(got_.bytes.data(), ref.pcm.data(), got_.bytes.size()));
}

// A corrupted frame and a sample of junk in the middle: the corrupted frame is one frame of
// silence and every later frame still arrives.
TEST_F(FilterGraphTest, BadDataDoesNotDropTheFollowingFrames) {
  std::vector<uint8_t> s = ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3"));
  const auto frames = SplitFrames(s);
  s[frames[10].first + 200] ^= 0x10;
  // The filler holds no 0x0B byte and so cannot look like a sync word.
  std::vector<uint8_t> junk(3000, 0x55);
  s.insert(s.begin() + long(frames[20].first), junk.begin(), junk.end());
  ASSERT_TRUE(Build());
  Play(s, {1024}, 320000);
  ASSERT_EQ(in_->EndOfStream(), S_OK);
  // The expected count is that of the unchanged stream: the damaged frame still gives its length
  // in silence, and the junk adds nothing.
  EXPECT_EQ(got_.bytes.size(), frames.size() * 6144);
  for (size_t i = 10 * 6144; i < 11 * 6144; ++i) ASSERT_EQ(got_.bytes[i], 0) << i;
}

// The formats the filter offers are the ones it writes; 8-bit mono fits its 3,072-byte samples.
TEST_F(FilterGraphTest, OffersOnlyWhatItWrites) {
  struct Case {
    DWORD bits, channels, divider, quarter;
    WORD wantBits, wantChannels;
    size_t typesOffered;
  };
  const std::vector<uint8_t> s = ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3"));
  const size_t nframes = SplitFrames(s).size();
  for (const Case c : {Case{16, 2, 1, 0, 16, 2, 2}, Case{8, 1, 2, 0, 8, 1, 1}, Case{8, 2, 0, 1, 8, 2, 1},
                       Case{16, 1, 4, 0, 16, 1, 2}, Case{16, 0, 0xFFFFFFFF, 0, 16, 1, 2}}) {
    SCOPED_TRACE(testing::Message() << "bits " << c.bits << " channels " << c.channels << " divider " << c.divider);
    WriteSetting("AudioBits", c.bits);
    WriteSetting("AudioChannels", c.channels);
    WriteSetting("AudioFreqDivider", c.divider);
    WriteSetting("AudioQuarterInt", c.quarter);
    got_ = Received{};
    ASSERT_TRUE(Build());
    IEnumMediaTypes* e = nullptr;
    ASSERT_EQ(out_->EnumMediaTypes(&e), S_OK);
    size_t offered = 0;
    AM_MEDIA_TYPE* mt = nullptr;
    while (e->Next(1, &mt, nullptr) == S_OK) {
      ++offered;
      // The enumerator passes ownership of each type to the caller.
      DeleteMediaType(mt);
    }
    e->Release();
    EXPECT_EQ(offered, c.typesOffered);
    const WAVEFORMATEX wfx = OutputFormat();
    EXPECT_EQ(wfx.wBitsPerSample, c.wantBits);
    EXPECT_EQ(wfx.nChannels, c.wantChannels);
    EXPECT_EQ(wfx.nSamplesPerSec, 48000u);  // the decoder writes the input rate
    Play(s, {2000}, 320000);
    ASSERT_EQ(in_->EndOfStream(), S_OK);
    EXPECT_EQ(got_.bytes.size(), nframes * 1536 * c.wantBits / 8 * c.wantChannels);
    // A sample holds at most two frames: 3072 bytes for 8-bit mono and 12288 for 16-bit stereo.
    for (long n : got_.sizes) EXPECT_LE(n, long(2 * 1536 * c.wantBits / 8 * c.wantChannels));
    CheckTimes(320000, 0, nframes);
    // The next case needs a new filter that sees its own settings, so the graph is taken down
    // inside the loop; this also clears the settings.
    TearDown();
    // TearDown leaves the pointers set, and the framework calls it once more after the test.
    // Without these lines it would release the same objects twice.
    source_ = nullptr;
    sink_ = nullptr;
    filter_ = nullptr;
    in_ = out_ = nullptr;
  }
}

TEST_F(FilterGraphTest, RefusesOtherInputFormats) {
  WAVEFORMATEX bad = Ac3Format(48000, 2);
  // The source still offers the AC-3 subtype, so the refusal has to come from a look into the
  // format block.
  bad.wFormatTag = 0x2001;
  source_ = new TestSource(bad, 18);
  source_->AddRef();
  ASSERT_EQ(CoCreateInstance(CLSID_TonalaxDecoder, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter,
                             reinterpret_cast<void**>(&filter_)),
            S_OK);
  ASSERT_EQ(filter_->FindPin(u"In", &in_), S_OK);
  EXPECT_NE(source_->pin_->Connect(in_, nullptr), S_OK);
  // Here the contents are right and only the length is wrong: 20 bytes must be refused, while 18
  // and 23 are accepted.
  TestSource* wrongSize = new TestSource(Ac3Format(48000, 2), 20);
  wrongSize->AddRef();
  EXPECT_NE(wrongSize->pin_->Connect(in_, nullptr), S_OK);
  wrongSize->Release();
  TestSource* good = new TestSource(Ac3Format(48000, 2), 23);
  good->AddRef();
  // The same input pin is used for all three attempts, so this also shows that a refused
  // connection leaves it free.
  EXPECT_EQ(good->pin_->Connect(in_, nullptr), S_OK);
  good->pin_->Disconnect();
  in_->Disconnect();
  good->Release();
}

// A sync-point sample whose time, less the waiting frame, is negative gives no output until a
// later sync point gives a non-negative start.
TEST_F(FilterGraphTest, NegativeStartTimesAreNotDelivered) {
  const std::vector<uint8_t> s = ReadBytes(cwtest::Fixture("tonalax_20_48k_192k.ac3"));
  const auto frames = SplitFrames(s);
  ASSERT_TRUE(Build());
  // The first sample holds half a frame and no time; the second goes on with time 0, so the
  // waiting frame would start at -320000.
  const size_t cut = frames[0].first + 300;
  REFERENCE_TIME zero = 0;
  ASSERT_EQ(source_->pin_->Push(s.data(), cut, nullptr, false), S_OK);
  // This sample completes frame 0 and adds frames 1 and 2. Its time 0 less one waiting frame is
  // -320000, so none of the three may be delivered.
  ASSERT_EQ(source_->pin_->Push(s.data() + cut, frames[3].first - cut, &zero, false), S_OK);
  EXPECT_TRUE(got_.bytes.empty());
  REFERENCE_TIME t3 = 3 * 320000;
  ASSERT_EQ(source_->pin_->Push(s.data() + frames[3].first, frames[6].first - frames[3].first, &t3, false), S_OK);
  EXPECT_FALSE(got_.bytes.empty());
  ASSERT_FALSE(got_.times.empty());
  // Frames 3 to 5 come with a time of 960000, and the first output must carry exactly that, with
  // nothing left over from the frames held back.
  EXPECT_EQ(got_.times.front().first, 3 * 320000);
}
