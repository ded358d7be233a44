// diffusers' Wan and Wan VACE transformer names against the original Wan names, pairs made from
// diffusers' own state dicts and converter (tools/fixtures/make_wan_names_fixture.py).
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>

#include "name_conversion/name_conversion.h"

namespace {

TEST(WanDiffusersNames, EveryDiffusersNameBecomesTheOriginalOne) {
    std::ifstream in(std::string(TAVRIN_FIXTURE_DIR) + "/name_conversion/wan_diffusers_names.json");
    if (!in) {
        GTEST_SKIP() << "missing wan_diffusers_names.json";
    }
    const nlohmann::json pairs = nlohmann::json::parse(in);
    ASSERT_GT(pairs.size(), 100u);
    const std::string prefix = "model.diffusion_model.";
    for (TavrinVersion version : {VERSION_WAN2, VERSION_WAN2_2_I2V, VERSION_WAN2_2_TI2V, VERSION_WAN2_2_S2V}) {
        size_t renamed = 0;
        for (const auto& pair : pairs) {
            const std::string diffusers = pair[0].get<std::string>();
            const std::string original = pair[1].get<std::string>();
            // A diffusers folder's transformer/ arrives under "transformer.".
            EXPECT_EQ(convert_tensor_name("transformer." + diffusers, version), prefix + original) << diffusers;
            // Original names stay as they are.
            EXPECT_EQ(convert_tensor_name(prefix + original, version), prefix + original) << original;
            renamed += diffusers != original;
        }
        EXPECT_GT(renamed, pairs.size() / 2);
    }
    // Reach: under another family the diffusers names are not Wan's.
    EXPECT_NE(convert_tensor_name("transformer.blocks.0.attn1.to_q.weight", VERSION_FLUX),
              prefix + "blocks.0.self_attn.q.weight");
}

}  // namespace
