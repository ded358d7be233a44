// The rope application node against exact fused-multiply-add references
// (tests/fixtures/core/tensor_ops.safetensors, tools/fixtures/make_tensor_op_fixtures.py) and the
// closed forms of identity and quarter-turn tables; its reorder, strided inputs, refusals, and the
// same bits on every instruction family and thread count.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "common/fixture_file.h"
#include "common/graph_harness.h"
#include "ggml-tavrin-cpu-isa.h"
#include "ggml-tavrin-cpu-rope.h"

using test::FixtureFile;
using test::GraphHarness;

namespace {

// Checks a graph node that multiplies pairs of values in each attention head by 2x2 matrices from
// a table, and moves the heads outside the tokens. Tests with contiguous input go through run(),
// which builds a fresh graph, checks the output's shape and name, and returns the values; the
// strided and refusal tests build their own tensors. Expected values come from a fixture file
// loaded once at first use, from closed forms, or from the scalar family. The forced instruction
// family outlives a graph, so a test that forces one holds an IsaGuard.
const FixtureFile& fixtures() {
    static const FixtureFile f("core/tensor_ops.safetensors");
    return f;
}

// Stricter than comparing floats: +0 and -0 differ, and NaNs match only with equal payloads. The
// size test comes first so that memcmp cannot read past the shorter vector.
bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
    return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0;
}

// Restores the processor's instruction family when a test forced another.
struct IsaGuard {
    // Being a destructor, this also runs when a failed ASSERT returns from the test early, so
    // later tests do not inherit the forced family.
    ~IsaGuard() { tavrin_cpu_force_isa(TAVRIN_CPU_ISA_AUTO); }
};

// Families this processor lacks are left out, so the loops over this list test fewer variants
// there instead of failing.
std::vector<tavrin_cpu_isa> families() {
    std::vector<tavrin_cpu_isa> out;
    for (tavrin_cpu_isa isa : {TAVRIN_CPU_ISA_SCALAR, TAVRIN_CPU_ISA_AVX2, TAVRIN_CPU_ISA_AVX512}) {
        if (tavrin_cpu_isa_supported(isa)) {
            out.push_back(isa);
        }
    }
    return out;
}

// ne is [D, heads, tokens, batch]. The table has D/2 matrices per token and no batch dimension, so
// one table serves the whole batch. Heads and batch fold into the last output dimension: [40, 3,
// 5, 2] gives [40, 5, 6].
std::vector<float> run(const std::vector<float>& x, const std::vector<int64_t>& ne, const std::vector<float>& pe,
                       bool interleaved, int threads = 2) {
    GraphHarness h(nullptr, threads);
    ggml_tensor* xt = h.input(x, ne[0], ne[1], ne[2], ne[3]);
    ggml_tensor* pt = h.input(pe, 2, 2, ne[0] / 2, ne[2]);
    ggml_tensor* y = ggml_tavrin_cpu_rope_apply(h.ctx(), xt, pt, interleaved);
    EXPECT_NE(y, nullptr);
    EXPECT_EQ(y->ne[0], ne[0]);
    EXPECT_EQ(y->ne[1], ne[2]);
    EXPECT_EQ(y->ne[2], ne[1] * ne[3]);
    EXPECT_STREQ(y->name, "ROPE_APPLY");
    return h.compute(y);
}

// pe [2, 2, half, L] with every pair of every token the matrix [[c00, c10], [c01, c11]].
std::vector<float> uniform_table(int64_t half, int64_t L, float p00, float p10, float p01, float p11) {
    std::vector<float> pe;
    for (int64_t i = 0; i < half * L; ++i) {
        pe.insert(pe.end(), {p00, p10, p01, p11});
    }
    return pe;
}

// The added half keeps every element nonzero, so a lost sign or a zeroed value shows up, and at
// these small sizes each value is distinct and exact in a float.
std::vector<float> iota(size_t n) {
    std::vector<float> v(n);
    for (size_t i = 0; i < n; ++i) {
        v[i] = (float)i + 0.5f;
    }
    return v;
}

}  // namespace

TEST(CpuRopeApply, EqualsTheExactFusedMultiplyAdd) {
    IsaGuard guard;
    for (const char* name : {"d40", "d128"}) {
        const auto x = fixtures().get(std::string("rope.") + name + ".x");
        const auto pe = fixtures().get(std::string("rope.") + name + ".pe");
        for (bool interleaved : {true, false}) {
            // The two layouts pair different elements, 2j with 2j + 1 or j with j + D/2, so each
            // has its own reference for the same x and pe.
            const auto want =
                fixtures().get(std::string("rope.") + name + (interleaved ? ".interleaved" : ".halves")).values;
            for (tavrin_cpu_isa isa : families()) {
                ASSERT_TRUE(tavrin_cpu_force_isa(isa));
                for (int threads : {1, 3, 8}) {
                    EXPECT_TRUE(same_bits(run(x.values, x.ne, pe.values, interleaved, threads), want))
                        << name << " interleaved " << interleaved << " " << tavrin_cpu_isa_name(isa) << " threads "
                        << threads;
                }
            }
        }
    }
}

