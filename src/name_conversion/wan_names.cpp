// Wan transformer names: diffusers' WanTransformer3DModel and WanVACETransformer3DModel layout to
// the original Wan names the network reads ("condition_embedder.time_embedder.linear_1" ->
// "time_embedding.0", "blocks.N.attn1.to_q" -> "blocks.N.self_attn.q", "proj_out" -> "head.head",
// the VACE blocks' "proj_in"/"proj_out" -> "before_proj"/"after_proj"). Original names pass through.
#include <string>

#include "core/base/util.h"
#include "name_conversion/name_converters.h"
#include "name_conversion/name_replace.h"

// Tries the whole names, then the top-level prefixes, then the parts inside a block, and returns
// at the first match. At most one rule therefore touches a name, and no replacement is fed into
// another row.
std::string convert_diffusers_dit_to_original_wan(std::string name) {
    // "proj_out." appears here and in the block table with different targets. Since keys match
    // from the start of the text they are given, this row catches only the model's own output
    // layer.
    static const NameMap top = {
        {"condition_embedder.time_embedder.linear_1.", "time_embedding.0."},
        {"condition_embedder.time_embedder.linear_2.", "time_embedding.2."},
        {"condition_embedder.text_embedder.linear_1.", "text_embedding.0."},
        {"condition_embedder.text_embedder.linear_2.", "text_embedding.2."},
        {"condition_embedder.time_proj.", "time_projection.1."},
        {"condition_embedder.image_embedder.norm1.", "img_emb.proj.0."},
        {"condition_embedder.image_embedder.ff.net.0.proj.", "img_emb.proj.1."},
        {"condition_embedder.image_embedder.ff.net.2.", "img_emb.proj.3."},
        {"condition_embedder.image_embedder.norm2.", "img_emb.proj.4."},
        {"proj_out.", "head.head."},
    };
    // Keys are compared with the text after the block number, so they carry no "blocks.N." part.
    static const NameMap block = {
        {"attn1.to_q.", "self_attn.q."},
        {"attn1.to_k.", "self_attn.k."},
        {"attn1.to_v.", "self_attn.v."},
        {"attn1.to_out.0.", "self_attn.o."},
        {"attn1.norm_q.", "self_attn.norm_q."},
        {"attn1.norm_k.", "self_attn.norm_k."},
        {"attn2.to_q.", "cross_attn.q."},
        {"attn2.to_k.", "cross_attn.k."},
        {"attn2.to_v.", "cross_attn.v."},
        {"attn2.to_out.0.", "cross_attn.o."},
        {"attn2.norm_q.", "cross_attn.norm_q."},
        {"attn2.norm_k.", "cross_attn.norm_k."},
        {"attn2.add_k_proj.", "cross_attn.k_img."},
        {"attn2.add_v_proj.", "cross_attn.v_img."},
        {"attn2.norm_added_k.", "cross_attn.norm_k_img."},
        {"norm2.", "norm3."},
        {"ffn.net.0.proj.", "ffn.0."},
        {"ffn.net.2.", "ffn.2."},
        {"proj_in.", "before_proj."},
        {"proj_out.", "after_proj."},
    };
    // These two are bare parameters with no ".weight" or ".bias" behind them, so they are compared
    // whole.
    if (name == "condition_embedder.image_embedder.pos_embed") {
        return "img_emb.emb_pos";
    }
    if (name == "scale_shift_table") {
        return "head.modulation";
    }
    for (const auto& [key, value] : top) {
        if (tavrin::starts_with(name, key)) {
            return value + name.substr(key.size());
        }
    }
    // "vace_blocks." does not start with "blocks.", so the order of the two is free.
    for (const char* blocks : {"blocks.", "vace_blocks."}) {
        if (!tavrin::starts_with(name, blocks)) {
            continue;
        }
        const size_t begin = std::char_traits<char>::length(blocks);
        // Finds the dot that ends the block number. In "blocks.3.attn2.to_out.0.weight" begin is 7
        // and dot is 8, which gives the head "blocks.3." and the part "attn2.to_out.0.weight", and
        // finally "blocks.3.cross_attn.o.weight".
        const size_t dot = name.find('.', begin);
        if (dot == std::string::npos) {
            return name;
        }
        const std::string head = name.substr(0, dot + 1);
        const std::string part = name.substr(dot + 1);
        // The same parameter name means "head.modulation" at the top level and a block's own
        // "modulation" here.
        if (part == "scale_shift_table") {
            return head + "modulation";
        }
        for (const auto& [key, value] : block) {
            if (tavrin::starts_with(part, key)) {
                return head + value + part.substr(key.size());
            }
        }
        // A part with no row, such as "self_attn.q.weight", is already in the target layout or
        // unknown, and is kept whole.
        return name;
    }
    return name;
}
