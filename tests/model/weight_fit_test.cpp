// The diffusion runners' start-up check that a checkpoint's weights fill the network's parameters.
#include "model/diffusion/weight_fit.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "ggml-cpp.h"

namespace {

using Shapes = std::vector<std::pair<std::string, std::vector<int64_t>>>;

// Only name, dimension count and shape are filled in, so the cases rest on shapes alone. A name
// listed twice would keep just its last shape, so joined pieces need names of their own.
TensorStorageMap catalog_of(const Shapes& stored) {
    TensorStorageMap catalog;
    for (const auto& [name, ne] : stored) {
        TensorStorage ts;
        ts.name = name;
        // Trailing ones count: {2, 2, 4, 8, 1} is recorded as 5-D although it holds as many
        // elements as the 4-D kernel.
        ts.n_dims = (int)ne.size();
        std::copy(ne.begin(), ne.end(), ts.ne);
        catalog[name] = ts;
    }
    return catalog;
}

}  // namespace

TEST(NetworkWeights, FitsMissingAndMisshapen) {
    // With no_alloc set the context holds tensor headers without data. It owns them, so it has to
    // outlive the bare pointers in params.
    ggml_context_ptr ctx(ggml_init({16 * ggml_tensor_overhead(), nullptr, true}));
    // ggml puts the row width first: 8, 24 means 24 rows of 8 values. The map iterates by name,
    // which is also the order of the missing weights in the expected message.
    const std::map<std::string, ggml_tensor*> params = {
        {"m.qkv.weight", ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 8, 24)},
        {"m.qkv.bias", ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 24)},
        {"m.patch.weight", ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, 2, 2, 4, 8)},
    };
    // Later cases reuse whole[0] and whole[1] and replace just the patch kernel, so the order of
    // this list matters.
    const Shapes whole = {{"m.qkv.weight", {8, 24}}, {"m.qkv.bias", {24}}, {"m.patch.weight", {2, 2, 4, 8}}};
    // Pieces joined along the rows: q, k and v stored apart.
    const Shapes pieces = {{"m.qkv.weight", {8, 8}}, {"m.qkv.weight.1", {8, 8}}, {"m.qkv.weight.2", {8, 8}},
                           {"m.qkv.bias", {8}},      {"m.qkv.bias.1", {16}},     {"m.patch.weight", {2, 2, 4, 8}}};
    // Pieces must share the row width and add up in rows: 8 + 8 + 8 = 24 fits and 8 + 7 = 15 does
    // not. A piece 4 wide is refused although 8 x 8 + 4 x 32 gives the 192 elements wanted.
    struct Case {
        const char* what;
        Shapes stored;
        tavrin::network_weights::FitOptions options;
        const char* message;  // "" = fits
    } cases[] = {
        {"whole weights", whole, {"m."}, ""},
        {"pieces that add up", pieces, {"m."}, ""},
        {"pieces one row short",
         {{"m.qkv.weight", {8, 8}}, {"m.qkv.weight.1", {8, 7}}, {"m.qkv.bias", {24}}, {"m.patch.weight", {2, 2, 4, 8}}},
         {"m."},
         "the weight m.qkv.weight [8, 8] does not fit the network's [8, 24]"},
        {"a piece of another row width",
         {{"m.qkv.weight", {8, 8}},
          {"m.qkv.weight.1", {4, 32}},
          {"m.qkv.bias", {24}},
          {"m.patch.weight", {2, 2, 4, 8}}},
         {"m."},
         "the weight m.qkv.weight [8, 8] does not fit"},
        {"a 5-D kernel with a trailing 1", {whole[0], whole[1], {"m.patch.weight", {2, 2, 4, 8, 1}}}, {"m."}, ""},
        {"a 5-D kernel folded differently",
         {whole[0], whole[1], {"m.patch.weight", {2, 2, 2, 2, 8}}},
         {"m."},
         "the weight m.patch.weight [2, 2, 2, 2, 8] does not fit the network's [2, 2, 4, 8]"},
        {"the same elements where the family allows it",
         {whole[0], whole[1], {"m.patch.weight", {2, 2, 2, 2, 8}}},
         {"m.", true, true},
         ""},
        // Missing weights are named before a misshapen one, with the stored weights that fit none.
        {"missing and misshapen",
         {{"m.qkv.weight", {8, 23}}, {"m.qkv_b", {24}}},
         {"m."},
         "the checkpoint has no weight for 2 of the network's 3 weights: m.patch.weight, m.qkv.bias; "
         "1 stored weights fit none of them: m.qkv_b"},
        {"nothing under the scope: a record whose weights the caller sets", {{"other.w", {1}}}, {"m."}, ""},
        {"nothing under the scope, checked anyway",
         {{"other.w", {1}}},
         {"m.", false},
         "the checkpoint has no weight for 3 of the network's 3 weights"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string got = tavrin::network_weights::problem(catalog_of(c.stored), params, c.options);
        // An empty message needs its own branch: find on an empty string succeeds at position 0,
        // so the substring check would accept any problem text.
        if (std::string(c.message).empty()) {
            EXPECT_EQ(got, "");
        } else {
            EXPECT_NE(got.find(c.message), std::string::npos) << got;
        }
    }
}
