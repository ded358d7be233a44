// Image preprocessing of a request's inputs: the rule grammar and its refusals, the geometry of each
// mode (read back from the transform line), pixels through nearest, padding and alpha-weighted
// resizing, and the mask following the init image.
#include "runtime/image_preprocess.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixture_json.h"

namespace {

// An image whose pixel buffer the test owns.
struct OwnedImage {
    std::vector<uint8_t> pixels;
    tavrin_image_t image{};
    OwnedImage(uint32_t w, uint32_t h, uint32_t c, uint8_t fill = 100) : pixels(size_t{w} * h * c, fill) {
        image = {w, h, c, pixels.data()};
    }
    uint8_t& at(uint32_t x, uint32_t y, uint32_t ch) {
        return pixels[(size_t{y} * image.width + x) * image.channel + ch];
    }
};

uint8_t pixel(const tavrin_image_t& im, uint32_t x, uint32_t y, uint32_t c) {
    return im.data[(size_t{y} * im.width + x) * im.channel + c];
}

tavrin_img_gen_params_t request_with_init(const tavrin_image_t& init) {
    tavrin_img_gen_params_t p{};
    p.init_image = init;
    return p;
}

TEST(ImagePreprocessRules, MalformedRulesAreRefusedWithTheirReason) {
    struct Case {
        const char* rules;
        const char* message;
    };
    const Case cases[] = {
        {"target=init,width=512", "invalid target, index, or incomplete dimensions: target=init,width=512"},
        {"target=init,index=0", "invalid target, index, or incomplete dimensions: target=init,index=0"},
        {"width=8,height=8", "invalid target, index, or incomplete dimensions: width=8,height=8"},
        {"target=init,filter=nearest,antialias=true", "antialias requires bilinear, bicubic, or lanczos"},
        {"target=init;;target=control", "empty rule"},
        {"target=init;", "empty rule"},
        {"target=init,", "expected key=value:  --- "},
        {"target=init,mode", "expected key=value: mode"},
        {"target=init,mode=zoom", "invalid or duplicate option: mode=zoom"},
        {"target=init,mode=crop, mode=none", "invalid or duplicate option:  mode=none"},
        {"target=photo", "invalid or duplicate option: target=photo"},
        {"target=ref,index=-1", "invalid or duplicate option: index=-1"},
        {"target=ref,width=0,height=4", "invalid or duplicate option: width=0"},
        {"target=init,pad_color=#12345", "invalid or duplicate option: pad_color=#12345"},
        {"target=init,anchor=", "invalid or duplicate option: anchor="},
        {"target=init,Mode=crop", "invalid or duplicate option: Mode=crop"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        tavrin::ImagePreprocessor pre(c.rules);
        EXPECT_FALSE(pre.ok()) << c.rules;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, std::string("image preprocessing: ") + c.message)) << c.rules;
        OwnedImage init(8, 8, 3);
        tavrin_img_gen_params_t p = request_with_init(init.image);
        EXPECT_FALSE(pre.prepare_inputs(p, 8, 8)) << c.rules;
    }
    // Blank text means no rules; keywords and values with blanks around them are fine.
    EXPECT_TRUE(tavrin::ImagePreprocessor("  \t ").rules().empty());
    tavrin::ImagePreprocessor spaced(" target = ref , index = 1 , mode = crop ; target=init ");
    ASSERT_TRUE(spaced.ok());
    EXPECT_EQ(spaced.rules().size(), 2u);
    EXPECT_EQ(spaced.rules()[0].index, 1);
    EXPECT_EQ(spaced.resolve_options(tavrin::ImageTarget::ref, 1).at("mode"), "crop");
}

// Options of an input: rules for every element first, then those for its index.
TEST(ImagePreprocessRules, OptionsResolvePerIndex) {
    tavrin::ImagePreprocessor pre("target=ref,index=1,filter=lanczos;target=ref,filter=bilinear,anchor=top");
    const auto first = pre.resolve_options(tavrin::ImageTarget::ref, 0);
    const auto second = pre.resolve_options(tavrin::ImageTarget::ref, 1);
    EXPECT_EQ(first.at("filter"), "bilinear");
    EXPECT_EQ(second.at("filter"), "lanczos");
    EXPECT_EQ(second.at("anchor"), "top");
}

TEST(ImagePreprocessRules, RulesMustNameInputsTheRequestHas) {
    OwnedImage init(16, 16, 3);
    OwnedImage refs_storage[2] = {OwnedImage(8, 8, 3), OwnedImage(8, 8, 3)};
    const tavrin_image_t refs[2] = {refs_storage[0].image, refs_storage[1].image};
    const std::pair<const char*, const char*> cases[] = {
        {"target=mask,filter=nearest", "rule targets an unavailable image: mask"},
        {"target=ref,index=2,mode=none", "rule targets an unavailable image: ref"},
        {"target=end,mode=none", "rule targets an unavailable image: end"},
    };
    for (const auto& [rules, message] : cases) {
        tavrin_img_gen_params_t p = request_with_init(init.image);
        p.ref_images = refs;
        p.ref_images_count = 2;
        LogCapture log;
        tavrin::ImagePreprocessor pre(rules);
        EXPECT_FALSE(pre.prepare_inputs(p, 16, 16)) << rules;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, message)) << rules;
    }
    tavrin_vid_gen_params_t video{};
    video.init_image = init.image;
    LogCapture log;
    tavrin::ImagePreprocessor pre("target=control-frame,index=0,mode=none");
    EXPECT_FALSE(pre.prepare_inputs(video, 16, 16));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "rule targets an unavailable video input: control-frame"));
}

