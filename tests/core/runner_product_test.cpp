// The product a runner's linear layers take on the CPU by default, per quantised weight type: the
// activations quantised per block to the type's dot-product type (Q8_0 weights on the own integer
// product, the other types on ggml's), checked against double-precision products of the
// dequantised weights with the activations quantised by that definition, and against the exact
// product of the same weights, which the default must be measurably away from. The exact F32
// option keeps the bits of the own F32 product for Q8_0 and changes nothing for the other types.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "../common/random_values.h"
#include "core/graph/ggml_extend.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "runner_test_util.h"

namespace {

using tavrin::Tensor;

constexpr int64_t kRows = 64, kOut = 48, kIn = 512;  // enough work for the own CPU product

// One linear layer y = W x on a weight of the given type, its bytes given.
class LinearRunner : public GGMLRunner {
public:
    LinearRunner(ggml_backend_t backend, std::shared_ptr<tavrin::StaticResidencyManager> manager, ggml_type type,
                 const std::vector<uint8_t>& bytes)
        : GGMLRunner(backend, manager) {
        w_ = ggml_new_tensor_2d(get_params_ctx(), type, kIn, kOut);  // [K, N] of the type
        ggml_set_name(w_, "lin.weight");
        EXPECT_TRUE(manager->add_params({w_}, backend));
        EXPECT_EQ(ggml_nbytes(w_), bytes.size());
        ggml_backend_tensor_set(w_, bytes.data(), 0, bytes.size());
    }
    std::string get_desc() override { return "linear"; }

    // F32 [N, M] for x F32 [K, M].
    std::optional<Tensor<float>> run(const Tensor<float>& x, int threads) {
        return compute(
            [&]() {
                ggml_cgraph* gf = new_graph_custom(64);
                ggml_tensor* y = ggml_ext_linear(compute_ctx(), make_input_tensor(x), w_, nullptr, false, 1.0f, true);
                ggml_build_forward_expand(gf, y);
                return gf;
            },
            threads, false);
    }

private:
    ggml_tensor* w_ = nullptr;
};

double rel_l2(const std::vector<float>& got, const std::vector<double>& want) {
    double num = 0.0, den = 0.0;
    for (size_t i = 0; i < want.size(); ++i) {
        num += ((double)got[i] - want[i]) * ((double)got[i] - want[i]);
        den += want[i] * want[i];
    }
    return std::sqrt(num / den);
}

// The activations as the dot-product type holds them: blocks of `block` values, scale amax / 127
// (rounded to F16 where the type stores it so), values rint(x / scale) within +-127. A Q8_1 block
// also stores scale * (sum of its values) in F16, which the product multiplies by the weight
// block's offset: `sum_error` gets that stored sum minus the exact one, per row and block.
std::vector<double> quantised_activations(const std::vector<float>& x, int64_t block, bool f16_scale,
                                          std::vector<double>* sum_error) {
    std::vector<double> q(x.size());
    for (size_t b0 = 0; b0 < x.size(); b0 += (size_t)block) {
        float amax = 0.0f;
        for (int64_t i = 0; i < block; ++i) {
            amax = std::max(amax, std::fabs(x[b0 + i]));
        }
        const float s = amax / 127.0f;
        const double stored = f16_scale ? (double)ggml_fp16_to_fp32(ggml_fp32_to_fp16(s)) : (double)s;
        double sum = 0.0;
        for (int64_t i = 0; i < block; ++i) {
            const double v = s == 0.0f ? 0.0 : std::min(127.0, std::max(-127.0, std::rint((double)x[b0 + i] / s)));
            q[b0 + i] = v * stored;
            sum += v;
        }
        if (sum_error != nullptr) {
            sum_error->push_back((double)ggml_fp16_to_fp32(ggml_fp32_to_fp16((float)(sum * s))) - sum * stored);
        }
    }
    return q;
}

// y[r][o] = sum_i w[o][i] a[r][i] in double, plus sum_b offset[o][b] sum_error[r][b] when given.
std::vector<double> product(const std::vector<float>& w, const std::vector<double>& a,
                            const std::vector<double>& offsets = {}, const std::vector<double>& sum_error = {}) {
    std::vector<double> y((size_t)(kRows * kOut));
    const size_t blocks = offsets.size() / (size_t)kOut;
    for (int64_t r = 0; r < kRows; ++r) {
        for (int64_t o = 0; o < kOut; ++o) {
            double s = 0.0;
            for (int64_t i = 0; i < kIn; ++i) {
                s += (double)w[(size_t)(o * kIn + i)] * a[(size_t)(r * kIn + i)];
            }
            for (size_t b = 0; b < blocks; ++b) {
                s += offsets[o * blocks + b] * sum_error[r * blocks + b];
            }
            y[(size_t)(r * kOut + o)] = s;
        }
    }
    return y;
}

// The F16 offset (min) of every block of a Q4_1 or Q5_1 weight, the block's second value.
std::vector<double> block_offsets(const std::vector<uint8_t>& bytes, ggml_type type) {
    std::vector<double> m;
    for (size_t at = 0; at < bytes.size(); at += ggml_type_size(type)) {
        ggml_fp16_t h;
        std::memcpy(&h, bytes.data() + at + sizeof(ggml_fp16_t), sizeof(h));
        m.push_back((double)ggml_fp16_to_fp32(h));
    }
    return m;
}

bool same_bytes(const Tensor<float>& a, const Tensor<float>& b) {
    return a.values().size() == b.values().size() &&
           std::memcmp(a.values().data(), b.values().data(), a.values().size() * sizeof(float)) == 0;
}

}  // namespace

