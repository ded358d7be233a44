// Reference-image settings: presets per version, the argument text's precedence and refusals,
// and the automatic resize target of reference images.
#include "pipeline/ref_image_params.h"

#include <gtest/gtest.h>

#include <cmath>

#include "../runtime/fixture_json.h"

namespace {

// Checks how the settings for reference images are chosen and how large a resized reference
// becomes. The earlier tests pass a version and an argument text to resolve_ref_image_params and
// compare the result, often as a whole struct, with a named preset or a default-constructed
// RefImageParams; warnings are read from a LogCapture opened before the call. The last two tests
// need no log: they run tables of sizes through the two resize-target functions. preset() returns
// a copy, so a test can edit its expected value without changing the shared table.
RefImageParams preset(const char* name) {
    return ref_image_presets().at(name);
}

TEST(RefImageParams, PresetsPerVersionAndByName) {
    // A new preset changes this count and also the bracketed list of valid options expected at the
    // end of this test.
    EXPECT_EQ(ref_image_presets().size(), 12u);
    {
        LogCapture log;
        EXPECT_EQ(resolve_ref_image_params(VERSION_QWEN_IMAGE, nullptr), preset("qwen"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "Using 'qwen' preset for reference images"));
    }
    {
        LogCapture log;
        EXPECT_EQ(resolve_ref_image_params(VERSION_PIXART, ""), RefImageParams{});
        EXPECT_TRUE(log.records.empty());
    }
    // The name "default" stands for the version's own preset, so Qwen Image still gets "qwen"
    // here.
    EXPECT_EQ(resolve_ref_image_params(VERSION_QWEN_IMAGE, "preset=default"), preset("qwen"));
    EXPECT_EQ(resolve_ref_image_params(VERSION_SD1, "preset=krea2_edit"), preset("krea2_edit"));
    // With two presets in one text the first wins, and it also replaces the version's own choice.
    EXPECT_EQ(resolve_ref_image_params(VERSION_FLUX, "preset=qwen, preset=flux2"), preset("qwen"));
    const RefImageParams mage = preset("mage_flow");
    EXPECT_TRUE(mage.resize_vae_to_target);
    EXPECT_EQ(mage.vlm_resize_mode, 1);
    EXPECT_EQ(mage.vlm_max_size, 384);
    EXPECT_FALSE(preset("cosmos_reference").resize_before_vae);
    EXPECT_STREQ(default_ref_image_preset(VERSION_ANIMA), "cosmos_reference");
    EXPECT_STREQ(default_ref_image_preset(VERSION_FLUX3_IMAGE_KLEIN), "flux2");
    EXPECT_STREQ(default_ref_image_preset(VERSION_SD3), "default");
    // HiDream-O1's conditioner takes the references (it sizes both of their copies itself).
    EXPECT_STREQ(default_ref_image_preset(VERSION_HIDREAM_O1), "hidream_o1");
    EXPECT_TRUE(preset("hidream_o1").pass_to_vlm);
    LogCapture log;
    // An unknown preset name falls back to the version's own preset, not to the plain defaults.
    EXPECT_EQ(resolve_ref_image_params(VERSION_FLUX, "preset=nope"), preset("flux_kontext"));
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_WARN,
                         "ignoring invalid reference image preset 'nope'. Valid options: [cosmos_reference, flux2, "
                         "flux_kontext, hidream_o1, krea2_edit, krea2_pellam_edit, llada_image, longcat, mage_flow, "
                         "qwen, qwen_layered, z_image_omni]"));
}

TEST(RefImageParams, ItemsOverrideThePresetWhereverTheyStand) {
    // The item stands before the preset and still wins: "fixed" becomes 0 on top of the "qwen"
    // values.
    RefImageParams r = resolve_ref_image_params(VERSION_SD1, "ref_index_mode=fixed; preset=qwen");
    RefImageParams want = preset("qwen");
    want.ref_index_mode = 0;
    EXPECT_EQ(r, want);
    // For this repeated flag the later value holds; "False" and the padded " YES " below show that
    // case and surrounding blanks don't matter in a boolean value.
    EXPECT_FALSE(resolve_ref_image_params(VERSION_SD1, "pass_to_vlm=true,pass_to_vlm=False").pass_to_vlm);
    EXPECT_TRUE(resolve_ref_image_params(VERSION_SD1, "pass_to_vlm= YES ").pass_to_vlm);
    r = resolve_ref_image_params(VERSION_SD1, "vlm_size=512,vlm_min_size=256");
    // vlm_size sets both bounds, and it beats vlm_min_size=256 although that item comes later in
    // the text.
    EXPECT_EQ(r.vlm_min_size, 512);
    EXPECT_EQ(r.vlm_max_size, 512);
    r = resolve_ref_image_params(VERSION_SD1, "vlm_size=448;vlm_size=640");
    EXPECT_EQ(r.vlm_min_size, 448);
    // A negative integer is accepted and kept as it is, unlike the fraction and the too-large
    // number refused in the next test.
    EXPECT_EQ(resolve_ref_image_params(VERSION_SD1, "vae_input_max_pixels=-1").vae_input_max_pixels, -1);
    EXPECT_EQ(resolve_ref_image_params(VERSION_SD1, "vlm_resize_mode=longest_side").vlm_resize_mode, 1);
    r = resolve_ref_image_params(VERSION_SD1, "preset=qwen;vlm_size=300");
    EXPECT_EQ(r.vlm_max_size, 300);
    // Changing the size leaves the preset's other fields alone, here its index mode.
    EXPECT_EQ(r.ref_index_mode, 1);
}

