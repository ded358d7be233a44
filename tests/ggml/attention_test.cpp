// The CPU attention kernel against PyTorch's scaled_dot_product_attention
// (tests/fixtures/core/cpu_attention.safetensors, made by tools/fixtures/make_cpu_attention_fixtures.py)
// and against a double-precision softmax, on every instruction set the machine has. The nodes run
// on the test's own threads, the way the CPU backend shares them out.
#include "ggml-tavrin-cpu-attention.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/fixture_file.h"
#include "ggml-cpp.h"

using test::FixtureFile;
using test::FixtureTensor;

namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();

const std::vector<tavrin_cpu_isa> kIsas = {TAVRIN_CPU_ISA_SCALAR, TAVRIN_CPU_ISA_AVX2, TAVRIN_CPU_ISA_AVX512};

class Context {
public:
    Context() : ctx_(ggml_init({64u << 20, nullptr, false})) {}
    ~Context() { ggml_free(ctx_); }
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;
    ggml_context* get() { return ctx_; }

private:
    ggml_context* ctx_;
};

ggml_tensor* tensor_of(ggml_context* ctx, const std::vector<float>& values, int64_t ne0, int64_t ne1, int64_t ne2,
                       int64_t ne3, ggml_type type = GGML_TYPE_F32) {
    ggml_tensor* t = ggml_new_tensor_4d(ctx, type, ne0, ne1, ne2, ne3);
    EXPECT_EQ((size_t)ggml_nelements(t), values.size());
    if (type == GGML_TYPE_F32) {
        std::copy(values.begin(), values.end(), static_cast<float*>(t->data));
    } else {
        ggml_fp32_to_fp16_row(values.data(), static_cast<ggml_fp16_t*>(t->data), (int64_t)values.size());
    }
    return t;
}

// Runs the node on nth threads: share 0 here, the others on threads of their own.
std::vector<float> run(ggml_tensor* node, int nth) {
    std::vector<std::thread> threads;
    for (int i = 1; i < nth; ++i) {
        threads.emplace_back(tavrin_cpu_attention_compute, node, i, nth);
    }
    tavrin_cpu_attention_compute(node, 0, nth);
    for (auto& t : threads) {
        t.join();
    }
    const float* out = static_cast<const float*>(node->data);
    return std::vector<float>(out, out + ggml_nelements(node));
}

double max_abs_diff(const std::vector<float>& got, const std::vector<double>& want) {
    EXPECT_EQ(got.size(), want.size());
    double m = 0.0;
    for (size_t i = 0; i < got.size() && i < want.size(); ++i) {
        m = std::max(m, std::fabs((double)got[i] - want[i]));
        if (std::isnan(got[i])) {
            return kInf;
        }
    }
    return m;
}

// ---------------------------------------------------------------------------------------------
// Against PyTorch

struct TorchCase {
    const char* name;
    int64_t heads;
};

class CpuAttentionTorch : public ::testing::TestWithParam<TorchCase> {};

