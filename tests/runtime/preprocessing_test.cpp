/*
 * Exercises the Canny edge preprocessor and the 2D convolution on small images built in code, then
 * on reference cases from a JSON fixture. Each image is edited in place: a test fills an Image,
 * passes a view of its buffer to preprocess_canny, and reads the edge map back from the same
 * bytes. Edge pixels come out as 255 and the rest as 0, or the reverse when inverse is set.
 * Synthetic steps lie between indices 9 and 10, so the tests can name the columns or rows where
 * edges may appear.
 */
#include "runtime/preprocessing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fixture_json.h"

using tavrin::Shape;
using tavrin::Tensor;

namespace {

struct Image {
    // Pixels are interleaved, row by row: in a 20-wide, 3-channel image, (9, 6) channel 0 is at (6
    // * 20 + 9) * 3 = 387. The size_t casts keep the products out of 32-bit arithmetic.
    uint32_t w, h, c;
    std::vector<uint8_t> px;
    Image(uint32_t w_, uint32_t h_, uint32_t c_, const std::function<uint8_t(uint32_t, uint32_t, uint32_t)>& f)
        : w(w_), h(h_), c(c_), px(size_t(w_) * h_ * c_) {
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w; ++x)
                for (uint32_t k = 0; k < c; ++k)
                    px[(size_t(y) * w + x) * c + k] = f(x, y, k);
    }
    // The view borrows px and copies nothing, so the Image must outlive it and results land in px.
    tavrin_image_t view() { return {w, h, c, px.data()}; }
    uint8_t at(uint32_t x, uint32_t y, uint32_t k = 0) const { return px[(size_t(y) * w + x) * c + k]; }
};

// Two digits make one byte, so "0aff" gives 10, 255. An odd last digit is dropped by the division.
std::vector<uint8_t> from_hex(const std::string& hex) {
    std::vector<uint8_t> out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
    return out;
}

bool canny(Image& img, bool inverse = false) {
    return preprocess_canny(img.view(), 0.08f, 0.08f, 0.8f, 1.0f, inverse);
}

}  // namespace

TEST(Canny, UniformImageHasNoEdges) {
    for (bool inverse : {false, true}) {
        // Channels differ (100, 120, 140) but each is constant across the image, so there is no
        // gradient.
        Image img(16, 12, 3, [](uint32_t, uint32_t, uint32_t k) { return uint8_t(100 + 20 * k); });
        ASSERT_TRUE(canny(img, inverse));
        for (uint8_t b : img.px)
            ASSERT_EQ(b, inverse ? 255 : 0);
    }
    // Five pixels or fewer on a side: every pixel is border.
    Image small(5, 9, 1, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x < 2 ? 255 : 0); });
    // The input has a step at x = 2; with inverse set, any edge kept there would show as a 0.
    ASSERT_TRUE(canny(small, true));
    for (uint8_t b : small.px)
        EXPECT_EQ(b, 255);
}

TEST(Canny, StepEdgesAreThinAlongTheGradient) {
    // White left half, black right half: the gradient runs along x, so suppression compares left
    // and right neighbours and only the two columns at the step stay (they tie).
    Image vertical(20, 16, 3, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x < 10 ? 255 : 0); });
    ASSERT_TRUE(canny(vertical));
    // Only rows 3 to 12 must contain an edge. Writing y + 3 < h avoids the unsigned wrap that h -
    // 3 would have on a tiny image.
    for (uint32_t y = 3; y + 3 < vertical.h; ++y) {
        std::set<uint32_t> cols;
        for (uint32_t x = 0; x < vertical.w; ++x) {
            if (vertical.at(x, y) == 255)
                cols.insert(x);
            EXPECT_TRUE(vertical.at(x, y) == 0 || vertical.at(x, y) == 255) << x << "," << y;
            EXPECT_EQ(vertical.at(x, y, 0), vertical.at(x, y, 2));
        }
        // Without this check a blank result would pass, since the loop below would have nothing to
        // test.
        EXPECT_FALSE(cols.empty()) << "row " << y;
        for (uint32_t x : cols)
            EXPECT_TRUE(x == 9 || x == 10) << "row " << y << " column " << x;
    }

    // Covers the border rows too: they may lack an edge but must not have one elsewhere.
    for (uint32_t y = 0; y < vertical.h; ++y)
        for (uint32_t x = 0; x < vertical.w; ++x)
            if (x != 9 && x != 10) {
                EXPECT_EQ(vertical.at(x, y), 0) << x << "," << y;
            }

    // White top, black bottom: the gradient runs along y.
    Image horizontal(16, 20, 1, [](uint32_t, uint32_t y, uint32_t) { return uint8_t(y < 10 ? 255 : 0); });
    ASSERT_TRUE(canny(horizontal));
    for (uint32_t x = 3; x + 3 < horizontal.w; ++x) {
        std::set<uint32_t> rows;
        for (uint32_t y = 0; y < horizontal.h; ++y)
            if (horizontal.at(x, y) == 255)
                rows.insert(y);
        EXPECT_FALSE(rows.empty()) << "column " << x;
        for (uint32_t y : rows)
            EXPECT_TRUE(y == 9 || y == 10) << "column " << x << " row " << y;
    }
}

