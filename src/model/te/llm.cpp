/*
 * Builds and runs the ggml graphs of a family of decoder-style text encoders and their optional
 * vision tower. Stored tensor names and shapes, laid over a per-architecture preset, give one
 * LLMConfig, and blocks, positions and masks are sized from it. The LLMRunner constructor probes,
 * checks and creates the weights and sets valid_ as its last step; the compute and vision calls
 * refuse to run without it. A text run checks its inputs, fills input_pos_vec, then builds a graph
 * that embeds the ids, splices in image rows and passes the layers. build_graph reads
 * input_pos_vec, so positions have to be built first.
 */
#include "model/te/llm.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "model/common/graph_prelude.h"
#include "model/te/llm_delta_net.h"
#include "model/te/llm_moe.h"

namespace tavrin::llm {

namespace {

using tavrin::graph_prelude::as;

// Decimal value at the start of s; a non-number counts as 0.
int64_t leading_index(const std::string& s) {
    return std::strtoll(s.c_str(), nullptr, 10);
}

// Fields a case leaves alone keep LLMConfig's own defaults, which is how the empty QWEN2_5_VL case
// works. The values are a starting point: probe_llm_config calls this first and then overwrites
// the widths and counts that the stored tensors reveal.
void apply_preset(LLMConfig& p, LLMArch arch) {
    p.arch = arch;
    auto heads = [&](int32_t head_dim, int32_t n, int32_t kv, bool qkv_bias, bool qk_norm, float eps) {
        p.head_dim = head_dim;
        p.num_heads = n;
        p.num_kv_heads = kv;
        p.qkv_bias = qkv_bias;
        p.qk_norm = qk_norm;
        p.rms_norm_eps = eps;
    };
    switch (arch) {
        case LLMArch::QWEN2_5_VL:
            break;
        case LLMArch::QWEN3:
            heads(128, 32, 8, false, true, 1e-6f);
            break;
        case LLMArch::QWEN3_VL:
            heads(128, 32, 8, false, true, 1e-6f);
            p.max_position_embeddings = 262144;
            p.rope_theta = {5000000.0f};
            p.vision.variant = 1;
            break;
        case LLMArch::QWEN3_5:
            heads(256, 16, 4, false, true, 1e-6f);
            p.hidden_size = 4096;
            p.intermediate_size = 12288;
            p.norm_unit_offset = true;
            p.partial_rotary_factor = 0.25f;
            p.rope_theta = {10000000.0f};
            p.vocab_size = 248320;
            p.max_position_embeddings = 262144;
            break;
        case LLMArch::MISTRAL_SMALL_3_2:
        case LLMArch::MINISTRAL_3_3B:
            heads(128, 32, 8, false, false, 1e-5f);
            break;
        case LLMArch::GEMMA3_12B:
        case LLMArch::GEMMA4_12B:
            heads(256, 16, 8, false, true, 1e-6f);
            p.norm_unit_offset = false;
            p.scale_embeddings = true;
            p.hidden_act = 1;
            p.rope_theta = {1000000.0f, 10000.0f};
            // The list repeats over the layers: TransformerBlock takes entry layer % 6, so layers
            // 5, 11, 17 and so on get 0, which means full attention, and the others see 1024
            // tokens.
            p.sliding_windows = {1024, 1024, 1024, 1024, 1024, 0};
            if (arch == LLMArch::GEMMA3_12B) {
                p.max_position_embeddings = 131072;
                p.rope_scaling = {8.0f, 1.0f};
            } else {
                p.max_position_embeddings = 262144;
                p.rope_scaling = {1.0f, 1.0f};
                p.full_attn_head_dim = 512;
                p.full_attn_num_kv_heads = 1;
                p.full_attn_partial_rotary_factor = 0.25f;
                p.k_eq_v = p.v_norm = p.layer_scalar = p.scale_query = true;
            }
            break;
        case LLMArch::GEMMA2_2B:
            heads(256, 8, 4, false, false, 1e-6f);
            p.norm_unit_offset = true;
            p.scale_embeddings = true;
            p.hidden_act = 1;
            p.hidden_size = 2304;
            p.intermediate_size = 9216;
            p.vocab_size = 256000;
            p.max_position_embeddings = 8192;
            p.attn_logit_softcapping = 50.0f;  // every published Gemma 2
            break;
        case LLMArch::GPT_OSS_20B:
            heads(64, 64, 8, true, false, 1e-5f);
            p.o_proj_bias = true;
            p.hidden_size = 2880;
            p.intermediate_size = 2880;
            p.vocab_size = 201088;
            p.max_position_embeddings = 131072;
            p.rope_theta = {150000.0f};
            p.rope_scaling = {32.0f};
            // Even layers get the 128-token window, odd layers full attention.
            p.sliding_windows = {128, 0};
            p.num_experts = 32;
            p.num_experts_per_tok = 4;
            break;
        case LLMArch::LLADA2_MOE:
        case LLMArch::BAILING_MOE:
            heads(128, 16, 4, false, true, 1e-6f);
            p.hidden_size = 2048;
            p.intermediate_size = 5120;
            // The two architectures share this case and differ in the table size, the context
            // length and the mask direction.
            p.vocab_size = arch == LLMArch::LLADA2_MOE ? 173568 : 157184;
            p.max_position_embeddings = arch == LLMArch::LLADA2_MOE ? 16384 : 32768;
            p.rope_theta = {600000.0f};
            p.fused_qkv = true;
            // A bidirectional model gets a mask without blocked entries from build_attention_mask,
            // so each token also sees the ones after it.
            p.bidirectional = arch == LLMArch::LLADA2_MOE;
            p.partial_rotary_factor = 0.5f;
            p.num_experts = 256;
            p.num_experts_per_tok = 8;
            p.moe_intermediate_size = 512;
            p.num_shared_experts = 1;
            // Layer 0 keeps the dense MLP of intermediate_size; is_expert_layer turns to experts
            // from layer 1 on.
            p.first_k_dense = 1;
            p.n_group = 8;
            p.topk_group = 4;
            p.routed_scaling_factor = 2.5f;
            break;
        case LLMArch::QWEN2:
            p.num_heads = 12;
            p.num_kv_heads = 2;
            p.hidden_size = 1536;
            p.intermediate_size = 8960;
            p.vocab_size = 151936;
            p.max_position_embeddings = 32768;
            p.bidirectional = true;
            break;
        default:
            break;
    }
}

// A zero divisor gives 0 instead of a division trap, so a count that cannot be worked out shows up
// as 0. For num_heads and num_kv_heads, check_config then refuses it.
int64_t safe_div(int64_t a, int64_t b) {
    return b == 0 ? 0 : a / b;
}

// Called once for each tensor whose name contains "visual.", in the map's order, so no rule may
// count on another having run. vision_depth and projector_seen carry results from call to call and
// are read after the scan.
void probe_vision(LLMConfig& p, const std::string& name, const TensorStorage& ts, int64_t& vision_depth,
                  bool& projector_seen) {
    // A query projection of its own means the tower's attention weights are stored split; the LLM
    // constructor hands this flag to VisionModel as separate_qkv.
    if (tavrin::contains(name, "attn.q_proj")) {
        p.llama_cpp_vision = true;
    }
    if (tavrin::ends_with(name, "visual.patch_embed.proj.1.weight")) {
        p.vision.split_patch_embed = true;
    }
    // ggml keeps a convolution kernel as [width, height, input channels, output channels], so
    // ne[2] is the image's channel count and ne[3] the tower's width.
    if (tavrin::ends_with(name, "visual.patch_embed.proj.0.weight")) {
        p.vision.patch_size = (int32_t)ts.ne[0];
        p.vision.in_channels = ts.ne[2];
        p.vision.hidden_size = ts.ne[3];
    }
    if (tavrin::ends_with(name, "visual.patch_embed.proj.weight")) {
        p.vision.patch_size = (int32_t)ts.ne[0];
    }
    // The Qwen2.5-VL layout has no patch bias or position table to give the width (the joined
    // convolution folds it with the channels); the first block's norm does.
    if (tavrin::ends_with(name, "visual.blocks.0.norm1.weight") && ts.n_dims == 1) {
        p.vision.hidden_size = ts.ne[0];
    }
    if (tavrin::contains(name, "visual.patch_embed.bias") || tavrin::contains(name, "visual.patch_embed.proj.bias")) {
        p.vision.hidden_size = ts.ne[0];
    }
    if (tavrin::ends_with(name, "visual.pos_embed.weight") && ts.n_dims == 2) {
        p.vision.hidden_size = ts.ne[0];
        p.vision.num_position_embeddings = (int32_t)ts.ne[1];
    }
    // The name is cut at "visual." first, so the block number is piece 2 whatever the prefix:
    // "visual.blocks.26.norm1.weight" splits into visual, blocks, 26 and gives a depth of 27.
    // Taking the maximum makes the visiting order irrelevant.
    if (tavrin::contains(name, "visual.blocks.")) {
        const auto pieces = tavrin::split_string(name.substr(name.find("visual.")), '.');
        if (pieces.size() >= 3) {
            vision_depth = std::max<int64_t>(vision_depth, leading_index(pieces[2]) + 1);
        }
    }
    // ggml stores a linear weight as [inputs, outputs], so the first MLP projection gives the
    // inner width in ne[1].
    if (tavrin::ends_with(name, "visual.blocks.0.mlp.linear_fc1.weight") ||
        tavrin::ends_with(name, "visual.blocks.0.mlp.gate_proj.weight")) {
        p.vision.intermediate_size = ts.ne[1];
    }
    if (tavrin::ends_with(name, "visual.merger.linear_fc2.weight") ||
        tavrin::ends_with(name, "visual.merger.mlp.2.weight")) {
        p.vision.out_hidden_size = ts.ne[1];
        // Tells probe_llm_config that out_hidden_size was read from a weight rather than left at
        // its default, so that comparing it with the text model's width means something.
        projector_seen = true;
    }
}

// Works in three passes over the map because the sizes depend on each other: head widths first,
// then the head counts that divide by them, then the key head count, which needs the value head
// count. In a single pass the result would hang on the order in which tensors are visited.
void probe_qwen35(LLMConfig& p, const TensorStorageMap& map, const std::string& prefix) {
    const bool a_stored = map.find(prefix + ".model.layers.0.linear_attn.A") != map.end();
    p.linear_attn_a_stored = a_stored;
    // The stored A tensor also tells the two norm conventions apart: with it the norm weights
    // multiply as they are, without it LLMRMSNorm uses weight + 1.
    p.norm_unit_offset = !a_stored;
    // The added dot keeps a prefix such as "te" from also matching tensors under "te2.".
    const std::string dotted = prefix + ".";
    auto each = [&](auto&& rule) {
        for (const auto& [name, ts] : map) {
            if (tavrin::starts_with(name, dotted)) {
                rule(name, ts);
            }
        }
    };
    each([&](const std::string& name, const TensorStorage& ts) {
        if (tavrin::ends_with(name, "self_attn.q_norm.weight")) {
            p.head_dim = (int32_t)ts.ne[0];
        } else if (tavrin::ends_with(name, "linear_attn.norm.weight")) {
            p.linear_head_dim = (int32_t)ts.ne[0];
        } else if (tavrin::ends_with(name, "linear_attn.conv1d.weight")) {
            p.linear_conv_kernel = (int32_t)ts.ne[0];
            const size_t at = name.find("layers.");
            // The 7 skips "layers.", so "layers.3.linear_attn.conv1d.weight" leaves
            // "3.linear_attn..." and the number parse stops at the dot with 3. This set is what
            // later makes is_delta_rule_layer choose the delta rule for a layer.
            if (at != std::string::npos) {
                p.linear_attn_layers.insert((int32_t)leading_index(name.substr(at + 7)));
            }
        }
    });
    each([&](const std::string& name, const TensorStorage& ts) {
        if (tavrin::ends_with(name, "self_attn.q_proj.weight")) {
            // The query projection is counted as twice heads times head width, hence the factor 2.
            // With a head width of 256, 8192 outputs give 8192 / 512 = 16 heads, while a key
            // projection of 1024 outputs gives 1024 / 256 = 4.
            p.num_heads = (int32_t)safe_div(ts.ne[1], 2 * (int64_t)p.head_dim);
        } else if (tavrin::ends_with(name, "self_attn.k_proj.weight")) {
            p.num_kv_heads = (int32_t)safe_div(ts.ne[1], p.head_dim);
        } else if (tavrin::ends_with(name, "linear_attn.in_proj_z.weight")) {
            p.linear_num_v_heads = (int32_t)safe_div(ts.ne[1], p.linear_head_dim);
        }
    });
    each([&](const std::string& name, const TensorStorage& ts) {
        if (tavrin::ends_with(name, "linear_attn.in_proj_qkv.weight")) {
            // The joined projection holds queries, keys and values, with as many query heads as
            // key heads, so width / head width = 2 * K + V. For 6144 outputs, a head width of 128
            // and V = 16 this is (48 - 16) / 2 = 16.
            p.linear_num_k_heads = (int32_t)((safe_div(ts.ne[1], p.linear_head_dim) - p.linear_num_v_heads) / 2);
        }
    });
}

// Head sizes from the projections, so reduced and variant models load with their own: the head
// width from the per-head query norm when there is one (else the preset's), the head counts from
// the projection widths, read on layer 0 and, for Gemma 4, on its first full-attention layer too.
// Qwen3.5 has its own rules; the fused projections, whose width mixes both counts, keep the
// preset's head counts and take only the width.
void probe_heads(LLMConfig& p, const TensorStorageMap& map, const std::string& prefix) {
    if (p.arch == LLMArch::QWEN3_5) {
        return;
    }
    // Both spellings are tried so that a prefix works with or without its trailing dot, and an
    // empty prefix finds plain "model.layers." names.
    auto find = [&](int64_t layer, const char* name) -> const TensorStorage* {
        const std::string local = "model.layers." + std::to_string(layer) + "." + name;
        for (const std::string& full : {prefix + "." + local, prefix + local}) {
            auto it = map.find(full);
            if (it != map.end()) {
                return &it->second;
            }
        }
        return nullptr;
    };
    // Head width and (query, key/value) head counts of one layer, or false when not stored.
    auto read = [&](int64_t layer, int32_t& head_dim, int32_t* heads, int32_t& kv_heads) {
        // head_dim is both input and result: the caller's value stands when the layer has no query
        // norm. It is updated before the projections are looked at, since their widths are divided
        // by it.
        if (const TensorStorage* ts = find(layer, "self_attn.q_norm.weight"); ts != nullptr && ts->ne[0] > 0) {
            head_dim = (int32_t)ts->ne[0];
        }
        const TensorStorage* q = find(layer, "self_attn.q_proj.weight");
        const TensorStorage* k = find(layer, "self_attn.k_proj.weight");
        // Anything missing or not evenly divisible leaves the counts as they were. A fused
        // projection ends here because it has no q_proj. With a head width of 128, a query width
        // of 4096 goes on to give 32 heads.
        if (q == nullptr || k == nullptr || head_dim <= 0 || q->ne[1] <= 0 || k->ne[1] <= 0 ||
            q->ne[1] % head_dim != 0 || k->ne[1] % head_dim != 0) {
            return;
        }
        // The second call below passes null here: the full-attention layers have their own head
        // width and key/value count but share num_heads, which must keep the value read on layer
        // 0.
        if (heads != nullptr) {
            *heads = (int32_t)(q->ne[1] / head_dim);
        }
        kv_heads = (int32_t)(k->ne[1] / head_dim);
    };
    read(0, p.head_dim, &p.num_heads, p.num_kv_heads);
    if (p.arch == LLMArch::GEMMA4_12B && !p.sliding_windows.empty()) {
        // The index of the first 0 in the window pattern is also the number of the first
        // full-attention layer, 5 for the six-entry preset.
        const auto full = std::find(p.sliding_windows.begin(), p.sliding_windows.end(), 0);
        if (full != p.sliding_windows.end()) {
            read(full - p.sliding_windows.begin(), p.full_attn_head_dim, nullptr, p.full_attn_num_kv_heads);
        }
    }
}

// Configuration problems that would otherwise stop a graph build: empty reason when usable.
std::string check_config(const LLMConfig& p) {
    auto positive = [](int64_t v) { return v > 0; };
    if (!positive(p.num_layers)) {
        return "no decoder layers found under the prefix";
    }
    if (!positive(p.hidden_size) || !positive(p.vocab_size) || !positive(p.intermediate_size)) {
        return "the token table or MLP has no width";
    }
    // The positive tests come first so that the remainder is not taken with a zero divisor. The
    // key/value heads are shared by equal groups of query heads, 32 over 8 making groups of 4, so
    // the division has to be exact.
    if (!positive(p.num_heads) || !positive(p.num_kv_heads) || p.num_heads % p.num_kv_heads != 0) {
        return "query heads (" + std::to_string(p.num_heads) + ") are not a multiple of key/value heads (" +
               std::to_string(p.num_kv_heads) + ")";
    }
    // Rotary position embedding turns the components of a head in pairs, so an odd width has no
    // valid split.
    if (!positive(p.head_dim) || p.head_dim % 2 != 0) {
        return "head width " + std::to_string(p.head_dim) + " is not a positive even number";
    }
    return {};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Weight probe

LLMConfig probe_llm_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix, LLMArch arch,
                           bool& enable_vision) {
    LLMConfig p;
    apply_preset(p, arch);
    // Layers are counted from the weights alone. Starting at 0 lets check_config report a prefix
    // under which no decoder layer was found.
    p.num_layers = 0;
    int64_t vision_depth = 0;
    bool projector_seen = false;

    for (const auto& [name, ts] : tensor_storage_map) {
        if (!tavrin::starts_with(name, prefix)) {
            continue;
        }
        // Vision tensors are taken out before the decoder rules below, so their block numbers and
        // MLP widths cannot be mistaken for those of the text model.
        if (tavrin::contains(name, "visual.")) {
            p.has_vision_weights = true;
            probe_vision(p, name, ts, vision_depth, projector_seen);
            continue;
        }
        const size_t at = name.find("layers.");
        if (at != std::string::npos) {
            const auto pieces = tavrin::split_string(name.substr(at), '.');
            if (pieces.size() >= 2) {
                // The highest index plus one: "layers.27.mlp..." gives 28 layers. A gap in the
                // numbering goes unnoticed at this point, but the LLMRunner constructor then
                // reports the first weight it cannot find.
                p.num_layers = std::max<int64_t>(p.num_layers, leading_index(pieces[1]) + 1);
            }
        }
        // The table is [width, rows] in ggml order, so one tensor gives both the hidden size and
        // the number of token ids.
        if (tavrin::ends_with(name, "embed_tokens.weight") && ts.n_dims == 2) {
            p.hidden_size = ts.ne[0];
            p.vocab_size = ts.ne[1];
        }
        if (tavrin::ends_with(name, "layers.0.mlp.gate_proj.weight")) {
            p.intermediate_size = ts.ne[1];
        }
        if (tavrin::ends_with(name, "layers.0.mlp.experts.gate_up_proj.weight")) {
            // Gate and up projection are stored joined along the outputs, so each has half the
            // width: 5760 gives 2880.
            p.intermediate_size = ts.ne[1] / 2;
        }
        if (tavrin::ends_with(name, "layers.0.mlp.experts.gate_proj.weight")) {
            p.intermediate_size = ts.ne[1];
        }
        // Expert counts and widths, so that reduced expert models load with their own.
        if ((tavrin::ends_with(name, "mlp.router.weight") || tavrin::ends_with(name, "mlp.gate.weight")) &&
            ts.n_dims == 2) {
            p.num_experts = ts.ne[1];
        }
        if ((arch == LLMArch::LLADA2_MOE || arch == LLMArch::BAILING_MOE) &&
            tavrin::ends_with(name, "mlp.experts.down_proj.weight")) {
            // The down projection leads from the expert's inner width back to the model's, so its
            // input side, ne[0], is the inner width.
            p.moe_intermediate_size = ts.ne[0];
        }
        // The norm's name tells the layouts apart. In this one the stored weights multiply
        // directly, so the preset's unit offset must go or each norm would scale by one too much;
        // the flag later selects the matching norm names in TransformerBlock.
        if (arch == LLMArch::GEMMA2_2B && tavrin::ends_with(name, "layers.0.post_ffw_norm.weight")) {
            p.gemma2_gguf_layout = true;
            p.norm_unit_offset = false;
        }
        if (arch == LLMArch::GPT_OSS_20B && tavrin::ends_with(name, "layers.0.post_attention_layernorm.weight")) {
            p.gpt_oss_hf_layout = true;
        }
        // Transformers' Gemma 3 layout names its pre-MLP norm; the converted layout does not.
        if (arch == LLMArch::GEMMA3_12B && tavrin::ends_with(name, "layers.0.pre_feedforward_layernorm.weight")) {
            p.gemma_hf_layout = true;
            p.norm_unit_offset = true;
        }
    }
    // Set ahead of probe_heads, so it serves as the fallback for the 28-layer model: head counts
    // that can be read from the projections still replace it.
    if ((arch == LLMArch::QWEN3 || arch == LLMArch::QWEN3_VL) && p.num_layers == 28) {
        p.num_heads = 16;
    }
    probe_heads(p, tensor_storage_map, prefix);
    // Runs after probe_heads, which returns at once for this architecture, and replaces the
    // preset's head sizes and norm offset.
    if (arch == LLMArch::QWEN3_5) {
        probe_qwen35(p, tensor_storage_map, prefix);
    }
    // Placed after probe_heads on purpose of order: the 64 replaces whatever the projections gave.
    // The 50-layer model has no final norm, so TextModel creates no "norm" weight for it and
    // returns the last layer's state as it is.
    if (arch == LLMArch::QWEN3_VL && (p.num_layers == 64 || p.num_layers == 50) && p.hidden_size == 5120) {
        p.num_heads = 64;
        if (p.num_layers == 50) {
            p.final_norm = false;
        }
    }
    if (vision_depth > 0) {
        p.vision.num_layers = (int32_t)vision_depth;
    }
    // The tapped blocks depend on the depth of the tower; another depth keeps the config's default
    // list. Its length decides how many outputs run_vision reads: three entries give 1 + 3 = 4.
    if (arch == LLMArch::QWEN3_VL) {
        if (p.vision.num_layers == 27) {
            p.vision.deepstack_blocks = {8, 16, 24};
        } else if (p.vision.num_layers == 24) {
            p.vision.deepstack_blocks = {5, 11, 17};
        }
    }
    LOG_VERBOSE("llm: num_layers = %lld, vocab_size = %lld, hidden_size = %lld, intermediate_size = %lld",
                (long long)p.num_layers, (long long)p.vocab_size, (long long)p.hidden_size,
                (long long)p.intermediate_size);
    // enable_vision is both request and answer: it is turned off here when the tower is absent or
    // clearly made for another width, and the caller has to use the changed value when it creates
    // the model.
    if (enable_vision) {
        if (!p.has_vision_weights) {
            LOG_WARN("no vision weights detected, vision disabled");
            enable_vision = false;
        } else if (projector_seen && p.vision.out_hidden_size != p.hidden_size) {
            LOG_ERROR(
                "vision projector output size (%lld) does not match LLM hidden size (%lld), the vision weights "
                "(mmproj) likely belong to a different LLM variant, vision disabled",
                (long long)p.vision.out_hidden_size, (long long)p.hidden_size);
            enable_vision = false;
        }
    }
    return p;
}

// ---------------------------------------------------------------------------------------------
// Positions and masks

bool uses_multi_section_positions(LLMArch arch) {
    // For these, build_positions writes four runs of n values instead of one, so the position
    // tensor has 4 * n entries.
    return arch == LLMArch::QWEN2_5_VL || arch == LLMArch::QWEN3_VL || arch == LLMArch::BAILING_MOE ||
           arch == LLMArch::QWEN2;
}

// build_graph creates a sliding mask for just these architectures, and TransformerBlock::forward
// uses the same test before it picks that mask. The two have to agree, or a layer would be handed
// a null mask.
bool uses_sliding_windows(LLMArch arch) {
    return arch == LLMArch::GEMMA3_12B || arch == LLMArch::GEMMA4_12B || arch == LLMArch::GPT_OSS_20B;
}

// Writes n positions, or for sectioned architectures four runs of n, one after another: the first
// three run 0 to n - 1 and are then adjusted for images, the fourth stays 0. On failure it returns
// false with the reason in error, and out may be partly filled.
bool build_positions(const LLMConfig& params, int64_t n, const std::vector<ImageGrid>& image_grids,
                     const tavrin::Tensor<int>& position_ids, std::vector<int32_t>& out, std::string& error) {
    const bool sections = uses_multi_section_positions(params.arch);
    out.assign((size_t)(sections ? 4 * n : n), 0);
    for (int64_t s = 0; s < (sections ? 3 : 1); ++s) {
        for (int64_t i = 0; i < n; ++i) {
            out[(size_t)(s * n + i)] = (int32_t)i;
        }
    }
    // Other architectures ignore the image grids and keep the plain count, unless the caller
    // passes position ids of its own.
    if (params.arch == LLMArch::QWEN3_VL || params.arch == LLMArch::QWEN2_5_VL) {
        const int64_t m = params.vision.spatial_merge_size;
        int64_t shift = 0;
        // The grids have to come in token order: each one rewrites the positions of everything
        // behind it, and a following image then puts its own values on top, using the shift
        // collected so far.
        for (const ImageGrid& g : image_grids) {
            const int64_t end = (int64_t)g.index + g.size;
            if (g.index < 0 || g.size < 0 || end > n) {
                error = "image grid at token " + std::to_string(g.index) + " with " + std::to_string(g.size) +
                        " tokens leaves the " + std::to_string(n) + "-token sequence";
                return false;
            }
            // Grid sizes are in patches, and m * m patches merge into one token. A grid of 4 x 6
            // patches with m = 2 gives gh = 2, gw = 3 and must have exactly 6 tokens. A merge size
            // of 0 gives 0 and is refused instead of dividing by it.
            const int64_t gh = m > 0 ? g.height / m : 0;
            const int64_t gw = m > 0 ? g.width / m : 0;
            if (gh <= 0 || gw <= 0 || g.size != gh * gw) {
                error = "image grid of " + std::to_string(g.height) + " x " + std::to_string(g.width) +
                        " patches does not give its " + std::to_string(g.size) + " tokens";
                return false;
            }
            // An image advances the position by its longer side, not by its token count. Take the
            // 2 x 3 token image at index 2: it takes up tokens 2 to 7 but positions 2 to 4, so
            // token 8 gets 8 + 0 + 3 - 6 = 5.
            const int64_t span = std::max(gh, gw);
            for (int64_t p = end; p < n; ++p) {
                for (int64_t s = 0; s < 3; ++s) {
                    out[(size_t)(s * n + p)] = (int32_t)(p + shift + span - g.size);
                }
            }
            // The first section is constant over the image, the second counts rows and the third
            // columns. For that image, token 6 is i = 4, which gives 2, 2 + 4 / 3 = 3 and 2 + 4 %
            // 3 = 3.
            for (int64_t i = 0; i < g.size; ++i) {
                const int64_t base = shift + g.index;
                out[(size_t)(g.index + i)] = (int32_t)base;
                out[(size_t)(n + g.index + i)] = (int32_t)(base + i / gw);
                out[(size_t)(2 * n + g.index + i)] = (int32_t)(base + i % gw);
            }
            // Carries the positions saved by this image to the next one; the example adds 3 - 6 =
            // -3.
            shift += span - g.size;
        }
    }
    // The caller's positions replace the computed ones entirely, but the grids above have been
    // checked by then, so a bad grid still fails the call. The count has to match the layout, n or
    // 4 * n.
    if (!position_ids.empty()) {
        if (position_ids.numel() != (int64_t)out.size()) {
            error = "position ids hold " + std::to_string(position_ids.numel()) + " values, expected " +
                    std::to_string(out.size());
            return false;
        }
        out.assign(position_ids.values().begin(), position_ids.values().end());
    }
    return true;
}

// Entry q * n + k is 0 where query q may see key k and minus infinity where it may not. For n = 3
// the causal row of query 1 is 0, 0, -inf. The size grows with the square of n: 4096 tokens take
// 16777216 floats, 64 MiB.
std::vector<float> build_attention_mask(int64_t n, bool bidirectional) {
    std::vector<float> mask((size_t)(n * n), 0.0f);
    if (!bidirectional) {
        const float blocked = -std::numeric_limits<float>::infinity();
        for (int64_t q = 0; q < n; ++q) {
            for (int64_t k = q + 1; k < n; ++k) {
                mask[(size_t)(q * n + k)] = blocked;
            }
        }
    }
    return mask;
}

// Blocks further entries in a copy of the given mask, so what was blocked there, such as future
// tokens or the caller's padding, stays blocked. A window of 0 or less changes nothing.
std::vector<float> build_sliding_mask(const std::vector<float>& mask, int64_t n, int32_t window) {
    std::vector<float> out = mask;
    if (window <= 0) {
        return out;
    }
    const float blocked = -std::numeric_limits<float>::infinity();
    for (int64_t q = 0; q < n; ++q) {
        // The window includes the query itself: with window 4, query 5 loses keys 0 and 1 and
        // keeps 2 to 5.
        for (int64_t k = 0; k + window <= q; ++k) {
            out[(size_t)(q * n + k)] = blocked;
        }
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Norm and MLP

LLMRMSNorm::LLMRMSNorm(int64_t hidden_size, float eps, bool unit_offset)
    : hidden_size(hidden_size), eps(eps), unit_offset(unit_offset) {}

void LLMRMSNorm::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // Kept because forward needs the weight's full name when an adapter patches it. The prefix is
    // joined to "weight" without a dot, so it must already end in one.
    this->prefix = prefix;
    params["weight"] =
        ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F32), hidden_size);
}

ggml_tensor* LLMRMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    // The patched weight is a new graph tensor for this run; the entry in params stays as loaded.
    if (ctx->weight_adapter) {
        w = ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, w, prefix + "weight");
    }
    ggml_tensor* normed = ggml_rms_norm(ctx->ctx, x, eps);
    ggml_tensor* y = ggml_mul(ctx->ctx, normed, w);
    // Adding the normed input gives normed * (weight + 1) without changing the weight, so a stored
    // weight of 0 means a scale of 1. The sum goes into y, the product's own buffer, which leaves
    // normed readable as the second operand.
    if (unit_offset) {
        y = ggml_add_inplace(ctx->ctx, y, normed);
    }
    return y;
}

