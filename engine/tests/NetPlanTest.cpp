// The network target's dealing of parts to processors and the checks of what travels between
// it and its workers: names with "|", worker paths, host names.
#include <gtest/gtest.h>

#include <memory>

#include "engine/KvMpegNetTarget.h"
#include "engine/KvRenderChannel.h"
#include "engine/KvWorkerProcessor.h"

namespace {

struct Seg {
  int kind, start, end;
};
struct Part {
  int kind, start, end, processor;
  bool operator==(const Part& o) const {
    return kind == o.kind && start == o.start && end == o.end && processor == o.processor;
  }
};

std::vector<Part> Deal(const std::vector<Seg>& segs, int processors, int m) {
  SmartSegmentList in, out;
  for (const Seg& s : segs) {
    auto p = std::make_unique<SmartSegment>();
    p->kind = s.kind;
    p->start = s.start;
    p->end = s.end;
    in.push_back(std::move(p));
  }
  KvMpegNetTarget::DistributeParts(in, processors, m, out);
  std::vector<Part> parts;
  for (const auto& p : out)
    parts.push_back({p->kind, static_cast<int>(p->start), static_cast<int>(p->end), p->processor});
  return parts;
}

}  // namespace

TEST(NetPlan, PartsAreDealtByLoadAndCopiesKeepTheirPlace) {
  constexpr int R = SmartSegment::kReencode, C = SmartSegment::kCopy;
  struct Case {
    const char* name;
    std::vector<Seg> segs;
    int processors, m;
    std::vector<Part> parts;
  } cases[] = {
      // Units 6, share 3: processor 0 takes 3 × 1800 frames, processor 1 the remaining 4600.
      {"two processors, 10000 frames", {{R, 0, 10000}}, 2, 1800, {{R, 0, 5400, 0}, {R, 5400, 10000, 1}}},
      {"one processor takes all", {{R, 0, 10000}}, 1, 1800, {{R, 0, 10000, 0}}},
      {"a short range is one part", {{R, 0, 100}}, 3, 1800, {{R, 0, 100, 0}}},
      {"copies stay between the parts",
       {{R, 0, 61}, {C, 61, 400}, {R, 400, 461}},
       2,
       30,
       {{R, 0, 61, 0}, {C, 61, 400, -1}, {R, 400, 461, 1}}},
      {"120 frames of 30 to two", {{R, 0, 120}}, 2, 30, {{R, 0, 60, 0}, {R, 60, 120, 1}}},
      {"no processor: nothing dealt", {{R, 0, 120}}, 0, 30, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Part> got = Deal(c.segs, c.processors, c.m);
    ASSERT_EQ(got.size(), c.parts.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == c.parts[i]) << "part " << i;
    // The parts tile the segments.
    for (size_t i = 1; i < got.size(); ++i) EXPECT_EQ(got[i].start, got[i - 1].end);
  }
}

TEST(NetPlan, WhatTravelsIsChecked) {
  // A name with "|" and "%" survives the "add file" argument; the first "|" ends it.
  for (const std::string name : {"/m/a|b.mpg", "/m/100%|x%7C.mpg", "/m/plain.mpg", ""}) {
    const std::string arg = renderchannel::EscapeName(name) + "|TYPE=MPEG;SUBTYPE=MPEG2|X;";
    std::string f[2];
    ASSERT_TRUE(renderchannel::SplitFields(arg, 2, f));
    EXPECT_EQ(renderchannel::UnescapeName(f[0]), name);
    EXPECT_EQ(f[1], "TYPE=MPEG;SUBTYPE=MPEG2|X;");
  }
  // Only plain names in the worker's job folder.
  for (const char* ok : {"/kvee_tmp/vidpart_0", "/kvee_tmp/audio_full", "/kvee_tmp/a-b.m2v"})
    EXPECT_TRUE(renderchannel::IsWorkerTempName(ok)) << ok;
  for (const char* bad : {"/etc/passwd", "/kvee_tmp/../x", "/kvee_tmp/a/b", "/kvee_tmp/.x", "/kvee_tmp/", "kvee_tmp/x",
                          "/x/kvee_tmp/y", "/kvee_tmp/a b", "//kvee_tmp/../../etc"})
    EXPECT_FALSE(renderchannel::IsWorkerTempName(bad)) << bad;
  // Host names go to ssh as they stand, never as options.
  for (const char* ok : {"localhost", "render-1.example.org", "user@host", "cwtest"})
    EXPECT_TRUE(KvWorkerProcessor::IsValidHost(ok)) << ok;
  for (const char* bad : {"", "-oProxyCommand=touch /tmp/x", "a b", "a\tb", "a\nb"})
    EXPECT_FALSE(KvWorkerProcessor::IsValidHost(bad)) << bad;
  EXPECT_EQ(KvWorkerProcessor::QuoteForShell("/opt/it's here/w"), "'/opt/it'\\''s here/w'");
  EXPECT_EQ(KvMpegNetTarget::ParseProcessorList(" local, local\thost-a,,"),
            (std::vector<std::string>{"local", "local", "host-a"}));
}
