/*
 * Adds graph nodes for what LoRAs contribute to a layer while that layer's graph is being built.
 * lora_forward turns the factors stored for one weight into a branch fed by the layer's own input,
 * and returns null when it has nothing usable, which the adapter methods read as no contribution.
 * The MultiLoraAdapter methods walk the LoRA list in order and combine such branches with the
 * full-size differences from get_weight_diff. A weight whose factors do not match is remembered in
 * incompatible_weights, which is consulted before any work, and the applied and skipped name sets
 * collect the outcome for each tensor.
 */
#include "model/adapter/lora_adapter.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"
#include "model/adapter/lora_ops.h"
#include "name_conversion/name_conversion.h"

namespace {

using OpType = WeightAdapter::ForwardParams::op_type_t;

// A model weight may be fed by several LoRA parts. Part 0 carries the bare name and later ones a
// number, so "w" is followed by "w.1" and "w.2".
std::string part_key(const std::string& weight_name, int part) {
    return part == 0 ? weight_name : weight_name + "." + std::to_string(part);
}

// Largest r with r * r <= v, and 0 for zero or negative input. isqrt(9) is 3 and isqrt(10) is also
// 3, so a caller that needs an exact square must multiply back.
int64_t isqrt(int64_t v) {
    if (v <= 0) {
        return 0;
    }
    int64_t r = static_cast<int64_t>(std::sqrt(static_cast<double>(v)));
    // The double square root can land one off for large integers, so both loops settle the result
    // in integer arithmetic.
    while (r * r > v) {
        --r;
    }
    while ((r + 1) * (r + 1) <= v) {
        ++r;
    }
    return r;
}

ggml_tensor* add_difference(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* current, ggml_tensor* d) {
    // The weight may be stored in half precision or quantized, so the sum is formed in F32.
    // ggml_add makes a new tensor, which leaves the layer's stored parameter untouched for the
    // next graph.
    if (current->type != GGML_TYPE_F32) {
        current = ggml_ext_cast_f32(ctx, backend, current);
    }
    return ggml_add(ctx, current, d);
}

}  // namespace

namespace tavrin::lora_filters {
bool text_encoders(const std::string& name) {
    return is_cond_stage_model_name(name);
}
bool diffusion_model(const std::string& name) {
    return is_diffusion_model_name(name);
}
bool autoencoder(const std::string& name) {
    return is_first_stage_model_name(name);
}
}  // namespace tavrin::lora_filters