MLP::MLP(int64_t hidden_size, int64_t intermediate_size, bool bias, int32_t hidden_act) : hidden_act(hidden_act) {
    blocks["gate_proj"] = std::make_shared<Linear>(hidden_size, intermediate_size, bias);
    blocks["up_proj"] = std::make_shared<Linear>(hidden_size, intermediate_size, bias);
    blocks["down_proj"] = std::make_shared<Linear>(intermediate_size, hidden_size, bias);
}

ggml_tensor* MLP::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // Computes down(act(gate(x)) * up(x)). x is read twice, so the in-place steps work on g, the
    // gate projection's fresh output, and leave x alone.
    ggml_tensor* g = as<Linear>(blocks["gate_proj"])->forward(ctx, x);
    // The Gemma presets set hidden_act to 1 and get GELU; any other value means SiLU.
    g = hidden_act == 1 ? ggml_ext_gelu(ctx->ctx, g, true) : ggml_silu_inplace(ctx->ctx, g);
    g = ggml_mul_inplace(ctx->ctx, g, as<Linear>(blocks["up_proj"])->forward(ctx, x));
    return as<Linear>(blocks["down_proj"])->forward(ctx, g);
}

// ---------------------------------------------------------------------------------------------
// Decoder layer

namespace {

// The set is filled from the file's tensor names in probe_qwen35, so the mix of layer kinds
// follows the weights and not a fixed pattern.
bool is_delta_rule_layer(const LLMConfig& p, int64_t layer) {
    return p.arch == LLMArch::QWEN3_5 && p.linear_attn_layers.count((int32_t)layer) != 0;
}

bool is_expert_layer(const LLMConfig& p, int64_t layer) {
    return p.arch == LLMArch::GPT_OSS_20B ||
           ((p.arch == LLMArch::LLADA2_MOE || p.arch == LLMArch::BAILING_MOE) && layer >= p.first_k_dense);
}

// The mixer of a layer: the gated delta rule on the "qwen3.5" linear-attention layers, attention
// everywhere else.
std::shared_ptr<GGMLBlock> make_mixer(const LLMConfig& p, int64_t layer, bool full) {
    if (is_delta_rule_layer(p, layer)) {
        return std::make_shared<Qwen35DeltaNet>(p);
    }
    return std::make_shared<Attention>(p, full);
}

// Settles the kind once, at construction. The block keeps it and forward switches on it, so the
// class make_mlp creates and the cast in forward come from the same value and cannot drift apart.
TransformerBlock::FeedForward feed_forward_kind(const LLMConfig& p, int64_t layer) {
    if (!is_expert_layer(p, layer)) {
        return TransformerBlock::FeedForward::dense;
    }
    return p.arch == LLMArch::GPT_OSS_20B ? TransformerBlock::FeedForward::gpt_oss_experts
                                          : TransformerBlock::FeedForward::llada2_experts;
}

std::shared_ptr<GGMLBlock> make_mlp(const LLMConfig& p, TransformerBlock::FeedForward kind) {
    switch (kind) {
        case TransformerBlock::FeedForward::gpt_oss_experts:
            return std::make_shared<GPTOSSMLP>(p);
        case TransformerBlock::FeedForward::llada2_experts:
            return std::make_shared<LLaDA2MoEMLP>(p);
        default:
            return std::make_shared<MLP>(p.hidden_size, p.intermediate_size, false, p.hidden_act);
    }
}

}  // namespace