TEST_P(CpuAttentionTorch, MatchesScaledDotProductAttention) {
    static const FixtureFile f("core/cpu_attention.safetensors");
    const TorchCase& c = GetParam();
    const std::string p = std::string("attn.") + c.name + ".";
    const FixtureTensor fq = f.get(p + "q"), fk = f.get(p + "k"), fv = f.get(p + "v"), want = f.get(p + "out");
    const std::vector<double> want_d(want.values.begin(), want.values.end());
    for (tavrin_cpu_isa isa : kIsas) {
        for (int nth : {1, 3, 8}) {
            SCOPED_TRACE(testing::Message() << "isa " << tavrin_cpu_resolve_isa(isa) << " threads " << nth);
            Context ctx;
            auto in = [&](const FixtureTensor& t) {
                return tensor_of(ctx.get(), t.values, t.ne_at(0), t.ne_at(1), t.ne_at(2), t.ne_at(3));
            };
            ggml_tensor* mask = f.has(p + "mask") ? in(f.get(p + "mask")) : nullptr;
            ggml_tensor* node = ggml_tavrin_cpu_attention_isa(ctx.get(), in(fq), in(fk), in(fv), mask,
                                                              1.0f / std::sqrt((float)fq.ne[0]), isa);
            ASSERT_NE(node, nullptr);
            EXPECT_EQ(node->ne[1], c.heads);
            EXPECT_LT(max_abs_diff(run(node, nth), want_d), 1e-5);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, CpuAttentionTorch,
                         ::testing::Values(TorchCase{"d8_q1", 2}, TorchCase{"d40_gqa_full", 2}, TorchCase{"d64_row", 1},
                                           TorchCase{"d80_k1", 2}, TorchCase{"d160_heads", 2},
                                           TorchCase{"d40_batch", 2}),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Against a double-precision softmax

enum class MaskKind {
    none,
    row,          // [L_k, 1, 1, 1]
    full,         // [L_k, L_q, 1, 1]
    heads_batch,  // [L_k, L_q, H * N, 1]: one slice per head of each batch item
    batch,        // [L_k, 1, 1, N]
};

struct Problem {
    int64_t dk, dv, Lq, Lk, H, Hkv, N;
    MaskKind mask_kind;
    ggml_type kv_type;
    float spread;  // query magnitude: large values test the running-maximum rescaling
    std::vector<float> q, k, v, mask;
    int64_t m1 = 1, m2 = 1, m3 = 1;

    Problem(int64_t dk_, int64_t dv_, int64_t Lq_, int64_t Lk_, int64_t H_, int64_t Hkv_, int64_t N_,
            MaskKind mask_kind_ = MaskKind::none, ggml_type kv_type_ = GGML_TYPE_F32, float spread_ = 1.0f)
        : dk(dk_),
          dv(dv_),
          Lq(Lq_),
          Lk(Lk_),
          H(H_),
          Hkv(Hkv_),
          N(N_),
          mask_kind(mask_kind_),
          kv_type(kv_type_),
          spread(spread_) {}

    void fill(uint32_t seed) {
        std::mt19937 gen(seed);
        std::normal_distribution<float> dist;
        q.resize(dk * Lq * H * N);
        k.resize(dk * Lk * Hkv * N);
        v.resize(dv * Lk * Hkv * N);
        for (auto& x : q) {
            x = dist(gen) * spread;
        }
        for (auto* t : {&k, &v}) {
            for (auto& x : *t) {
                x = dist(gen);
            }
        }
        if (kv_type == GGML_TYPE_F16) {  // the reference sees the values the kernel reads
            for (auto* t : {&k, &v}) {
                for (auto& x : *t) {
                    x = ggml_fp16_to_fp32(ggml_fp32_to_fp16(x));
                }
            }
        }
        switch (mask_kind) {
            case MaskKind::none:
                return;
            case MaskKind::row:
                break;
            case MaskKind::full:
                m1 = Lq;
                break;
            case MaskKind::heads_batch:
                m1 = Lq, m2 = H * N;
                break;
            case MaskKind::batch:
                m3 = N;
                break;
        }
        mask.resize(Lk * m1 * m2 * m3);
        std::uniform_real_distribution<float> u(0.0f, 1.0f);
        for (size_t i = 0; i < mask.size(); ++i) {
            mask[i] = u(gen) < 0.25f && i % Lk != 0 ? -kInf : dist(gen);
        }
    }

    const float* mask_row(int64_t i, int64_t h, int64_t n) const {
        const int64_t slice = m3 == 1 ? (n * H + h) % m2 : h % m2;
        const int64_t item = m3 == 1 ? 0 : n % m3;
        return mask.data() + ((item * m2 + slice) * m1 + (m1 == 1 ? 0 : i)) * Lk;
    }

    // out [dv, H, L_q, N]; rows with every key masked are 0.
    std::vector<double> reference(float scale) const {
        std::vector<double> out(dv * H * Lq * N, 0.0);
        std::vector<double> w(Lk);
        for (int64_t n = 0; n < N; ++n) {
            for (int64_t h = 0; h < H; ++h) {
                const int64_t hk = h / (H / Hkv);
                for (int64_t i = 0; i < Lq; ++i) {
                    const float* qr = q.data() + ((n * H + h) * Lq + i) * dk;
                    double mx = -INFINITY;
                    for (int64_t j = 0; j < Lk; ++j) {
                        const float* kr = k.data() + ((n * Hkv + hk) * Lk + j) * dk;
                        double s = 0.0;
                        for (int64_t c = 0; c < dk; ++c) {
                            s += (double)qr[c] * kr[c];
                        }
                        w[j] = s * scale + (mask.empty() ? 0.0 : mask_row(i, h, n)[j]);
                        mx = std::max(mx, w[j]);
                    }
                    if (mx == -INFINITY) {
                        continue;
                    }
                    double sum = 0.0;
                    for (double& x : w) {
                        x = std::exp(x - mx);
                        sum += x;
                    }
                    double* o = out.data() + ((n * Lq + i) * H + h) * dv;
                    for (int64_t j = 0; j < Lk; ++j) {
                        const float* vr = v.data() + ((n * Hkv + hk) * Lk + j) * dv;
                        for (int64_t c = 0; c < dv; ++c) {
                            o[c] += w[j] / sum * vr[c];
                        }
                    }
                }
            }
        }
        return out;
    }

    ggml_tensor* node(ggml_context* ctx, float scale, tavrin_cpu_isa isa) const {
        ggml_tensor* tm = mask.empty() ? nullptr : tensor_of(ctx, mask, Lk, m1, m2, m3);
        return ggml_tavrin_cpu_attention_isa(ctx, tensor_of(ctx, q, dk, Lq, H, N),
                                             tensor_of(ctx, k, dk, Lk, Hkv, N, kv_type),
                                             tensor_of(ctx, v, dv, Lk, Hkv, N, kv_type), tm, scale, isa);
    }
};

TEST(CpuAttention, MatchesDoubleSoftmaxOverShapes) {
    // Head widths on and off the vector sizes; 1, 57, 70, 77 and 300 queries and keys (partial query
    // and key blocks, several key blocks); grouped heads, batches, each mask layout and F16 keys.
    struct Case {
        int64_t dk, dv, Lq, Lk, H, Hkv, N;
        MaskKind mask;
        ggml_type kv;
        float spread;
    };
    const Case cases[] = {
        {8, 8, 1, 77, 2, 2, 1, MaskKind::none, GGML_TYPE_F32, 1.0f},
        {40, 40, 77, 300, 2, 1, 1, MaskKind::full, GGML_TYPE_F32, 1.0f},
        {40, 40, 300, 77, 1, 1, 2, MaskKind::batch, GGML_TYPE_F16, 1.0f},
        {64, 64, 70, 70, 4, 2, 2, MaskKind::heads_batch, GGML_TYPE_F32, 1.0f},
        {80, 80, 77, 1, 2, 2, 1, MaskKind::none, GGML_TYPE_F32, 1.0f},
        {160, 160, 70, 300, 2, 2, 1, MaskKind::row, GGML_TYPE_F16, 1.0f},
        {8, 24, 300, 300, 1, 1, 1, MaskKind::none, GGML_TYPE_F32, 1.0f},   // values wider than keys
        {40, 40, 70, 300, 1, 1, 1, MaskKind::full, GGML_TYPE_F32, 12.0f},  // scores in the hundreds
        {1, 1, 1, 1, 1, 1, 1, MaskKind::none, GGML_TYPE_F32, 1.0f},
        // A last 32-row tile ending inside its second half of 16, widths past whole 16-column
        // blocks (the transposes of the query tile and the output), a second short key block.
        {20, 36, 57, 130, 2, 1, 2, MaskKind::none, GGML_TYPE_F32, 1.0f},
        // Heads of 128 over several key blocks (128 keys each), F16 keys: 13 tiles of 16 rows, on
        // one thread in two runs of tiles that share each key block, the second shorter, its last
        // tile half full.
        {128, 128, 200, 500, 2, 1, 1, MaskKind::none, GGML_TYPE_F16, 1.0f},
        // Just past the widths of the 24-row tiles, an odd value width (chunks of 5 and 6 columns)
        // and a key count that ends inside a group of 6.
        {65, 41, 50, 203, 1, 1, 1, MaskKind::row, GGML_TYPE_F32, 1.0f},
        // 24-row tiles: 25 of them (on one thread four runs of up to 8), keys ending one past a
        // group of 4.
        {64, 64, 600, 97, 1, 1, 1, MaskKind::none, GGML_TYPE_F32, 1.0f},
        // A head whose packed keys and values exceed a thread's budget (16 MiB): packed block by
        // block for every tile (two here) instead of once.
        {256, 256, 9, 8300, 1, 1, 1, MaskKind::row, GGML_TYPE_F16, 1.0f},
    };
    uint32_t seed = 1;
    for (const Case& c : cases) {
        Problem p(c.dk, c.dv, c.Lq, c.Lk, c.H, c.Hkv, c.N, c.mask, c.kv, c.spread);
        p.fill(seed++);
        const float scale = 1.0f / std::sqrt((float)c.dk);
        const std::vector<double> want = p.reference(scale);
        for (tavrin_cpu_isa isa : kIsas) {
            SCOPED_TRACE(testing::Message()
                         << "d " << c.dk << "/" << c.dv << " L " << c.Lq << "x" << c.Lk << " heads " << c.H << "/"
                         << c.Hkv << " N " << c.N << " isa " << tavrin_cpu_resolve_isa(isa));
            Context ctx;
            ggml_tensor* node = p.node(ctx.get(), scale, isa);
            ASSERT_NE(node, nullptr);
            // One thread takes the longest runs of tiles per pass over the keys, four shorter ones.
            for (int nth : {1, 4}) {
                EXPECT_LT(max_abs_diff(run(node, nth), want), 1e-5) << "threads " << nth;
            }
        }
    }
}

TEST(CpuAttention, SameBitsOnAnyThreadCount) {
    // Query rows never mix, so neither the thread count nor the query block size it picks may
    // change a single bit.
    Problem p(40, 40, 77, 300, 3, 1, 2, MaskKind::heads_batch);
    p.fill(7);
    for (tavrin_cpu_isa isa : kIsas) {
        Context ctx;
        ggml_tensor* node = p.node(ctx.get(), 0.3f, isa);
        ASSERT_NE(node, nullptr);
        const std::vector<float> one = run(node, 1);
        EXPECT_LT(max_abs_diff(one, p.reference(0.3f)), 1e-5);
        for (int nth = 2; nth <= 8; ++nth) {
            EXPECT_EQ(run(node, nth), one) << "isa " << tavrin_cpu_resolve_isa(isa) << " threads " << nth;
        }
    }
}

TEST(CpuAttention, MaskedRows) {
    // 300 keys make two key blocks. Row 0: every key masked (zeros, as ggml's flash attention
    // gives). Row 1: the whole first block masked, so its running maximum starts at -inf. Row 2:
    // one key left, so the output is that key's value row.
    Problem p(16, 16, 3, 300, 1, 1, 1, MaskKind::full);
    p.fill(11);
    for (int64_t j = 0; j < p.Lk; ++j) {
        p.mask[0 * p.Lk + j] = -kInf;
        if (j < 256) {
            p.mask[1 * p.Lk + j] = -kInf;
        }
        p.mask[2 * p.Lk + j] = j == 280 ? 0.5f : -kInf;
    }
    const std::vector<double> want = p.reference(0.25f);
    for (tavrin_cpu_isa isa : kIsas) {
        SCOPED_TRACE(testing::Message() << "isa " << tavrin_cpu_resolve_isa(isa));
        Context ctx;
        ggml_tensor* node = p.node(ctx.get(), 0.25f, isa);
        ASSERT_NE(node, nullptr);
        const std::vector<float> got = run(node, 2);
        EXPECT_LT(max_abs_diff(got, want), 1e-5);
        for (int64_t c = 0; c < 16; ++c) {
            EXPECT_EQ(got[c], 0.0f);
            EXPECT_NEAR(got[2 * 16 + c], p.v[280 * 16 + c], 1e-6);
        }
    }
}

TEST(CpuAttention, RefusesOperandsOfOtherForms) {
    Context ctx;
    ggml_context* c = ctx.get();
    auto t = [&](ggml_type type, int64_t a, int64_t b, int64_t h, int64_t n) {
        return ggml_new_tensor_4d(c, type, a, b, h, n);
    };
    ggml_tensor* q = t(GGML_TYPE_F32, 16, 5, 4, 2);
    ggml_tensor* k = t(GGML_TYPE_F32, 16, 7, 2, 2);
    ggml_tensor* v = t(GGML_TYPE_F32, 8, 7, 2, 2);
    ASSERT_NE(ggml_tavrin_cpu_attention(c, q, k, v, nullptr, 1.0f), nullptr);
    struct Bad {
        const char* what;
        ggml_tensor *q, *k, *v, *mask;
    };
    const Bad bad[] = {
        {"F16 queries", t(GGML_TYPE_F16, 16, 5, 4, 2), k, v, nullptr},
        {"quantized keys", q, t(GGML_TYPE_Q8_0, 32, 7, 2, 2), v, nullptr},
        {"key width", q, t(GGML_TYPE_F32, 8, 7, 2, 2), v, nullptr},
        {"value length", q, k, t(GGML_TYPE_F32, 8, 6, 2, 2), nullptr},
        {"heads not a multiple", t(GGML_TYPE_F32, 16, 5, 3, 2), k, v, nullptr},
        {"batch", q, t(GGML_TYPE_F32, 16, 7, 2, 1), t(GGML_TYPE_F32, 8, 7, 2, 1), nullptr},
        {"transposed rows", q, ggml_transpose(c, t(GGML_TYPE_F32, 7, 16, 2, 2)), v, nullptr},
        {"short mask rows", q, k, v, t(GGML_TYPE_F32, 6, 5, 1, 1)},
        {"mask rows", q, k, v, t(GGML_TYPE_F32, 7, 3, 1, 1)},
        {"mask slices", q, k, v, t(GGML_TYPE_F32, 7, 5, 3, 1)},
        {"mask batch", q, k, v, t(GGML_TYPE_F32, 7, 5, 1, 3)},
        {"empty", t(GGML_TYPE_F32, 16, 0, 4, 2), k, v, nullptr},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(ggml_tavrin_cpu_attention(c, b.q, b.k, b.v, b.mask, 1.0f), nullptr) << b.what;
    }
}

}  // namespace

// SageAttention and SOL attention: no backend computes them, but their builders' requirements stay
// as checks that answer the first failed condition, in the builders' order.
TEST(AttentionForms, SageAndSolChecksNameTheFailedCondition) {
    ggml_init_params params = {ggml_tensor_overhead() * 64, nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    ggml_context* c = ctx.get();
    auto t = [&](ggml_type type, int64_t d, int64_t l, int64_t heads) {
        return ggml_new_tensor_4d(c, type, d, l, heads, 1);
    };
    ggml_tensor* q = t(GGML_TYPE_F32, 64, 77, 24);
    ggml_tensor* k = t(GGML_TYPE_F32, 64, 300, 8);
    ggml_tensor* v = t(GGML_TYPE_F16, 64, 300, 8);
    const float scale = 0.125f, inf = INFINITY;
    EXPECT_EQ(ggml_tavrin_sage_attn_refusal(q, k, v, GGML_SAGE_ATTN_AUTO, scale), nullptr);
    EXPECT_EQ(ggml_tavrin_sage_attn_refusal(q, k, v, GGML_SAGE_ATTN_2_PLUS_PLUS, 1e-40f), nullptr);  // subnormal
    const struct {
        ggml_tensor *q, *k, *v;
        int mode;
        float scale;
        const char* condition;
    } sage[] = {
        {q, k, t(GGML_TYPE_F32, 64, 300, 8), 0, scale,
         "q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F16"},
        {ggml_permute(c, q, 0, 2, 1, 3), k, v, 0, scale,
         "ggml_is_contiguous(q) && ggml_is_contiguous(k) && ggml_is_contiguous(v)"},
        {t(GGML_TYPE_F32, 32, 77, 24), k, v, 0, scale, "q->ne[0] == k->ne[0] && ggml_are_same_shape(k, v)"},
        {q, k, t(GGML_TYPE_F16, 64, 299, 8), 0, scale, "q->ne[0] == k->ne[0] && ggml_are_same_shape(k, v)"},
        {q, t(GGML_TYPE_F32, 64, 300, 7), t(GGML_TYPE_F16, 64, 300, 7), 0, scale,
         "q->ne[2] % k->ne[2] == 0 && q->ne[3] == k->ne[3]"},
        {q, k, v, 0, 0.0f, "isfinite(scale) && scale > 0.0f"},
        {q, k, v, 0, -1.0f, "isfinite(scale) && scale > 0.0f"},
        {q, k, v, 0, inf, "isfinite(scale) && scale > 0.0f"},
        {q, k, v, 0, NAN, "isfinite(scale) && scale > 0.0f"},
        {q, k, v, 3, scale, "mode >= GGML_SAGE_ATTN_AUTO && mode <= GGML_SAGE_ATTN_2_PLUS_PLUS"},
        {q, k, v, -1, scale, "mode >= GGML_SAGE_ATTN_AUTO && mode <= GGML_SAGE_ATTN_2_PLUS_PLUS"},
    };
    for (const auto& s : sage) {
        const char* why = ggml_tavrin_sage_attn_refusal(s.q, s.k, s.v, s.mode, s.scale);
        ASSERT_NE(why, nullptr) << s.condition;
        EXPECT_STREQ(why, s.condition);
    }

    ggml_tensor* sq = t(GGML_TYPE_F32, 128, 16, 4);
    EXPECT_EQ(ggml_tavrin_sol_attn_refusal(sq, sq, sq, scale, -3.0f), nullptr);  // any finite tau
    const char* shape = "q->ne[0] == 128 && q->ne[1] > 0 && ggml_are_same_shape(q, k) && ggml_are_same_shape(q, v)";
    ggml_tensor* s64 = t(GGML_TYPE_F32, 64, 16, 4);
    EXPECT_STREQ(ggml_tavrin_sol_attn_refusal(s64, s64, s64, scale, 0.0f), shape);
    EXPECT_STREQ(ggml_tavrin_sol_attn_refusal(sq, t(GGML_TYPE_F32, 128, 8, 4), sq, scale, 0.0f), shape);
    ggml_tensor* empty = t(GGML_TYPE_F32, 128, 0, 4);
    EXPECT_STREQ(ggml_tavrin_sol_attn_refusal(empty, empty, empty, scale, 0.0f), shape);
    EXPECT_STREQ(ggml_tavrin_sol_attn_refusal(sq, sq, t(GGML_TYPE_F16, 128, 16, 4), scale, 0.0f),
                 "q->type == GGML_TYPE_F32 && k->type == GGML_TYPE_F32 && v->type == GGML_TYPE_F32");
    EXPECT_STREQ(ggml_tavrin_sol_attn_refusal(sq, sq, sq, scale, inf),
                 "isfinite(scale) && scale > 0.0f && isfinite(tau)");
    EXPECT_STREQ(ggml_tavrin_sol_attn_refusal(sq, sq, sq, 0.0f, 1.0f),
                 "isfinite(scale) && scale > 0.0f && isfinite(tau)");
}
