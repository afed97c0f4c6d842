// The segment plan of the smart targets, on frame ranges: what is copied, what is re-encoded,
// and that the closed list tiles the range exactly.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/KvMpegSmartTarget.h"
#include "engine/SmartSegment.h"

namespace {

KvClip* const kClipA = reinterpret_cast<KvClip*>(0x10);
KvClip* const kClipB = reinterpret_cast<KvClip*>(0x20);

SmartPlanItem Clip(int first, int last, KvClip* clip, bool copyable = true) {
  SmartPlanItem i;
  i.first = first;
  i.last = last;
  i.clip = clip;
  i.copyable = copyable;
  return i;
}

SmartPlanItem Filter(int first, int last) { return Clip(first, last, nullptr, false); }

// "R0-31 C31-269 R269-300": kind, start and end of every segment.
std::string Describe(const SmartSegmentList& list) {
  std::string s;
  for (const auto& seg : list) {
    if (!s.empty()) s += ' ';
    s += seg->kind == SmartSegment::kCopy ? 'C' : 'R';
    s += std::to_string(static_cast<int>(seg->start)) + "-" + std::to_string(static_cast<int>(seg->end));
  }
  return s;
}

// Every frame of [a, b) lies in exactly one segment.
void ExpectTiles(const SmartSegmentList& list, int a, int b) {
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.front()->start, a);
  EXPECT_EQ(list.back()->end, b);
  double frames = 0;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_LT(list[i]->start, list[i]->end) << Describe(list);
    if (i > 0) {
      EXPECT_EQ(list[i - 1]->end, list[i]->start) << Describe(list);
    }
    frames += list[i]->end - list[i]->start;
  }
  EXPECT_EQ(frames, b - a);
}

struct PlanCase {
  const char* name;
  int a, b, margin;
  std::vector<SmartPlanItem> clips, filters;
  const char* plan;
};

TEST(SmartPlan, PlansAndClosesTheRange) {
  const std::vector<PlanCase> cases = {
      {"one clip over the range", 0, 300, kSmartAviMargin, {Clip(0, 300, kClipA)}, {}, "R0-31 C31-269 R269-300"},
      {"91 frames are too short", 0, 91, kSmartAviMargin, {Clip(0, 91, kClipA)}, {}, "R0-91"},
      {"92 frames leave 30", 0, 92, kSmartAviMargin, {Clip(0, 92, kClipA)}, {}, "R0-31 C31-61 R61-92"},
      {"a filter inside the clip", 0, 300, kSmartAviMargin, {Clip(0, 300, kClipA)}, {Filter(100, 105)},
       "R0-31 C31-99 R99-131 C131-269 R269-300"},
      {"a filter leaves a short stretch", 0, 300, kSmartAviMargin, {Clip(0, 300, kClipA)}, {Filter(50, 55)},
       "R0-81 C81-269 R269-300"},
      {"two clips back to back", 0, 600, kSmartAviMargin, {Clip(0, 300, kClipA), Clip(300, 600, kClipB)}, {},
       "R0-31 C31-269 R269-331 C331-569 R569-600"},
      {"a gap without clips", 0, 700, kSmartAviMargin, {Clip(0, 300, kClipA), Clip(400, 700, kClipB)}, {},
       "R0-31 C31-269 R269-431 C431-669 R669-700"},
      {"an uncopyable clip", 0, 300, kSmartAviMargin, {Clip(0, 300, kClipA, false)}, {}, "R0-300"},
      {"MPEG: 1000 frames", 0, 1000, kSmartMpegMargin, {Clip(0, 1000, kClipA)}, {}, "R0-61 C61-939 R939-1000"},
      {"MPEG: 181 frames", 0, 181, kSmartMpegMargin, {Clip(0, 181, kClipA)}, {}, "R0-181"},
      {"MPEG: 182 frames", 0, 182, kSmartMpegMargin, {Clip(0, 182, kClipA)}, {}, "R0-61 C61-121 R121-182"},
      {"MPEG: an uncopyable clip between two", 0, 900, kSmartMpegMargin,
       {Clip(0, 300, kClipA), Clip(300, 600, kClipB, false), Clip(600, 900, kClipA)}, {},
       "R0-61 C61-239 R239-661 C661-839 R839-900"},
      {"a timeline that starts late", 40, 340, kSmartAviMargin, {Clip(40, 340, kClipA)}, {}, "R40-71 C71-309 R309-340"},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    SmartSegmentList list;
    PlanSegments(c.a, c.b, c.margin, c.clips, c.filters, list);
    EXPECT_EQ(Describe(list), c.plan);
    ExpectTiles(list, c.a, c.b);
    for (const auto& seg : list) {
      if (seg->kind == SmartSegment::kCopy) {
        EXPECT_NE(seg->clip, nullptr);
      }
    }
  }
}

TEST(SmartPlan, CopySegmentsTakeTheClipThatHoldsThem) {
  SmartSegmentList list;
  PlanSegments(0, 600, kSmartAviMargin, {Clip(0, 300, kClipA), Clip(300, 600, kClipB)}, {}, list);
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1]->clip, kClipA);
  EXPECT_EQ(list[3]->clip, kClipB);
}

// After the copies are cut to their real bounds the list is closed again: a copy that moved
// inwards is met by its neighbours, and a copy that failed (no clip left) is re-encoded with its
// neighbours, so no frame is lost or written twice.
TEST(SmartPlan, RealBoundsAndFailedCopiesStillTileTheRange) {
  SmartSegmentList list;
  PlanSegments(0, 1000, 60, {Clip(0, 1000, kClipA)}, {}, list);
  ASSERT_EQ(Describe(list), "R0-61 C61-939 R939-1000");
  list[1]->start = 75;
  list[1]->end = 930;
  CloseSegments(list, 0, 1000);
  EXPECT_EQ(Describe(list), "R0-75 C75-930 R930-1000");
  ExpectTiles(list, 0, 1000);

  PlanSegments(0, 700, kSmartAviMargin, {Clip(0, 300, kClipA), Clip(400, 700, kClipB)}, {}, list);
  ASSERT_EQ(Describe(list), "R0-31 C31-269 R269-431 C431-669 R669-700");
  list[1]->clip = nullptr;  // this copy failed
  CloseSegments(list, 0, 700);
  EXPECT_EQ(Describe(list), "R0-431 C431-669 R669-700");
  ExpectTiles(list, 0, 700);
  list[1]->clip = nullptr;
  CloseSegments(list, 0, 700);
  EXPECT_EQ(Describe(list), "R0-700");
}

TEST(SmartPlan, TimesAndFrames) {
  EXPECT_EQ(SmartTimeToFrame(25.0, 120000000), 300);
  EXPECT_EQ(SmartTimeToFrame(29.97, 10000000), 30);
  EXPECT_EQ(SmartTimeToFrame(25.0, 200000), 1);  // 0.5 frame rounds up
  EXPECT_DOUBLE_EQ(SmartFrameToSeconds(25.0, 61), 2.44);
}

TEST(SmartPlan, MpegProgressWeights) {
  SmartSegmentList list;
  PlanSegments(0, 1000, 60, {Clip(0, 1000, kClipA)}, {}, list);
  // As if the copy had been cut to 878 frames between two re-encoded stretches of 61.
  list[0]->end = 61;
  list[1]->start = 61;
  list[1]->end = 939;
  list[2]->start = 939;
  EXPECT_EQ(KvMpegSmartTarget::ProgressWeights(list, 0, 1000), (std::vector<unsigned>{878, 1183, 1488, 1688, 211}));
}

}  // namespace