// Chooses the mixer, the feed-forward and the norm names for one layer. The names double as block
// keys and so become part of the weight names; a norm name left empty means the layer has no norm
// at that place.
TransformerBlock::TransformerBlock(const LLMConfig& params, int64_t layer_index)
    : arch(params.arch), sliding_window(0), layer_scalar(params.layer_scalar) {
    if (!params.sliding_windows.empty()) {
        // The pattern repeats over the depth: with six entries, layer 11 takes entry 11 % 6 = 5.
        sliding_window = params.sliding_windows[(size_t)layer_index % params.sliding_windows.size()];
    }
    const bool gemma_hf = (arch == LLMArch::GEMMA3_12B && params.gemma_hf_layout) ||
                          (arch == LLMArch::GEMMA2_2B && !params.gemma2_gguf_layout);
    if (arch == LLMArch::GEMMA4_12B || gemma_hf) {
        post_attention_norm = "post_attention_layernorm";
        pre_feedforward_norm = "pre_feedforward_layernorm";
        post_feedforward_norm = "post_feedforward_layernorm";
    } else if (arch == LLMArch::GEMMA3_12B || arch == LLMArch::GEMMA2_2B) {
        // Here post_attention_layernorm is the norm before the feed-forward, whereas in the layout
        // above the same name belongs to the one after attention. The norms are equally wide, so
        // swapping the names would pass the shape checks and just give wrong results.
        post_attention_norm = "post_attention_norm";
        pre_feedforward_norm = "post_attention_layernorm";
        post_feedforward_norm = "post_ffw_norm";
    } else if (arch == LLMArch::GPT_OSS_20B) {
        pre_feedforward_norm = params.gpt_oss_hf_layout ? "post_attention_layernorm" : "post_attention_norm";
    } else {
        pre_feedforward_norm = "post_attention_layernorm";
    }

    linear_attn = is_delta_rule_layer(params, layer_index);
    feed_forward = feed_forward_kind(params, layer_index);
    // The key has to match the name the weights are stored under, so it differs with the mixer. A
    // window of 0 marks a full-attention layer, for which Attention is told to be full.
    blocks[linear_attn ? "linear_attn" : "self_attn"] = make_mixer(params, layer_index, sliding_window == 0);
    blocks["mlp"] = make_mlp(params, feed_forward);
    for (const std::string& norm :
         {std::string("input_layernorm"), pre_feedforward_norm, post_attention_norm, post_feedforward_norm}) {
        if (!norm.empty()) {
            blocks[norm] =
                std::make_shared<LLMRMSNorm>(params.hidden_size, params.rms_norm_eps, params.norm_unit_offset);
        }
    }
}

