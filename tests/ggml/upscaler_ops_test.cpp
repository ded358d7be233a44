// The CPU depthwise convolution, Mish and channel layer norm, called thread share by thread share
// from plain threads, against double-precision loops and closed forms. Every instruction family
// the processor runs is checked, and every family and thread count must give the same bits.
#include "ggml-tavrin-cpu-conv.h"
#include "ggml-tavrin-cpu-elementwise.h"
#include "ggml-tavrin-cpu-norm.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include "common/random_values.h"
#include "kernel_test_support.h"

using test::IsaGuard;
using test::random_values;
using test::run_threads;
using test::supported_isas;

namespace {

// Runs `compute(ith, nth)` for every family and thread count; every result must equal the first
// bit for bit. Returns the first.
template <typename Fn>
std::vector<float> same_bits_everywhere(std::vector<float>& out, Fn compute, const std::string& where) {
    IsaGuard guard;
    std::vector<float> first;
    for (auto isa : supported_isas()) {
        // A refused family counts as a failure but does not end the run. Skipping it matters
        // because running on would compute with the family forced before it and compare that under
        // the wrong name.
        if (!tavrin_cpu_force_isa(isa)) {
            ADD_FAILURE() << "family " << isa << " refused";
            continue;
        }
        for (int nth : {1, 2, 3, 8}) {
            // Each run starts from NaN, so results left by the run before cannot pass for new
            // ones. An element that no thread share writes stays NaN and then fails the bit
            // comparison, or the caller's bound if this is the first run.
            std::fill(out.begin(), out.end(), NAN);
            run_threads(nth, compute);
            // The empty vector marks that no reference exists yet, so `out` must hold at least one
            // element. The reference is the one-thread result of the first family accepted.
            if (first.empty()) {
                first = out;
                continue;
            }
            // Comparing bytes is stricter than comparing floats with ==: 0.0 and -0.0 count as
            // different here, while two NaNs with the same bits count as equal.
            EXPECT_EQ(0, std::memcmp(first.data(), out.data(), out.size() * sizeof(float)))
                << where << " isa " << isa << " threads " << nth;
        }
    }
    return first;
}

}  // namespace