TEST(RefImageParams, BadItemsAreSkippedWithTheirWarnings) {
    struct Case {
        const char* args;
        const char* warning;
    };
    // Keys and mode names are case-sensitive, so "Fixed" and "Pass_To_Vlm" are refused. 4294967296
    // is 2^32, which a 32-bit integer can't hold; it must be refused, not wrapped to 0.
    const Case cases[] = {
        {"ref_index_mode=Fixed", "ignoring invalid reference image arg 'ref_index_mode=Fixed'"},
        {"vae_input_max_pixels=1.5", "ignoring invalid reference image arg 'vae_input_max_pixels=1.5'"},
        {"vae_input_max_pixels=4294967296", "ignoring invalid reference image arg 'vae_input_max_pixels=4294967296'"},
        {"vlm_size=big", "ignoring invalid reference image arg 'vlm_size=big'"},
        {"Pass_To_Vlm=true", "ignoring unknown reference image arg 'Pass_To_Vlm'"},
        {"pass_to_vlm", "ignoring malformed reference image args 'pass_to_vlm'"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        // A refused item leaves no trace: the result equals the untouched defaults. The log is
        // captured anew for each case, so an earlier case's warning can't satisfy this one.
        EXPECT_EQ(resolve_ref_image_params(VERSION_SD1, c.args), RefImageParams{}) << c.args;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.warning)) << c.args;
    }
    LogCapture log;
    // Here the warning doesn't drop the item: the flag is set even for a version that doesn't
    // support it.
    EXPECT_TRUE(resolve_ref_image_params(VERSION_SD1, "force_ref_timestep_zero=1").force_ref_timestep_zero);
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_WARN, "force_ref_timestep_zero is only supported by Krea2 architecture for now"));
    // A second capture is needed because the first already holds the warning whose absence is
    // checked below.
    LogCapture quiet;
    resolve_ref_image_params(VERSION_KREA2, "force_ref_timestep_zero=1");
    EXPECT_FALSE(quiet.has_fragment(TAVRIN_LOG_WARN, "force_ref_timestep_zero"));
}

// About min(W x H, cap) pixels at the reference's aspect, sides rounded down to the multiple and
// kept at least 16, whatever the reference's size.
TEST(RefImageParams, AutoResizeTarget) {
    struct Case {
        int64_t rw, rh, w, h, cap, multiple, out_w, out_h;
    };
    // First row: the area is 1048576 at 4:3, so the ideal width is sqrt(1048576 * 4 / 3), about
    // 1182.4, and the height about 886.8. Rounded down to multiples of 16 they give 1168 x 880,
    // and to multiples of 32 they give 1152 x 864. A cap of 0 means no cap, so the 3000 x 2000 row
    // works from the full 512 x 512.
    const Case cases[] = {
        {4000, 3000, 1024, 1024, 1048576, 16, 1168, 880},
        {4000, 3000, 1024, 1024, 1048576, 32, 1152, 864},
        {512, 512, 512, 512, 1048576, 16, 512, 512},
        {100000, 1, 1024, 1024, 1048576, 16, 323808, 16},  // a side that rounds to 0 stays 16
        {1, 100000, 1024, 1024, 1048576, 16, 16, 300000},
        {2147483647, 2147483647, 16384, 16384, 0, 16, 16384, 16384},  // 64-bit products, no wrap
        {3000, 2000, 512, 512, 0, 16, 624, 416},
    };
    for (const Case& c : cases) {
        const RefResize r = reference_resize_target(c.rw, c.rh, c.w, c.h, c.cap, c.multiple);
        EXPECT_EQ(r.width, c.out_w) << c.rw << "x" << c.rh;
        EXPECT_EQ(r.height, c.out_h) << c.rw << "x" << c.rh;
        // The area stays about the cap (the 16-pixel floor aside).
        if (c.out_w > 16 && c.out_h > 16) {
            // Rounding down can only shrink the area, so the factor below merely leaves room for
            // floating-point error.
            const double area = static_cast<double>(c.cap >= 1 ? std::min(c.w * c.h, c.cap) : c.w * c.h);
            EXPECT_LE(static_cast<double>(r.width * r.height), area * 1.0001);
        }
    }
}

// One megapixel at the reference's aspect, sides to the nearest 32: the sizes diffusers'
// calculate_dimensions(1024 * 1024, w / h) gives (QwenImageEditPlusPipeline), whatever the output;
// a strip too thin for it stops at area / 32 on its long side where diffusers would go on.
TEST(RefImageParams, MegapixelTargetFollowsThePublishedEditPipeline) {
    struct Case {
        int64_t rw, rh, area, out_w, out_h;
    };
    // For 1000 x 500 the ideal sides are about 1448.2 and 724.1, or 45.25 and 22.6 steps of 32;
    // the nearest steps, 45 and 23, give 1440 x 736. Rounding can go up, so the area may slightly
    // exceed the target. A zero side gives the smallest size, 32 x 32, instead of a division by
    // zero.
    const Case cases[] = {
        {1024, 1024, 1048576, 1024, 1024}, {64, 64, 1048576, 1024, 1024},  {1000, 500, 1048576, 1440, 736},
        {500, 1000, 1048576, 736, 1440},   {336, 448, 1048576, 896, 1184}, {1920, 1080, 1048576, 1376, 768},
        {3, 1000, 1048576, 64, 18688},     {1, 1000, 1048576, 32, 32384},  {1, 16000000, 1048576, 32, 32768},
        {1000, 500, 262144, 736, 352},     {0, 500, 1048576, 32, 32},
    };
    for (const Case& c : cases) {
        const RefResize r = reference_area_target(c.rw, c.rh, c.area, 32);
        EXPECT_EQ(r.width, c.out_w) << c.rw << "x" << c.rh;
        EXPECT_EQ(r.height, c.out_h) << c.rw << "x" << c.rh;
    }
}

}  // namespace