ggml_tensor* LoraModel::lora_forward(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* x, ggml_tensor* weight,
                                     const WeightAdapter::ForwardParams& params, const std::string& weight_name) {
    // lora_forward needs the weight for its extents only; its values never enter the branch. A
    // weight already found incompatible returns here, so rebuilding the graph neither repeats the
    // checks nor the warning.
    if (weight == nullptr || incompatible_weights.count(weight_name) != 0) {
        return nullptr;
    }
    const bool conv = params.op_type == OpType::OP_CONV2D;
    const auto& cp = params.conv2d_params;
    const auto& lp = params.linear_params;
    std::vector<std::string> used;
    ggml_tensor* result = nullptr;
    // A factor as a kernel [kw, kh, in, out]: stored with a kernel, or a matrix taken as 1 x 1.
    auto kernel = [&](ggml_tensor* t, const std::string& name) {
        ggml_tensor* k = ggml_ext_cont(ctx, f32(ctx, backend, t));
        // ggml keeps four extents for every tensor, so the tensor alone cannot tell a matrix from
        // a 1 x 1 kernel. The rank recorded for the name decides.
        if (stored_rank(name) == 4) {
            return k;
        }
        // The input extent is whatever remains after dividing by the output extent: 5120 elements
        // with 16 outputs become [1, 1, 320, 16].
        const int64_t out = out_extent(name, t);
        return ggml_reshape_4d(ctx, k, 1, 1, ggml_nelements(t) / out, out);
    };
    auto refuse = [&](const std::string& why) -> ggml_tensor* {
        // Giving up drops the whole weight, including parts already built in earlier rounds,
        // because a partial output would not cover the layer's channels.
        skip(weight_name, used, why);
        return nullptr;
    };

    for (int i = 0;; ++i) {
        const std::string key = "lora." + part_key(weight_name, i);
        const std::string n1 = key + ".lokr_w1", n1a = key + ".lokr_w1_a", n1b = key + ".lokr_w1_b",
                          n2 = key + ".lokr_w2", n2a = key + ".lokr_w2_a", n2b = key + ".lokr_w2_b";
        ggml_tensor* w1 = find(n1);
        ggml_tensor* w1a = find(n1a);
        if (w1 != nullptr || w1a != nullptr) {
            ggml_tensor* w1b = find(n1b);
            ggml_tensor* w2 = find(n2);
            ggml_tensor* w2a = find(n2a);
            ggml_tensor* w2b = find(n2b);
            for (auto [t, n] : {std::pair{w1, n1}, {w1a, n1a}, {w1b, n1b}, {w2, n2}, {w2a, n2a}, {w2b, n2b}}) {
                if (t != nullptr) {
                    used.push_back(n);
                }
            }
            // One of w1 and w1_a is known to exist here, so the first factor lacks something only
            // when w1_b is missing too. The second factor needs either w2 or both of its halves.
            if ((w1 == nullptr && w1b == nullptr) || (w2 == nullptr && (w2a == nullptr || w2b == nullptr))) {
                return refuse("LoKr factors of " + key + " are incomplete");
            }
            tavrin::lora_ops::LokrFactors f;
            int64_t rank = 1;
            if (w1 != nullptr) {
                f.w1 = matrix(ctx, backend, w1, n1);
            } else {
                f.w1a = matrix(ctx, backend, w1a, n1a);
                f.w1b = matrix(ctx, backend, w1b, n1b);
                rank = out_extent(n1b, w1b);
            }
            if (w2 != nullptr) {
                f.w2 = conv ? kernel(w2, n2) : matrix(ctx, backend, w2, n2);
            } else {
                f.w2a = matrix(ctx, backend, w2a, n2a);
                // When both factors are decomposed, this replaces the rank taken from w1_b, so
                // alpha is divided by the rank of the second factor.
                rank = out_extent(n2b, w2b);
                if (!conv) {
                    f.w2b = matrix(ctx, backend, w2b, n2b);
                } else if (stored_rank(n2b) == 4) {
                    f.w2b = kernel(w2b, n2b);
                } else {
                    // A kernel stored flat as [c_in * k * k, r]: regroup it into k x k taps.
                    const int64_t a_in = f.w1 != nullptr ? f.w1->ne[0] : f.w1b->ne[0];
                    // LoKr splits the input channels into a_in groups of c_in. With 320 channels
                    // and a_in = 4, c_in is 80; a flat extent of 720 then leaves 720 / 80 = 9
                    // taps, so k = 3.
                    const int64_t c_in = a_in > 0 ? x->ne[2] / a_in : 0;
                    const int64_t flat = ggml_nelements(w2b) / rank;
                    const int64_t k = c_in > 0 ? isqrt(flat / c_in) : 0;
                    // Integer division hides remainders, so the product is checked: a flat extent
                    // of 730 also gives k = 3, but 3 * 3 * 80 = 720 differs and the kernel is
                    // refused.
                    if (k == 0 || k * k * c_in != flat) {
                        return refuse("cannot regroup " + n2b + " into a square kernel");
                    }
                    f.w2b = ggml_reshape_4d(ctx, ggml_ext_cont(ctx, f32(ctx, backend, w2b)), k, k, c_in, rank);
                }
            }
            float scale = multiplier;
            if (auto a = scalar_values.find(key + ".alpha"); a != scalar_values.end()) {
                used.push_back(a->first);
                if (rank != 1) {
                    scale *= a->second / static_cast<float>(rank);
                }
            }
            if (!std::isfinite(scale)) {
                return refuse("the scale of " + key + " is not finite");
            }
            std::string error;
            ggml_tensor* y = tavrin::lora_ops::lokr_forward(ctx, backend, x, f, conv, cp, scale, &error);
            if (y == nullptr) {
                return refuse(error);
            }
            result = result == nullptr ? y : ggml_concat(ctx, result, y, 0);
            continue;
        }

        const std::string up_name = key + ".lora_up", down_name = key + ".lora_down", mid_name = key + ".lora_mid";
        ggml_tensor* down = find(down_name);
        // The first number with neither LoKr factors nor a lora_down ends the scan, so parts have
        // to be numbered without gaps.
        if (down == nullptr) {
            break;
        }
        ggml_tensor* up = find(up_name);
        ggml_tensor* mid = find(mid_name);
        if (up == nullptr) {
            // A down factor without its up factor adds no output. The scan goes on, and the
            // shortfall is caught by the output extent check after the loop.
            continue;
        }
        std::vector<std::string> part_names = {up_name, down_name};
        if (mid != nullptr) {
            part_names.push_back(mid_name);
        }
        const int64_t rank = out_extent(down_name, down);
        float s = 1.0f;
        // The strength comes from the first source present: an explicit scale, then alpha over
        // rank, then the file-wide alpha over rank if it is not negative, else 1. Alpha 8 with
        // rank 16 gives 0.5, and a multiplier of 0.8 brings the branch to 0.4.
        if (auto it = scalar_values.find(key + ".scale"); it != scalar_values.end()) {
            s = it->second;
            part_names.push_back(it->first);
        } else if (auto a = scalar_values.find(key + ".alpha"); a != scalar_values.end()) {
            s = a->second / static_cast<float>(rank);
            part_names.push_back(a->first);
        } else if (metadata_alpha >= 0.0f) {
            s = metadata_alpha / static_cast<float>(rank);
        }
        // The names are recorded before the checks that follow, so a refusal also covers the part
        // that caused it.
        used.insert(used.end(), part_names.begin(), part_names.end());
        // A zero rank or a damaged alpha would otherwise spread NaN or infinity through the
        // layer's output.
        if (!std::isfinite(s * multiplier)) {
            return refuse("the scale of " + key + " is not finite");
        }

        ggml_tensor* up_m = matrix(ctx, backend, up, up_name);  // [r_u, out]
        // For these tensors the two halves of the output are stored in the opposite order to the
        // model's. Only the up factor decides the output order, so swapping its rows is enough:
        // with 3072 outputs, rows 1536 to 3071 move to the front.
        if (swapped_half_tensors.count(up_name) != 0) {
            if (up_m->ne[1] % 2 != 0) {
                return refuse("the output extent of " + up_name + " is odd");
            }
            auto halves = ggml_ext_chunk(ctx, up_m, 2, 1, true);
            up_m = ggml_concat(ctx, halves[1], halves[0], 1);
        }
        ggml_tensor* y = nullptr;
        if (!conv) {
            ggml_tensor* down_m = matrix(ctx, backend, down, down_name);  // [in, r]
            // The factors must chain from the layer's input through the rank to the output. A core
            // tensor is accepted for convolutions only, so its presence rejects a linear part.
            const bool fits = mid == nullptr && down_m->ne[0] == weight->ne[0] && down_m->ne[1] == up_m->ne[0];
            if (!fits) {
                for (const std::string& n : part_names) {
                    skipped_lora_tensors.insert(n);
                }
                // insert reports whether the weight is new to the set, which limits the warning to
                // one per weight.
                if (incompatible_weights.insert(weight_name).second) {
                    LOG_WARN("skip incompatible LoRA tensor |%s|: model input dim = %" PRId64 ", down shape = [%" PRId64
                             ", %" PRId64 "], up shape = [%" PRId64 ", %" PRId64 "]",
                             weight_name.c_str(), weight->ne[0], down_m->ne[0], down_m->ne[1], up_m->ne[0],
                             up_m->ne[1]);
                }
                return nullptr;
            }
            y = ggml_ext_linear(ctx, x, down_m, nullptr, lp.force_prec_f32, lp.scale, params.cpu_gemm);
            y = ggml_ext_linear(ctx, y, up_m, nullptr, lp.force_prec_f32, lp.scale, params.cpu_gemm);
        } else {
            ggml_tensor* down_k = kernel(down, down_name);  // [kw, kh, in, r]
            ggml_tensor* up_k = ggml_reshape_4d(ctx, up_m, 1, 1, up_m->ne[0], up_m->ne[1]);
            ggml_tensor* mid_k = mid != nullptr ? kernel(mid, mid_name) : nullptr;
            // The spatial kernel (down, or the core with one) must be the layer's, and the ranks chain.
            ggml_tensor* spatial = mid_k != nullptr ? mid_k : down_k;
            const int64_t inner = mid_k != nullptr ? mid_k->ne[3] : down_k->ne[3];
            // For a 3 x 3 layer from 320 to 640 channels at rank 16, the plain form is down [3, 3,
            // 320, 16] and up [1, 1, 16, 640]. The Tucker form is down [1, 1, 320, 16], mid [3, 3,
            // 16, 16] and the same up. The spatial kernel must equal the layer's, since otherwise
            // the branch would yield another image size than the layer it is added to.
            const bool fits =
                down_k->ne[2] == x->ne[2] && spatial->ne[0] == weight->ne[0] && spatial->ne[1] == weight->ne[1] &&
                inner == up_k->ne[2] &&
                (mid_k == nullptr || (down_k->ne[0] == 1 && down_k->ne[1] == 1 && mid_k->ne[2] == down_k->ne[3]));
            if (!fits) {
                return refuse("convolution factors of " + key + " do not fit the layer's kernel [" +
                              std::to_string(weight->ne[0]) + ", " + std::to_string(weight->ne[1]) + ", " +
                              std::to_string(weight->ne[2]) + ", " + std::to_string(weight->ne[3]) + "]");
            }
            if (mid_k == nullptr) {
                y = ggml_ext_conv_2d(ctx, x, down_k, nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, cp.scale,
                                     cp.direct, cp.circular_x, cp.circular_y, params.cpu_gemm);
            } else {
                // Tucker form: a 1 x 1 projection, the core with the layer's stride, padding and
                // dilation, a 1 x 1 expansion.
                y = ggml_ext_conv_2d(ctx, x, down_k, nullptr, 1, 1, 0, 0, 1, 1, 1.0f, false, false, false,
                                     params.cpu_gemm);
                y = ggml_ext_conv_2d(ctx, y, mid_k, nullptr, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, cp.scale,
                                     cp.direct, cp.circular_x, cp.circular_y, params.cpu_gemm);
            }
            y = ggml_ext_conv_2d(ctx, y, up_k, nullptr, 1, 1, 0, 0, 1, 1, 1.0f, false, false, false, params.cpu_gemm);
        }
        // The factor is applied once, after both projections, and a factor of exactly 1 costs no
        // node.
        if (s * multiplier != 1.0f) {
            y = ggml_scale_inplace(ctx, y, s * multiplier);
        }
        // Parts of a fused weight each produce a slice of the output, joined along channels for a
        // convolution and along features for a linear layer. Three parts of 640 outputs give 1920,
        // in the order of their numbers.
        result = result == nullptr ? y : ggml_concat(ctx, result, y, conv ? 2 : 0);
    }
    if (result == nullptr) {
        return nullptr;
    }
    // This test sees the joined parts, so a missing one shows up as a short output, such as 1280
    // where the weight has 1920.
    const int64_t got = conv ? result->ne[2] : result->ne[0];
    const int64_t want = conv ? weight->ne[3] : weight->ne[1];
    if (got != want) {
        for (const std::string& n : used) {
            skipped_lora_tensors.insert(n);
        }
        if (incompatible_weights.insert(weight_name).second) {
            LOG_WARN("skip incompatible LoRA tensors for |%s|: output dim %" PRId64 " != model dim %" PRId64,
                     weight_name.c_str(), got, want);
        }
        return nullptr;
    }
    // Names count as applied only now, once nothing can reject the weight any more.
    for (const std::string& n : used) {
        applied_lora_tensors.insert(n);
    }
    return result;
}

