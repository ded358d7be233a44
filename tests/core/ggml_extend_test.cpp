// Graph helpers and the attention, computed on the CPU backend and checked against PyTorch
// references (tests/fixtures/core/ggml_extend.safetensors) or closed forms.
#include "core/graph/ggml_extend.h"

#include "core/graph/ggml_runner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "common/expect_abort.h"
#include "common/fixture_file.h"
#include "common/graph_harness.h"
#include "common/random_values.h"
#include "common/refusing_backend.h"
#include "ggml-tavrin-types.h"

using test::find_op;
using test::FixtureFile;
using test::FixtureTensor;
using test::GraphHarness;
using test::nmse;

using test::random_values;

namespace {

// Loaded on first use and then shared by the tests of this process, which get it as const and
// cannot change what the next one reads.
const FixtureFile& fixtures() {
    static const FixtureFile file("core/ggml_extend.safetensors");
    return file;
}

ggml_tensor* input_of(GraphHarness& h, const FixtureTensor& t) {
    return h.input(t.values, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
}

// An F16 input with the fixture's values (convolution kernels live in F16).
ggml_tensor* input_f16(GraphHarness& h, const FixtureTensor& t) {
    std::vector<ggml_fp16_t> half(t.values.size());
    ggml_fp32_to_fp16_row(t.values.data(), half.data(), (int64_t)half.size());
    // The size is in bytes, hence two per half value.
    return h.input_raw(GGML_TYPE_F16, half.data(), half.size() * 2, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
}

void expect_shape(ggml_tensor* t, std::vector<int64_t> ne) {
    // Sizes left out count as 1, the way ggml stores them, so {2, 3} and {2, 3, 1, 1} state the
    // same expectation.
    ne.resize(4, 1);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t->ne[i], ne[i]) << "dimension " << i;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Attention against torch.nn.functional.scaled_dot_product_attention

struct AttentionCase {
    // Selects the fixture tensors: d40 reads attn.d40.q, attn.d40.out and so on. It also becomes
    // the test's name suffix.
    const char* name;
    bool per_batch_mask;  // 4-D mask with one slice per batch item: never the fused path
};

class AttentionTest : public ::testing::TestWithParam<AttentionCase> {};

// Runs one fixture through the plain product and the fused path, with and without a kv_scale, on
// the CPU and on a device that passes for a GPU. The reference is the same each time, so neither
// the path nor the scale may change the result beyond rounding.
TEST_P(AttentionTest, MatchesScaledDotProductAttention) {
    const AttentionCase& c = GetParam();
    const std::string p = std::string("attn.") + c.name + ".";
    const auto& f = fixtures();
    const FixtureTensor want = f.get(p + "out");
    const int64_t n_head = (int64_t)f.get(p + "heads").values[0];

    // The tolerance follows the precision of the path: 1e-9 for the product, 1e-7 for the CPU's
    // fused path, and 2e-6 where keys and values are rounded to F16 as well.
    struct Path {
        bool flash;
        float kv_scale;
        bool gpu;  // on a GPU device the fused path keeps k and v in F16 (on the CPU in F32; the mask is F16)
        double tolerance;
    };
    for (Path path : {Path{false, 1.0f, false, 1e-9}, Path{false, 2.0f, false, 1e-9}, Path{true, 1.0f, false, 1e-7},
                      Path{true, 2.0f, false, 1e-7}, Path{true, 1.0f, true, 2e-6}, Path{true, 2.0f, true, 2e-6}}) {
        SCOPED_TRACE(testing::Message() << "flash " << path.flash << " kv_scale " << path.kv_scale << " gpu "
                                        << path.gpu);
        // The refusal list is empty: this backend is here to appear as GPU0, which switches the
        // fused path to half-precision keys and values. It is declared before the harness that
        // uses its pointer, so it is destroyed after it.
        test::RefusingBackend gpu({}, "GPU0", true);
        GraphHarness h(path.gpu ? gpu.get() : nullptr);
        ggml_tensor* q = input_of(h, f.get(p + "q"));
        ggml_tensor* k = input_of(h, f.get(p + "k"));
        ggml_tensor* v = input_of(h, f.get(p + "v"));
        // Cases without a mask have no such tensor in the fixture file; null then means that every
        // key is visible.
        ggml_tensor* mask = f.has(p + "mask") ? input_of(h, f.get(p + "mask")) : nullptr;
        // Starts as true, so a false after a product run proves that the call wrote the flag.
        bool took_flash = true;
        ggml_tensor* out = ggml_ext_attention_ext(h.ctx(), h.backend(), q, k, v, n_head, mask, false, path.flash,
                                                  path.kv_scale, false, &took_flash);
        expect_shape(out, {want.ne_at(0), want.ne_at(1), want.ne_at(2)});
        EXPECT_EQ(took_flash, path.flash && !c.per_batch_mask);
        EXPECT_LT(nmse(h.compute(out), want.values), path.tolerance);
    }
}

// The generated names must be unique and made of letters, digits and underscores, as gtest
// requires; the same names are used as fixture keys.
INSTANTIATE_TEST_SUITE_P(Cases, AttentionTest,
                         ::testing::Values(AttentionCase{"plain", false}, AttentionCase{"mask2d", false},
                                           AttentionCase{"mask_row", false}, AttentionCase{"gqa", false},
                                           AttentionCase{"gqa_mask_heads", false}, AttentionCase{"mask_batch", true},
                                           AttentionCase{"d80", false}, AttentionCase{"d40", false},
                                           AttentionCase{"d8", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Attention, BackendWithoutFlashFallsBackToProduct) {
    const auto& f = fixtures();
    const FixtureTensor want = f.get("attn.mask2d.out");
    // Neither ggml's fused operation nor the program's own kernel (a custom operation).
    test::RefusingBackend refusing({GGML_OP_FLASH_ATTN_EXT, GGML_OP_CUSTOM});
    GraphHarness h(refusing.get());
    // Set to the wrong answer first, so the check below cannot pass on an untouched variable.
    bool took_flash = true;
    ggml_tensor* out =
        ggml_ext_attention_ext(h.ctx(), h.backend(), input_of(h, f.get("attn.mask2d.q")),
                               input_of(h, f.get("attn.mask2d.k")), input_of(h, f.get("attn.mask2d.v")), 4,
                               input_of(h, f.get("attn.mask2d.mask")), false, true, 1.0f, true, &took_flash);
    EXPECT_FALSE(took_flash);
    // The support question follows the backend's refusals, so code can ask before it builds a node
    // the device would reject.
    EXPECT_FALSE(ggml_ext_sage_attn_supported(h.backend()));
    // The fused path was asked for, yet the result has to meet the product's bound of 1e-9, as the
    // product is what ran.
    EXPECT_LT(nmse(h.compute(out), want.values), 1e-9);
}

TEST(Attention, CpuPadsHeadsToWholeVectors) {
    // Heads of 40 reach the CPU product and ggml's flash kernel as 48 wide (their fast kernels need
    // whole 16-float vectors); a CPU device that refuses custom operations shows the latter. The
    // program's own kernel, the CPU's fused path, reads them unpadded. The values are
    // checked against PyTorch by the d40 case above.
    const auto& f = fixtures();
    // own_kernel needs no special backend: the default harness picks that kernel when the fused
    // path is asked for. ggml_flash is reached by refusing custom operations.
    enum class Path { product, ggml_flash, own_kernel };
    for (Path path : {Path::product, Path::ggml_flash, Path::own_kernel}) {
        SCOPED_TRACE(testing::Message() << "path " << (int)path);
        test::RefusingBackend no_custom({GGML_OP_CUSTOM});
        GraphHarness h(path == Path::ggml_flash ? no_custom.get() : nullptr);
        ggml_tensor* out = ggml_ext_attention_ext(h.ctx(), h.backend(), input_of(h, f.get("attn.d40.q")),
                                                  input_of(h, f.get("attn.d40.k")), input_of(h, f.get("attn.d40.v")), 2,
                                                  input_of(h, f.get("attn.d40.mask")), false, path != Path::product);
        // 80 is 2 heads of 40, so the padding to 48 must not show in the output.
        expect_shape(out, {80, 64, 1});
        // Each path leaves its own kind of node in the graph, and that node's sources show how
        // wide the heads were when they reached the kernel.
        ggml_tensor* node = path == Path::product      ? find_op(out, GGML_OP_MUL_MAT, "attn_kq")
                            : path == Path::ggml_flash ? find_op(out, GGML_OP_FLASH_ATTN_EXT)
                                                       : find_op(out, GGML_OP_CUSTOM);
        ASSERT_NE(node, nullptr);
        // The product multiplies two operands, while the fused nodes take q, k and v. 48 is 40
        // rounded up to three vectors of 16 floats.
        for (int i = 0; i < (path == Path::product ? 2 : 3); ++i) {
            EXPECT_EQ(node->src[i]->ne[0], path == Path::own_kernel ? 40 : 48) << "operand " << i;
        }
        if (path == Path::own_kernel) {  // values read through the per-head permutation in place
            // A CONT node here would mean that the values were copied into a new order before the
            // kernel read them.
            EXPECT_EQ(find_op(node->src[2], GGML_OP_CONT), nullptr);
        }
        EXPECT_LT(nmse(h.compute(out), f.get("attn.d40.out").values), path == Path::product ? 1e-9 : 1e-7);
    }
}

TEST(Attention, CpuKernelAgreesWithGgmlPaths) {
    // SD 1.x-like shapes: self-attention over 300 tokens (two key blocks) and cross-attention to 77
    // keys with an additive row mask, 8 heads of 40, batch 2. The CPU's fused path (the program's
    // kernel) against ggml's flash kernel (a CPU device refusing custom operations) and the product.
    struct Shape {
        int64_t L_k;
        bool mask;
    };
    // 8 heads of 40 make 320 channels, and the 300 query tokens stay the same in both shapes.
    const int64_t H = 8, d = 40, L_q = 300, N = 2;
    for (Shape sh : {Shape{300, false}, Shape{77, true}}) {
        SCOPED_TRACE(testing::Message() << "L_k " << sh.L_k);
        // Separate seeds keep q, k and v different, while the three runs share the same data. The
        // mask values lie between -2 and 0, so they damp keys without blocking one.
        const std::vector<float> qv = random_values(H * d * L_q * N, 1), kv = random_values(H * d * sh.L_k * N, 2),
                                 vv = random_values(H * d * sh.L_k * N, 3), mv = random_values(sh.L_k, 4, -2.0f, 0.0f);
        // Builds a graph of its own for the given backend, where null means the default CPU. The
        // result is a plain vector, so it outlives the harness and can be compared across
        // backends.
        auto run = [&](ggml_backend_t backend, bool flash, bool* took_flash) {
            GraphHarness h(backend);
            ggml_tensor* mask = sh.mask ? h.input(mv, sh.L_k, 1) : nullptr;
            ggml_tensor* out =
                ggml_ext_attention_ext(h.ctx(), h.backend(), h.input(qv, H * d, L_q, N), h.input(kv, H * d, sh.L_k, N),
                                       h.input(vv, H * d, sh.L_k, N), H, mask, false, flash, 1.0f, false, took_flash);
            // took_flash is true for ggml's flash kernel too. Without this check a run that
            // silently used that kernel would be compared with itself below.
            if (backend == nullptr && flash) {
                EXPECT_EQ(out->src[0]->op, GGML_OP_CUSTOM);  // the reshape of the kernel's output
            }
            return h.compute(out);
        };
        bool took = false;
        const std::vector<float> own = run(nullptr, true, &took);
        EXPECT_TRUE(took);
        test::RefusingBackend no_custom({GGML_OP_CUSTOM});
        const std::vector<float> ggml_flash = run(no_custom.get(), true, &took);
        EXPECT_TRUE(took);
        const std::vector<float> product = run(nullptr, false, &took);
        EXPECT_FALSE(took);
        // The masked shape gets a bound a thousand times wider for that rounding.
        EXPECT_LT(nmse(own, ggml_flash), sh.mask ? 1e-7 : 1e-10);  // ggml's flash takes the mask in F16
        // Here the bound stays at 1e-10 for the masked shape as well.
        EXPECT_LT(nmse(own, product), 1e-10);
    }
}

TEST(Attention, BlockedMaskValuesStayFiniteOnTheHalfPrecisionPath) {
    // The conditioners' mask: padding keys and future keys blocked with a finite value M (bits
    // 0xFE7FFFFF, about -8.5e37), 2M where both hold, and one query row with every key blocked.
    // ggml's flash kernel reads the mask in half precision, where M would become -inf (a row of
    // -inf sums to nothing: NaN on some devices). The mask it reads holds the lowest half value
    // instead; every path stays finite and agrees with the product on the rows that see a key.
    uint32_t bits = 0xFE7FFFFFu;
    float blocked;
    // Copying the bits gives exactly this float, without relying on how a decimal literal would
    // round.
    std::memcpy(&blocked, &bits, sizeof(blocked));
    const int64_t H = 2, d = 16, L = 6, real = 4;
    std::vector<float> mv((size_t)(L * L));
    for (int64_t q = 0; q < L; ++q) {
        for (int64_t k = 0; k < L; ++k) {
            // With 4 real keys out of 6, row 1 becomes 0, 0, M, M, 2M, 2M and the last row is M
            // throughout. 2M is about -1.7e38, still within the range of a float.
            mv[(size_t)(q * L + k)] = q == L - 1 ? blocked : (k >= real ? blocked : 0.0f) + (k > q ? blocked : 0.0f);
        }
    }
    const std::vector<float> qv = random_values(H * d * L, 11), kv = random_values(H * d * L, 12),
                             vv = random_values(H * d * L, 13);
    // 5 rows of 2 * 16 values, 160 in all. The last row sees no key, so it has to be finite but is
    // left out of the comparison.
    const size_t seen = (size_t)((L - 1) * H * d);  // outputs of the rows that see a key
    enum class Path { product, ggml_flash, own_kernel };
    std::vector<float> product;
    // The product has to run first: its result is the reference for the two fused paths.
    for (Path path : {Path::product, Path::ggml_flash, Path::own_kernel}) {
        SCOPED_TRACE(testing::Message() << "path " << (int)path);
        test::RefusingBackend no_custom({GGML_OP_CUSTOM});
        GraphHarness h(path == Path::ggml_flash ? no_custom.get() : nullptr);
        // Takes the harness as a parameter so that the same attention can be built a second time
        // in another graph, where just its mask is computed.
        auto attend = [&](GraphHarness& g, bool* took_flash) {
            return ggml_ext_attention_ext(g.ctx(), g.backend(), g.input(qv, H * d, L), g.input(kv, H * d, L),
                                          g.input(vv, H * d, L), H, g.input(mv, L, L), false, path != Path::product,
                                          1.0f, false, took_flash);
        };
        bool took_flash = false;
        ggml_tensor* out = attend(h, &took_flash);
        EXPECT_EQ(took_flash, path != Path::product);
        if (path == Path::ggml_flash) {  // the mask the kernel reads, from a graph of its own
            GraphHarness hm(no_custom.get());
            ggml_tensor* fa = find_op(attend(hm, nullptr), GGML_OP_FLASH_ATTN_EXT);
            ASSERT_NE(fa, nullptr);
            // Source 3 of ggml's flash node is the mask, after q, k and v.
            ASSERT_EQ(fa->src[3]->type, GGML_TYPE_F16);
            const std::vector<float> half_mask = hm.compute(fa->src[3]);
            ASSERT_EQ(half_mask.size(), mv.size());
            for (size_t i = 0; i < mv.size(); ++i) {
                // -65504 is the lowest finite half value. M and 2M both end there, while open
                // entries stay exactly 0.
                EXPECT_EQ(half_mask[i], mv[i] == 0.0f ? 0.0f : -65504.0f) << "entry " << i;
            }
        }
        std::vector<float> got = h.compute(out);
        ASSERT_EQ(got.size(), (size_t)(H * d * L));
        // Looks at the whole output, the fully blocked last row included, so it must come before
        // the resize that cuts that row off.
        for (float x : got) {
            ASSERT_TRUE(std::isfinite(x));
        }
        got.resize(seen);
        if (path == Path::product) {
            product = got;
        } else {
            EXPECT_LT(nmse(got, product), 1e-7);
        }
    }
}

TEST(Attention, SkipReshapeTakesPerHeadLayout) {
    // The per-head layout is what rotary embeddings hand over: q [d, L_q, H * N], k [d, L_k, H_kv * N]
    // and v [d, H_kv, L_k, N]. Built here from the fused layout with the same permutes.
    const auto& f = fixtures();
    const FixtureTensor want = f.get("attn.gqa.out");
    const FixtureTensor fq = f.get("attn.gqa.q"), fk = f.get("attn.gqa.k"), fv = f.get("attn.gqa.v");
    // 8 query heads share 2 key heads, so one key head serves 4 query heads. The head width comes
    // from the query, whose channels are H * d.
    const int64_t H = 8, Hkv = 2, d = fq.ne[0] / H, Lq = fq.ne[1], Lk = fk.ne[1], N = fq.ne[2];
    for (bool flash : {false, true}) {
        GraphHarness h;
        ggml_context* ctx = h.ctx();
        // Turns [n * d, L, N] into [d, L, n * N]: split the channels into heads, swap heads and
        // tokens, then fold the heads into the last dimension. The copy in between is needed
        // because ggml reshapes contiguous tensors only.
        auto heads = [&](ggml_tensor* t, int64_t n, int64_t L) {
            t = ggml_cont(ctx, ggml_permute(ctx, ggml_reshape_4d(ctx, t, d, n, L, N), 0, 2, 1, 3));
            return ggml_reshape_3d(ctx, t, d, L, n * N);
        };
        ggml_tensor* q = heads(input_of(h, fq), H, Lq);
        ggml_tensor* k = heads(input_of(h, fk), Hkv, Lk);
        // Values keep heads before tokens, unlike q and k. Swapping the two sizes would still
        // reshape without an error but would mix up the values.
        ggml_tensor* v = ggml_reshape_4d(ctx, input_of(h, fv), d, Hkv, Lk, N);
        // The true after the null mask says that the inputs are already split into heads.
        ggml_tensor* out = ggml_ext_attention_ext(ctx, h.backend(), q, k, v, H, nullptr, true, flash);
        EXPECT_LT(nmse(h.compute(out), want.values), flash ? 2e-6 : 1e-9) << "flash " << flash;
    }
}

TEST(Attention, ContextScaleReplacesTheCallersKvScale) {
    // The fused node carries softmax scale / kv_scale; kv_scale cancels out of the result.
    const auto& f = fixtures();
    const FixtureTensor want = f.get("attn.plain.out");
    // Heads are 16 wide here, so the softmax scale is 0.25. A context scale of 0 leaves the
    // caller's 2.0 in force and the node carries 0.125; a context scale of 0.5 replaces it and the
    // node carries 0.5.
    const float softmax_scale = 1.0f / std::sqrt(16.0f);
    for (float attn_scale : {0.0f, 0.5f}) {
        test::RefusingBackend no_custom({GGML_OP_CUSTOM});  // ggml's fused node, not the CPU's own kernel
        GraphHarness h(no_custom.get());
        GGMLRunnerContext rc;
        rc.backend = h.backend();
        rc.ctx = h.ctx();
        rc.attn_scale = attn_scale;
        ggml_tensor* out =
            ggml_ext_attention_ext(&rc, input_of(h, f.get("attn.plain.q")), input_of(h, f.get("attn.plain.k")),
                                   input_of(h, f.get("attn.plain.v")), 4, nullptr, false, true, 2.0f);
        ggml_tensor* fa = find_op(out, GGML_OP_FLASH_ATTN_EXT);
        ASSERT_NE(fa, nullptr);
        float scale;
        // The scale is the first float among the flash node's parameters. They are stored as raw
        // bytes, hence the copy.
        std::memcpy(&scale, fa->op_params, sizeof(float));
        EXPECT_FLOAT_EQ(scale, softmax_scale / (attn_scale > 0 ? attn_scale : 2.0f));
        EXPECT_LT(nmse(h.compute(out), want.values), 2e-6);
    }
}

// ---------------------------------------------------------------------------------------------
// Convolutions against torch

struct Conv2dCase {
    const char* name;
    int s0, s1, p0, p1, d0, d1;  // width first
    // A set flag fills that axis's padding with values from the opposite edge in place of zeros.
    bool circular_x, circular_y;
};

class Conv2dTest : public ::testing::TestWithParam<Conv2dCase> {};

TEST_P(Conv2dTest, MatchesTorch) {
    const Conv2dCase& c = GetParam();
    const std::string p = std::string("conv2d.") + c.name + ".";
    const auto& f = fixtures();
    const FixtureTensor want = f.get(p + "out");
    for (bool direct : {false, true}) {
        // The scale has to cancel out: both values are held to the same reference and the same
        // bound.
        for (float scale : {1.0f, 0.25f}) {
            GraphHarness h;
            ggml_tensor* out = ggml_ext_conv_2d(h.ctx(), input_of(h, f.get(p + "x")), input_f16(h, f.get(p + "w")),
                                                input_of(h, f.get(p + "b")), c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, scale,
                                                direct, c.circular_x, c.circular_y);
            expect_shape(out, want.ne);
            // im2col rounds the input to F16 like the kernel; the direct kernel keeps F32 input.
            EXPECT_LT(nmse(h.compute(out), want.values), 2e-6) << "direct " << direct << " scale " << scale;
        }
    }
}

// The strided case uses different numbers per axis, stride 2 and 1, padding 1 and 2, dilation 1
// and 2, so swapping width and height cannot go unnoticed.
INSTANTIATE_TEST_SUITE_P(Cases, Conv2dTest,
                         ::testing::Values(Conv2dCase{"plain", 1, 1, 1, 1, 1, 1, false, false},
                                           Conv2dCase{"strided", 2, 1, 1, 2, 1, 2, false, false},
                                           Conv2dCase{"circular_x", 1, 1, 1, 1, 1, 1, true, false},
                                           Conv2dCase{"circular_xy", 1, 1, 1, 1, 1, 1, true, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Conv, LinearWeightIsOneByOneConvolution) {
    // A linear weight [C_in, C_out] acts as a 1x1 kernel over the channels.
    GraphHarness h;
    // The four sizes all differ, so a mix-up of axes changes a shape or a value.
    const int64_t W = 3, H = 2, Cin = 4, Cout = 5;
    const auto xv = random_values(W * H * Cin, 1), wv = random_values(Cin * Cout, 2);
    ggml_tensor* out = ggml_ext_conv_2d(h.ctx(), h.input(xv, W, H, Cin, 1), h.input(wv, Cin, Cout), nullptr);
    std::vector<float> want(W * H * Cout, 0.0f);
    for (int64_t o = 0; o < Cout; ++o) {
        for (int64_t i = 0; i < Cin; ++i) {
            for (int64_t px = 0; px < W * H; ++px) {
                // Images are stored channel after channel, so pixel px of channel i sits at i * 6
                // + px. Weight row o holds the 4 input weights of output channel o.
                want[o * W * H + px] += wv[o * Cin + i] * xv[i * W * H + px];
            }
        }
    }
    EXPECT_LT(nmse(h.compute(out), want), 1e-9);
}

TEST(Conv, Grouped1dMatchesTorchWithAndWithoutIm2col) {
    const auto& f = fixtures();
    const FixtureTensor want = f.get("conv1d.out");
    for (bool im2col : {false, true}) {
        GraphHarness h;
        ggml_tensor* out =
            ggml_ext_conv_1d_grouped(h.ctx(), input_of(h, f.get("conv1d.x")), input_of(h, f.get("conv1d.w")),
                                     input_of(h, f.get("conv1d.b")), 2, 1, 1, 3, im2col);
        expect_shape(out, want.ne);
        // Without im2col the columns are gathered in F16.
        EXPECT_LT(nmse(h.compute(out), want.values), im2col ? 1e-9 : 2e-6) << "im2col " << im2col;
    }
}

TEST(Conv, ThreeDimensionalMatchesTorchOnEveryKernel) {
    const auto& f = fixtures();
    const FixtureTensor want = f.get("conv3d.out");
    // refuse_im2col takes the 3-D column operation away from the backend, so the call has to find
    // another route although neither flag asks for one.
    struct Variant {
        const char* name;
        bool im2col, direct, refuse_im2col;
    };
    for (Variant var : {Variant{"im2col node", false, false, false}, Variant{"explicit im2col", true, false, false},
                        Variant{"direct", false, true, false}, Variant{"no im2col on backend", false, false, true}}) {
        // Built in every round but handed to the harness just for the last variant; a null backend
        // selects the default CPU.
        test::RefusingBackend refusing({GGML_OP_IM2COL_3D});
        GraphHarness h(var.refuse_im2col ? refusing.get() : nullptr);
        ggml_tensor* out = ggml_ext_conv_3d(h.ctx(), h.backend(), input_of(h, f.get("conv3d.x")),
                                            input_f16(h, f.get("conv3d.w")), input_of(h, f.get("conv3d.b")), 3, 1, 2, 1,
                                            1, 1, 1, 1, 1, 1, 1.0f, var.im2col, var.direct);
        expect_shape(out, want.ne);
        EXPECT_LT(nmse(h.compute(out), want.values), 2e-6) << var.name;
    }
}

TEST(Conv, AlongDimensionOneOnly) {
    const auto& f = fixtures();
    const FixtureTensor want = f.get("conv_t.out");
    GraphHarness h;
    ggml_tensor* out = ggml_ext_conv_3d_nx1x1(h.ctx(), input_of(h, f.get("conv_t.x")), input_f16(h, f.get("conv_t.w")),
                                              input_of(h, f.get("conv_t.b")), 1, 1, 1);
    expect_shape(out, want.ne);
    // The same bound as for the other convolutions with an F16 kernel.
    EXPECT_LT(nmse(h.compute(out), want.values), 2e-6);
}

// ---------------------------------------------------------------------------------------------
// Linear, norms, small arithmetic helpers (closed forms)

TEST(Linear, ProductScaleBiasAndLargeBatches) {
    struct Case {
        int64_t ne2, ne3;
        float scale;
        bool f32;
    };
    // The outer sizes multiply to 6, 1024 and 1056, so the cases reach 1024 matrices and go just
    // past it. The result must not depend on which side a batch falls.
    for (Case c : {Case{3, 2, 1.0f, false}, Case{3, 2, 0.125f, true}, Case{32, 32, 1.0f, false},
                   Case{33, 32, 1.0f, false}, Case{33, 32, 0.5f, false}}) {
        SCOPED_TRACE(testing::Message() << c.ne2 << "x" << c.ne3 << " scale " << c.scale);
        const int64_t in = 4, out_f = 3, rows = 2;
        // Rows are independent of each other, so the reference flattens the outer dimensions: 2 *
        // 3 * 2 gives 12 rows in the first case.
        const int64_t n = rows * c.ne2 * c.ne3;
        const auto xv = random_values(in * n, 3), wv = random_values(in * out_f, 4), bv = random_values(out_f, 5);
        GraphHarness h;
        ggml_tensor* y = ggml_ext_linear(h.ctx(), h.input(xv, in, rows, c.ne2, c.ne3), h.input(wv, in, out_f),
                                         h.input(bv, out_f), c.f32, c.scale);
        expect_shape(y, {out_f, rows, c.ne2, c.ne3});
        std::vector<float> want(out_f * n);
        for (int64_t r = 0; r < n; ++r) {
            for (int64_t o = 0; o < out_f; ++o) {
                float s = bv[o];
                for (int64_t i = 0; i < in; ++i) {
                    // No scale appears in the reference, so whatever is scaled before the product
                    // has to be scaled back after it.
                    s += wv[o * in + i] * xv[r * in + i];
                }
                want[r * out_f + o] = s;
            }
        }
        EXPECT_LT(nmse(h.compute(y), want), 1e-10);
    }
}

TEST(Norms, GroupNormMatchesTorch) {
    const auto& f = fixtures();
    GraphHarness h;
    // 4 is the number of groups and 1e-5 the epsilon; the stored output is valid for these values.
    ggml_tensor* out =
        ggml_ext_group_norm(h.ctx(), input_of(h, f.get("group_norm.x")), input_of(h, f.get("group_norm.w")),
                            input_of(h, f.get("group_norm.b")), 4, 1e-5f);
    EXPECT_LT(nmse(h.compute(out), f.get("group_norm.out").values), 1e-10);
}

TEST(Norms, AffineParametersApplyOnlyAsTheContractSays) {
    // group norm: weight and bias together or not at all; layer norm: a bias needs a weight.
    const int64_t W = 2, H = 2, C = 4;
    const auto xv = random_values(W * H * C, 6), wv = random_values(C, 7, 0.5f, 2.0f), bv = random_values(C, 8);
    // applied says whether the given parameters take effect. It is written out per case and not
    // derived, so the table itself states the contract.
    struct Case {
        const char* name;
        bool group, weight, bias, applied;
    };
    for (Case c : {Case{"group weight only", true, true, false, false}, Case{"group both", true, true, true, true},
                   Case{"layer bias only", false, false, true, false}, Case{"layer both", false, true, true, true},
                   Case{"layer weight only", false, true, false, true}}) {
        GraphHarness h;
        // The same 16 values serve as a 2 x 2 image with 4 channels for the group norm and as 4
        // rows of 4 channels for the layer norm.
        ggml_tensor* x = c.group ? h.input(xv, W, H, C, 1) : h.input(xv, C, W * H);
        ggml_tensor* w = c.weight ? h.input(wv, C) : nullptr;
        ggml_tensor* b = c.bias ? h.input(bv, C) : nullptr;
        ggml_tensor* y =
            c.group ? ggml_ext_group_norm(h.ctx(), x, w, b, 2, 1e-6f) : ggml_ext_layer_norm(h.ctx(), x, w, b, 1e-6f);
        const auto got = h.compute(y);
        // Reference: normalise over the group (2 channels of W*H values) or the row (C values).
        std::vector<float> want(xv.size());
        // Group norm has 2 groups of 8 values, layer norm 4 rows of 4. Both kinds are contiguous
        // in memory, so one loop serves for both.
        const int64_t groups = c.group ? 2 : W * H, size = (int64_t)xv.size() / groups;
        for (int64_t g = 0; g < groups; ++g) {
            double mean = 0, var = 0;
            for (int64_t i = 0; i < size; ++i) {
                mean += xv[g * size + i];
            }
            mean /= size;
            for (int64_t i = 0; i < size; ++i) {
                var += (xv[g * size + i] - mean) * (xv[g * size + i] - mean);
            }
            // Divides by the number of values and not by one less, as these norms are defined.
            var /= size;
            for (int64_t i = 0; i < size; ++i) {
                const int64_t at = g * size + i;
                // An image stores 4 pixels per channel, so value 9 belongs to channel 9 / 4 = 2. A
                // row has one value per channel, so value 9 belongs to channel 9 % 4 = 1.
                const int64_t ch = c.group ? at / (W * H) : at % C;
                double v = (xv[at] - mean) / std::sqrt(var + 1e-6);
                if (c.applied) {
                    // A missing weight counts as 1 and a missing bias as 0, which covers the layer
                    // norm that has a weight only.
                    v = v * (c.weight ? wv[ch] : 1.0) + (c.bias ? bv[ch] : 0.0);
                }
                want[at] = (float)v;
            }
        }
        EXPECT_LT(nmse(got, want), 1e-9) << c.name;
    }
}

TEST(Helpers, TimestepEmbeddingScalesTimesteps) {
    GraphHarness h;
    const std::vector<float> t = {0.5f, 3.0f};
    const int dim = 8, max_period = 10000;
    const float factor = 1000.0f;
    const auto got = h.compute(ggml_ext_timestep_embedding(h.ctx(), h.input(t, 2), dim, max_period, factor));
    std::vector<float> want;
    for (float ts : t) {
        std::vector<float> row(dim);
        for (int j = 0; j < dim / 2; ++j) {
            // With 8 outputs and a period of 10000 the four frequencies are 1, 0.1, 0.01 and
            // 0.001.
            const double freq = std::exp(-std::log((double)max_period) * j / (dim / 2));
            // Cosines fill the first half of the row and sines the second.
            row[j] = (float)std::cos(ts * factor * freq);
            row[j + dim / 2] = (float)std::sin(ts * factor * freq);
        }
        want.insert(want.end(), row.begin(), row.end());
    }
    // The phase reaches 3 * 1000 = 3000, where neighbouring floats are about 2.4e-4 apart. The
    // sines and cosines inherit that error, so the bound is absolute and fairly wide.
    EXPECT_LT(test::max_abs_diff(got, want), 2e-3);
}

TEST(Helpers, ConstantsAndSwiglu) {
    GraphHarness h;
    expect_shape(ggml_ext_full(h.ctx(), 2, 3, 1, 1, 2.5f), {2, 3});
    EXPECT_EQ(h.compute(ggml_ext_full(h.ctx(), 2, 3, 1, 1, 2.5f)), std::vector<float>(6, 2.5f));
    GraphHarness h2;
    // The input holds random values, so a result of ones shows that only its shape was used.
    ggml_tensor* like = h2.input(random_values(6, 9), 3, 2);
    EXPECT_EQ(h2.compute(ggml_ext_ones_like(h2.ctx(), like)), std::vector<float>(6, 1.0f));
    GraphHarness h3;
    EXPECT_EQ(h3.compute(ggml_ext_zeros(h3.ctx(), 4, 1, 1, 1)), std::vector<float>(4, 0.0f));

    // swiglu: x = [a | b] along dimension 0 -> a * silu(b) (flag 0) or b * silu(a) (flag 1)
    const auto xv = random_values(8, 10, -3.0f, 3.0f);
    for (bool flag : {false, true}) {
        GraphHarness g;
        const auto got = g.compute(ggml_ext_swiglu(g.ctx(), g.input(xv, 4, 2), flag));
        std::vector<float> want;
        for (int r = 0; r < 2; ++r) {
            for (int i = 0; i < 2; ++i) {
                const float a = xv[r * 4 + i], b = xv[r * 4 + 2 + i];
                // For a row a0, a1, b0, b1 the gate is the half that goes through silu, b with the
                // flag clear and a with it set. silu(g) is g / (1 + exp(-g)).
                const float gate = flag ? a : b, value = flag ? b : a;
                want.push_back(value * gate / (1.0f + std::exp(-gate)));
            }
        }
        EXPECT_LT(test::max_abs_diff(got, want), 1e-5) << "flag " << flag;
    }
}

TEST(Helpers, ModeProductAndKronecker) {
    const int64_t ne[4] = {2, 3, 4, 2};
    const auto av = random_values(48, 11);
    // Dimension 0 varies fastest, as in ggml: with sizes 2, 3, 4, 2 the entry (1, 2, 0, 0) is
    // value 2 * 2 + 1 = 5.
    auto at = [&](int64_t i0, int64_t i1, int64_t i2, int64_t i3) {
        return av[((i3 * ne[2] + i2) * ne[1] + i1) * ne[0] + i0];
    };
    for (int mode = 0; mode < 4; ++mode) {
        // The matrix is [K, 5]. K must equal the size of the dimension it is applied to, and 5
        // takes that size's place. No dimension of the tensor is 5 long, so a product along the
        // wrong one changes the shape.
        const int64_t K = ne[mode], M = 5;
        const auto bv = random_values(K * M, 12 + mode);
        GraphHarness h;
        ggml_tensor* y = ggml_ext_mul_n_mode(h.ctx(), h.input(av, ne[0], ne[1], ne[2], ne[3]), h.input(bv, K, M), mode);
        int64_t out_ne[4] = {ne[0], ne[1], ne[2], ne[3]};
        out_ne[mode] = M;
        expect_shape(y, {out_ne[0], out_ne[1], out_ne[2], out_ne[3]});
        std::vector<float> want;
        for (int64_t i3 = 0; i3 < out_ne[3]; ++i3) {
            for (int64_t i2 = 0; i2 < out_ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < out_ne[1]; ++i1) {
                    for (int64_t i0 = 0; i0 < out_ne[0]; ++i0) {
                        int64_t idx[4] = {i0, i1, i2, i3};
                        // The output index along the mode selects the matrix row. It is saved
                        // first because the loop below reuses its slot to run over the K source
                        // positions.
                        const int64_t m = idx[mode];
                        double s = 0;
                        for (int64_t k = 0; k < K; ++k) {
                            idx[mode] = k;
                            s += at(idx[0], idx[1], idx[2], idx[3]) * bv[m * K + k];
                        }
                        want.push_back((float)s);
                    }
                }
            }
        }
        EXPECT_LT(nmse(h.compute(y), want), 1e-10) << "mode " << mode;
    }

    GraphHarness h;
    const auto a2 = random_values(4, 20), b2 = random_values(6, 21);  // a [2, 2], b [3, 2]
    const auto got = h.compute(ggml_ext_kronecker(h.ctx(), h.input(a2, 2, 2), h.input(b2, 3, 2)));
    std::vector<float> want(6 * 4);
    for (int64_t r = 0; r < 4; ++r) {
        for (int64_t c = 0; c < 6; ++c) {
            // The quotients select the entry of a, the remainders the entry of b. Row 3, column 4
            // is a at row 1, column 1 times b at row 1, column 1.
            want[r * 6 + c] = a2[(r / 2) * 2 + c / 3] * b2[(r % 2) * 3 + c % 3];
        }
    }
    EXPECT_LT(nmse(got, want), 1e-12);
}

// ---------------------------------------------------------------------------------------------
// Views, permutes, splits and pads (index maps)

TEST(Views, TorchPermuteSliceChunkAndConcat) {
    const int64_t ne[4] = {2, 3, 4, 5};
    std::vector<float> xv(120);
    for (size_t i = 0; i < xv.size(); ++i) {
        // A value equals its own position, so a misplaced element is noticed and the comparisons
        // can be exact.
        xv[i] = (float)i;
    }
    {  // torch permute (1, 2, 0, 3): result [ne1, ne2, ne0, ne3]
        GraphHarness h;
        // Position k of the arguments names the source dimension that becomes dimension k, as in
        // torch. ggml_permute reads its arguments the other way round, as destinations.
        ggml_tensor* y = ggml_ext_torch_permute(h.ctx(), h.input(xv, 2, 3, 4, 5), 1, 2, 0, 3);
        expect_shape(y, {3, 4, 2, 5});
        const auto got = h.compute(y);
        for (int64_t i3 = 0; i3 < 5; ++i3)
            for (int64_t j2 = 0; j2 < 2; ++j2)
                for (int64_t j1 = 0; j1 < 4; ++j1)
                    for (int64_t j0 = 0; j0 < 3; ++j0) {
                        const float src = xv[((i3 * 4 + j1) * 3 + j0) * 2 + j2];
                        ASSERT_EQ(got[((i3 * 2 + j2) * 4 + j1) * 3 + j0], src);
                    }
    }
    struct SliceCase {
        int dim;
        int64_t start, end, want_start, want_len;
    };
    // Negative bounds count from the end: start -1 of the 4 entries in dimension 2 is 3, end -1 of
    // the 3 entries in dimension 1 is 2, and start -5 of the 5 entries in dimension 3 is 0. The
    // end is exclusive.
    for (SliceCase c : {SliceCase{2, -1, 4, 3, 1}, SliceCase{1, 1, -1, 1, 1}, SliceCase{3, -5, 5, 0, 5}}) {
        GraphHarness h;
        ggml_tensor* y = ggml_ext_slice(h.ctx(), h.input(xv, 2, 3, 4, 5), c.dim, c.start, c.end);
        EXPECT_EQ(y->ne[c.dim], c.want_len);
        const auto got = h.compute(y);
        size_t at = 0;
        for (int64_t i3 = 0; i3 < y->ne[3]; ++i3)
            for (int64_t i2 = 0; i2 < y->ne[2]; ++i2)
                for (int64_t i1 = 0; i1 < y->ne[1]; ++i1)
                    for (int64_t i0 = 0; i0 < y->ne[0]; ++i0) {
                        int64_t idx[4] = {i0, i1, i2, i3};
                        // Only the sliced dimension is shifted; the others keep their source
                        // index.
                        idx[c.dim] += c.want_start;
                        ASSERT_EQ(got[at++], xv[((idx[3] * 4 + idx[2]) * 3 + idx[1]) * 2 + idx[0]]);
                    }
    }
    {  // extent 1: x itself, whatever the range
        GraphHarness h;
        ggml_tensor* x = h.input(std::vector<float>(6), 6, 1);
        // Compares pointers: no node is added, and the range 7 to 9 is not checked against the
        // single entry.
        EXPECT_EQ(ggml_ext_slice(h.ctx(), x, 1, 7, 9), x);
    }
    {  // chunk along dim 2 then concatenate: the original back
        GraphHarness h;
        auto parts = ggml_ext_chunk(h.ctx(), h.input(xv, ne[0], ne[1], ne[2], ne[3]), 2, 2, false);
        ASSERT_EQ(parts.size(), 2u);
        expect_shape(parts[1], {2, 3, 2, 5});
        // A vector of its own, because joining rewrites the list it is given, as the next block
        // checks.
        std::vector<ggml_tensor*> list = {parts[0], parts[1]};
        EXPECT_EQ(h.compute(ggml_ext_vec_concat(h.ctx(), list, 2)), xv);
    }
    {  // five pieces along dimension 0, joined pairwise, in order
        GraphHarness h;
        std::vector<ggml_tensor*> list;
        std::vector<float> want;
        for (int i = 0; i < 5; ++i) {
            // Piece i is one wide and two high, with i in the first row and 10 + i in the second.
            // Five is odd, so a round of pairwise joins leaves one piece over, which must keep its
            // place.
            list.push_back(h.input({(float)i, (float)(10 + i)}, 1, 2));
        }
        ggml_tensor* y = ggml_ext_vec_concat(h.ctx(), list, 0);
        // The list is used up by the call and left with the joined tensor as its one entry.
        EXPECT_EQ(list.size(), 1u);
        EXPECT_EQ(list[0], y);
        EXPECT_EQ(h.compute(y), (std::vector<float>{0, 1, 2, 3, 4, 10, 11, 12, 13, 14}));
    }
}

TEST(Views, BrokenContractsAbort) {
    GraphHarness h;
    // With 6 entries, splitting into 4 pieces leaves a remainder. The permutation further down
    // names dimension 0 twice.
    ggml_tensor* x = h.input(std::vector<float>(6), 6);
    // The expected texts are parts of the abort messages, so rewording an assertion means changing
    // it here as well.
    test::expect_ggml_abort([&] { ggml_ext_chunk(h.ctx(), x, 0, 0); }, "GGML_ASSERT(num > 0) failed");
    test::expect_ggml_abort([&] { ggml_ext_chunk(h.ctx(), x, 4, 0); }, "x->ne[dim] % num == 0");
    test::expect_ggml_abort([&] { ggml_ext_torch_permute(h.ctx(), x, 0, 0, 1, 2); },
                            "Invalid permute input: must be a permutation of 0-3");
    // A start of 2 with an end of 0 makes an empty range, which is refused and not returned as an
    // empty view.
    test::expect_ggml_abort([&] { ggml_ext_slice(h.ctx(), x, 0, 2, 0); }, "GGML_ASSERT(end > start) failed");
}

TEST(Views, SplitFusedProjections) {
    const int64_t C = 2, L = 3, N = 2;
    std::vector<float> xv(3 * C * L * N);
    for (size_t i = 0; i < xv.size(); ++i) {
        xv[i] = (float)i;
    }
    GraphHarness h;
    auto qkv = split_qkv(h.ctx(), h.input(xv, 3 * C, L, N));
    for (int part = 0; part < 3; ++part) {
        GraphHarness g;
        auto parts = split_qkv(g.ctx(), g.input(xv, 3 * C, L, N));
        // The fused dimension is 3 * 2 = 6 long, and a part keeps 2 of these while the token and
        // batch sizes stay the same.
        expect_shape(parts[part], {C, L, N});
        const auto got = g.compute(parts[part]);
        for (int64_t n = 0; n < N; ++n)
            for (int64_t l = 0; l < L; ++l)
                for (int64_t c = 0; c < C; ++c) {
                    // Within the 6 values of a token, part 1 holds values 2 and 3. The exact
                    // comparison works because the input counts up.
                    ASSERT_EQ(got[(n * L + l) * C + c], xv[(n * L + l) * 3 * C + part * C + c]) << part;
                }
    }
    // dim 2: [a, b, 3f, e], part k holds slices [k f, (k + 1) f) of dimension 2
    const int64_t a = 2, b = 2, f = 2, e = 2;
    std::vector<float> yv(a * b * 3 * f * e);
    for (size_t i = 0; i < yv.size(); ++i) {
        yv[i] = (float)i;
    }
    for (int part = 0; part < 3; ++part) {
        GraphHarness g;
        auto parts = ggml_ext_split_qkv_dim2(g.ctx(), g.input(yv, a, b, 3 * f, e));
        // Dimension 2 shrinks from 6 to 2; the others are untouched.
        expect_shape(parts[part], {a, b, f, e});
        const auto got = g.compute(parts[part]);
        size_t at = 0;
        for (int64_t i3 = 0; i3 < e; ++i3)
            for (int64_t i2 = 0; i2 < f; ++i2)
                for (int64_t i1 = 0; i1 < b; ++i1)
                    for (int64_t i0 = 0; i0 < a; ++i0) {
                        // One step in dimension 3 passes over all three parts, hence 3 * f, while
                        // the part number moves the start by f within it.
                        ASSERT_EQ(got[at++], yv[((i3 * 3 * f + part * f + i2) * b + i1) * a + i0]);
                    }
    }
}

TEST(Pads, FrontBackAndCircular) {
    const int64_t W = 3, H = 2;
    std::vector<float> xv(W * H);
    for (size_t i = 0; i < xv.size(); ++i) {
        // Values start at 1, so a zero in the result can only come from padding.
        xv[i] = (float)(i + 1);
    }
    // Builds the expected picture by walking the padded area in source coordinates: negative
    // positions lie in the front padding, positions from W or H on in the back padding.
    auto expected = [&](int lp0, int rp0, int lp1, int rp1, bool cx, bool cy) {
        std::vector<float> out;
        for (int64_t y = -lp1; y < H + rp1; ++y) {
            for (int64_t x = -lp0; x < W + rp0; ++x) {
                int64_t sx = x, sy = y;
                const bool in_x = sx >= 0 && sx < W, in_y = sy >= 0 && sy < H;
                // C++ keeps the sign in a remainder, so W is added before the second one: x = -1
                // gives -1, then 2, the last of the 3 columns.
                if (!in_x && cx)
                    sx = (sx % W + W) % W;
                if (!in_y && cy)
                    sy = (sy % H + H) % H;
                // Tested after the wrapping: with x circular and y not, a corner still lies
                // outside in y and becomes 0.
                const bool ok = sx >= 0 && sx < W && sy >= 0 && sy < H;
                out.push_back(ok ? xv[sy * W + sx] : 0.0f);
            }
        }
        return out;
    };
    struct Case {
        const char* name;
        int lp0, rp0, lp1, rp1;
        bool cx, cy, refuse;
    };
    // The fourth number pairs cover uneven amounts on the two sides of an axis, so front and back
    // cannot be swapped unnoticed.
    for (Case c :
         {Case{"back zeros", 0, 2, 0, 1, false, false, false}, Case{"front zeros", 2, 1, 1, 0, false, false, false},
          Case{"front zeros, backend without front pad", 2, 1, 1, 0, false, false, true},
          Case{"circular both", 1, 1, 1, 1, true, true, false},
          Case{"circular x, zeros y", 1, 1, 1, 1, true, false, false},
          Case{"circular y, zeros x", 1, 0, 1, 1, false, true, false}}) {
        // The refusing case expects the same picture as the one before it, so the helper has to
        // pad without the operation the backend turns down.
        test::RefusingBackend refusing({GGML_OP_PAD});
        GraphHarness h(c.refuse ? refusing.get() : nullptr);
        ggml_tensor* y = ggml_ext_pad_ext(h.ctx(), h.backend(), h.input(xv, W, H), c.lp0, c.rp0, c.lp1, c.rp1, 0, 0, 0,
                                          0, c.cx, c.cy);
        EXPECT_EQ(h.compute(y), expected(c.lp0, c.rp0, c.lp1, c.rp1, c.cx, c.cy)) << c.name;
    }
    GraphHarness h;
    // This form takes one amount per dimension and adds it at the back: 1 and 1 turn the 3 x 2
    // input into 4 x 3, with nothing in front.
    EXPECT_EQ(h.compute(ggml_ext_pad(h.ctx(), h.input(xv, W, H), 1, 1, 0, 0, true, true)),
              expected(0, 1, 0, 1, true, true));
}

// ---------------------------------------------------------------------------------------------
// Cast to F32

// A one-byte float weight (an I8 tensor marked with its kind) is decoded, never converted as
// integers: all 256 bytes of both kinds against PyTorch's float8_e4m3fn / float8_e5m2 conversions
// (tests/fixtures/model_io/fp8_*_torch.f32; NaNs by sign and class) at 1 and 3 threads. An unmarked
// I8 tensor is no float and stops at the assertion.
TEST(CastF32, DecodesMarkedOneByteFloatsExactly) {
    std::vector<uint8_t> bytes(256);
    for (int i = 0; i < 256; ++i) {
        // Each byte value occurs once, at its own index, so entry i of the reference table is the
        // decoding of byte i.
        bytes[(size_t)i] = (uint8_t)i;
    }
    for (auto [kind, table] :
         {std::pair{GGML_TYPE_F8_E4M3, "fp8_e4m3_torch.f32"}, std::pair{GGML_TYPE_F8_E5M2, "fp8_e5m2_torch.f32"}}) {
        std::vector<float> want(256);
        std::ifstream in(std::string(TAVRIN_FIXTURE_DIR) + "/model_io/" + table, std::ios::binary);
        ASSERT_TRUE(in.read(reinterpret_cast<char*>(want.data()), 256 * sizeof(float))) << table;
        // The 8 rows do not divide evenly among 3 threads, so uneven shares are covered as well.
        for (int threads : {1, 3}) {
            SCOPED_TRACE(std::string(table) + " threads " + std::to_string(threads));
            GraphHarness h(nullptr, threads);
            ggml_tensor* x = h.input_raw(GGML_TYPE_I8, bytes.data(), bytes.size(), 32, 8);
            // The mark has to be set before the cast is built, since the cast decides from it how
            // to read the I8 bytes.
            ASSERT_TRUE(tavrin_tensor_mark_fp8(x, kind));
            ggml_tensor* y = ggml_ext_cast_f32(h.ctx(), h.backend(), x);
            EXPECT_EQ(y->type, GGML_TYPE_F32);
            expect_shape(y, {32, 8});
            const std::vector<float> got = h.compute(y);
            ASSERT_EQ(got.size(), 256u);
            for (size_t i = 0; i < 256; ++i) {
                // NaN never compares equal and its payload bits may differ, so only its sign and
                // the fact that it is NaN are checked.
                if (std::isnan(want[i])) {
                    EXPECT_TRUE(std::isnan(got[i]) && std::signbit(got[i]) == std::signbit(want[i])) << i;
                } else {
                    // Compares bits and not values, so that -0 and +0 count as different.
                    EXPECT_EQ(0, std::memcmp(&got[i], &want[i], sizeof(float))) << i << ": " << got[i];
                }
            }
        }
    }
    // The lambda builds the cast but computes nothing, so the abort has to come while the graph is
    // built.
    test::expect_ggml_abort(
        [&] {
            GraphHarness h;
            ggml_ext_cast_f32(h.ctx(), h.backend(), h.input_raw(GGML_TYPE_I8, bytes.data(), bytes.size(), 256));
        },
        "no conversion to F32 for this tensor type");
}

TEST(CastF32, DecodesFloatAndBlockQuantisedTypes) {
    // Q8_0: 32 values per block as d (F16) and 32 int8 q, value d * q.
    // Q4_0: d (F16) and 16 bytes of 4-bit q (low nibbles first), value d * (q - 8).
    const int64_t blocks = 3, n = 32 * blocks;
    std::vector<uint8_t> q8, q4;
    std::vector<float> want8, want4;
    std::mt19937 gen(42);
    for (int64_t b = 0; b < blocks; ++b) {
        // The three blocks get different scales, about 0.05, 0.1 and 0.15, so a decoder that
        // reuses the first block's scale fails.
        const float d = 0.05f * (float)(b + 1);
        const ggml_fp16_t dh = ggml_fp32_to_fp16(d);
        // The block stores the scale as a half, so the expected values must use the rounded scale
        // and not 0.05 itself.
        const float dr = ggml_fp16_to_fp32(dh);
        // The two bytes of the scale open the block and the 32 values follow, which makes 34 bytes
        // per block; the Q4_0 block below has 18.
        q8.insert(q8.end(), reinterpret_cast<const uint8_t*>(&dh), reinterpret_cast<const uint8_t*>(&dh) + 2);
        q4.insert(q4.end(), reinterpret_cast<const uint8_t*>(&dh), reinterpret_cast<const uint8_t*>(&dh) + 2);
        for (int i = 0; i < 32; ++i) {
            // The remainder runs from 0 to 254, so q covers -127 to 127 and -128 does not occur.
            const int8_t q = (int8_t)((int)(gen() % 255) - 127);
            q8.push_back((uint8_t)q);
            want8.push_back(dr * q);
        }
        uint8_t nib[32];
        for (auto& v : nib) {
            v = (uint8_t)(gen() % 16);
        }
        for (int i = 0; i < 16; ++i) {
            // Byte i holds value i in its low half and value i + 16 in its high half: nibbles 3
            // and 10 give 0xA3.
            q4.push_back((uint8_t)(nib[i] | (nib[i + 16] << 4)));
        }
        for (int i = 0; i < 32; ++i) {
            want4.push_back(dr * ((int)nib[i] - 8));
        }
    }
    std::vector<ggml_fp16_t> f16(n);
    std::vector<float> want16(n);
    const auto src16 = random_values(n, 31);
    for (int64_t i = 0; i < n; ++i) {
        f16[i] = ggml_fp32_to_fp16(src16[i]);
        // Converted back from the half, so the expected value already includes the rounding and
        // the cast can be compared exactly.
        want16[i] = ggml_fp16_to_fp32(f16[i]);
    }
    struct Case {
        ggml_type type;
        const void* bytes;
        size_t size;
        const std::vector<float>* want;
    };
    for (Case c :
         {Case{GGML_TYPE_Q8_0, q8.data(), q8.size(), &want8}, Case{GGML_TYPE_Q4_0, q4.data(), q4.size(), &want4},
          Case{GGML_TYPE_F16, f16.data(), f16.size() * 2, &want16}}) {
        for (const char* device : {"", "Vulkan0"}) {  // conversion copy, and the gathered row
            test::RefusingBackend named({}, device);
            // The named backend has an empty refusal list, so the device's name is what can send
            // the cast down the other route.
            GraphHarness h(*device ? named.get() : nullptr);
            // A quantised row must hold whole blocks of 32 values; here a row is exactly one
            // block.
            ggml_tensor* x = h.input_raw(c.type, c.bytes, c.size, 32, blocks);
            ggml_tensor* y = ggml_ext_cast_f32(h.ctx(), h.backend(), x);
            EXPECT_EQ(y->type, GGML_TYPE_F32);
            expect_shape(y, {32, blocks});
            // Exact equality, with no tolerance: both routes have to decode to the very same
            // floats.
            EXPECT_EQ(h.compute(y), *c.want) << ggml_type_name(c.type) << " on '" << device << "'";
        }
    }
}