// Odd widths (vector tails), kernels 1, 3 and 7, padding below and above the kernel radius, strides
// and dilations, batch 2, F32 and F16 kernels; the input is a channel slice of a larger tensor.
TEST(CpuDepthwise, MatchesTheDoubleLoop) {
    // Input width, height, channels, batch and kernel side, then stride, padding and dilation.
    // Index 0 belongs to the width axis and index 1 to the height axis.
    struct Case {
        int64_t iw, ih, c, n, k;
        int s0, s1, p0, p1, d0, d1;
    };
    // In the 5x4 case the 7x7 kernel is larger than the input, so every window is clipped. In the
    // 29x6 case the top padding is 4 with kernel 3: output row 0 covers input rows -4 to -2, all
    // outside, so the result there is the bias alone.
    const Case cases[] = {
        {1, 1, 1, 1, 1, 1, 1, 0, 0, 1, 1},   {67, 5, 3, 2, 3, 1, 1, 1, 1, 1, 1}, {19, 23, 4, 1, 7, 1, 1, 3, 3, 1, 1},
        {70, 9, 2, 2, 7, 1, 1, 3, 3, 1, 1},  {5, 4, 3, 1, 7, 1, 1, 3, 3, 1, 1},  {33, 17, 2, 1, 3, 2, 2, 1, 1, 1, 1},
        {40, 11, 3, 2, 3, 1, 1, 2, 2, 2, 2}, {29, 6, 2, 1, 3, 1, 2, 0, 4, 1, 1}, {130, 9, 2, 1, 7, 3, 1, 5, 0, 1, 1},
        {17, 13, 5, 2, 1, 1, 1, 0, 0, 1, 1},
    };
    for (const Case& t : cases) {
        for (ggml_type wtype : {GGML_TYPE_F32, GGML_TYPE_F16}) {
            // Two channels lie before the slice and one after it. The batch stride therefore spans
            // more planes than the c channels being convolved, and code that stepped from one
            // batch entry to the next by c planes would read the wrong data.
            const int64_t extra = 2;  // channels before the slice
            const int64_t total_c = t.c + extra + 1;
            const std::vector<float> xs = random_values((size_t)(t.iw * t.ih * total_c * t.n), 11);
            std::vector<float> wv = random_values((size_t)(t.k * t.k * t.c), 12);
            const std::vector<float> bias = random_values((size_t)t.c, 13);
            std::vector<uint16_t> wh(wv.size());
            if (wtype == GGML_TYPE_F16) {
                // The weights go to half precision and back, so the reference loop multiplies by
                // the very values the kernel reads. Without the way back, the rounding to 11
                // significant bits would be far larger than the tolerance below.
                for (size_t i = 0; i < wv.size(); ++i) {
                    wh[i] = ggml_fp32_to_fp16(wv[i]);
                    wv[i] = ggml_fp16_to_fp32(wh[i]);
                }
            }
            const void* w = wtype == GGML_TYPE_F16 ? (const void*)wh.data() : (const void*)wv.data();
            tavrin_cpu_depthwise_conv2d_params p{};
            p.iw = t.iw;
            p.ih = t.ih;
            p.c = t.c;
            p.batch = t.n;
            // Strides are in bytes, 4 per float: one row, one plane, then one batch entry of all
            // total_c planes.
            p.nb1 = (size_t)t.iw * 4;
            p.nb2 = p.nb1 * (size_t)t.ih;
            p.nb3 = p.nb2 * (size_t)total_c;
            p.kw = p.kh = t.k;
            p.s0 = t.s0;
            p.s1 = t.s1;
            p.p0 = t.p0;
            p.p1 = t.p1;
            p.d0 = t.d0;
            p.d1 = t.d1;
            // `xs` is a float vector, so this offset counts elements, not bytes: it steps over the
            // planes of the leading channels.
            const float* x = xs.data() + extra * t.iw * t.ih;
            const int64_t ow = tavrin_cpu_conv_out_size(t.iw, t.k, t.s0, t.p0, t.d0);
            const int64_t oh = tavrin_cpu_conv_out_size(t.ih, t.k, t.s1, t.p1, t.d1);
            // A size of zero would leave the reference loops with nothing to compare, and a
            // negative one would turn into a huge allocation through the cast to size_t.
            ASSERT_GT(ow, 0);
            ASSERT_GT(oh, 0);
            std::vector<float> y((size_t)(ow * oh * t.c * t.n));
            const std::string where = "case " + std::to_string(t.iw) + "x" + std::to_string(t.ih) + " k" +
                                      std::to_string(t.k) + " " + ggml_type_name(wtype);
            const std::vector<float> got = same_bits_everywhere(
                y,
                [&](int ith, int nth) {
                    tavrin_cpu_depthwise_conv2d(&p, x, w, wtype, bias.data(), y.data(), ith, nth);
                },
                where);
            for (int64_t n = 0; n < t.n; ++n) {
                for (int64_t c = 0; c < t.c; ++c) {
                    for (int64_t oy = 0; oy < oh; ++oy) {
                        for (int64_t ox = 0; ox < ow; ++ox) {
                            // `mag` adds up the absolute values of the same terms as `s`. Rounding
                            // error grows with the size of the terms, not with their sum, which
                            // can come out near zero through cancellation.
                            double s = bias[(size_t)c], mag = std::fabs(s);
                            for (int64_t ky = 0; ky < t.k; ++ky) {
                                for (int64_t kx = 0; kx < t.k; ++kx) {
                                    const int64_t iy = oy * t.s1 - t.p1 + ky * t.d1;
                                    const int64_t ix = ox * t.s0 - t.p0 + kx * t.d0;
                                    // Positions outside the input count as zeros, so they add
                                    // nothing to the sum or to the error scale.
                                    if (iy < 0 || iy >= t.ih || ix < 0 || ix >= t.iw) {
                                        continue;
                                    }
                                    // The kernel is stored as k rows of k weights for each
                                    // channel. The batch stride is divided by 4 to turn bytes into
                                    // a float index.
                                    const double prod =
                                        (double)wv[(size_t)((c * t.k + ky) * t.k + kx)] *
                                        x[(size_t)(n * (int64_t)(p.nb3 / 4) + c * t.iw * t.ih + iy * t.iw + ix)];
                                    s += prod;
                                    mag += std::fabs(prod);
                                }
                            }
                            const float v = got[(size_t)(((n * t.c + c) * oh + oy) * ow + ox)];
                            // One float epsilon, about 1.2e-7, is allowed for each of the k * k
                            // products, plus two more, all relative to `mag`. For k = 3 that is 11
                            // * 1.2e-7, or about 1.3e-6 of `mag`. A NaN left by an unwritten
                            // element fails the comparison too.
                            ASSERT_LE(std::fabs(v - s), (t.k * t.k + 2) * 1.2e-7 * mag + 1e-30)
                                << where << " at " << ox << "," << oy << "," << c << "," << n;
                        }
                    }
                }
            }
        }
    }
}

