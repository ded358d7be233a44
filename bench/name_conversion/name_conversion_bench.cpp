// Converting the weight names of synthetic 3,000-weight checkpoints: an SDXL diffusers directory
// (UNet, both text encoders, autoencoder) and a Flux diffusers LoRA in the kohya and PEFT styles.
// The tables are built before timing starts; each iteration converts the whole name set.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "name_conversion/name_conversion.h"

namespace {

using Names = std::vector<std::string>;

// Callers pass the base without a trailing dot, since the suffixes bring their own; each call adds
// exactly two names.
void add_wb(Names& out, const std::string& base) {
    out.push_back(base + ".weight");
    out.push_back(base + ".bias");
}

// The prefix r must end in a dot because part names are appended directly. A call adds 10 names,
// or 12 with the shortcut.
void add_resnet(Names& out, const std::string& r, bool shortcut) {
    for (const char* part : {"norm1", "conv1", "time_emb_proj", "norm2", "conv2"}) {
        add_wb(out, r + part);
    }
    if (shortcut) {
        add_wb(out, r + "conv_shortcut");
    }
}

// Adds 6 names for the outer layers plus 20 per transformer block, so depth 2 gives 46 and depth
// 10 gives 206. Depth 0 would still add the outer 6, which is why callers test the depth first.
void add_attention(Names& out, const std::string& a, int depth) {
    add_wb(out, a + "norm");
    add_wb(out, a + "proj_in");
    add_wb(out, a + "proj_out");
    for (int t = 0; t < depth; ++t) {
        const std::string tb = a + "transformer_blocks." + std::to_string(t) + ".";
        for (const char* n :
             {"norm1", "norm2", "norm3", "attn1.to_out.0", "attn2.to_out.0", "ff.net.0.proj", "ff.net.2"}) {
            add_wb(out, tb + n);
        }
        // These projections get a weight but no bias, unlike the layers in the loop above, so they
        // bypass add_wb.
        for (const char* n : {"attn1.to_q", "attn1.to_k", "attn1.to_v", "attn2.to_q", "attn2.to_k", "attn2.to_v"}) {
            out.push_back(tb + n + ".weight");
        }
    }
}

// The names of an SDXL diffusers directory as the loader prefixes them ("unet.", "te.", "te.1.", "vae.").
Names sdxl_diffusers_names() {
    Names out;
    const std::string u = "unet.";
    // Transformer blocks per attention at each UNet level, read forwards by the down path and
    // backwards by the up path.
    const int depth[3] = {0, 2, 10};
    for (int i = 0; i < 3; ++i) {
        const std::string d = u + "down_blocks." + std::to_string(i) + ".";
        for (int j = 0; j < 2; ++j) {
            // On the down path only the first resnet of levels 1 and 2 has a shortcut convolution.
            add_resnet(out, d + "resnets." + std::to_string(j) + ".", i > 0 && j == 0);
            if (depth[i] > 0) {
                add_attention(out, d + "attentions." + std::to_string(j) + ".", depth[i]);
            }
        }
        // The last level has no downsampler, and likewise no upsampler below.
        if (i < 2) {
            add_wb(out, d + "downsamplers.0.conv");
        }
        const std::string up = u + "up_blocks." + std::to_string(i) + ".";
        for (int j = 0; j < 3; ++j) {
            add_resnet(out, up + "resnets." + std::to_string(j) + ".", true);
            // The mirrored index gives up block 0 depth 10, up block 1 depth 2 and up block 2 no
            // attention.
            if (depth[2 - i] > 0) {
                add_attention(out, up + "attentions." + std::to_string(j) + ".", depth[2 - i]);
            }
        }
        if (i < 2) {
            add_wb(out, up + "upsamplers.0.conv");
        }
    }
    add_resnet(out, u + "mid_block.resnets.0.", false);
    add_attention(out, u + "mid_block.attentions.0.", 10);
    add_resnet(out, u + "mid_block.resnets.1.", false);
    // These 14 names bring the UNet part to 1,680.
    for (const char* n : {"conv_in", "conv_out", "conv_norm_out", "time_embedding.linear_1", "time_embedding.linear_2",
                          "add_embedding.linear_1", "add_embedding.linear_2"}) {
        add_wb(out, u + n);
    }
    // Spelling out the pair type on the first entry lets the second use bare braces. The two
    // encoders differ only in prefix and layer count, giving 196 and 516 names.
    for (const auto& [prefix, layers] : {std::pair<std::string, int>{"te.", 12}, {"te.1.", 32}}) {
        for (int l = 0; l < layers; ++l) {
            const std::string b = prefix + "text_model.encoder.layers." + std::to_string(l) + ".";
            for (const char* n : {"self_attn.q_proj", "self_attn.k_proj", "self_attn.v_proj", "self_attn.out_proj",
                                  "layer_norm1", "layer_norm2", "mlp.fc1", "mlp.fc2"}) {
                add_wb(out, b + n);
            }
        }
        add_wb(out, prefix + "text_model.final_layer_norm");
        out.push_back(prefix + "text_model.embeddings.token_embedding.weight");
        out.push_back(prefix + "text_model.embeddings.position_embedding.weight");
    }
    // Only the second encoder has a projection, and it is a lone weight without a bias.
    out.push_back("te.1.text_projection.weight");
    // Two sides of four blocks with three resnets each, at 8 names per resnet, give 192 names.
    for (const char* side : {"encoder.down_blocks.", "decoder.up_blocks."}) {
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 3; ++j) {
                const std::string r =
                    std::string("vae.") + side + std::to_string(i) + ".resnets." + std::to_string(j) + ".";
                for (const char* n : {"norm1", "conv1", "norm2", "conv2"}) {
                    add_wb(out, r + n);
                }
            }
        }
    }
    // Here the query, key and value projections do carry a bias, unlike those of the UNet
    // attentions.
    for (const char* n : {"group_norm", "to_q", "to_k", "to_v", "to_out.0"}) {
        add_wb(out, std::string("vae.encoder.mid_block.attentions.0.") + n);
        add_wb(out, std::string("vae.decoder.mid_block.attentions.0.") + n);
    }
    // The set holds 2,605 distinct names, so to_3000 repeats the first 395.
    return out;
}