TEST(Canny, AlphaKeepsItsBytes) {
    // Alpha varies per pixel and peaks at 19 * 7 + 15 = 148, so it fits a byte and a moved or
    // overwritten value shows.
    Image rgba(20, 16, 4, [](uint32_t x, uint32_t y, uint32_t k) {
        return k == 3 ? uint8_t(x * 7 + y) : uint8_t(x < 10 ? 255 : 0);
    });
    ASSERT_TRUE(canny(rgba));
    for (uint32_t y = 0; y < rgba.h; ++y)
        for (uint32_t x = 0; x < rgba.w; ++x) {
            ASSERT_EQ(rgba.at(x, y, 3), uint8_t(x * 7 + y));
            ASSERT_EQ(rgba.at(x, y, 0), rgba.at(x, y, 1));
        }
    // Either of the tied columns may carry the edge, hence the maximum; under inverse an edge is
    // 0, so the minimum is used below.
    EXPECT_EQ(std::max(rgba.at(9, 6, 0), rgba.at(10, 6, 0)), 255);

    Image grey_alpha(20, 16, 2,
                     [](uint32_t x, uint32_t, uint32_t k) { return k == 1 ? uint8_t(77) : uint8_t(x < 10 ? 255 : 0); });
    ASSERT_TRUE(canny(grey_alpha, true));
    EXPECT_EQ(std::min(grey_alpha.at(9, 6, 0), grey_alpha.at(10, 6, 0)), 0);
    EXPECT_EQ(grey_alpha.at(2, 6, 0), 255);
    for (uint32_t i = 1; i < grey_alpha.px.size(); i += 2)
        ASSERT_EQ(grey_alpha.px[i], 77);
}

TEST(Canny, RequestImagesThatCannotBeProcessedFail) {
    EXPECT_FALSE(preprocess_canny({8, 8, 3, nullptr}, 0.08f, 0.08f, 0.8f, 1.0f, false));
    uint8_t px[4] = {};
    EXPECT_FALSE(preprocess_canny({2, 2, 0, px}, 0.08f, 0.08f, 0.8f, 1.0f, false));
    // The byte count of this image exceeds 64 bits, so the call must fail before touching the
    // four-byte buffer.
    EXPECT_FALSE(preprocess_canny({UINT32_MAX, UINT32_MAX, UINT32_MAX, px}, 0.08f, 0.08f, 0.8f, 1.0f, false));
    // Zero width means no pixels to read, so a null pointer is accepted and the call succeeds.
    EXPECT_TRUE(preprocess_canny({0, 8, 3, nullptr}, 0.08f, 0.08f, 0.8f, 1.0f, false));
}

TEST(Canny, Convolve2d) {
    // The first dimension varies fastest: two planes, each 3 wide and 2 high, filtered separately.
    Tensor<float> in(Shape{3, 2, 2, 1}, {1, 2, 3, 4, 5, 6, 10, 20, 30, 40, 50, 60});
    Tensor<float> identity(Shape{3, 3, 1, 1}, {0, 0, 0, 0, 1, 0, 0, 0, 0});
    EXPECT_EQ(convolve_2d(in, identity, 1).values(), in.values());
    // Not flipped: a kernel reading the right neighbour shifts the image left, zero past the edge.
    Tensor<float> right(Shape{3, 3, 1, 1}, {0, 0, 0, 0, 0, 1, 0, 0, 0});
    EXPECT_EQ(convolve_2d(in, right, 1).values(), (std::vector<float>{2, 3, 0, 5, 6, 0, 20, 30, 0, 50, 60, 0}));
    Tensor<float> box(Shape{3, 3, 1, 1}, std::vector<float>(9, 1.0f));
    // At the corner only 1, 2, 4 and 5 lie under the kernel; the other five positions count as
    // zero, giving 12.
    EXPECT_EQ(convolve_2d(in, box, 1).values()[0], 1 + 2 + 4 + 5);
    EXPECT_EQ(convolve_2d(Tensor<float>(Shape{0, 2, 1, 1}), box, 1).shape(), (Shape{0, 2, 1, 1}));
}

// Non-flat images (ramps, a checkerboard, a photo-like pattern with noise, an RGBA one, a six-pixel
// wide one) against edge maps computed independently by tools/fixtures/make_canny_fixtures.py, with
// the callers' parameters and with others that leave weak pixels for hysteresis to promote or clear.
TEST(Canny, MatchesAnIndependentComputation) {
    const nlohmann::json fixture = load_runtime_fixture("canny_reference.json");
    for (const auto& c : fixture["cases"]) {
        const std::string name = c["name"];
        std::vector<uint8_t> px = from_hex(c["input"]);
        const std::vector<uint8_t> want = from_hex(c["expected"]);
        tavrin_image_t image = {c["width"], c["height"], c["channels"], px.data()};
        // Must hold before the call, which is told the buffer has width * height * channel bytes.
        ASSERT_EQ(px.size(), size_t(image.width) * image.height * image.channel) << name;
        ASSERT_TRUE(preprocess_canny(image, c["high"], c["low"], c["weak"], c["strong"], c["inverse"])) << name;
        // Differences are counted rather than asserted per byte, so a bad case gives one message
        // with its extent and first position.
        size_t differing = 0;
        size_t first = px.size();
        for (size_t i = 0; i < px.size(); ++i) {
            if (px[i] != want[i]) {
                ++differing;
                first = std::min(first, i);
            }
        }
        EXPECT_EQ(differing, 0u) << name << ": first difference at byte " << first;
    }
}
