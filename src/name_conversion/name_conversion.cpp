// The conversion entry: IP-Adapter names, the LoRA steps, the module prefix map, then the module
// converters (diffusion network, text encoders, autoencoder, PhotoMaker, ControlNet), in a fixed
// order in which each step works on the result of the previous one.
#include "name_conversion/name_conversion.h"

#include <array>
#include <initializer_list>
#include <cstdlib>
#include <map>
#include <string_view>

#include "core/base/util.h"
#include "model_version/model_version_traits.h"
#include "name_conversion/name_converters.h"

namespace {

// Module prefixes, in the order they are tried.
constexpr std::array<std::string_view, 4> cond_stage_model_prefixes = {"cond_stage_model.1.", "cond_stage_model.",
                                                                       "conditioner.embedders.", "text_encoders."};
// The first entry is also the prefix that convert_tensor_name puts before bare diffusers LoRA
// names, so it has to stay first.
constexpr std::array<std::string_view, 2> diffusion_model_prefixes = {"model.diffusion_model.",
                                                                      "model.high_noise_diffusion_model."};
// Has to stay equal to the second entry above, or a name could pass the high-noise test without
// being counted as a diffusion model name.
constexpr std::string_view high_noise_diffusion_model_prefix = "model.high_noise_diffusion_model.";
constexpr std::array<std::string_view, 2> first_stage_model_prefixes = {"first_stage_model.", "vae."};

// Beginnings of bare diffusers UNet names in LoRA files, which carry no module prefix.
constexpr std::array<std::string_view, 7> diffusers_unet_lora_prefixes = {
    "down_blocks.", "up_blocks.", "mid_block.", "conv_in.", "conv_out.", "time_embedding.", "conv_norm_out."};

// Bare diffusers ControlNet names (a ControlNet file is read without a module prefix).
constexpr std::array<std::string_view, 8> diffusers_controlnet_prefixes = {"controlnet_cond_embedding.",
                                                                           "controlnet_down_blocks.",
                                                                           "controlnet_mid_block.",
                                                                           "down_blocks.",
                                                                           "mid_block.",
                                                                           "time_embedding.",
                                                                           "add_embedding.",
                                                                           "conv_in."};

template <size_t N>
bool begins_with_any(std::string_view s, const std::array<std::string_view, N>& prefixes) {
    for (std::string_view p : prefixes) {
        if (s.starts_with(p)) {
            return true;
        }
    }
    return false;
}

// True when the name begins with one of the prefixes, bare or behind "lora.".
template <size_t N>
bool is_module_name(std::string_view name, const std::array<std::string_view, N>& prefixes) {
    // convert_tensor_name puts "lora." back in front of LoRA names, so its results have to be
    // recognized with and without it.
    constexpr std::string_view lora = "lora.";
    return begins_with_any(name, prefixes) ||
           (name.starts_with(lora) && begins_with_any(name.substr(lora.size()), prefixes));
}

// Decided by the naming family in the version traits, not by a list of versions, so a new version
// with SDXL UNet names needs no change here.
bool is_sdxl_version(int v) {
    return version_traits(v).diffusion_names == DiffusionNames::sdxl_unet;
}

bool is_sd1_or_sd2_version(int v) {
    return version_traits(v).diffusion_names == DiffusionNames::sd1_unet;
}

// The common rows come first, then those that depend on the group. For example, "clip_l.x" becomes
// "cond_stage_model.transformer.x" for the SD UNets and "text_encoders.clip_l.transformer.x" for
// the other two groups.
PrefixTable build_module_prefix_map(ModulePrefixes group) {
    PrefixTable map({
        {"diffusion_model.", "model.diffusion_model."},
        {"unet.", "model.diffusion_model."},
        {"transformer.", "model.diffusion_model."},
        {"vae.", "first_stage_model."},
        {"text_encoders.llm.text_embedding_projection.", "text_embedding_projection."},
        {"text_encoder.", "cond_stage_model.transformer."},
        {"te.", "cond_stage_model.transformer."},
        {"te.1.", "cond_stage_model.1.transformer."},
        {"text_encoder.2.", "cond_stage_model.1.transformer."},
        {"conditioner.embedders.0.open_clip.", "cond_stage_model."},
        {"conditioner.embedders.0.", "cond_stage_model."},
        {"conditioner.embedders.1.", "cond_stage_model.1."},
        {"te2.", "cond_stage_model.1.transformer."},
        {"te1.", "cond_stage_model.transformer."},
        {"te3.", "text_encoders.t5xxl.transformer."},
        {"clip_vision.", "cond_stage_model.transformer."},
    });
    if (group == ModulePrefixes::sd_unet) {  // SD 1.x, 2.x and SDXL UNets
        map.set("clip_l.", "cond_stage_model.transformer.");
        map.set("clip_g.", "cond_stage_model.1.transformer.");
    } else {
        // "te1." already has a row in the common table. This relies on set replacing it, so it has
        // to come after the table is built.
        if (group == ModulePrefixes::flux) {  // the Flux family keeps its CLIP-L under text_encoders.
            map.set("te1.", "text_encoders.clip_l.transformer.");
        }
        map.set("clip_l.", "text_encoders.clip_l.transformer.");
        map.set("clip_g.", "text_encoders.clip_g.transformer.");
    }
    return map;
}

const PrefixTable& module_prefix_map(int v) {
    static const std::array<PrefixTable, 3> maps = {build_module_prefix_map(ModulePrefixes::sd_unet),
                                                    build_module_prefix_map(ModulePrefixes::flux),
                                                    build_module_prefix_map(ModulePrefixes::other)};
    // The enumerator's value is the array index. The order of the three tables has to follow the
    // order of ModulePrefixes, and a new enumerator needs its own table at the matching place.
    return maps[static_cast<size_t>(version_traits(v).module_prefixes)];
}

// IP-Adapter attention-processor number -> UNet transformer block.
const std::map<long, std::string>& ip_adapter_sd1_blocks() {
    // The keys are odd: input blocks take 1 to 11, output blocks 13 to 29, and the middle block
    // comes last with 31. An even number finds no entry, and its name is returned unchanged.
    static const std::map<long, std::string> table = {
        {1, "input_blocks.1.1.transformer_blocks.0"},    {3, "input_blocks.2.1.transformer_blocks.0"},
        {5, "input_blocks.4.1.transformer_blocks.0"},    {7, "input_blocks.5.1.transformer_blocks.0"},
        {9, "input_blocks.7.1.transformer_blocks.0"},    {11, "input_blocks.8.1.transformer_blocks.0"},
        {13, "output_blocks.3.1.transformer_blocks.0"},  {15, "output_blocks.4.1.transformer_blocks.0"},
        {17, "output_blocks.5.1.transformer_blocks.0"},  {19, "output_blocks.6.1.transformer_blocks.0"},
        {21, "output_blocks.7.1.transformer_blocks.0"},  {23, "output_blocks.8.1.transformer_blocks.0"},
        {25, "output_blocks.9.1.transformer_blocks.0"},  {27, "output_blocks.10.1.transformer_blocks.0"},
        {29, "output_blocks.11.1.transformer_blocks.0"}, {31, "middle_block.1.transformer_blocks.0"},
    };
    return table;
}

const std::map<long, std::string>& ip_adapter_sdxl_blocks() {
    static const std::map<long, std::string> table = [] {
        // The order of this list is data, since numbers are handed out along it. input_blocks.4.1
        // gets 1 and 3, input_blocks.5.1 gets 5 and 7, input_blocks.7.1 gets 9 to 27, and so on
        // until middle_block.1 ends at 139 (70 blocks in all).
        static const std::pair<const char*, int> blocks[] = {
            {"input_blocks.4.1", 2},   {"input_blocks.5.1", 2},   {"input_blocks.7.1", 10},  {"input_blocks.8.1", 10},
            {"output_blocks.0.1", 10}, {"output_blocks.1.1", 10}, {"output_blocks.2.1", 10}, {"output_blocks.3.1", 2},
            {"output_blocks.4.1", 2},  {"output_blocks.5.1", 2},  {"middle_block.1", 10},
        };
        std::map<long, std::string> t;
        long number = 1;
        for (const auto& [block, count] : blocks) {
            // The number is declared outside both loops and runs on from one block to the next,
            // while j restarts at 0 because it is the index within the block.
            for (int j = 0; j < count; ++j, number += 2) {
                t.emplace(number, std::string(block) + ".transformer_blocks." + std::to_string(j));
            }
        }
        return t;
    }();
    return table;
}

// atoi-style reading (leading blanks and a sign, digits up to the first other character, no
// digits give 0), saturating instead of overflowing on absurdly long digit runs.
long read_processor_number(const std::string& s) {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || (s[i] >= '\t' && s[i] <= '\r'))) {
        ++i;
    }
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    long value = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        if (value < 1000000000L) {
            value = value * 10 + (s[i] - '0');
        }
    }
    return negative ? -value : value;
}