// Mish against x tanh(log(1 + e^x)) in double, over the whole range (e^x overflowing and
// underflowing, zero, a NaN), with and without a gate; odd lengths for the vector tails.
TEST(CpuMish, MatchesTheClosedForm) {
    std::vector<float> x = random_values(1000, 21, -12.0f, 12.0f);
    // In single precision e^90 is above the largest float, about 3.4e38, and e^-87.5 is already
    // below the smallest normal one, about 1.18e-38. The values at 1e30 and -1e30 lie far beyond
    // both limits.
    for (float v :
         {0.0f, -0.0f, 1e-6f, -1e-6f, 19.9f, 20.0f, 20.5f, 44.0f, 90.0f, 1e30f, -30.0f, -87.5f, -100.0f, -1e30f, NAN}) {
        x.push_back(v);
    }
    x.push_back(0.5f);  // odd length
    const std::vector<float> gate = random_values(x.size(), 22);
    for (bool gated : {false, true}) {
        std::vector<float> y(x.size());
        const std::vector<float> got = same_bits_everywhere(
            y,
            [&](int ith, int nth) {
                tavrin_cpu_mish(x.data(), gated ? gate.data() : nullptr, y.data(), (int64_t)x.size(), ith, nth);
            },
            gated ? "gated" : "plain");
        for (size_t i = 0; i < x.size(); ++i) {
            const double xd = x[i];
            // A NaN would fail any bound, so it is checked apart: it must come out as NaN, gated
            // or not.
            if (std::isnan(xd)) {
                EXPECT_TRUE(std::isnan(got[i]));
                continue;
            }
            // softplus(x) = max(x, 0) + log1p(e^-|x|), which neither overflows nor cancels.
            const double sp = std::max(xd, 0.0) + std::log1p(std::exp(-std::fabs(xd)));
            // At x = 90 the softplus is 90 and tanh gives 1, so the result is x itself. At x = -30
            // the softplus is about e^-30 and the result is about -30 * e^-30.
            double want = xd * std::tanh(sp);
            if (gated) {
                want *= gate[i];
            }
            // The absolute part takes over for results near or below the smallest normal float. At
            // x = -100 the plain result is about -3.7e-42, so a kernel that returns zero there
            // still passes.
            EXPECT_LE(std::fabs(got[i] - want), 4e-7 * std::fabs(want) + 1e-35) << "x = " << x[i];
        }
    }
}

// Layer norm over channels of a strided [W, H, C, N] input against the double loop, with and
// without weight and bias; widths with vector tails.
TEST(CpuChannelNorm, MatchesTheDoubleLoop) {
    struct Case {
        int64_t w, h, c, n;
    };
    // With one channel the mean equals the value and the variance is 0, so the result is 0 before
    // weight and bias. The width of 3 is shorter than a vector of four floats.
    for (const Case t : {Case{1, 1, 1, 1}, Case{37, 3, 5, 2}, Case{16, 2, 64, 1}, Case{3, 7, 2, 1}}) {
        for (bool affine : {false, true}) {
            // Only the input has gaps. The output is dense, which is why the two are indexed with
            // different row lengths below.
            const int64_t pad_w = t.w + 3;  // rows are padded: the input is a view
            std::vector<float> xs = random_values((size_t)(pad_w * t.h * t.c * t.n), 31, -3.0f, 5.0f);
            const std::vector<float> wv = random_values((size_t)t.c, 32), bv = random_values((size_t)t.c, 33);
            tavrin_cpu_channel_norm_params p{};
            p.w = t.w;
            p.h = t.h;
            p.c = t.c;
            p.batch = t.n;
            p.nb1 = (size_t)pad_w * 4;
            p.nb2 = p.nb1 * (size_t)t.h;
            p.nb3 = p.nb2 * (size_t)t.c;
            const float eps = 1e-6f;
            std::vector<float> y((size_t)(t.w * t.h * t.c * t.n));
            const std::vector<float> got = same_bits_everywhere(
                y,
                [&](int ith, int nth) {
                    // Null pointers for weight and bias select the plain form.
                    tavrin_cpu_channel_norm(&p, xs.data(), affine ? wv.data() : nullptr, affine ? bv.data() : nullptr,
                                            eps, y.data(), ith, nth);
                },
                "channel norm");
            for (int64_t n = 0; n < t.n; ++n) {
                for (int64_t r = 0; r < t.h; ++r) {
                    for (int64_t i = 0; i < t.w; ++i) {
                        auto at = [&](int64_t c) {
                            return (double)xs[(size_t)(((n * t.c + c) * t.h + r) * pad_w + i)];
                        };
                        // The variance divides by c, not by c - 1, which would be zero in the
                        // one-channel case. The epsilon is added under the root, so that case
                        // gives 0 / sqrt(1e-6) = 0 instead of 0 / 0.
                        double mean = 0, var = 0;
                        for (int64_t c = 0; c < t.c; ++c) {
                            mean += at(c);
                        }
                        mean /= (double)t.c;
                        for (int64_t c = 0; c < t.c; ++c) {
                            var += (at(c) - mean) * (at(c) - mean);
                        }
                        var /= (double)t.c;
                        for (int64_t c = 0; c < t.c; ++c) {
                            double want = (at(c) - mean) / std::sqrt(var + eps);
                            if (affine) {
                                want = want * wv[(size_t)c] + bv[(size_t)c];
                            }
                            const float v = got[(size_t)(((n * t.c + c) * t.h + r) * t.w + i)];
                            // An absolute tolerance is enough, because a normalised value cannot
                            // exceed sqrt(c - 1) in size: about 7.9 for 64 channels.
                            ASSERT_NEAR(v, want, 2e-5) << "pixel " << i << "," << r << " channel " << c;
                        }
                    }
                }
            }
        }
    }
}