TEST(CpuRopeApply, IdentityTablesOnlyReorderAndQuarterTurnsSwap) {
    // x [4, 2, 3, 1] -> [4, 3, 2]: source row (head 1, token 2) lands in destination row 5.
    const std::vector<int64_t> ne = {4, 2, 3, 1};
    const std::vector<float> x = iota(24);
    for (bool interleaved : {true, false}) {
        const auto y = run(x, ne, uniform_table(2, 3, 1, 0, 0, 1), interleaved);
        for (int64_t h = 0; h < 2; ++h) {
            for (int64_t l = 0; l < 3; ++l) {
                for (int64_t i = 0; i < 4; ++i) {
                    // Source rows run head first, destination rows token first. Head 1 of token 0
                    // moves from row 1 to row 3, so y[12] is x[4] = 4.5.
                    EXPECT_EQ(y[(size_t)((l + 3 * h) * 4 + i)], x[(size_t)((l * 2 + h) * 4 + i)]);
                }
            }
        }
        EXPECT_EQ(y[5 * 4 + 1], x[(2 * 2 + 1) * 4 + 1]);
    }
    // Split halves with cos 0, sin 1: (x[j], x[j + D/2]) -> (-x[j + D/2], x[j]).
    const std::vector<int64_t> one = {8, 1, 1, 1};
    const std::vector<float> v = iota(8);
    // Each matrix is stored as the two factors of the first output, then the two of the second.
    // With 0, -1, 1, 0 and v = 0.5 to 7.5, split[0] is -v[4] = -4.5 and split[4] is v[0] = 0.5.
    auto split = run(v, one, uniform_table(4, 1, 0, -1, 1, 0), false);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(split[j], -v[j + 4]);
        EXPECT_EQ(split[j + 4], v[j]);
    }
    // Interleaved with [[0, -1], [1, 0]]: (x[2j], x[2j + 1]) -> (-x[2j + 1], x[2j]).
    auto pairs = run(v, one, uniform_table(4, 1, 0, -1, 1, 0), true);
    for (int j = 0; j < 4; ++j) {
        EXPECT_EQ(pairs[2 * j], -v[2 * j + 1]);
        EXPECT_EQ(pairs[2 * j + 1], v[2 * j]);
    }
}

TEST(CpuRopeApply, StridedOperandsGiveTheContiguousResult) {
    const auto x = fixtures().get("rope.d40.x");  // [40, 3, 5, 2]
    const auto pe = fixtures().get("rope.d40.pe");
    const auto want = fixtures().get("rope.d40.interleaved").values;
    // x stored with heads and tokens swapped, read back through a permuted view; pe stored with its
    // pairs and tokens swapped likewise.
    std::vector<float> xs(x.values.size()), ps(pe.values.size());
    const int64_t D = 40, H = 3, L = 5, B = 2;
    for (int64_t b = 0; b < B; ++b) {
        for (int64_t l = 0; l < L; ++l) {
            for (int64_t h = 0; h < H; ++h) {
                for (int64_t i = 0; i < D; ++i) {
                    // Storage order here is [D, L, H, B]. Head 1 of token 0 in batch 0 is row 5 in
                    // xs but row 1 in x.values.
                    xs[(size_t)(((b * H + h) * L + l) * D + i)] = x.values[(size_t)(((b * L + l) * H + h) * D + i)];
                }
            }
        }
    }
    for (int64_t l = 0; l < L; ++l) {
        for (int64_t j = 0; j < D / 2; ++j) {
            for (int c = 0; c < 4; ++c) {
                // The four factors of a matrix stay together; only the matrices move. Token 1,
                // pair 0 is matrix 20 in the fixture and matrix 1 in ps.
                ps[(size_t)((j * L + l) * 4 + c)] = pe.values[(size_t)((l * (D / 2) + j) * 4 + c)];
            }
        }
    }
    GraphHarness h;
    // The permute restores the logical shape [D, H, L, B] without moving data, so a token step is
    // now smaller than a head step.
    ggml_tensor* xt = ggml_permute(h.ctx(), h.input(xs, D, L, H, B), 0, 2, 1, 3);
    ggml_tensor* pt = ggml_permute(h.ctx(), h.input(ps, 2, 2, L, D / 2), 0, 1, 3, 2);
    ASSERT_FALSE(ggml_is_contiguous(xt));
    ggml_tensor* y = ggml_tavrin_cpu_rope_apply(h.ctx(), xt, pt, true);
    ASSERT_NE(y, nullptr);
    EXPECT_TRUE(same_bits(h.compute(y), want));

    // Elements a whole float apart but not adjacent: every other value of a wider row.
    GraphHarness h2;
    // The filler lies between the real values, so a kernel that ignored nb[0] and read adjacent
    // floats would give results far from the reference.
    std::vector<float> wide(x.values.size() * 2, 1e30f);
    for (size_t i = 0; i < x.values.size(); ++i) {
        wide[2 * i] = x.values[i];
    }
    ggml_tensor* w = h2.input(wide, 2 * D, H, L, B);
    ggml_tensor* xv = ggml_view_4d(h2.ctx(), w, D, H, L, B, w->nb[1], w->nb[2], w->nb[3], 0);
    // ggml_view_4d takes strides for dimensions 1 to 3 only and sets nb[0] to the element size, so
    // the 8-byte step has to be written by hand before the node is built.
    xv->nb[0] = 2 * sizeof(float);
    ggml_tensor* y2 = ggml_tavrin_cpu_rope_apply(h2.ctx(), xv, h2.input(pe.values, 2, 2, D / 2, L), true);
    ASSERT_NE(y2, nullptr);
    EXPECT_TRUE(same_bits(h2.compute(y2), want));
}

