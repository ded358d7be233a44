// LoRA names: the prefixes of the LoRA file conventions, the ending table and the kohya-style
// "_" to "." conversion. The result is the native weight name followed by the factor kind
// (".weight.lora_down", ".weight.hada_w1_a", ".bias.diff", ...).
#include <array>
#include <string_view>
#include <vector>

#include "name_conversion/name_converters.h"

namespace {

// Tried in order; the first that begins the name is taken off.
// "lora_weights." is the LoRA half of a PhotoMaker file flattened into one safetensors file.
constexpr std::array<std::string_view, 6> lora_name_prefixes = {
    "lora.lora_weights.", "lora.lora.", "lora.lora_", "lora.lycoris_", "lora.lycoris.", "lora.",
};

constexpr std::array<std::string_view, 6> kohya_module_prefixes = {"unet_", "te_", "te1_", "te2_", "te3_", "vae_"};

struct SuffixRow {
    std::string_view from;
    std::string_view to;
};

// No key is a suffix of another, so at most one row matches a name.
constexpr std::array<SuffixRow, 32> lora_suffix_map = {{
    {".lora_down.weight", ".weight.lora_down"},
    {".lora_mid.weight", ".weight.lora_mid"},
    {".lora_up.weight", ".weight.lora_up"},
    {".lora.down.weight", ".weight.lora_down"},
    {".lora.mid.weight", ".weight.lora_mid"},
    {".lora.up.weight", ".weight.lora_up"},
    {"_lora.down.weight", ".weight.lora_down"},
    {"_lora.mid.weight", ".weight.lora_mid"},
    {"_lora.up.weight", ".weight.lora_up"},
    {".lora_A.weight", ".weight.lora_down"},
    {".lora_B.weight", ".weight.lora_up"},
    {".lora_A.default.weight", ".weight.lora_down"},
    {".lora_B.default.weight", ".weight.lora_up"},
    {".lora_A", ".weight.lora_down"},
    {".lora_B", ".weight.lora_up"},
    {".lora_linear", ".weight.alpha"},
    {".alpha", ".weight.alpha"},
    {".scale", ".weight.scale"},
    {".diff", ".weight.diff"},
    {".diff_b", ".bias.diff"},
    {".hada_w1_a", ".weight.hada_w1_a"},
    {".hada_w1_b", ".weight.hada_w1_b"},
    {".hada_w2_a", ".weight.hada_w2_a"},
    {".hada_w2_b", ".weight.hada_w2_b"},
    {".hada_t1", ".weight.hada_t1"},
    {".hada_t2", ".weight.hada_t2"},
    {".lokr_w1", ".weight.lokr_w1"},
    {".lokr_w1_a", ".weight.lokr_w1_a"},
    {".lokr_w1_b", ".weight.lokr_w1_b"},
    {".lokr_w2", ".weight.lokr_w2"},
    {".lokr_w2_a", ".weight.lokr_w2_a"},
    {".lokr_w2_b", ".weight.lokr_w2_b"},
}};

// Layer words whose own '_' survive convert_sep_to_dot. "up_block" also covers "up_blocks"; the
// LoKr words carry their leading '.'. "norm_added_k" is here beside "norm_added_q": the key-norm
// of the added (text) stream is a real layer, "norm_added_v" is not. "text_encoder" keeps the module
// prefix of diffusers' text-encoder LoRAs ("text_encoder.text_model...") whole.
constexpr std::array<std::string_view, 80> sep_to_dot_protected_words = {
    "self_attn",
    "text_encoder",
    "out_proj",
    "q_proj",
    "k_proj",
    "v_proj",
    "to_k",
    "to_q",
    "to_v",
    "to_out",
    "text_model",
    "down_blocks",
    "mid_block",
    "up_block",
    "proj_in",
    "proj_out",
    "transformer_blocks",
    "single_transformer_blocks",
    "single_blocks",
    "diffusion_model",
    "cond_stage_model",
    "first_stage_model",
    "conv_in",
    "conv_out",
    "lora_down",
    "lora_mid",
    "lora_up",
    "diff_b",
    "hada_w1_a",
    "hada_w1_b",
    "hada_w2_a",
    "hada_w2_b",
    "hada_t1",
    "hada_t2",
    ".lokr_w1",
    ".lokr_w1_a",
    ".lokr_w1_b",
    ".lokr_w2",
    ".lokr_w2_a",
    ".lokr_w2_b",
    "time_emb_proj",
    "conv_shortcut",
    "time_embedding",
    "conv_norm_out",
    "double_blocks",
    "txt_attn",
    "img_attn",
    "input_blocks",
    "output_blocks",
    "middle_block",
    "skip_connection",
    "emb_layers",
    "in_layers",
    "out_layers",
    "add_q_proj",
    "add_k_proj",
    "add_v_proj",
    "add_out_proj",
    "ff_context",
    "norm_added_q",
    "norm_added_v",
    "to_add_out",
    "txt_mod",
    "img_mod",
    "txt_mlp",
    "img_mlp",
    "proj_mlp",
    "wi_0",
    "wi_1",
    "norm1_context",
    "x_embedder",
    "cross_attn",
    "output_proj",
    "token_refiner",
    "norm_added_k",
    // The UNet's top-level modules, in both layouts (kohya names spell them with '_' throughout).
    "time_embed",
    "label_emb",
    "add_embedding",
    "linear_1",
    "linear_2",
};

// An empty word or key would match everywhere (and stall the word search): rule it out at compile time.
template <size_t N>
constexpr bool all_nonempty(const std::array<std::string_view, N>& words) {
    for (std::string_view w : words) {
        if (w.empty()) {
            return false;
        }
    }
    return true;
}
static_assert(all_nonempty(lora_name_prefixes) && all_nonempty(kohya_module_prefixes));
static_assert(all_nonempty(sep_to_dot_protected_words));
static_assert([] {
    for (const SuffixRow& row : lora_suffix_map) {
        if (row.from.empty()) {
            return false;
        }
    }
    return true;
}());

}  // namespace