// The geometry each mode computes, as the transform line reports it.
TEST(ImagePreprocessGeometry, ModesPlaceCropResizeAndPadding) {
    struct Case {
        uint32_t w, h;
        const char* rules;
        int gen_w, gen_h;
        const char* line;
    };
    const Case cases[] = {
        {640, 480, "", 512, 512,
         "init[0]: 640x480 crop=(80,0,480,480) resize=512x512 pad=(0,0) output=512x512 filter=auto(0)"},
        {400, 300, "target=init,mode=fit-pad,pad_color=#ffffff", 512, 512,
         "init[0]: 400x300 crop=(0,0,400,300) resize=512x384 pad=(0,64) output=512x512"},
        {1024, 512, "target=init,anchor=left", 512, 512, "crop=(0,0,512,512)"},
        {1024, 512, "target=init,anchor=right", 512, 512, "crop=(512,0,512,512)"},
        {1024, 512, "", 512, 512, "crop=(256,0,512,512)"},
        {512, 1024, "target=init,anchor=bottom", 256, 256, "crop=(0,512,512,512)"},
        {600, 400, "target=init,mode=crop,anchor=top", 512, 256, "crop=(44,0,512,256) resize=512x256"},
        {300, 200, "target=init,mode=stretch", 64, 64, "crop=(0,0,300,200) resize=64x64"},
        {300, 200, "target=init,mode=none", 64, 64, "crop=(0,0,300,200) resize=300x200 pad=(0,0) output=300x200"},
        {300, 200, "target=init,width=90,height=30", 64, 64, "crop=(0,50,300,100) resize=90x30"},
        {100, 50, "target=init,mode=fit-pad,anchor=left,filter=bilinear", 64, 64,
         "crop=(0,0,100,50) resize=64x32 pad=(0,16) output=64x64 filter=bilinear(5) antialias=true"},
    };
    for (const Case& c : cases) {
        OwnedImage init(c.w, c.h, 3);
        tavrin_img_gen_params_t p = request_with_init(init.image);
        LogCapture log;
        tavrin::ImagePreprocessor pre(c.rules);
        ASSERT_TRUE(pre.prepare_inputs(p, c.gen_w, c.gen_h)) << c.rules;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, c.line)) << c.rules << "\n" << log.records.back().text;
        EXPECT_EQ(p.image_preprocess, nullptr);
        EXPECT_NE(p.init_image.data, init.image.data);  // the record now points at the prepared copy
    }
}

TEST(ImagePreprocessGeometry, GeometryFailures) {
    struct Case {
        uint32_t w, h;
        const char* rules;
        const char* message;
    };
    const Case cases[] = {
        {300, 300, "target=init,mode=crop", "init[0]: crop exceeds source dimensions"},
        {300, 300, "target=init,mode=none,width=64,height=64",
         "init[0]: mode=none conflicts with requested dimensions"},
        {64, 64, "target=init,width=1000000,height=8", "init[0]: output size exceeds 16384 pixels per side"},
        {64, 64, "target=init,width=2147483647,height=2147483647", "init[0]: image allocation size overflows"},
    };
    for (const Case& c : cases) {
        OwnedImage init(c.w, c.h, 3);
        tavrin_img_gen_params_t p = request_with_init(init.image);
        LogCapture log;
        tavrin::ImagePreprocessor pre(c.rules);
        EXPECT_FALSE(pre.prepare_inputs(p, 512, 512)) << c.rules;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.rules;
        EXPECT_EQ(p.init_image.data, init.image.data);
    }
    OwnedImage init(8, 8, 3);
    tavrin_img_gen_params_t p = request_with_init(init.image);
    tavrin::ImagePreprocessor pre("");
    ASSERT_TRUE(pre.prepare_inputs(p, 8, 8));
    LogCapture log;
    EXPECT_FALSE(pre.prepare_inputs(p, 8, 8));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "inputs have already been prepared"));
    tavrin::ImagePreprocessor bad_image("");
    OwnedImage two_channel(4, 4, 5);
    tavrin_img_gen_params_t q = request_with_init(two_channel.image);
    LogCapture log2;
    EXPECT_FALSE(bad_image.prepare_inputs(q, 8, 8));
    EXPECT_TRUE(log2.has_fragment(TAVRIN_LOG_ERROR, "init: invalid input image"));
}