void TransformerBlock::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                   const std::string& prefix) {
    // A single learned factor that belongs to the layer itself and not to one of its blocks, so it
    // is created here.
    if (layer_scalar) {
        params["layer_scalar"] =
            ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "layer_scalar", GGML_TYPE_F32), 1);
    }
}

// Runs norm, mixer, optional norm and residual, then the same again around the feed-forward. The
// two masks are both passed in, and the layer picks the one that fits its window; delta-rule
// layers use neither masks nor positions.
ggml_tensor* TransformerBlock::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* input_pos,
                                       ggml_tensor* attention_mask, ggml_tensor* sliding_attention_mask,
                                       ggml_tensor* image_mask, ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    // Both tests are needed: the sliding mask exists just for the architectures that
    // use_sliding_windows names, and within those a layer with window 0 still needs the plain
    // mask.
    const bool windowed = uses_sliding_windows(arch) && sliding_window > 0;
    ggml_tensor* mask = windowed ? sliding_attention_mask : attention_mask;

    ggml_tensor* h = as<LLMRMSNorm>(blocks["input_layernorm"])->forward(ctx, x);
    ggml_tensor* a =
        linear_attn
            ? as<Qwen35DeltaNet>(blocks["linear_attn"])->forward(ctx, h)
            : as<Attention>(blocks["self_attn"])->forward(ctx, h, input_pos, mask, windowed, rope_cos, rope_sin);
    if (!post_attention_norm.empty()) {
        a = as<LLMRMSNorm>(blocks[post_attention_norm])->forward(ctx, a);
    }
    // The sum is written into a, which nothing else reads, and x stays intact. That matters
    // because TextModel may have collected x as an output of its own.
    ggml_tensor* r = ggml_add_inplace(ctx->ctx, a, x);
    ggml_tensor* g = as<LLMRMSNorm>(blocks[pre_feedforward_norm])->forward(ctx, r);
    ggml_tensor* m = nullptr;
    switch (feed_forward) {
        case FeedForward::gpt_oss_experts:
            m = as<GPTOSSMLP>(blocks["mlp"])->forward(ctx, g);
            break;
        case FeedForward::llada2_experts:
            // The cast must follow the kind fixed in the constructor; this kind alone also takes
            // the image mask.
            m = as<LLaDA2MoEMLP>(blocks["mlp"])->forward(ctx, g, image_mask);
            break;
        default:
            m = as<MLP>(blocks["mlp"])->forward(ctx, g);
            break;
    }
    if (!post_feedforward_norm.empty()) {
        m = as<LLMRMSNorm>(blocks[post_feedforward_norm])->forward(ctx, m);
    }
    ggml_tensor* y = ggml_add_inplace(ctx->ctx, m, r);
    // Scales the whole layer output, residual included, so it has to come after the second
    // addition.
    if (layer_scalar) {
        y = ggml_mul_inplace(ctx->ctx, y, params["layer_scalar"]);
    }
    return y;
}

