/*
 * Checks how weight type codes map to ggml types and names, and which types weights may be
 * converted into. The yes/no query, the list of names and the validation with its logged error
 * have to agree with each other, so the second test puts the same types through all three.
 */
#include "core/tensor/weight_types.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/log_capture.h"

using tavrin_test::LogCapture;

TEST(WeightTypes, CodesNamesAndValidation) {
    EXPECT_EQ(static_cast<int>(tavrin_type_to_ggml_type(TAVRIN_TYPE_F16)), 1);
    EXPECT_EQ(static_cast<int>(tavrin_type_to_ggml_type(TAVRIN_TYPE_F8_E5M2)), 44);
    // The count value and a negative code both end at 46 instead of being cast through unchanged.
    EXPECT_EQ(static_cast<int>(tavrin_type_to_ggml_type(TAVRIN_TYPE_COUNT)), 46);
    EXPECT_EQ(static_cast<int>(tavrin_type_to_ggml_type(static_cast<tavrin_type_t>(-1))), 46);

    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_F8_E4M3), "f8_e4m3");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_F8_E5M2), "f8_e5m2");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_Q2_0), "q2_0");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_Q8_0), "q8_0");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_BF16), "bf16");
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_COUNT), "NONE");
    EXPECT_STREQ(tavrin_type_name(static_cast<tavrin_type_t>(1000)), "NONE");
    EXPECT_STREQ(tavrin_type_name(static_cast<tavrin_type_t>(-5)), "NONE");

    LogCapture log;
    // TAVRIN_TYPE_COUNT passes without a log record, whereas the raw code 46 below is refused. The
    // 46 above is therefore a ggml-side value, not the code of TAVRIN_TYPE_COUNT.
    EXPECT_TRUE(validate_tensor_types(TAVRIN_TYPE_COUNT, "x"));
    EXPECT_TRUE(log.records.empty());
    EXPECT_FALSE(validate_tensor_types(static_cast<tavrin_type_t>(46), "x"));
    EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR),
              (std::vector<std::string>{"weight type NONE is not supported by this ggml build"}));
}

// The types weights can be converted into; the storage-only types are refused by name.
TEST(WeightTypes, ChoosableTypes) {
    for (tavrin_type_t t : {TAVRIN_TYPE_F32, TAVRIN_TYPE_F16, TAVRIN_TYPE_BF16, TAVRIN_TYPE_Q8_0, TAVRIN_TYPE_Q4_K}) {
        EXPECT_TRUE(weight_type_is_choosable(tavrin_type_to_ggml_type(t))) << tavrin_type_name(t);
        EXPECT_TRUE(validate_tensor_types(t, "wtype"));
    }
    const std::string names = choosable_weight_type_names();
    EXPECT_EQ(names.rfind("f32, f16, ", 0), 0u) << names;
    for (tavrin_type_t t : {TAVRIN_TYPE_F8_E4M3, TAVRIN_TYPE_F8_E5M2, TAVRIN_TYPE_Q2_0, TAVRIN_TYPE_I8}) {
        EXPECT_FALSE(weight_type_is_choosable(tavrin_type_to_ggml_type(t))) << tavrin_type_name(t);
        // The added separators make this a match of whole names, including the first and last in
        // the list. A plain search would find "f16" inside "bf16", for example.
        EXPECT_EQ((", " + names + ",").find(std::string(", ") + tavrin_type_name(t) + ","), std::string::npos) << names;
        // A new capture for each type keeps the expected list at exactly one message.
        LogCapture log;
        EXPECT_FALSE(validate_tensor_types(t, "wtype"));
        EXPECT_EQ(log.messages(TAVRIN_LOG_ERROR),
                  (std::vector<std::string>{std::string("weight type ") + tavrin_type_name(t) +
                                            " cannot be chosen (choose one of " + names + ")"}));
    }
}