TEST(RunnerProduct, QuantisedWeightsTakeAnIntegerProductByDefault) {
    struct Case {
        ggml_type type;
        ggml_type dot_type;  // the type ggml quantises the activations to
        int64_t block;
        bool f16_scale;
    };
    const Case cases[] = {
        {GGML_TYPE_Q8_0, GGML_TYPE_Q8_0, 32, false},  // the own integer product keeps an F32 scale
        {GGML_TYPE_Q4_0, GGML_TYPE_Q8_0, 32, true},   {GGML_TYPE_Q5_0, GGML_TYPE_Q8_0, 32, true},
        {GGML_TYPE_Q4_1, GGML_TYPE_Q8_1, 32, true},   {GGML_TYPE_Q5_1, GGML_TYPE_Q8_1, 32, true},
        {GGML_TYPE_Q2_K, GGML_TYPE_Q8_K, 256, false}, {GGML_TYPE_Q3_K, GGML_TYPE_Q8_K, 256, false},
        {GGML_TYPE_Q4_K, GGML_TYPE_Q8_K, 256, false}, {GGML_TYPE_Q5_K, GGML_TYPE_Q8_K, 256, false},
        {GGML_TYPE_Q6_K, GGML_TYPE_Q8_K, 256, false},
    };
    const std::vector<float> x = test::random_values((size_t)(kRows * kIn), 11);
    const std::vector<float> wf = test::random_values((size_t)(kOut * kIn), 12, -0.05f, 0.05f);
    const Tensor<float> input({kIn, kRows}, x);
    const std::vector<double> exact_x(x.begin(), x.end());
    ggml_backend_ptr cpu = cpu_backend();
    for (const Case& c : cases) {
        SCOPED_TRACE(ggml_type_name(c.type));
        ASSERT_EQ(ggml_get_type_traits_cpu(c.type)->vec_dot_type, c.dot_type);
        std::vector<uint8_t> bytes(ggml_row_size(c.type, kIn) * kOut);
        ggml_quantize_chunk(c.type, wf.data(), bytes.data(), 0, kOut, kIn, nullptr);
        std::vector<float> w((size_t)(kOut * kIn));
        ggml_get_type_traits(c.type)->to_float(bytes.data(), w.data(), kOut * kIn);
        const std::vector<double> exact = product(w, exact_x);
        const bool sums = c.dot_type == GGML_TYPE_Q8_1;
        std::vector<double> sum_error;
        const std::vector<double> qx = quantised_activations(x, c.block, c.f16_scale, sums ? &sum_error : nullptr);
        const std::vector<double> integer =
            sums ? product(w, qx, block_offsets(bytes, c.type), sum_error) : product(w, qx);

        auto manager = std::make_shared<tavrin::StaticResidencyManager>();
        LinearRunner runner(cpu.get(), manager, c.type, bytes);
        const std::optional<Tensor<float>> y = runner.run(input, 1);
        ASSERT_TRUE(y.has_value());
        ASSERT_EQ(y->values().size(), exact.size());
        // The activations quantised to bytes per block, as the definition says; and the exact
        // product of the same weights is far enough away to tell the two apart.
        EXPECT_LT(rel_l2(y->values(), integer), 2e-5);
        EXPECT_GT(rel_l2(y->values(), exact), 1e-3);
        EXPECT_LT(rel_l2(y->values(), exact), 2e-2);
        const std::optional<Tensor<float>> y4 = runner.run(input, 4);
        ASSERT_TRUE(y4.has_value());
        EXPECT_TRUE(same_bytes(*y, *y4)) << "1 and 4 threads";

        if (c.type == GGML_TYPE_Q8_0) {
            // ggml's product of the same layer (activations in Q8_0 blocks with F16 scales): the own
            // integer product, with its F32 scales, is no farther from the exact product.
            const bool before = ggml_ext_set_cpu_linear_enabled(false);
            const std::optional<Tensor<float>> theirs = runner.run(input, 4);
            ggml_ext_set_cpu_linear_enabled(before);
            ASSERT_TRUE(theirs.has_value());
            EXPECT_FALSE(same_bytes(*y, *theirs));
            EXPECT_LE(rel_l2(y->values(), exact), rel_l2(theirs->values(), exact));
        }

        runner.set_cpu_product(TAVRIN_CPU_PRODUCT_F32);
        const std::optional<Tensor<float>> f32 = runner.run(input, 4);
        ASSERT_TRUE(f32.has_value());
        if (c.type == GGML_TYPE_Q8_0) {
            // The exact option: the own F32 product's bits, at the exact product.
            std::vector<float> own((size_t)(kRows * kOut));
            tavrin_cpu_gemm(x.data(), kIn, bytes.data(), c.type, ggml_row_size(c.type, kIn), nullptr, nullptr,
                            own.data(), kOut, kRows, kOut, kIn, 0, 1);
            EXPECT_EQ(std::memcmp(f32->values().data(), own.data(), own.size() * sizeof(float)), 0);
            EXPECT_LT(rel_l2(f32->values(), exact), 1e-6);
        } else {
            EXPECT_TRUE(same_bytes(*y, *f32)) << "the option leaves ggml's product alone";
        }
    }
}
