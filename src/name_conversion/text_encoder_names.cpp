// Text-encoder names: open-CLIP to Hugging Face CLIP, GGUF T5 and LLM names to Hugging Face
// names, Qwen-VL vision towers, the LLaDA2 mixture-of-experts and Ming-Image encoders.
#include <unordered_map>

#include "core/base/util.h"
#include "name_conversion/name_converters.h"

namespace {

using LookupTable = std::unordered_map<std::string, std::string>;

// Row order matters: "attention." must become "self_attn." before the "self_attn.dense." row can
// match. "llm.thinker.layers.0.attention.dense.weight" thus ends as
// "llm.backbone.layers.0.self_attn.o_proj.weight".
const NameMap& ming_llm_name_map() {
    static const NameMap map = {
        {"thinker.", "backbone."},
        {"attention.", "self_attn."},
        {"self_attn.dense.", "self_attn.o_proj."},
        {"gate.proj.", "gate."},
    };
    return map;
}

// Substring rows that each rewrite one component, so several apply to one name:
// "t5xxl.enc.blk.3.attn_q.weight" becomes "t5xxl.encoder.block.3.layer.0.SelfAttention.q.weight".
// The dot that ends each key matters: "enc." does not match inside "encoder.", so names already in
// the Hugging Face form keep that part.
const NameMap& t5_gguf_name_map() {
    static const NameMap map = {
        {"enc.", "encoder."},
        {"blk.", "block."},
        {"output_norm.", "final_layer_norm."},
        {"attn_q.", "layer.0.SelfAttention.q."},
        {"attn_k.", "layer.0.SelfAttention.k."},
        {"attn_v.", "layer.0.SelfAttention.v."},
        {"attn_o.", "layer.0.SelfAttention.o."},
        {"attn_norm.", "layer.0.layer_norm."},
        {"ffn_norm.", "layer.1.layer_norm."},
        {"ffn_up.", "layer.1.DenseReluDense.wi_1."},
        {"ffn_down.", "layer.1.DenseReluDense.wo."},
        {"ffn_gate.", "layer.1.DenseReluDense.wi_0."},
        {"attn_rel_b.", "layer.0.SelfAttention.relative_attention_bias."},
        {"token_embd.", "shared."},
    };
    return map;
}

// The closing dots keep short keys out of longer ones: "attn_q." does not match "attn_q_norm." and
// "ffn_gate." does not match "ffn_gate_exps.". So "llm.blk.7.ffn_gate_exps.weight" becomes
// "llm.model.layers.7.mlp.experts.gate_proj.weight". The sinks and layer scale rows also take away
// ".weight", because their native names are bare parameters.
const NameMap& llm_gguf_name_map() {
    static const NameMap map = {
        {"attn_sinks.weight", "self_attn.sinks"},
        {"token_embd.", "model.embed_tokens."},
        {"blk.", "model.layers."},
        {"attn_q.", "self_attn.q_proj."},
        {"attn_k.", "self_attn.k_proj."},
        {"attn_v.", "self_attn.v_proj."},
        {"attn_q_norm.", "self_attn.q_norm."},
        {"attn_k_norm.", "self_attn.k_norm."},
        {"attn_output.", "self_attn.o_proj."},
        {"attn_norm.", "input_layernorm."},
        {"attn_post_norm.", "post_attention_norm."},
        {"ffn_gate_inp.", "mlp.router."},
        {"ffn_gate_exps.", "mlp.experts.gate_proj."},
        {"ffn_up_exps.", "mlp.experts.up_proj."},
        {"ffn_down_exps.", "mlp.experts.down_proj."},
        {"ffn_down.", "mlp.down_proj."},
        {"ffn_gate.", "mlp.gate_proj."},
        {"ffn_up.", "mlp.up_proj."},
        {"ffn_post_norm.", "post_ffw_norm."},
        {"ffn_norm.", "post_attention_layernorm."},
        {"layer_output_scale.weight", "layer_scalar"},
        {"output_norm.", "model.norm."},
    };
    return map;
}

// The third row turns "v.patch_embd.weight.1" into "patch_embed.proj.0.weight.1", which the fourth
// row then finishes; the fifth row is left for names that reach it some other way.
const NameMap& qwen25_vl_vision_gguf_name_map() {
    // The q, k and v projections stay separate here, unlike the fused "attn_qkv." of the Qwen3-VL
    // table. "llm.visual.v.blk.4.attn_q.weight" becomes "llm.visual.blocks.4.attn.q_proj.weight".
    static const NameMap map = {
        {"mm.", "merger.mlp."},
        {"v.post_ln.", "merger.ln_q."},
        {"v.patch_embd.weight", "patch_embed.proj.0.weight"},
        {"patch_embed.proj.0.weight.1", "patch_embed.proj.1.weight"},
        {"v.patch_embd.weight.1", "patch_embed.proj.1.weight"},
        {"v.blk.", "blocks."},
        {"attn_q.", "attn.q_proj."},
        {"attn_k.", "attn.k_proj."},
        {"attn_v.", "attn.v_proj."},
        {"attn_out.", "attn.proj."},
        {"ffn_down.", "mlp.down_proj."},
        {"ffn_gate.", "mlp.gate_proj."},
        {"ffn_up.", "mlp.up_proj."},
        {"ln1.", "norm1."},
        {"ln2.", "norm2."},
    };
    return map;
}

// Brings projection weights to the same native names that the open-CLIP table produces. The native
// text projection is a bare parameter, so "transformer.text_projection.weight" loses its
// ".weight", while the visual projection keeps it and only drops the "vision_model." owner.
const NameMap& clip_projection_name_map() {
    static const NameMap map = {
        {"transformer.text_projection.weight", "transformer.text_model.text_projection"},
        {"model.text_projection.weight", "transformer.text_model.text_projection"},
        {"vision_model.visual_projection.weight", "visual_projection.weight"},
    };
    return map;
}

// Looked up by the whole name, so neither row order nor shared beginnings matter:
// "model.visual.proj" cannot catch a longer name. Weights inside the transformer layers are left
// to convert_open_clip_layer. The position embeddings gain a ".weight" that the stored names lack.
const LookupTable& open_clip_name_map() {
    static const LookupTable map = {
        {"model.ln_final.bias", "transformer.text_model.final_layer_norm.bias"},
        {"model.ln_final.weight", "transformer.text_model.final_layer_norm.weight"},
        {"model.positional_embedding", "transformer.text_model.embeddings.position_embedding.weight"},
        {"model.token_embedding.weight", "transformer.text_model.embeddings.token_embedding.weight"},
        {"model.text_projection", "transformer.text_model.text_projection"},
        {"model.visual.class_embedding", "transformer.vision_model.embeddings.class_embedding"},
        {"model.visual.conv1.weight", "transformer.vision_model.embeddings.patch_embedding.weight"},
        {"model.visual.ln_post.bias", "transformer.vision_model.post_layernorm.bias"},
        {"model.visual.ln_post.weight", "transformer.vision_model.post_layernorm.weight"},
        {"model.visual.ln_pre.bias", "transformer.vision_model.pre_layernorm.bias"},
        {"model.visual.ln_pre.weight", "transformer.vision_model.pre_layernorm.weight"},
        {"model.visual.positional_embedding", "transformer.vision_model.embeddings.position_embedding.weight"},
        {"model.visual.proj", "transformer.visual_projection.weight"},
    };
    return map;
}

// Keys are the complete text behind the layer number, so a tail with anything added to it is not
// found. The combined input projection stays one tensor here; only its spelling changes, from
// "in_proj_weight" to "in_proj.weight".
const LookupTable& open_clip_layer_name_map() {
    static const LookupTable map = {
        {"attn.in_proj_bias", "self_attn.in_proj.bias"},
        {"attn.in_proj_weight", "self_attn.in_proj.weight"},
        {"attn.out_proj.bias", "self_attn.out_proj.bias"},
        {"attn.out_proj.weight", "self_attn.out_proj.weight"},
        {"ln_1.bias", "layer_norm1.bias"},
        {"ln_1.weight", "layer_norm1.weight"},
        {"ln_2.bias", "layer_norm2.bias"},
        {"ln_2.weight", "layer_norm2.weight"},
        {"mlp.c_fc.bias", "mlp.fc1.bias"},
        {"mlp.c_fc.weight", "mlp.fc1.weight"},
        {"mlp.c_proj.bias", "mlp.fc2.bias"},
        {"mlp.c_proj.weight", "mlp.fc2.weight"},
    };
    return map;
}

// Some CLIP vision checkpoints spell the pre-layer norm "pre_layrnorm".
const LookupTable& clip_vision_pre_layernorm_fix_map() {
    static const LookupTable map = {
        {"transformer.vision_model.pre_layrnorm.weight", "transformer.vision_model.pre_layernorm.weight"},
        {"transformer.vision_model.pre_layrnorm.bias", "transformer.vision_model.pre_layernorm.bias"},
    };
    return map;
}

// Applied to every language-model name that reaches convert_llada2_moe_te_name, also after the
// GGUF rows. "llm.model.language_model.layers.2.attention.dense.weight" becomes
// "llm.model.layers.2.self_attn.o_proj.weight". The "lm_head." row drops "model." as well, since
// the native head stands outside the model.
const NameMap& llada2_moe_name_map() {
    static const NameMap map = {
        {"model.language_model.word_embeddings.", "model.embed_tokens."},
        {"model.language_model.norm.", "model.norm."},
        {"model.language_model.lm_head.", "lm_head."},
        {"model.language_model.layers.", "model.layers."},
        {"attention.query_key_value.", "self_attn.query_key_value."},
        {"attention.dense.", "self_attn.o_proj."},
        {"attention.query_layernorm.", "self_attn.q_norm."},
        {"attention.key_layernorm.", "self_attn.k_norm."},
    };
    return map;
}

// The GGUF exports number the deepstack mergers by the vision layer they tap (5, 11, 17 or
// 8, 16, 24); both sets map onto list positions 0, 1, 2.
const NameMap& qwen3_vl_deepstack_name_map() {
    // The "fc1." and "fc2." rows must stay ahead of the "ffn_up." and "ffn_down." rows. Those
    // produce "linear_fc1." and "linear_fc2.", in which a later "fc1." or "fc2." row would match
    // again and double the "linear_". As ordered, "v.deepstack.16.ffn_down.weight" becomes
    // "deepstack_merger_list.1.linear_fc2.weight".
    static const NameMap map = {
        {"v.deepstack_merger_list.", "deepstack_merger_list."},
        {"v.deepstack.5.", "deepstack_merger_list.0."},
        {"v.deepstack.8.", "deepstack_merger_list.0."},
        {"v.deepstack.11.", "deepstack_merger_list.1."},
        {"v.deepstack.16.", "deepstack_merger_list.1."},
        {"v.deepstack.17.", "deepstack_merger_list.2."},
        {"v.deepstack.24.", "deepstack_merger_list.2."},
        {"fc1.", "linear_fc1."},
        {"fc2.", "linear_fc2."},
        {"ffn_up.", "linear_fc1."},
        {"ffn_down.", "linear_fc2."},
        {"ffn_norm.", "norm."},
    };
    return map;
}

// "v.patch_embd.weight.1" comes first so that the second patch-embedding weight is caught whole.
const NameMap& qwen3_vl_vision_name_map() {
    // Replacements act inside the name, so the module prefix in front survives. The patch
    // embedding has two weights, numbered 0 and 1, but one bias, which therefore sits directly
    // under "patch_embed.".
    static const NameMap map = {
        {"mm.0.", "merger.linear_fc1."},
        {"mm.2.", "merger.linear_fc2."},
        {"v.post_ln.", "merger.norm."},
        {"v.position_embd.weight", "pos_embed.weight"},
        {"v.patch_embd.weight.1", "patch_embed.proj.1.weight"},
        {"v.patch_embd.weight", "patch_embed.proj.0.weight"},
        {"v.patch_embd.bias", "patch_embed.bias"},
        {"v.blk.", "blocks."},
        {"attn_qkv.", "attn.qkv."},
        {"attn_out.", "attn.proj."},
        {"ffn_up.", "mlp.linear_fc1."},
        {"ffn_down.", "mlp.linear_fc2."},
        {"ln1.", "norm1."},
        {"ln2.", "norm2."},
    };
    return map;
}

// One open-CLIP transformer layer: "<layer_prefix><index>.<tail>" with a known tail becomes
// "<replacement><index>.<hf tail>"; anything else stays as it is.
void convert_open_clip_layer(std::string& name, const std::string& layer_prefix, const std::string& replacement) {
    if (!tavrin::starts_with(name, layer_prefix)) {
        return;
    }
    // The layer number is whatever stands between the prefix and the next dot; it is copied, not
    // checked. A name that ends at the number has no tail to look up and is left alone.
    const size_t dot = name.find('.', layer_prefix.size());
    if (dot == std::string::npos) {
        return;
    }
    const LookupTable& layers = open_clip_layer_name_map();
    auto it = layers.find(name.substr(dot + 1));
    // Nothing has been changed yet, so an unknown tail leaves the whole name intact, never half
    // converted.
    if (it == layers.end()) {
        return;
    }
    // "model.transformer.resblocks.11.mlp.c_fc.weight" splits into "11" and "mlp.c_fc.weight" and
    // becomes "transformer.text_model.encoder.layers.11.mlp.fc1.weight".
    name = replacement + name.substr(layer_prefix.size(), dot - layer_prefix.size()) + "." + it->second;
}

}  // namespace