ggml_tensor* MultiLoraAdapter::patch_weight(ggml_context* ctx, ggml_backend* backend, ggml_tensor* weight,
                                            const std::string& weight_name) {
    ggml_tensor* current = weight;
    for (const auto& lora : lora_models) {
        // The flag is true here because the caller receives just a weight and no branch can
        // follow, so the difference has to hold the low-rank factors too. Each LoRA gets the
        // weight as the earlier ones left it.
        if (ggml_tensor* d = lora->get_weight_diff(weight_name, backend, ctx, current, true)) {
            current = add_difference(ctx, backend, current, d);
        }
    }
    return current;
}

ggml_tensor* MultiLoraAdapter::forward_with_lora(ggml_context* ctx, ggml_backend* backend, ggml_tensor* x,
                                                 ggml_tensor* w, ggml_tensor* b, const std::string& prefix,
                                                 ForwardParams params) {
    const std::string weight_name = prefix + "weight";
    ggml_tensor* pw = w;
    ggml_tensor* pb = b;
    for (const auto& lora : lora_models) {
        // With false, the LoRA and LoKr factors are left to lora_forward below; passing true would
        // count them twice.
        if (ggml_tensor* d = lora->get_weight_diff(weight_name, backend, ctx, pw, false)) {
            pw = add_difference(ctx, backend, pw, d);
        }
        if (pb != nullptr) {
            if (ggml_tensor* d = lora->get_weight_diff(prefix + "bias", backend, ctx, pb, false)) {
                pb = add_difference(ctx, backend, pb, d);
            }
        }
    }
    ggml_tensor* out = nullptr;
    if (params.op_type == ForwardParams::op_type_t::OP_LINEAR) {
        out = ggml_ext_linear(ctx, x, pw, pb, params.linear_params.force_prec_f32, params.linear_params.scale,
                              params.cpu_gemm);
    } else {
        const auto& c = params.conv2d_params;
        out = ggml_ext_conv_2d(ctx, x, pw, pb, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.scale, c.direct, c.circular_x,
                               c.circular_y, params.cpu_gemm);
    }
    for (const auto& lora : lora_models) {
        // Each branch starts from the layer input x, not from the patched output, so the
        // contributions simply add up. The unpatched w is enough here because only its extents are
        // read.
        if (ggml_tensor* y = lora->lora_forward(ctx, backend, x, w, params, weight_name)) {
            out = ggml_add_inplace(ctx, out, y);
        }
    }
    return out;
}

