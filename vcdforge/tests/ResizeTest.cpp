// Letterbox rectangles and the area-averaging scaler.
#include <gtest/gtest.h>

#include <vector>

#include "vcdforge/src/FrameResize.h"

TEST(VcdforgeResize, LetterboxRectangles)
{
    struct Case {
        int sw, sh;
        double aspect;
        int W, H;
        vcdf::LetterboxRect want;
    } cases[] = {
        // Shrinking keeps a border of more than ten pixels on the side the fit tests.
        {640, 480, 1.0, 352, 240, {16, 0, 320, 240}},
        {720, 480, 1.0, 352, 240, {12, 11, 329, 219}},
        // Enlarging takes the smaller scale, so nothing is cut off: 300 x 280 into 352 x 288.
        {300, 280, 1.0, 352, 288, {21, 0, 309, 288}},
        {320, 240, 1.0, 352, 288, {0, 12, 352, 264}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sw) + "x" + std::to_string(c.sh));
        vcdf::LetterboxRect r = vcdf::ComputeLetterbox(c.sw, c.sh, c.aspect, c.W, c.H);
        EXPECT_EQ(r.x, c.want.x);
        EXPECT_EQ(r.y, c.want.y);
        EXPECT_EQ(r.w, c.want.w);
        EXPECT_EQ(r.h, c.want.h);
    }
    // A 16:9 picture of 720 x 576 in a 4:3 picture: bars above and below, none at the sides.
    double outPixel = (4.0 / 3.0) / (352.0 / 288.0);
    vcdf::LetterboxRect wide =
        vcdf::ComputeLetterbox(720, 576, vcdf::SourcePixelAspect(true, 3, 720, 576) / outPixel, 352, 288);
    EXPECT_GT(wide.y, 30);
    EXPECT_LT(wide.x, 20);
}

TEST(VcdforgeResize, AreaAveragingKeepsFlatColoursAndBlackBorders)
{
    BITMAPINFOHEADER src = vcdf::MakeBitmapHeader(720, 576, 24);
    std::vector<uint8_t> bits(src.biSizeImage);
    for (size_t i = 0; i < bits.size(); i += 3) {
        bits[i] = 10;
        bits[i + 1] = 200;
        bits[i + 2] = 77;
    }
    BITMAPINFOHEADER h{};
    std::vector<uint8_t> out;
    vcdf::ResizeFrame(src, bits.data(), 352, 288, 1, 1.0, h, out);
    ASSERT_EQ(h.biWidth, 352);
    ASSERT_EQ(h.biHeight, 288);
    ASSERT_EQ(out.size(), 352u * 3 * 288);
    vcdf::LetterboxRect r = vcdf::ComputeLetterbox(720, 576, 1.0, 352, 288);
    auto px = [&](int x, int y) { return &out[(static_cast<size_t>(287 - y) * 352 + x) * 3]; };
    EXPECT_EQ(px(0, 0)[1], 0);
    const uint8_t* c = px(r.x + r.w / 2, r.y + r.h / 2);
    EXPECT_EQ(c[0], 10);
    EXPECT_EQ(c[1], 200);
    EXPECT_EQ(c[2], 77);
    EXPECT_EQ(px(r.x, r.y)[1], 200);
    EXPECT_EQ(px(r.x + r.w - 1, r.y + r.h - 1)[1], 200);
    EXPECT_EQ(px(r.x + r.w, r.y + r.h - 1)[1], 0);
}