std::string convert_open_clip_to_hf_clip_name(std::string name) {
    // An OpenCLIP visual tower saved on its own ("visual.*") and given as the CLIP vision file
    // arrives under "transformer."; it is the same tower as "model.visual.".
    static const std::string bare_visual = "transformer.visual.";
    // Must run first, because the tables and the layer rule below know only the "model.visual."
    // spelling: "transformer.visual.ln_post.bias" reaches
    // "transformer.vision_model.post_layernorm.bias" through it. The closing dot leaves
    // "transformer.visual_projection.weight" alone. A bare visual name that no later rule knows is
    // returned with the new beginning.
    if (tavrin::starts_with(name, bare_visual)) {
        name.replace(0, bare_visual.size(), "model.visual.");
    }
    const LookupTable& whole = open_clip_name_map();
    if (auto it = whole.find(name); it != whole.end()) {
        name = it->second;
    }
    const LookupTable& fix = clip_vision_pre_layernorm_fix_map();
    if (auto it = fix.find(name); it != fix.end()) {
        name = it->second;
    }
    // At most one of the two calls changes a name: their prefixes exclude each other, and a
    // converted name begins with "transformer.", which neither accepts.
    convert_open_clip_layer(name, "model.transformer.resblocks.", "transformer.text_model.encoder.layers.");
    convert_open_clip_layer(name, "model.visual.transformer.resblocks.", "transformer.vision_model.encoder.layers.");
    return name;
}