std::string convert_ip_adapter_name(const std::string& name, int version) {
    // The prefixed result is stable: given "ip_adapter.image_proj.proj.weight" again, the second
    // part reads as number 0, finds no block and the name comes back unchanged.
    if (name.starts_with("image_proj.")) {
        return "ip_adapter." + name;
    }
    const std::vector<std::string> parts = tavrin::split_string(name, '.');
    // parts[3] is read below, so at least four parts are needed.
    if (parts.size() <= 3) {
        return name;
    }
    const auto& table = is_sdxl_version(version) ? ip_adapter_sdxl_blocks() : ip_adapter_sd1_blocks();
    // A part without digits reads as 0, which is a key in neither table, so such names take the
    // unchanged path too.
    auto it = table.find(read_processor_number(parts[1]));
    if (it == table.end()) {
        return name;
    }
    return "model.diffusion_model." + it->second + ".attn2." + parts[2] + "." + parts[3];
}

// transformers 5 saves a CLIPTextModel without its "text_model." level and a CLIPVisionModel
// without "vision_model." (the models with a projection keep theirs); published files have the
// level. Both forms end up under the level the encoders register.
bool begins_with_component(std::string_view rest, std::initializer_list<std::string_view> components) {
    for (std::string_view c : components) {
        if (rest.starts_with(c)) {
            return true;
        }
    }
    return false;
}

