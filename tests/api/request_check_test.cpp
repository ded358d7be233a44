// The model-free check of an image request's inputs: what it refuses is what generate_image would
// refuse in its image preprocessing, with the same kind of reason, before any work.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tavrin.h"

namespace {

TEST(RequestCheck, ImageInputsAndPreprocessingRules) {
    // One buffer backs all three images. Its 128 * 64 * 3 = 24576 bytes cover the largest need,
    // the 64 x 64 x 3 = 12288 bytes of init, and sharing is harmless because the cases differ in
    // sizes and rules, not in pixels.
    std::vector<uint8_t> pixels(128 * 64 * 3, 100);
    const tavrin_image_t init = {64, 64, 3, pixels.data()};
    const tavrin_image_t wide_mask = {128, 64, 1, pixels.data()};
    const tavrin_image_t mask = {64, 64, 1, pixels.data()};
    struct Case {
        const char* what;
        tavrin_image_t init;
        tavrin_image_t mask;
        const char* rules;
        const char* reason;  // empty: accepted
    };
    // A record of zeros with null pixels stands for an image the request does not have.
    const tavrin_image_t none = {0, 0, 0, nullptr};
    const Case cases[] = {
        {"nothing to check", none, none, nullptr, ""},
        {"a mask of its init image's size", init, mask, nullptr, ""},
        {"a mask of another size", init, wide_mask, nullptr,
         "the mask is 128x64 but the init image is 64x64: they must be the same size"},
        {"a mask without an init image keeps its size", none, wide_mask, nullptr, ""},
        {"a rule for an image the request has", init, none, "target=init,mode=stretch", ""},
        {"a rule for an image the request lacks", init, none, "target=ref,mode=stretch",
         "image preprocessing: rule targets an unavailable image: ref"},
        {"a rule that does not parse", init, none, "target=/etc/passwd",
         "image preprocessing: invalid or duplicate option: target=/etc/passwd"},
        {"an empty rule", init, none, "target=init;", "image preprocessing: empty rule"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        // Each case starts again from the defaults, so no image or rule carries over from the one
        // before.
        tavrin_img_gen_params_t p;
        tavrin_img_gen_params_init(&p);
        p.init_image = k.init;
        p.mask_image = k.mask;
        p.image_preprocess = k.rules;
        const bool ok = tavrin_check_img_gen_inputs(&p);
        EXPECT_EQ(ok, *k.reason == '\0');
        // The error text must match exactly, and for an accepted request it must be empty.
        // Accepted cases also follow refused ones, so this shows that a success clears the earlier
        // error: the mask without an init image comes right after the size mismatch.
        EXPECT_STREQ(tavrin_last_error(), k.reason);
        EXPECT_EQ(tavrin_last_status(), ok ? TAVRIN_STATUS_OK : TAVRIN_STATUS_INVALID_REQUEST);
    }
    // A null request is refused with a status like any other bad input.
    EXPECT_FALSE(tavrin_check_img_gen_inputs(nullptr));
    EXPECT_EQ(tavrin_last_status(), TAVRIN_STATUS_INVALID_REQUEST);
}

}  // namespace