// Renames the modules first, then gives bare expert matrices a proper parameter ending. Only the
// end of the name is tested, so an expert name that already ends in ".weight" or ".bias" passes
// unchanged.
std::string convert_llada2_moe_te_name(std::string name) {
    replace_with_name_map(name, llada2_moe_name_map());
    // transformers' GPT-OSS experts: bare matrices (their layout is restored on load, see
    // model_io/tensor_layout.h) and "_bias" companions.
    for (const char* matrix : {"mlp.experts.gate_up_proj", "mlp.experts.down_proj"}) {
        const std::string bias = std::string(matrix) + "_bias";
        // "mlp.experts.down_proj_bias" becomes "mlp.experts.down_proj.bias"; the return skips the
        // weight step, which has nothing to add to a bias.
        if (tavrin::ends_with(name, bias)) {
            name.replace(name.size() - bias.size(), bias.size(), std::string(matrix) + ".bias");
            return name;
        }
    }
    for (const char* ending :
         {"mlp.experts.gate_proj", "mlp.experts.up_proj", "mlp.experts.down_proj", "mlp.experts.gate_up_proj"}) {
        // The endings include "mlp.experts.", so "gate_up_proj" is not mistaken for "up_proj" and
        // no name can match two of them.
        if (tavrin::ends_with(name, ending)) {
            name += ".weight";
            break;
        }
    }
    return name;
}