// Has to run while the name still begins with "clip_vision.". The module prefix map turns that
// into "cond_stage_model.transformer.", the same module a text encoder uses, and from then on a
// bare "encoder.layers." would be taken for text.
void add_clip_vision_model_level(std::string& name) {
    constexpr std::string_view vision = "clip_vision.";
    // "pre_layrnorm." is how the transformers library itself spells this layer; correcting the
    // spelling would stop the match.
    if (name.starts_with(vision) &&
        begins_with_component(std::string_view(name).substr(vision.size()),
                              {"embeddings.", "encoder.layers.", "pre_layrnorm.", "post_layernorm."})) {
        name.insert(vision.size(), "vision_model.");
    }
}

// Expects names that have been through the module prefix map, as the modules below are its
// results. A name that already has "text_model." or "vision_model." after the module matches none
// of the components and stays as it is.
void add_clip_text_model_level(std::string& name) {
    // "encoder.layers." and not "encoder.": T5 encoders ("encoder.block.") share these modules.
    static constexpr std::array<std::string_view, 4> text_modules = {
        "cond_stage_model.transformer.", "cond_stage_model.1.transformer.", "text_encoders.clip_l.transformer.",
        "text_encoders.clip_g.transformer."};
    for (std::string_view module : text_modules) {
        if (name.starts_with(module)) {
            if (begins_with_component(std::string_view(name).substr(module.size()),
                                      {"embeddings.", "encoder.layers.", "final_layer_norm."})) {
                name.insert(module.size(), "text_model.");
            }
            // No module here is a prefix of another, so once one has matched the rest can't.
            return;
        }
    }
}