ggml_tensor* MultiLoraAdapter::add_to_linear_output(ggml_context* ctx, ggml_backend* backend, ggml_tensor* x,
                                                    ggml_tensor* w, ggml_tensor* out, const std::string& prefix,
                                                    ForwardParams params) {
    const std::string weight_name = prefix + "weight";
    for (const auto& lora : lora_models) {
        // The layer has already computed W * x, and (W + D) * x equals W * x + D * x, so the
        // difference can be applied as a product of its own. It is taken against the unchanged w
        // for every LoRA.
        if (ggml_tensor* d = lora->get_weight_diff(weight_name, backend, ctx, w, false)) {
            // Only linear layers compute their own product; anything else is a caller's bug.
            GGML_ASSERT(params.op_type == ForwardParams::op_type_t::OP_LINEAR &&
                        "forward_params.op_type == ForwardParams::op_type_t::OP_LINEAR");
            out = ggml_add(ctx, out,
                           ggml_ext_linear(ctx, x, d, nullptr, params.linear_params.force_prec_f32,
                                           params.linear_params.scale, params.cpu_gemm));
        }
        if (ggml_tensor* y = lora->lora_forward(ctx, backend, x, w, params, weight_name)) {
            out = ggml_add_inplace(ctx, out, y);
        }
    }
    return out;
}

// Graph capacity is reserved before the nodes exist, so this is an allowance and not a count. Two
// LoRAs of 500 tensors each give 10240 + 10000 = 20240. Code that adds more nodes per tensor has
// to keep within it.
size_t MultiLoraAdapter::extra_graph_size() {
    size_t n = 10240;
    for (const auto& lora : lora_models) {
        n += 10 * lora->tensor_count();
    }
    return n;
}