std::string convert_qwen3_vl_vision_name(std::string name) {
    // The two tables cannot be merged, because the same GGUF component has a different native
    // place in each. "v.deepstack.11.ffn_up.weight" becomes
    // "deepstack_merger_list.1.linear_fc1.weight", but "v.blk.11.ffn_up.weight" becomes
    // "blocks.11.mlp.linear_fc1.weight".
    if (tavrin::contains(name, "v.deepstack_merger_list.") || tavrin::contains(name, "v.deepstack.")) {
        replace_with_name_map(name, qwen3_vl_deepstack_name_map());
    } else {
        replace_with_name_map(name, qwen3_vl_vision_name_map());
    }
    return name;
}

// Picks the naming family from the text of the name: T5 first, then language models with their
// vision towers, and the CLIP rules for whatever is left. The version and prefix matter only to
// the Ming-Image step, which rewrites the name and then falls through to the tests below.
std::string convert_cond_stage_model_name(std::string name, std::string prefix, TavrinVersion version) {
    if (version_traits(version).text_encoder_names == TextEncoderNames::ming_image && prefix == "text_encoders." &&
        tavrin::starts_with(name, "llm.")) {
        // An exact comparison, so a name that already has the "query_tokens_dict" form is not
        // extended a second time.
        if (name == "llm.query_tokens") {
            name = "llm.query_tokens_dict.16x16";
        }
        // The rows leave the leading "llm." in place, which the branch test below still needs.
        replace_with_name_map(name, ming_llm_name_map());
    }
    // Substring tests: a "t5xxl." or "llm." component anywhere inside the module selects the branch.
    if (tavrin::contains(name, "t5xxl")) {
        replace_with_name_map(name, t5_gguf_name_map());
        return name;
    }
    if (tavrin::contains(name, "llm")) {
        // Has to be tested before the language-model table, which shares keys such as "blk.",
        // "attn_q." and "ffn_down." and would turn a vision block into "model.layers." with
        // "self_attn." names.
        if (tavrin::contains(name, "llm.visual")) {
            replace_with_name_map(name, qwen25_vl_vision_gguf_name_map());
            return name;
        }
        replace_with_name_map(name, llm_gguf_name_map());
        // Runs on the output of the GGUF rows. Expert weights from a GGUF file already end in
        // ".weight" by now, so only bare matrices receive the ending.
        return convert_llada2_moe_te_name(std::move(name));
    }
    name = convert_open_clip_to_hf_clip_name(std::move(name));
    // Comes after the open-CLIP step and works on substrings, so it also reaches projection names
    // that the exact lookup there did not match.
    replace_with_name_map(name, clip_projection_name_map());
    return name;
}