// The RMS form (x / sqrt(mean(x^2) + eps) times the gain, then SiLU when asked) of a strided input
// against the double loop; a pixel whose channels are all zero stays zero.
TEST(CpuChannelNorm, RmsFormMatchesTheDoubleLoop) {
    const int64_t w = 37, h = 3, c = 24, pad_w = w + 5;
    std::vector<float> xs = random_values((size_t)(pad_w * h * c), 41, -3.0f, 5.0f);
    // Pixel 4 of row 1 is cleared in every channel, so its mean square is exactly zero and only
    // the epsilon keeps the division defined.
    for (int64_t ch = 0; ch < c; ++ch) {
        xs[(size_t)((ch * h + 1) * pad_w + 4)] = 0.0f;
    }
    const std::vector<float> wv = random_values((size_t)c, 42);
    for (bool silu : {false, true}) {
        SCOPED_TRACE(silu);
        tavrin_cpu_channel_norm_params p{};
        p.w = w;
        p.h = h;
        p.c = c;
        p.batch = 1;
        p.nb1 = (size_t)pad_w * 4;
        p.nb2 = p.nb1 * (size_t)h;
        p.nb3 = p.nb2 * (size_t)c;
        p.rms = true;
        p.silu = silu;
        const float eps = 1e-12f;
        IsaGuard guard;
        // Each run is held directly to the double loop, within a tolerance, and not to the bits of
        // another run.
        for (auto isa : supported_isas()) {
            ASSERT_TRUE(tavrin_cpu_force_isa(isa));
            for (int nth : {1, 3}) {
                SCOPED_TRACE("isa " + std::to_string(isa) + " threads " + std::to_string(nth));
                std::vector<float> got((size_t)(w * h * c), NAN);
                run_threads(nth, [&](int ith, int n) {
                    tavrin_cpu_channel_norm(&p, xs.data(), wv.data(), nullptr, eps, got.data(), ith, n);
                });
                for (int64_t r = 0; r < h; ++r) {
                    for (int64_t i = 0; i < w; ++i) {
                        auto at = [&](int64_t ch) { return (double)xs[(size_t)((ch * h + r) * pad_w + i)]; };
                        double ms = 0;
                        for (int64_t ch = 0; ch < c; ++ch) {
                            ms += at(ch) * at(ch);
                        }
                        ms /= (double)c;
                        for (int64_t ch = 0; ch < c; ++ch) {
                            double want = at(ch) / std::sqrt(ms + eps) * wv[(size_t)ch];
                            if (silu) {
                                // This is x times the sigmoid of x, applied after the gain. An
                                // input of 0 gives 0 / 2 = 0, so the cleared pixel stays zero in
                                // both rounds.
                                want = want / (1.0 + std::exp(-want));
                            }
                            // The tolerance is close to absolute for small results and grows with
                            // large ones, since the gain scales the error along with the value.
                            ASSERT_NEAR(got[(size_t)((ch * h + r) * w + i)], want, 2e-5 * (1.0 + std::fabs(want)))
                                << "pixel " << i << "," << r << " channel " << ch;
                        }
                    }
                }
                // The cleared pixel in channel 0 must be exactly zero; the bound above would still
                // accept 2e-5.
                EXPECT_EQ(got[(size_t)(1 * w + 4)], 0.0f);
            }
        }
    }
}