// transformers' vision-language layout ("model.language_model." beside "model.visual.", from
// version 4.52 on) to the plain one ("model." and "visual.") under which the language models and
// their vision towers register. A base vision-language model (Mistral3Model) keeps its language
// model under "language_model." and, as transformers 5 saves it, "language_model.model.".
void flatten_transformers_vlm_layout(std::string& name) {
    // The vision tower only loses its "model." level: "text_encoders.llm.model.visual.x" becomes
    // "text_encoders.llm.visual.x".
    static const std::string model_visual = "text_encoders.llm.model.visual.";
    static const std::string lm_prefixes[] = {"text_encoders.llm.model.language_model.",
                                              "text_encoders.llm.language_model.model.",
                                              "text_encoders.llm.language_model."};
    if (name.starts_with(model_visual)) {
        name.replace(0, model_visual.size(), "text_encoders.llm.visual.");
        return;
    }
    // All three spellings end under one prefix:
    // "text_encoders.llm.language_model.model.layers.0.x" becomes
    // "text_encoders.llm.model.layers.0.x". The component test limits this to the embeddings,
    // layers and final norm, so a name such as "text_encoders.llm.language_model.lm_head.weight"
    // is not moved under "model.".
    for (const std::string& language_model : lm_prefixes) {
        if (name.starts_with(language_model) &&
            begins_with_component(std::string_view(name).substr(language_model.size()),
                                  {"embed_tokens.", "layers.", "norm."})) {
            name.replace(0, language_model.size(), "text_encoders.llm.model.");
            return;
        }
    }
}

}  // namespace

