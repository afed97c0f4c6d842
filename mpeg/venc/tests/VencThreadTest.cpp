// The rows of a picture run on worker threads; the coded stream must not depend on how many.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "mpeg/venc/RowPool.h"
#include "mpeg/venc/tests/VencTestUtil.h"
#include "tests/harness/TestEnv.h"

using namespace venctest;

namespace {

int g_threads = 1;
bool g_fields = false;

void Threads(venc::VideoEncoderCore& enc) {
  enc.SetThreads(g_threads);
  if (g_fields) {
    enc.settingsHook = [](venc::EncoderSettings& b) {
      b.fieldPictures = 1;
      b.progressiveSequence = 0;
      b.progressiveFrame = 0;
      b.topFieldFirst = 1;
    };
  }
}

struct Case {
  const char* name;
  int type, interlace, fields, rateControlled, search;
  double kbps;
  int vbv;
};

// MPEG-1, VCD, interlaced DVD frame pictures, field pictures, budget mode, logarithmic search.
const Case kCases[] = {
    {"mpeg1", 0, 0, 0, 1, 0, 1150, 20},   {"vcd", 1, 0, 0, 1, 0, 1150, 20},
    {"dvd_interlaced", 4, 1, 0, 1, 0, 6000, 112}, {"field_pictures", 2, 1, 1, 1, 0, 3000, 112},
    {"budget", 2, 0, 0, 0, 0, 3000, 112}, {"log_search", 2, 0, 0, 1, 1, 3000, 112},
};

#if defined(__SANITIZE_THREAD__)
// Under ThreadSanitizer: the two layouts with the most per-row work, fewer frames and counts.
const std::vector<Case> kRun = {kCases[2], kCases[3]};
const std::vector<int> kCounts = {1, 4};
constexpr int kFrames = 7;
#else
const std::vector<Case> kRun(std::begin(kCases), std::end(kCases));
const std::vector<int> kCounts = {1, 3, 0};
constexpr int kFrames = 7;
#endif

}  // namespace

TEST(VencThreads, TheStreamIsTheSameAtEveryThreadCount) {
  const std::string dir = cwtest::MakeTempDir("venc_threads");
  for (const Case& c : kRun) {
    SCOPED_TRACE(c.name);
    EncodeSpec s;
    s.type = c.type;
    s.interlace = c.interlace;
    s.rateControlled = c.rateControlled;
    s.search = c.search;
    s.kbps = c.kbps;
    s.vbv = c.vbv;
    s.frames = kFrames;
    g_fields = c.fields != 0;
    std::vector<uint8_t> first;
    for (int threads : kCounts) {
      SCOPED_TRACE(threads);
      g_threads = threads;
      const std::string path = dir + "/" + c.name + "_" + std::to_string(threads) + ".m2v";
      EncodeResult r = Encode(path, s, Threads);
      ASSERT_EQ(r.openResult, 0);
      ASSERT_EQ(r.closeResult, 0);
      std::vector<uint8_t> bytes = ReadFile(path);
      ASSERT_GT(bytes.size(), 1000u);
      if (first.empty()) first = bytes;
      else EXPECT_TRUE(bytes == first) << "differs from the one-thread stream";
    }
  }
  g_fields = false;
}

// The conversion of a bitmap into an encoder frame shares its rows among the threads too: the
// frame must not depend on how many, for either chroma filter, MPEG-1 and MPEG-2, a bitmap
// smaller than the frame (the border rows and columns) and a deinterlaced frame.
TEST(VencThreads, TheConvertedFrameIsTheSameAtEveryThreadCount) {
  const std::string dir = cwtest::MakeTempDir("venc_convert");
  struct Shape {
    const char* name;
    const venc::EncoderProfile* profile;
    int type, width, height, bitmapWidth, bitmapHeight;
  };
  const Shape shapes[] = {
      {"reference filters, MPEG-1", &venc::kCutweaveEncoderProfile, 0, 352, 288, 352, 288},
      {"reference filters, MPEG-2, smaller bitmap", &venc::kCutweaveEncoderProfile, 2, 352, 288, 338, 270},
      {"box average, MPEG-1, smaller bitmap", &venc::kVcdforgeEncoderProfile, 0, 352, 288, 340, 282},
  };
  for (const Shape& sh : shapes) {
    SCOPED_TRACE(sh.name);
    std::vector<std::vector<uint8_t>> first;
    for (int threads : kCounts) {
      SCOPED_TRACE(threads);
      venc::VideoEncoderCore enc;
      enc.SetProfile(*sh.profile);
      enc.SetThreads(threads);
      ASSERT_EQ(enc.Open((dir + "/x.m2v").c_str(), sh.type, 4, 8, 12, 3, 1, 1150, 20, 2, sh.width, sh.height, 2, 2, 1,
                         1, 0, nullptr, 0, nullptr, 0, 0, 0, ""),
                0);
      std::vector<std::vector<uint8_t>> frames;
      for (int t = 0; t < 3; ++t) {
        BITMAPINFOHEADER bh;
        std::vector<uint8_t> bits = MovingRgb(sh.bitmapWidth, sh.bitmapHeight, t, &bh);
        std::vector<uint8_t> f(enc.FrameBytes());
        enc.ConvertDibToEncoderFrame(&bh, bits.data(), f.data(), t == 2);  // the last one deinterlaced
        frames.push_back(std::move(f));
      }
      enc.Close(nullptr, nullptr);
      // A picture, not an untouched buffer.
      ASSERT_GT(std::set<uint8_t>(frames[0].begin(), frames[0].end()).size(), 50u);
      if (first.empty()) first = frames;
      else EXPECT_TRUE(frames == first) << "differs from the one-thread frames";
    }
  }
}