// ---------------------------------------------------------------------------------------------
// Text model

TextModel::TextModel(const LLMConfig& params, std::string graph_cut_group)
    : num_layers(params.num_layers), params(params), graph_cut_group(std::move(graph_cut_group)) {
    blocks["embed_tokens"] = std::make_shared<Embedding>(params.vocab_size, params.hidden_size);
    for (int64_t i = 0; i < num_layers; ++i) {
        blocks["layers." + std::to_string(i)] = std::make_shared<TransformerBlock>(params, i);
    }
    // Without a final norm no weight is registered, so the constructor's check of LLMRunner does
    // not ask the files for one.
    if (params.final_norm) {
        blocks["norm"] = std::make_shared<LLMRMSNorm>(params.hidden_size, params.rms_norm_eps, params.norm_unit_offset);
    }
}

// Returns the plain table rows. The embedding scale of the Gemma presets is applied in forward, so
// what compute_input_embeds reads back is unscaled.
ggml_tensor* TextModel::embed(GGMLRunnerContext* ctx, ggml_tensor* input_ids) {
    return as<Embedding>(blocks["embed_tokens"])->forward(ctx, input_ids);
}

namespace {

// Rows [begin, end) of x [H, n, 1].
ggml_tensor* rows(ggml_context* ctx, ggml_tensor* x, int64_t begin, int64_t end) {
    // A view into x without a copy: nb[1] is the byte distance between token rows, so begin *
    // nb[1] is the offset of the first one.
    return ggml_view_2d(ctx, x, x->ne[0], end - begin, x->nb[1], (size_t)begin * x->nb[1]);
}

// A null accumulator stands for "nothing yet", which saves the caller from having to create an
// empty first piece. Dimension 1 counts the tokens.
ggml_tensor* append_rows(ggml_context* ctx, ggml_tensor* acc, ggml_tensor* part) {
    return acc == nullptr ? part : ggml_concat(ctx, acc, part, 1);
}

// x [H, n, 1] with the rows of each (position, embedding [H, m]) replaced by the embedding, or
// (add) increased by it; the list is in increasing position order without overlaps (checked by
// the runner). x takes the embeddings' type.
ggml_tensor* splice_rows(ggml_context* c, ggml_tensor* x, const std::vector<std::pair<int, ggml_tensor*>>& embeds,
                         bool add) {
    // ggml_concat wants equal types on both sides. The list must not be empty, as its first entry
    // is read here; both callers test that beforehand.
    if (x->type != embeds[0].second->type) {
        x = ggml_cast(c, x, embeds[0].second->type);
    }
    const int64_t n = x->ne[1];
    ggml_tensor* out = nullptr;
    int64_t cursor = 0;
    // Cuts x into the stretches between the embeddings and joins them again in order. With n = 10
    // and an embedding of 4 rows at position 3, the parts are rows 0 to 2, the embedding, and rows
    // 7 to 9, so the length stays 10.
    for (const auto& [position, embed] : embeds) {
        // Two embeddings back to back, or one at position 0, leave no rows between, and an empty
        // view is not added.
        if (position > cursor) {
            out = append_rows(c, out, rows(c, x, cursor, position));
        }
        ggml_tensor* e = ggml_reshape_2d(c, embed, embed->ne[0], embed->ne[1]);
        out = append_rows(c, out, add ? ggml_add(c, rows(c, x, position, position + embed->ne[1]), e) : e);
        cursor = position + embed->ne[1];
    }
    if (cursor < n) {
        out = append_rows(c, out, rows(c, x, cursor, n));
    }
    return ggml_reshape_3d(c, out, out->ne[0], out->ne[1], 1);
}

}  // namespace