// Takes the name as stored and returns the native one. Names that no step recognizes pass through,
// and several steps test for prefixes that an earlier step produced, so moving a step can silently
// switch off a later one.
std::string convert_tensor_name(std::string name, TavrinVersion version_in) {
    const TavrinVersion version = normalize_version(version_in);
    const int v = static_cast<int>(version);

    const ModelVersionTraits& traits = version_traits(version);
    // Upscaler names have a table of their own and leave here, before the LoRA and module steps
    // could touch them.
    if (traits.network == NetworkKind::upscaler) {
        esrgan_prefix_map().apply(name);
        return name;
    }

    // These names come back with their full target prefix, so they skip the steps below. Going on
    // would send the finished UNet name through the diffusion model converter.
    if (name.starts_with("ip_adapter.") || name.starts_with("image_proj.")) {
        return convert_ip_adapter_name(name, v);
    }

    // A transformers Wav2Vec2ForCTC file read under the audio encoder's "wav2vec2." prefix keeps its
    // encoder under a second "wav2vec2.".
    static constexpr std::string_view doubled_wav2vec2 = "wav2vec2.wav2vec2.";
    if (name.starts_with(doubled_wav2vec2)) {
        // The doubled prefix is 18 characters, so half of it removes one "wav2vec2.":
        // "wav2vec2.wav2vec2.encoder.x" becomes "wav2vec2.encoder.x".
        name.erase(0, doubled_wav2vec2.size() / 2);
    }

    // Takes "lora." off the name, and the last step puts it back. In between, a LoRA tensor goes
    // through the same module steps as the weight it changes, which is how both arrive at the same
    // native name.
    const bool is_lora = normalize_lora_name(name, version);

    add_clip_vision_model_level(name);
    module_prefix_map(v).apply(name);
    // Needs the mapped name. Outside the SD UNet group, "clip_l.encoder.layers.0.x" first becomes
    // "text_encoders.clip_l.transformer.encoder.layers.0.x", and here gains "text_model." before
    // "encoder".
    add_clip_text_model_level(name);
    // Has to come before the Qwen3-VL test below, which looks for "text_encoders.llm.visual." and
    // would miss the nested "model.visual." form.
    flatten_transformers_vlm_layout(name);

    // Qwen3-VL: the vision towers of the GGUF exports.
    if (traits.text_encoder_names == TextEncoderNames::qwen3_vl_vision &&
        name.starts_with("text_encoders.llm.visual.")) {
        name = convert_qwen3_vl_vision_name(std::move(name));
    }

    if (traits.text_encoder_names == TextEncoderNames::moss_image) {
        static const std::string language_model = "text_encoders.llm.model.language_model.";
        // Unlike flatten_transformers_vlm_layout, this has no component test: it moves whatever is
        // still under the nested prefix, not just embeddings, layers and the final norm.
        if (name.starts_with(language_model)) {
            name.replace(0, language_model.size(), "text_encoders.llm.model.");
        }
        if (name.starts_with("text_encoders.llm.blk.")) {
            // "ssm_a" is also the beginning of "ssm_alpha.", so the longer row is listed ahead of
            // it; keep that order when adding rows. Two different GGUF spellings lead to the same
            // post_attention_layernorm.
            static const NameMap moss_llm_gguf_name_map = {
                {"attn_post_norm.", "post_attention_layernorm."},
                {"post_attention_norm.", "post_attention_layernorm."},
                {"attn_qkv.", "linear_attn.in_proj_qkv."},
                {"attn_gate.", "linear_attn.in_proj_z."},
                {"ssm_conv1d.", "linear_attn.conv1d."},
                {"ssm_dt.bias", "linear_attn.dt_bias"},
                {"ssm_norm.", "linear_attn.norm."},
                {"ssm_out.", "linear_attn.out_proj."},
                {"ssm_alpha.", "linear_attn.in_proj_a."},
                {"ssm_beta.", "linear_attn.in_proj_b."},
                {"ssm_a", "linear_attn.A"},
            };
            replace_with_name_map(name, moss_llm_gguf_name_map);
        }
    }

    // Steps for the three modules are independent tests on the current name.
    bool diffusion_done = false;
    for (std::string_view prefix : diffusion_model_prefixes) {
        if (name.starts_with(prefix)) {
            const std::string p(prefix);
            // The converter gets the rest of the name and the prefix separately, and the prefix
            // found is put back, so high-noise weights stay apart from those of the main diffusion
            // model.
            name = p + convert_diffusion_model_name(name.substr(p.size()), p, version);
            diffusion_done = true;
            break;
        }
    }
    // The LoRA test matters because "down_blocks.", "mid_block." and "conv_in." also begin bare
    // ControlNet names. A LoRA name gets the diffusion model prefix here and so no longer matches
    // the ControlNet test further down; other names go on to that test unchanged.
    if (!diffusion_done && is_lora && begins_with_any(name, diffusers_unet_lora_prefixes)) {
        const std::string p(diffusion_model_prefixes[0]);
        name = p + convert_diffusion_model_name(std::move(name), p, version);
    }

    // "cond_stage_model.1." stands before "cond_stage_model." in the list because the shorter one
    // matches it too. In the other order, the second encoder's names would reach the converter as
    // "1.transformer..." with the first encoder's prefix.
    for (std::string_view prefix : cond_stage_model_prefixes) {
        if (name.starts_with(prefix)) {
            const std::string p(prefix);
            name = p + convert_cond_stage_model_name(name.substr(p.size()), p, version);
            break;
        }
    }

    for (std::string_view prefix : first_stage_model_prefixes) {
        if (name.starts_with(prefix)) {
            const std::string p(prefix);
            // The converter is given the prefix that was found, even when the result goes under
            // "tae." instead. A name moved to "tae." is no longer recognized by
            // is_first_stage_model_name.
            std::string converted = convert_first_stage_model_name(name.substr(p.size()), p, version);
            // The SDXS versions decode with the tiny autoencoder.
            name = (traits.autoencoder.tiny_by_default ? std::string("tae.") : p) + converted;
            break;
        }
    }

    // A PhotoMaker file flattened into safetensors keeps its two halves as name prefixes.
    for (std::string_view half : {std::string_view("pmid.id_encoder."), std::string_view("pmid.lora_weights.")}) {
        if (name.starts_with(half)) {
            // Keeps the 5 characters of "pmid." and removes the rest of the half's prefix:
            // "pmid.id_encoder.x" becomes "pmid.x". Both converters below expect this short form.
            name.erase(5, half.size() - 5);
        }
    }
    if (name.starts_with("pmid.")) {
        name = convert_pmid_name(name);
    }
    // Tests the result of the conversion above, so a perceiver name goes through both converters,
    // in this order.
    if (name.starts_with("pmid.qformer_perceiver")) {
        name = convert_pmid_v2_name(name);
    }

    // Has to come before the ControlNet test, which knows bare names only.
    if (name.starts_with("control_model.")) {
        name.erase(0, name.find('.') + 1);
    }

    // Versions that are neither SDXL nor SD 1.x/2.x by their naming family keep the name as it is.
    if (begins_with_any(name, diffusers_controlnet_prefixes)) {
        if (is_sdxl_version(v)) {
            name = convert_diffusers_controlnet_to_original_sdxl(std::move(name));
        } else if (is_sd1_or_sd2_version(v)) {
            name = convert_diffusers_controlnet_to_original_sd1(std::move(name));
        }
    }

    static const NameMap scale_weight_fix_map = {{".scale_weight", ".weight_scale"}};
    // Applies whichever module the name belongs to: "x.scale_weight" becomes "x.weight_scale".
    // Upscaler and IP-Adapter names have returned earlier and don't get here.
    replace_with_name_map(name, scale_weight_fix_map);

    // Restores the marker normalize_lora_name removed. It has to be last, as the steps above test
    // how the name begins.
    if (is_lora) {
        name.insert(0, "lora.");
    }
    return name;
}