// Nearest sampling picks source pixel floor(i x in / out) of the crop; padding takes the rule's
// colour; a mask without geometry of its own follows the init image's crop.
TEST(ImagePreprocessPixels, NearestPaddingAndTheMaskFollowingInit) {
    OwnedImage init(8, 4, 3, 0);
    OwnedImage mask(8, 4, 1, 0);
    for (uint32_t x = 0; x < 8; ++x) {
        for (uint32_t y = 0; y < 4; ++y) {
            init.at(x, y, 0) = static_cast<uint8_t>(10 * x + y);
            mask.at(x, y, 0) = x >= 4 ? 255 : 0;
        }
    }
    tavrin_img_gen_params_t p = request_with_init(init.image);
    p.mask_image = mask.image;
    tavrin::ImagePreprocessor pre("");
    ASSERT_TRUE(pre.prepare_inputs(p, 2, 2));  // crop (2, 0, 4, 4), resize 4x4 -> 2x2
    ASSERT_EQ(p.init_image.width, 2u);
    EXPECT_EQ(pixel(p.init_image, 0, 0, 0), 20);  // source (2 + 0, 0)
    EXPECT_EQ(pixel(p.init_image, 1, 0, 0), 40);  // source (2 + 2, 0)
    EXPECT_EQ(pixel(p.init_image, 1, 1, 0), 42);  // source (4, 2)
    ASSERT_EQ(p.mask_image.width, 2u);
    // Nearest-exact on the mask: source index floor((i + 0.5) x 2) = 1 and 3 of the crop.
    EXPECT_EQ(pixel(p.mask_image, 0, 0, 0), 0);    // crop column 1 = source 3
    EXPECT_EQ(pixel(p.mask_image, 1, 0, 0), 255);  // crop column 3 = source 5

    OwnedImage small(2, 2, 3, 0);
    tavrin_img_gen_params_t q = request_with_init(small.image);
    tavrin::ImagePreprocessor padded("target=init,mode=fit-pad,pad_color=#102030");
    ASSERT_TRUE(padded.prepare_inputs(q, 4, 2));  // resize 2x2, pad (1, 0)
    EXPECT_EQ(pixel(q.init_image, 0, 0, 0), 0x10);
    EXPECT_EQ(pixel(q.init_image, 0, 0, 2), 0x30);
    EXPECT_EQ(pixel(q.init_image, 1, 0, 0), 0);
    EXPECT_EQ(pixel(q.init_image, 3, 1, 1), 0x20);

    // A mask with geometry of its own that disagrees with the init image's is refused.
    tavrin_img_gen_params_t r = request_with_init(init.image);
    r.mask_image = mask.image;
    LogCapture log;
    tavrin::ImagePreprocessor conflicting("target=mask,mode=none");
    EXPECT_FALSE(conflicting.prepare_inputs(r, 2, 2));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                 "mask geometry conflicts with init; configure geometry on init and filter on mask"));
}

// Reference images keep their size unless a rule sizes them; RGBA images are resized with their
// colours weighted by alpha, so a transparent pixel's colour does not bleed into its neighbour.
TEST(ImagePreprocessPixels, ReferencesAndAlphaWeightedResizing) {
    OwnedImage a(5, 3, 3);
    OwnedImage b(2, 1, 4, 0);
    b.at(0, 0, 0) = 255;  // transparent red
    b.at(1, 0, 2) = 255;  // opaque blue
    b.at(1, 0, 3) = 255;
    const tavrin_image_t refs[2] = {a.image, b.image};
    tavrin_img_gen_params_t p{};
    p.ref_images = refs;
    p.ref_images_count = 2;
    tavrin::ImagePreprocessor pre("target=ref,index=1,width=1,height=1,filter=bilinear");
    ASSERT_TRUE(pre.prepare_inputs(p, 64, 64));
    ASSERT_NE(p.ref_images, refs);
    EXPECT_EQ(p.ref_images[0].width, 5u);  // untouched size
    EXPECT_EQ(p.ref_images[0].height, 3u);
    ASSERT_EQ(p.ref_images[1].width, 1u);
    EXPECT_EQ(pixel(p.ref_images[1], 0, 0, 0), 0);    // no red from the transparent pixel
    EXPECT_EQ(pixel(p.ref_images[1], 0, 0, 2), 255);  // the visible blue, undiluted
    EXPECT_EQ(pixel(p.ref_images[1], 0, 0, 3), 128);  // half covered
    EXPECT_EQ(refs[1].data, b.image.data);            // the caller's array is not changed

    LogCapture log;
    for (const auto& [array, count] : {std::pair<const tavrin_image_t*, int>{nullptr, 2}, {refs, -1}}) {
        tavrin_img_gen_params_t q{};
        q.ref_images = array;
        q.ref_images_count = count;
        tavrin::ImagePreprocessor none("");
        EXPECT_FALSE(none.prepare_inputs(q, 64, 64)) << count;
    }
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "invalid image array: ref"));
}

}  // namespace