// The pool itself: every row exactly once per run, across runs with changing thread counts.
TEST(VencThreads, PoolRunsEveryRowOnce) {
  venc::RowPool pool;
  for (int round = 0; round < 200; ++round) {
    pool.SetThreads(round % 5);  // 0 (all), 1, 2, 3, 4
    const int rows = 1 + round % 37;
    std::vector<std::atomic<int>> hits(rows);
    pool.Run(rows, [&](int row) { hits[row].fetch_add(1, std::memory_order_relaxed); });
    for (int r = 0; r < rows; ++r) ASSERT_EQ(hits[r].load(), 1) << "round " << round << " row " << r;
  }
}

// The ordered run: every row once, each finished before the ordered side takes it, in the
// ordered side's own order, also when it skips rows or awaits one twice; rows it never awaits
// are still done before the run returns.
TEST(VencThreads, OrderedRunHandsEachRowOverWhenDone) {
  venc::RowPool pool;
  for (int round = 0; round < 200; ++round) {
    pool.SetThreads(round % 5);
    const int rows = 1 + round % 37;
    std::vector<std::atomic<int>> hits(rows);
    std::vector<int> seen;
    pool.RunOrdered(
        rows, [&](int row) { hits[row].fetch_add(1, std::memory_order_relaxed); },
        [&] {
          for (int r = 0; r < rows; r += 1 + round % 2) {
            pool.Await(r);
            pool.Await(r);
            seen.push_back(hits[r].load(std::memory_order_relaxed));
          }
        });
    for (int r = 0; r < rows; ++r) ASSERT_EQ(hits[r].load(), 1) << "round " << round << " row " << r;
    for (int h : seen) ASSERT_EQ(h, 1) << "round " << round;
  }
}

// Batches that wait: a held batch runs a row only once the caller has let it go, and a batch
// that follows another runs its row r only once rows 0 to r / per + reach of the other are done
// (as the next picture's search, in parts of a row each, waits for the reconstructed rows of its
// reference). Every row once, at every thread count, whether the caller awaits rows on the way
// or not.
TEST(VencThreads, BatchesWaitForTheRowsTheyNeed) {
  venc::RowPool pool;
  for (int round = 0; round < 300; ++round) {
    pool.SetThreads(round % 5);
    const int rows = 1 + round % 29, reach = round % 4, per = 1 + round % 3;
    std::vector<std::atomic<int>> first(rows), second(rows * per);
    std::atomic<int> released{0};
    std::atomic<bool> early{false}, unready{false};
    const int a = pool.Submit(
        rows,
        [&](int r) {
          if (r >= released.load()) early = true;
          first[r].fetch_add(1);
        },
        0);
    const int b = pool.Submit(
        rows * per,
        [&](int r) {
          for (int k = 0; k <= std::min(rows - 1, r / per + reach); ++k)
            if (first[k].load() != 1) unready = true;
          second[r].fetch_add(1);
        },
        rows * per, a, reach, per);
    for (int r = 0; r < rows; ++r) {
      released.store(r + 1);
      pool.Raise(a, r + 1);
      if (round % 3 == 0) pool.Await(a, r);
    }
    if (round % 2) pool.Await(b, rows * per - 1);
    pool.Finish(a);
    pool.Finish(b);
    for (int r = 0; r < rows; ++r) ASSERT_EQ(first[r].load(), 1) << "round " << round << " row " << r;
    for (int r = 0; r < rows * per; ++r) ASSERT_EQ(second[r].load(), 1) << "round " << round << " task " << r;
    ASSERT_FALSE(early) << "round " << round;
    ASSERT_FALSE(unready) << "round " << round;
  }
}