ggml_tensor* TextModel::insert_image_embeds(GGMLRunnerContext* ctx, ggml_tensor* x,
                                            const std::vector<std::pair<int, ggml_tensor*>>& image_embeds) {
    if (image_embeds.empty()) {
        return x;
    }
    return splice_rows(ctx->ctx, x, image_embeds, false);
}

ggml_tensor* TextModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* input_pos,
                                ggml_tensor* attention_mask, const std::set<int>& out_layers,
                                const std::vector<std::vector<std::pair<int, ggml_tensor*>>>& deepstack_embeds,
                                ggml_tensor* sliding_attention_mask, bool all_hidden_states, ggml_tensor* image_mask,
                                ggml_tensor* rope_cos, ggml_tensor* rope_sin) {
    ggml_context* c = ctx->ctx;
    // Runs after LLM::forward has spliced in the image rows, so those are scaled along with the
    // token rows. A hidden size of 2304 gives a factor of 48.
    if (params.scale_embeddings) {
        x = ggml_scale(c, x, std::sqrt((float)params.hidden_size));
    }
    std::vector<ggml_tensor*> collected;
    // The first of the hidden states is the input of layer 0, taken after scaling.
    if (all_hidden_states) {
        collected.push_back(x);
    }
    tavrin::ggml_graph_cut::mark_graph_cut(x, graph_cut_group + ".prelude", "x");
    for (int64_t i = 0; i < num_layers; ++i) {
        x = as<TransformerBlock>(blocks["layers." + std::to_string(i)])
                ->forward(ctx, x, input_pos, attention_mask, sliding_attention_mask, image_mask, rope_cos, rope_sin);
        // List i is added to the output of layer i, before that state is collected or passed on,
        // so both the next layer and the caller see the sum. An empty list skips the layer.
        if ((size_t)i < deepstack_embeds.size() && !deepstack_embeds[(size_t)i].empty()) {
            x = splice_rows(c, x, deepstack_embeds[(size_t)i], true);
        }
        // A layer's output is an in-place result that shares its feed-forward's buffer. When
        // several states are kept, the copy gives each a contiguous tensor of its own to be joined
        // at the end.
        if (all_hidden_states || out_layers.size() > 1) {
            x = ggml_cont(c, x);
        }
        // Marked after the splice and the copy, so the marked tensor is the one the next layer
        // reads.
        tavrin::ggml_graph_cut::mark_graph_cut(x, graph_cut_group + ".layers." + std::to_string(i), "x");
        // out_layers counts from 1, so 1 is the output of layer 0. With all_hidden_states the last
        // layer's raw output is left out, because its final form is appended below: 28 layers give
        // the embeddings, 27 layer outputs and the final state, 29 in all.
        if (all_hidden_states ? i + 1 < num_layers : out_layers.count((int)(i + 1)) != 0) {
            collected.push_back(x);
        }
    }
    ggml_tensor* final_out = params.final_norm ? as<LLMRMSNorm>(blocks["norm"])->forward(ctx, x) : x;
    if (!all_hidden_states) {
        // No requested layer was reached, for instance because out_layers is empty, so the final
        // state is the answer.
        if (collected.empty()) {
            return final_out;
        }
        // The number num_layers + 1 asks for the final state next to other layers. For 36 layers,
        // {10, 20} returns two states and {10, 37} returns layer 10 and the final one.
        if (out_layers.count((int)(num_layers + 1)) == 0) {
            final_out = nullptr;
        }
    }
    if (final_out != nullptr) {
        collected.push_back(final_out);
    }
    // The states are joined along the features in rising layer order, whatever the request looked
    // like: three states of width H come back as [3 * H, n, 1], and the caller has to cut them
    // apart.
    ggml_tensor* out = collected[0];
    for (size_t i = 1; i < collected.size(); ++i) {
        out = ggml_concat(c, out, collected[i], 0);
    }
    return out;
}

// ---------------------------------------------------------------------------------------------
// Root block and runner

LLM::LLM(const LLMConfig& params, bool enable_vision, bool separate_qkv)
    : enable_vision(enable_vision), params(params) {
    // The keys "model" and "visual" follow the prefix in the weight names, so they have to match
    // the names in the files.
    blocks["model"] = std::make_shared<TextModel>(params, "llm.text");
    if (enable_vision) {
        blocks["visual"] = std::make_shared<VisionModel>(separate_qkv, params.vision, 1e-6f);
    }
}

TextModel& LLM::text_model() {
    return *as<TextModel>(blocks["model"]);
}

std::shared_ptr<VisionModel> LLM::get_vision_model() {
    auto it = blocks.find("visual");
    // Gives null when vision is off, which run_vision takes as its sign to refuse the call.
    return enable_vision && it != blocks.end() ? std::dynamic_pointer_cast<VisionModel>(it->second) : nullptr;
}

ggml_tensor* LLM::forward(GGMLRunnerContext* ctx, ggml_tensor* input_ids, ggml_tensor* input_pos,
                          ggml_tensor* attention_mask, ggml_tensor* sliding_attention_mask,
                          const std::vector<std::pair<int, ggml_tensor*>>& image_embeds,
                          const std::vector<std::vector<std::pair<int, ggml_tensor*>>>& deepstack_embeds,
                          const std::set<int>& out_layers, bool all_hidden_states) {
    TextModel& text = text_model();
    // Image rows replace placeholder tokens after the table lookup, so those tokens still need ids
    // that lie inside the table.
    ggml_tensor* x = text.embed(ctx, input_ids);
    x = text.insert_image_embeds(ctx, x, image_embeds);
    return text.forward(ctx, x, input_pos, attention_mask, out_layers, deepstack_embeds, sliding_attention_mask,
                        all_hidden_states);
}