TEST(CpuRopeApply, LargeHeadsMatchTheScalarPath) {
    // The DiT shape: 24 heads of 128 over 4096 tokens -> [128, 4096, 24], the same bits on every
    // family (the exact references above pin the values).
    IsaGuard guard;
    const std::vector<int64_t> ne = {128, 24, 4096, 1};
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 2.0f);
    std::vector<float> x((size_t)(128 * 24 * 4096)), pe((size_t)(4 * 64 * 4096));
    for (auto& v : x) {
        v = dist(gen);
    }
    // These matrices are arbitrary, not rotations, so the comparison does not depend on any
    // relation between the four factors.
    for (auto& v : pe) {
        v = dist(gen);
    }
    // Scalar has to be forced before the two reference runs; otherwise they would use whichever
    // family was active and the comparison would lose its baseline.
    ASSERT_TRUE(tavrin_cpu_force_isa(TAVRIN_CPU_ISA_SCALAR));
    const auto want = run(x, ne, pe, true, 4);
    const auto want_halves = run(x, ne, pe, false, 4);
    for (tavrin_cpu_isa isa : families()) {
        ASSERT_TRUE(tavrin_cpu_force_isa(isa));
        EXPECT_TRUE(same_bits(run(x, ne, pe, true, 4), want)) << tavrin_cpu_isa_name(isa);
        EXPECT_TRUE(same_bits(run(x, ne, pe, false, 4), want_halves)) << tavrin_cpu_isa_name(isa);
    }
}

TEST(CpuRopeApply, OperandsOfOtherFormsAreRefusedWithTheCondition) {
    GraphHarness h;
    ggml_context* c = h.ctx();
    ggml_tensor* x = ggml_new_tensor_4d(c, GGML_TYPE_F32, 8, 2, 3, 1);
    ggml_tensor* pe = ggml_new_tensor_4d(c, GGML_TYPE_F32, 2, 2, 4, 3);
    // A null refusal means the operands are accepted. The cases below change one operand of this
    // accepted pair at a time.
    EXPECT_EQ(ggml_tavrin_cpu_rope_apply_refusal(x, pe), nullptr);
    const struct {
        ggml_tensor* x;
        ggml_tensor* pe;
        const char* condition;
    } cases[] = {
        {ggml_new_tensor_4d(c, GGML_TYPE_F16, 8, 2, 3, 1), pe, "a->type == GGML_TYPE_F32 && pe->type == GGML_TYPE_F32"},
        {x, ggml_new_tensor_4d(c, GGML_TYPE_F16, 2, 2, 4, 3), "a->type == GGML_TYPE_F32 && pe->type == GGML_TYPE_F32"},
        {ggml_new_tensor_4d(c, GGML_TYPE_F32, 7, 2, 3, 1), pe, "a->ne[0] % 2 == 0"},
        {x, ggml_new_tensor_4d(c, GGML_TYPE_F32, 4, 1, 4, 3), "pe->ne[0] == 2 && pe->ne[1] == 2"},
        {x, ggml_new_tensor_4d(c, GGML_TYPE_F32, 2, 2, 3, 3), "pe->ne[2] == a->ne[0]/2 && pe->ne[3] == a->ne[2]"},
        {x, ggml_new_tensor_4d(c, GGML_TYPE_F32, 2, 2, 4, 5), "pe->ne[2] == a->ne[0]/2 && pe->ne[3] == a->ne[2]"},
    };
    for (const auto& k : cases) {
        const char* why = ggml_tavrin_cpu_rope_apply_refusal(k.x, k.pe);
        ASSERT_NE(why, nullptr) << k.condition;
        // The text is compared in full, so rewording a condition in the kernel means changing it
        // in this table too.
        EXPECT_STREQ(why, k.condition);
        EXPECT_EQ(ggml_tavrin_cpu_rope_apply(c, k.x, k.pe, true), nullptr);
    }
}