// A Flux LoRA: kohya names for the first half of the blocks, PEFT names for the rest.
Names flux_lora_names() {
    Names out;
    for (int i = 0; i < 19; ++i) {
        const std::string k = "lora.lora_unet_double_blocks_" + std::to_string(i) + "_";
        const std::string p = "lora.transformer.transformer_blocks." + std::to_string(i) + ".";
        // Kohya names join the block and layer with underscores and keep dots only for the suffix.
        // Each layer has three entries, alpha being one without ".weight".
        for (const char* n : {"img_attn_qkv", "img_attn_proj", "txt_attn_qkv", "txt_attn_proj", "img_mlp_0",
                              "img_mlp_2", "txt_mlp_0", "txt_mlp_2", "img_mod_lin", "txt_mod_lin"}) {
            for (const char* f : {".lora_down.weight", ".lora_up.weight", ".alpha"}) {
                out.push_back(k + n + f);
            }
        }
        // The same block index is also emitted in PEFT style, with split projections and two
        // entries per layer, so each double block yields 30 + 28 = 58 names.
        for (const char* n : {"attn.to_q", "attn.to_k", "attn.to_v", "attn.add_q_proj", "attn.add_k_proj",
                              "attn.add_v_proj", "attn.to_out.0", "attn.to_add_out", "ff.net.0.proj", "ff.net.2",
                              "ff_context.net.0.proj", "ff_context.net.2", "norm1.linear", "norm1_context.linear"}) {
            for (const char* f : {".lora_A.weight", ".lora_B.weight"}) {
                out.push_back(p + n + f);
            }
        }
    }
    // Each single block yields 9 kohya and 12 PEFT names. The total is 19 x 58 + 38 x 21 = 1,900.
    for (int i = 0; i < 38; ++i) {
        const std::string k = "lora.lora_unet_single_blocks_" + std::to_string(i) + "_";
        const std::string p = "lora.transformer.single_transformer_blocks." + std::to_string(i) + ".";
        for (const char* n : {"linear1", "linear2", "modulation_lin"}) {
            for (const char* f : {".lora_down.weight", ".lora_up.weight", ".alpha"}) {
                out.push_back(k + n + f);
            }
        }
        for (const char* n : {"attn.to_q", "attn.to_k", "attn.to_v", "proj_mlp", "proj_out", "norm.linear"}) {
            for (const char* f : {".lora_A.weight", ".lora_B.weight"}) {
                out.push_back(p + n + f);
            }
        }
    }
    return out;
}

// Cycles through the set until it holds exactly 3,000 names (a repeated name costs the same).
Names to_3000(Names names) {
    // The set must not be empty, as this count is the divisor below.
    const size_t base = names.size();
    for (size_t i = 0; names.size() < 3000; ++i) {
        names.push_back(names[i % base]);
    }
    // Cuts a set that starts above 3,000 names; after the loop has padded a smaller one this
    // changes nothing.
    names.resize(3000);
    return names;
}

void run(benchmark::State& state, const Names& names, TavrinVersion version) {
    // This untimed pass keeps first-use costs out of the measured loop.
    for (const std::string& n : names) {
        benchmark::DoNotOptimize(convert_tensor_name(n, version));  // builds every table once
    }
    for (auto _ : state) {
        for (const std::string& n : names) {
            benchmark::DoNotOptimize(convert_tensor_name(n, version));
        }
    }
    state.counters["names"] = static_cast<double>(names.size());
    // Makes the library report names per second, while the time column is for one pass over the
    // whole set.
    state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(names.size()));
}

void BM_ConvertSdxlDiffusersCheckpoint(benchmark::State& state) {
    // The library may call this function several times while it settles on an iteration count; the
    // static builds the list only once.
    static const Names names = to_3000(sdxl_diffusers_names());
    run(state, names, VERSION_SDXL);
}

void BM_ConvertFluxLora(benchmark::State& state) {
    // The padded list is the 1,900 names followed by the first 1,100 again.
    static const Names names = to_3000(flux_lora_names());
    run(state, names, VERSION_FLUX);
}

}  // namespace

// With no fixed iteration count, the library repeats the pass until the timing is long enough.
BENCHMARK(BM_ConvertSdxlDiffusersCheckpoint)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ConvertFluxLora)->Unit(benchmark::kMillisecond);
