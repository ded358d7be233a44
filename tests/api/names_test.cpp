/*
 * Checks that the text names of the public enums and the parsers that read them agree. A shared
 * template walks a whole key table in both directions, so a test supplies just the table, its two
 * functions and some near-miss spellings. Further tests pin chosen keys, display names, VAE format
 * names and weight type codes to literals, because a round trip alone still passes when a key is
 * renamed in its table.
 */
#include "api/names.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/sampling_names.h"

namespace {

// Every key of a table parses back to its value and prints as itself; the count and a negative
// value print "NONE"; the parser gives the count for near misses.
template <typename Enum, size_t N>
void check_table(const char* const (&table)[N], const char* (*name)(Enum), Enum (*parse)(const char*),
                 const std::vector<const char*>& misses) {
    // N is the length of the array itself, so a table that is shorter or longer than its enum
    // fails below, where N has to be the value the parser gives for unknown text.
    for (size_t i = 0; i < N; ++i) {
        EXPECT_EQ(parse(table[i]), static_cast<Enum>(i)) << table[i];
        EXPECT_STREQ(name(static_cast<Enum>(i)), table[i]);
    }
    EXPECT_STREQ(name(static_cast<Enum>(N)), "NONE");
    EXPECT_STREQ(name(static_cast<Enum>(-1)), "NONE");
    EXPECT_EQ(parse(nullptr), static_cast<Enum>(N));
    for (const char* miss : misses) {
        EXPECT_EQ(parse(miss), static_cast<Enum>(N)) << miss;
    }
}

}  // namespace

TEST(NameTables, KeysRoundTripAndUnknownNamesGiveTheCount) {
    // The misses show that matching is exact: a capital letter, a trailing space or an added
    // prefix is enough to miss.
    check_table(sample_method_to_str, tavrin_sample_method_name, str_to_sample_method,
                {"", "Euler", "euler ", "dpm++2m_sdebt", "k_euler"});
    check_table(prediction_to_str, tavrin_prediction_name, str_to_prediction, {"EPS", "flow", ""});
    check_table(preview_to_str, tavrin_preview_name, str_to_preview, {"None", "projection"});
    check_table(lora_apply_mode_to_str, tavrin_lora_apply_mode_name, str_to_lora_apply_mode,
                {"Auto", "runtime", "at-runtime"});
    check_table(hires_upscaler_to_str, tavrin_hires_upscaler_name, str_to_tavrin_hires_upscaler,
                {"latent", "Latent(nearest)", "Latent (Nearest)", "model"});
    check_table(scheduler_to_str, tavrin_scheduler_name, str_to_scheduler, {"Karras", "Normal", ""});
    EXPECT_EQ(str_to_scheduler("normal"), DISCRETE_SCHEDULER);
}

TEST(NameTables, FixedKeysAndDisplayNames) {
    EXPECT_EQ(str_to_sample_method("dpm++2m_sde_bt"), DPMPP2M_SDE_BT_SAMPLE_METHOD);
    EXPECT_EQ(str_to_sample_method("lms"), LMS_SAMPLE_METHOD);
    EXPECT_EQ(str_to_prediction("sensenova_u1_flow"), SENSENOVA_U1_FLOW_PRED);
    EXPECT_EQ(str_to_tavrin_hires_upscaler("Latent (bicubic antialiased)"),
              TAVRIN_HIRES_UPSCALER_LATENT_BICUBIC_ANTIALIASED);
    // The display names are indexed directly by enum value, so their order has to follow the enum.
    EXPECT_STREQ(tavrin::pipeline::sampling_methods_str[DDIM_TRAILING_SAMPLE_METHOD], "DDIM \"trailing\"");
    EXPECT_STREQ(tavrin::pipeline::sampling_methods_str[DPMPP2S_A_SAMPLE_METHOD], "DPM++ (2s)");

    // The valid range here starts at -1, which prints "auto", so check_table, which wants "NONE"
    // for -1, does not fit. The values -2 and 4 lie just outside the range on either side.
    const std::vector<std::pair<int, const char*>> vae = {{-2, "NONE"}, {-1, "auto"}, {0, "flux"}, {1, "sd3"},
                                                          {2, "flux2"}, {3, "wan"},   {4, "NONE"}};
    for (const auto& [v, name] : vae) {
        EXPECT_STREQ(tavrin_vae_format_name(static_cast<tavrin_vae_format_t>(v)), name) << v;
    }
}

TEST(NameTables, WeightTypes) {
    // 45 is the result for text that names no type: "f16" gives 1 but "F16" gives 45.
    const std::vector<std::pair<const char*, int>> cases = {
        {"f32", 0},   {"f16", 1},    {"q8_0", 8},     {"q4_K", 12},       {"bf16", 30},
        {"q1_0", 41}, {"q2_0", 42},  {"f8_e4m3", 43}, {"f8_e5m2", 44},    {"i4", 45},
        {"F16", 45},  {"q8_0 ", 45}, {"", 45},        {"DEPRECATED", 45}, {"NONE", 45},
    };
    for (const auto& [name, value] : cases) {
        EXPECT_EQ(str_to_tavrin_type(name), value) << name;
    }
    EXPECT_EQ(str_to_tavrin_type(nullptr), TAVRIN_TYPE_COUNT);
    EXPECT_STREQ(tavrin_type_name(TAVRIN_TYPE_COUNT), "NONE");
    // Every valid weight type name parses back to itself.
    for (int code = 0; code < TAVRIN_TYPE_COUNT; ++code) {
        const char* name = tavrin_type_name(static_cast<tavrin_type_t>(code));
        const tavrin_type_t back = str_to_tavrin_type(name);
        // A code inside the range may have a name that does not parse, and such codes are passed
        // over. A name that does parse must lead back to its own code, not to another one with the
        // same text.
        if (back != TAVRIN_TYPE_COUNT) {
            EXPECT_EQ(back, code) << name;
        }
    }
}