// The probe may clear enable_vision_in, and enable_vision and model are set from the result, so
// the class must declare config, enable_vision and model in this order: members are initialised in
// declaration order. Each early return below leaves out the final valid_ = true, and the object
// then answers its compute calls with empty results.
LLMRunner::LLMRunner(LLMArch arch, ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                     const std::string& prefix, bool enable_vision_in, std::shared_ptr<DeviceResidencyManager> manager)
    : GGMLRunner(backend, std::move(manager)),
      config(probe_llm_config(tensor_storage_map, prefix, arch, enable_vision_in)),
      enable_vision(enable_vision_in),
      model(config, enable_vision, config.llama_cpp_vision),
      prefix_(prefix) {
    const char* desc = llm_arch_name(config.arch);
    if (enable_vision) {
        LOG_VERBOSE("enable llm vision");
        if (config.llama_cpp_vision) {
            LOG_VERBOSE("llama.cpp style vision weight");
        }
    }
    const std::string problem = check_config(config);
    if (!problem.empty()) {
        LOG_ERROR("%s: %s", desc, problem.c_str());
        return;
    }
    // Vision weights that do not fit the probed tower (a missing block, another width, a head
    // count the tower cannot split) would otherwise stop the graph build or read past a tensor.
    if (enable_vision) {
        std::string vision_problem =
            check_vision_weights(tensor_storage_map, prefix_.empty() ? "visual" : prefix_ + ".visual", config.vision,
                                 config.llama_cpp_vision);
        // run_vision cuts the tower's output into parts of config.hidden_size, and the text model
        // splices them in as rows of that width, so the two have to be equal. The first problem
        // found is the one reported.
        if (vision_problem.empty() && config.vision.out_hidden_size != config.hidden_size) {
            vision_problem = "the vision tower gives " + std::to_string(config.vision.out_hidden_size) +
                             " values per token, the model is " + std::to_string(config.hidden_size) + " wide";
        }
        if (!vision_problem.empty()) {
            LOG_ERROR("%s: %s", desc, vision_problem.c_str());
            return;
        }
    }
    if (!model.init(get_params_ctx(), tensor_storage_map, prefix_)) {
        return;
    }
    // A weight of another size means the files belong to a different configuration; reading it
    // into these tensors would mix rows or run past them.
    std::map<std::string, ggml_tensor*> tensors;
    // The names come back with prefix_ in front, as in the storage map, so they can be looked up
    // directly.
    get_param_tensors(tensors);
    for (const auto& [name, t] : tensors) {
        auto it = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            LOG_ERROR("%s: weight '%s' is missing from the model files", desc, name.c_str());
            return;
        }
        const TensorStorage& ts = it->second;
        // Compares the total count as well as the first two dimensions. The count alone would
        // accept an [8, 4] weight for a [4, 8] tensor and read it with its rows mixed up.
        const int64_t stored = ts.ne[0] * ts.ne[1] * ts.ne[2] * ts.ne[3] * ts.ne[4];
        if (stored != ggml_nelements(t) || ts.ne[0] != t->ne[0] || ts.ne[1] != t->ne[1]) {
            LOG_ERROR(
                "%s: weight '%s' has shape [%lld, %lld, %lld, %lld], the probed model needs [%lld, %lld, %lld, %lld]",
                desc, name.c_str(), (long long)ts.ne[0], (long long)ts.ne[1], (long long)ts.ne[2], (long long)ts.ne[3],
                (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2], (long long)t->ne[3]);
            return;
        }
    }
    valid_ = true;
}

void LLMRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

// The smaller of the model's context and the fixed cap; a config without a context length falls
// back to the cap. Both attention masks hold n * n floats, so this bounds their memory too.
int64_t LLMRunner::max_tokens() const {
    return config.max_position_embeddings > 0 ? std::min(config.max_position_embeddings, kMaxPromptTokens)
                                              : kMaxPromptTokens;
}

// Turns bad input into a logged error and a false return before a graph exists. build_graph and
// splice_rows rely on what is checked here and do not test it again.
bool LLMRunner::check_inputs(const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<float>& attention_mask,
                             const Embeds& image_embeds, const std::vector<Embeds>& deepstack_embeds) const {
    const char* desc = llm_arch_name(config.arch);
    if (input_ids.empty() || input_ids.dim() > 5) {
        LOG_ERROR("%s: expected token ids of 1 to 5 dimensions", desc);
        return false;
    }
    // If the element count equals the first dimension, the others are 1, so the ids can be treated
    // as a flat list of n.
    if (input_ids.numel() != input_ids.shape()[0]) {
        LOG_ERROR("%s: only one prompt at a time (batch of 1)", desc);
        return false;
    }
    const int64_t n = input_ids.shape()[0];
    if (n > max_tokens()) {
        LOG_ERROR("%s: a prompt of %lld tokens is longer than the encoder's context of %lld tokens", desc, (long long)n,
                  (long long)max_tokens());
        return false;
    }
    // Each id selects a row of the embedding table, so one outside it would read beyond the
    // weight.
    for (int id : input_ids.values()) {
        if (id < 0 || id >= config.vocab_size) {
            LOG_ERROR("%s: token id %d is outside the table of %lld rows", desc, id, (long long)config.vocab_size);
            return false;
        }
    }
    if (!attention_mask.empty() && attention_mask.numel() != n * n) {
        LOG_ERROR("%s: an attention mask of %lld values does not fit %lld tokens (expected %lld)", desc,
                  (long long)attention_mask.numel(), (long long)n, (long long)(n * n));
        return false;
    }
    // The cursor is the end of the previous embedding, which forces rising positions without
    // overlap: 4 rows at position 3 move it to 7, so a next one at 6 is refused and one at 7 is
    // accepted. Starting at 0, it also catches negative positions.
    auto check_list = [&](const Embeds& list, const char* what) {
        int64_t cursor = 0;
        for (const auto& [position, embed] : list) {
            const int64_t rows = embed.dim() >= 2 ? embed.shape()[1] : 0;
            // The element count is compared too, so a third dimension larger than 1 is refused
            // although the first two fit.
            if (embed.dim() < 2 || rows < 1 || embed.shape()[0] != config.hidden_size ||
                embed.numel() != config.hidden_size * rows) {
                LOG_ERROR("%s: %s embeddings must be [%lld, m]", desc, what, (long long)config.hidden_size);
                return false;
            }
            if (position < cursor || position + rows > n) {
                LOG_ERROR(
                    "%s: %s embedding of %lld rows at token %d overlaps another or leaves the %lld-token "
                    "sequence",
                    desc, what, (long long)rows, position, (long long)n);
                return false;
            }
            cursor = position + rows;
        }
        return true;
    };
    if (!check_list(image_embeds, "image")) {
        return false;
    }
    // Each list is checked by itself, since different lists go to different layers and may cover
    // the same tokens.
    for (const Embeds& list : deepstack_embeds) {
        if (!check_list(list, "deep-stack")) {
            return false;
        }
    }
    return true;
}