bool is_cond_stage_model_name(const std::string& name) {
    return is_module_name(name, cond_stage_model_prefixes);
}

bool is_diffusion_model_name(const std::string& name) {
    return is_module_name(name, diffusion_model_prefixes);
}

// Narrower than is_diffusion_model_name, which is true for these names as well. A caller that
// treats the two models differently has to ask this first.
bool is_high_noise_diffusion_model_name(const std::string& name) {
    return is_module_name(name, std::array<std::string_view, 1>{high_noise_diffusion_model_prefix});
}

bool is_first_stage_model_name(const std::string& name) {
    return is_module_name(name, first_stage_model_prefixes);
}

// Expects the name as stored in the file, since conversion replaces these diffusers endings with
// native ones. In diffusers, the layers concerned give scale before shift, while the native layout
// has shift first.
bool diffusers_modulation_halves_swapped(const std::string& stored_name, int64_t out_features, int64_t hidden_size) {
    // No leading dot here, so a bare "norm_out.linear.weight" without any module prefix matches
    // too. For the final layer the name alone decides.
    for (const char* suffix : {"norm_out.linear.weight", "norm_out.linear.bias"}) {
        if (tavrin::ends_with(stored_name, suffix)) {
            return true;
        }
    }
    for (const char* suffix : {".norm1_context.linear.weight", ".norm1_context.linear.bias"}) {
        if (tavrin::ends_with(stored_name, suffix)) {
            // The same name serves two layouts, told apart by size. With hidden_size 1536, an
            // output of 3072 is one scale and shift pair and gives true; 9216 holds six parts and
            // gives false. The test for a positive hidden_size keeps 0 and 0 from counting as a
            // match.
            return hidden_size > 0 && out_features == 2 * hidden_size;
        }
    }
    return false;
}