std::string convert_sep_to_dot(std::string name) {
    if (name.find('_') == std::string::npos) {
        return name;
    }
    // Marks come from the unchanged input; occurrences of different words may overlap.
    std::vector<bool> protected_pos(name.size(), false);
    const std::string_view view(name);
    for (std::string_view word : sep_to_dot_protected_words) {
        size_t pos = view.find(word);
        while (pos != std::string_view::npos) {
            for (size_t k = 0; k < word.size(); ++k) {
                if (word[k] == '_') {
                    protected_pos[pos + k] = true;
                }
            }
            pos = view.find(word, pos + word.size());
        }
    }
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '_' && !protected_pos[i]) {
            name[i] = '.';
        }
    }
    return name;
}

bool normalize_lora_name(std::string& name, TavrinVersion version) {
    std::string_view taken;
    for (std::string_view prefix : lora_name_prefixes) {
        if (name.starts_with(prefix)) {
            taken = prefix;
            break;
        }
    }
    if (taken.empty()) {
        return false;
    }
    name.erase(0, taken.size());

    const bool is_lycoris = taken.find("lycoris_") != std::string_view::npos;
    bool is_kohya = false;
    if (!is_lycoris) {
        for (std::string_view prefix : kohya_module_prefixes) {
            if (name.starts_with(prefix)) {
                is_kohya = true;
                break;
            }
        }
    }

    for (const SuffixRow& row : lora_suffix_map) {
        if (name.ends_with(row.from)) {
            name.replace(name.size() - row.from.size(), row.from.size(), row.to);
            break;
        }
    }

    const size_t processor = name.find(".processor");
    if (processor != std::string::npos) {
        name.erase(processor, 10);
    }

    if (name.starts_with("transformer_blocks") || name.starts_with("single_transformer_blocks")) {
        name.insert(0, "transformer.");
    }

    if (version_traits(version).is_sd_unet() || is_kohya || is_lycoris) {
        name = convert_sep_to_dot(std::move(name));
    }
    return true;
}