// Expects inputs that passed check_inputs and an input_pos_vec already filled by build_positions
// for the same ids. It also refills the mask vectors held in the runner.
ggml_cgraph* LLMRunner::build_graph(const tavrin::Tensor<int>& input_ids, const tavrin::Tensor<float>& attention_mask,
                                    const Embeds& image_embeds, const std::set<int>& out_layers, bool all_hidden_states,
                                    const std::vector<Embeds>& deepstack_embeds) {
    ggml_cgraph* gf = new_graph_custom(65536);
    const int64_t n = input_ids.shape()[0];
    // I32 [n]: the other dimensions are 1 (checked), and ggml tensors have at most four.
    ggml_tensor* ids = make_input_tensor(tavrin::Tensor<int>({n}, input_ids.values()));
    auto to_inputs = [&](const Embeds& list) {
        std::vector<std::pair<int, ggml_tensor*>> out;
        for (const auto& [position, embed] : list) {
            out.emplace_back(position, make_input_tensor(embed));  // F32 [H, m]
        }
        return out;
    };
    const auto images = to_inputs(image_embeds);
    std::vector<std::vector<std::pair<int, ggml_tensor*>>> deepstack;
    // Lists past the last layer would never be read.
    for (size_t i = 0; i < deepstack_embeds.size() && (int64_t)i < config.num_layers; ++i) {
        deepstack.push_back(to_inputs(deepstack_embeds[i]));
    }
    // I32 [n] or [4n]
    ggml_tensor* pos = make_input_tensor(tavrin::Tensor<int>(
        {(int64_t)input_pos_vec.size()}, std::vector<int>(input_pos_vec.begin(), input_pos_vec.end())));
    // F32 [n keys, n queries]
    ggml_tensor* mask = nullptr;
    // A mask from the caller replaces the built one as a whole, so for a causal model it must
    // block the future tokens itself. Either way attention_mask_vec is filled here, because the
    // sliding mask below starts from it.
    if (attention_mask.empty()) {
        attention_mask_vec = build_attention_mask(n, config.bidirectional);
        mask = make_input_tensor(tavrin::Tensor<float>({n, n}, attention_mask_vec));
    } else {
        attention_mask_vec = attention_mask.values();
        mask = make_input_tensor(tavrin::Tensor<float>({n, n}, attention_mask_vec));
    }
    ggml_tensor* sliding = nullptr;
    if (uses_sliding_windows(config.arch)) {
        int32_t window = 0;
        // One sliding mask serves all windowed layers, so its window is the largest entry of the
        // pattern; the 0 of the full layers drops out. {128, 0} gives 128.
        for (int32_t w : config.sliding_windows) {
            window = std::max(window, w);
        }
        sliding_attention_mask_vec = build_sliding_mask(attention_mask_vec, n, window);
        sliding = make_input_tensor(tavrin::Tensor<float>({n, n}, sliding_attention_mask_vec));
    }
    GGMLRunnerContext ctx = get_context(gf);
    ggml_tensor* out = model.forward(&ctx, ids, pos, mask, sliding, images, deepstack, out_layers, all_hidden_states);
    ggml_build_forward_expand(gf, out);
    return gf;
}

tavrin::Tensor<float> LLMRunner::compute(int n_threads, const tavrin::Tensor<int>& input_ids,
                                         const tavrin::Tensor<float>& attention_mask, const Embeds& image_embeds,
                                         std::set<int> out_layers, bool all_hidden_states,
                                         bool free_compute_buffer_immediately,
                                         const std::vector<Embeds>& deepstack_embeds,
                                         const std::vector<ImageGrid>& image_grids,
                                         const tavrin::Tensor<int>& position_ids) {
    const char* desc = llm_arch_name(config.arch);
    if (!valid_) {
        LOG_ERROR("%s: the text encoder's weights could not be set up", desc);
        return {};
    }
    if (!check_inputs(input_ids, attention_mask, image_embeds, deepstack_embeds)) {
        return {};
    }
    std::string error;
    // Has to happen before the graph callback runs, since that takes the positions from
    // input_pos_vec.
    if (!build_positions(config, input_ids.shape()[0], image_grids, position_ids, input_pos_vec, error)) {
        LOG_ERROR("%s: %s", desc, error.c_str());
        return {};
    }
    auto get_graph = [&]() {
        return build_graph(input_ids, attention_mask, image_embeds, out_layers, all_hidden_states, deepstack_embeds);
    };
    // The result has one dimension more than the ids, because each id becomes a row of features:
    // ids of shape [n] ask for rank 2, ids of shape [n, 1] for rank 3.
    return take_output_tensor(GGMLRunner::compute(get_graph, n_threads, free_compute_buffer_immediately, false),
                              input_ids.dim() + 1);
}

// Runs the table lookup alone, without layers, positions or masks. The ids get the same checks as
// in compute, the empty arguments standing for no mask and no embeddings.
tavrin::Tensor<float> LLMRunner::compute_input_embeds(int n_threads, const tavrin::Tensor<int>& input_ids) {
    const char* desc = llm_arch_name(config.arch);
    if (!valid_) {
        LOG_ERROR("%s: the text encoder's weights could not be set up", desc);
        return {};
    }
    if (!check_inputs(input_ids, {}, {}, {})) {
        return {};
    }
    const int64_t n = input_ids.shape()[0];
    auto get_graph = [&]() {
        ggml_cgraph* gf = new_graph_custom(65536);
        ggml_tensor* ids = make_input_tensor(tavrin::Tensor<int>({n}, input_ids.values()));  // I32 [n]
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.text_model().embed(&ctx, ids));
        return gf;
    };
    return take_output_tensor(GGMLRunner::compute(get_graph, n_threads, true, false), 2);
}

// Shared by the three encode calls, which differ in the video and deepstack flags. An empty vector
// means failure, with the reason logged.
std::vector<tavrin::Tensor<float>> LLMRunner::run_vision(int n_threads, const tavrin::Tensor<float>& input, bool video,
                                                         bool deepstack, bool free_compute_buffer_immediately) {
    const char* desc = llm_arch_name(config.arch);
    std::shared_ptr<VisionModel> tower = model.get_vision_model();
    if (!valid_ || tower == nullptr) {
        LOG_ERROR(
            "%s: %s", desc,
            valid_ ? "vision is not enabled for this text encoder" : "the text encoder's weights could not be set up");
        return {};
    }
    const VisionParams& p = config.vision;
    const std::string error = check_vision_input(p, input, video);
    if (!error.empty()) {
        LOG_ERROR("%s: %s", desc, error.c_str());
        return {};
    }
    // The grid counts patches before merging: an image 448 wide with a patch size of 14 gives 32
    // columns.
    const int grid_w = (int)(input.shape()[0] / p.patch_size);
    const int grid_h = (int)(input.shape()[1] / p.patch_size);
    tavrin::Tensor<float> host = vision_entry_input(p, input, video);
    // One main output plus one for each tapped block. The tower and the split below must get the
    // same number, as the outputs come back joined in one tensor.
    const size_t count = deepstack ? 1 + p.deepstack_blocks.size() : 1;
    auto get_graph = [&]() -> ggml_cgraph* {
        ggml_cgraph* gf = new_graph_custom(65536);
        ggml_tensor* x = make_input_tensor(host);
        GGMLRunnerContext ctx = get_context(gf);
        ggml_tensor* combined = tower->forward_entry(&ctx, x, video, grid_h, grid_w, count, vision_buffers);
        if (combined == nullptr) {
            return nullptr;  // the tower logged why; the input was checked above
        }
        ggml_build_forward_expand(gf, combined);
        return gf;
    };
    // One readback: the outputs side by side along the features, cut on the host.
    std::vector<tavrin::Tensor<float>> result = split_vision_outputs(
        take_output_tensor(GGMLRunner::compute(get_graph, n_threads, free_compute_buffer_immediately, false), 2),
        config.hidden_size, count);
    for (tavrin::Tensor<float>& part : result) {
        if (part.shape()[1] == 1) {
            part.reshape({config.hidden_size});  // the rank the runtime reads back for a single token
        }
    }
    return result;
}

tavrin::Tensor<float> LLMRunner::encode_image(int n_threads, const tavrin::Tensor<float>& image,
                                              bool free_compute_buffer_immediately) {
    std::vector<tavrin::Tensor<float>> outs =
        run_vision(n_threads, image, false, false, free_compute_buffer_immediately);
    // With deepstack off there is just one output, so the first element is the whole result; an
    // empty tensor passes the failure on.
    return outs.empty() ? tavrin::Tensor<float>() : std::move(outs[0]);
}

std::vector<tavrin::Tensor<float>> LLMRunner::encode_image_outputs(int n_threads, const tavrin::Tensor<float>& image,
                                                                   bool free_compute_buffer_immediately) {
    return run_vision(n_threads, image, false, true, free_compute_buffer_immediately);
}

std::vector<tavrin::Tensor<float>> LLMRunner::encode_video_block_outputs(int n_threads,
                                                                         const tavrin::Tensor<float>& frames,
                                                                         bool free_compute_buffer_immediately) {
    return run_vision(n_threads, frames, true, true, free_compute_buffer_immediately);
}

}  // namespace tavrin::llm
