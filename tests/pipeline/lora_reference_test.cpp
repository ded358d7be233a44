// A LoRA on the tiny random-weight SD 1.x model (tests/fixtures/sd_reference, rebuilt from its
// manifest), through the C interface: the image generated with the LoRA, merged or at run time, is
// the image of a model file whose weights carry the LoRA already (W + m (alpha / rank) up down,
// written here in double precision), and multiplier 0 is the model without it. The LoRA is in
// the kohya layout users download and touches a text-encoder projection, a cross-attention key
// and a 1x1 convolution of the UNet.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/random_weights.h"
#include "common/temp_dir.h"
#include "common/tiny_sd_sizes.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_unet.h"
#include "tavrin.h"

namespace {

namespace mb = tavrin::model_builders;

constexpr int kRank = 4;
constexpr float kAlpha = 2.0f;  // scale alpha / rank = 0.5

// One low-rank pair: the model weight it changes, its kohya name, out x in (a 1x1 kernel when conv).
struct Target {
    const char* weight;
    const char* kohya;
    int out, in;
    bool conv;
};
const Target kTargets[] = {
    {"cond_stage_model.transformer.text_model.encoder.layers.0.self_attn.q_proj.weight",
     "lora_te_text_model_encoder_layers_0_self_attn_q_proj", 32, 32, false},
    {"model.diffusion_model.middle_block.1.transformer_blocks.0.attn2.to_k.weight",
     "lora_unet_mid_block_attentions_0_transformer_blocks_0_attn2_to_k", 64, 32, false},
    {"model.diffusion_model.middle_block.1.proj_in.weight", "lora_unet_mid_block_attentions_0_proj_in", 64, 64, true},
};

// Fixed factor values in [-0.4, 0.4].
std::vector<float> factor(size_t n, float phase) {
    std::vector<float> v(n);
    for (size_t k = 0; k < n; ++k) {
        v[k] = 0.4f * std::sin(0.73f * static_cast<float>(k) + phase);
    }
    return v;
}

struct Record {
    std::vector<int64_t> shape;
    std::vector<float> values;
};

void write_safetensors(const std::string& path, const std::map<std::string, Record>& tensors) {
    nlohmann::json header = nlohmann::json::object();
    std::string data;
    for (const auto& [name, t] : tensors) {
        const size_t begin = data.size();
        data.append(reinterpret_cast<const char*>(t.values.data()), t.values.size() * sizeof(float));
        header[name] = {{"dtype", "F32"}, {"shape", t.shape}, {"data_offsets", {begin, data.size()}}};
    }
    std::string text = header.dump();
    while (text.size() % 8 != 0) {
        text += ' ';
    }
    const uint64_t n = text.size();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(&n), sizeof(n));
    out << text << data;
}

// The LoRA file, and a copy of the model file with the LoRA's differences added to its weights.
void write_lora_and_merged_model(const std::string& lora_path, const std::string& model_path,
                                 const std::string& merged_path, double multiplier) {
    std::ifstream in(model_path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_GT(bytes.size(), 8u);
    uint64_t header_size = 0;
    std::memcpy(&header_size, bytes.data(), 8);
    ASSERT_LE(8 + header_size, bytes.size());
    const nlohmann::json header = nlohmann::json::parse(bytes.begin() + 8, bytes.begin() + 8 + header_size);
    char* data = bytes.data() + 8 + header_size;

    std::map<std::string, Record> lora;
    float phase = 0.0f;
    for (const Target& t : kTargets) {
        const std::vector<float> down = factor(static_cast<size_t>(kRank * t.in), phase += 1.0f);
        const std::vector<float> up = factor(static_cast<size_t>(t.out * kRank), phase += 1.0f);
        const std::string k = t.kohya;
        lora[k + ".lora_down.weight"] = {
            t.conv ? std::vector<int64_t>{kRank, t.in, 1, 1} : std::vector<int64_t>{kRank, t.in}, down};
        lora[k + ".lora_up.weight"] = {
            t.conv ? std::vector<int64_t>{t.out, kRank, 1, 1} : std::vector<int64_t>{t.out, kRank}, up};
        lora[k + ".alpha"] = {{}, {kAlpha}};

        const nlohmann::json& record = header.at(t.weight);
        ASSERT_EQ(record.at("dtype"), "F32");
        const size_t begin = record.at("data_offsets")[0].get<size_t>();
        ASSERT_EQ(record.at("data_offsets")[1].get<size_t>() - begin, size_t(t.out) * size_t(t.in) * sizeof(float));
        float* w = reinterpret_cast<float*>(data + begin);
        for (int o = 0; o < t.out; ++o) {
            for (int i = 0; i < t.in; ++i) {
                double d = 0.0;
                for (int r = 0; r < kRank; ++r) {
                    d += static_cast<double>(up[o * kRank + r]) * down[r * t.in + i];
                }
                float& v = w[o * t.in + i];
                v = static_cast<float>(v + multiplier * (kAlpha / kRank) * d);
            }
        }
    }
    write_safetensors(lora_path, lora);
    std::ofstream out(merged_path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The tiny SD 1.x rows (tools/models/make_sd_models.py) for one test's life.
class TinySd1Row {
public:
    TinySd1Row() {
        const mb::UNetRowSizes sizes = tiny_sd::unet_sizes("sd1");
        previous_version_ = mb::set_version_override(VERSION_SD1);
        previous_row_ = mb::set_core_builder(
            VERSION_SD1, [sizes](const mb::Context& ctx, TokenizerConfig& tok, mb::CoreRunners& out) {
                mb::build_unet_core(ctx, tok, out, sizes);
            });
        previous_vae_ = mb::set_vae_builder(mb::AutoencoderKind::kl, tiny_sd::build_kl_autoencoder);
    }
    ~TinySd1Row() {
        mb::set_vae_builder(mb::AutoencoderKind::kl, previous_vae_);
        mb::set_core_builder(VERSION_SD1, previous_row_);
        mb::set_version_override(previous_version_);
    }
    TinySd1Row(const TinySd1Row&) = delete;
    TinySd1Row& operator=(const TinySd1Row&) = delete;

private:
    TavrinVersion previous_version_ = VERSION_COUNT;
    mb::CoreBuilder previous_row_;
    mb::VAEBuilder previous_vae_;
};

// One 64 x 64 image (Euler, five steps, guidance 5) of `model`, with the LoRA at `multiplier`
// when `lora` is given.
std::vector<uint8_t> generate(const std::string& model, lora_apply_mode_t mode, const std::string& lora,
                              float multiplier) {
    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads = 1;  // tiny graphs: more threads only spin when ctest runs tests side by side
    cp.rng_type = CPU_RNG;
    cp.lora_apply_mode = mode;
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    EXPECT_NE(ctx, nullptr);
    if (ctx == nullptr) {
        return {};
    }
    float sigmas[] = {14.6146f, 3.1169f, 1.2484f, 0.4183f, 0.0f};
    tavrin_img_gen_params_t p;
    tavrin_img_gen_params_init(&p);
    p.prompt = "a photo of a cat";
    p.negative_prompt = "blurry";
    p.width = 64;
    p.height = 64;
    p.seed = 7;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.guidance.txt_cfg = 5.0f;
    p.sample_params.custom_sigmas = sigmas;
    p.sample_params.custom_sigmas_count = 5;
    p.sample_params.sample_steps = 4;
    const tavrin_lora_t entry = {false, multiplier, lora.c_str()};
    if (!lora.empty()) {
        p.loras = &entry;
        p.lora_count = 1;
    }
    tavrin_image_t* images = nullptr;
    int count = 0;
    std::vector<uint8_t> out;
    EXPECT_TRUE(generate_image(ctx, &p, &images, &count));
    if (count == 1) {
        out.assign(images[0].data, images[0].data + size_t(images[0].width) * images[0].height * images[0].channel);
    }
    free_tavrin_images(images, count);
    free_tavrin_ctx(ctx);
    return out;
}

int max_level_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    EXPECT_EQ(a.size(), b.size());
    int worst = 0;
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
        worst = std::max(worst, std::abs(int(a[i]) - int(b[i])));
    }
    return worst;
}

TEST(LoraReference, TinySd1WithALoraIsTheModelWithMergedWeights) {
    TinySd1Row row;
    tavrin_test::TempDir dir("lora_ref");
    const std::string model = dir.file("sd1.safetensors");
    test::write_random_model(std::string(TAVRIN_FIXTURE_DIR) + "/sd_reference/models/sd1.manifest.json.gz", model);
    const std::string lora = dir.file("style.safetensors");
    const std::string merged = dir.file("sd1_merged.safetensors");
    write_lora_and_merged_model(lora, model, merged, 0.8);
    ASSERT_FALSE(::testing::Test::HasFailure());

    const std::vector<uint8_t> base = generate(model, LORA_APPLY_AUTO, "", 0.0f);
    const std::vector<uint8_t> reference = generate(merged, LORA_APPLY_AUTO, "", 0.0f);
    ASSERT_FALSE(base.empty());
    ASSERT_FALSE(reference.empty());
    // The LoRA is strong enough to show.
    ASSERT_GT(max_level_difference(base, reference), 8);

    const std::vector<uint8_t> immediately = generate(model, LORA_APPLY_IMMEDIATELY, lora, 0.8f);
    const std::vector<uint8_t> at_runtime = generate(model, LORA_APPLY_AT_RUNTIME, lora, 0.8f);
    // The loaded weights are partly half precision: merged into them, the differences round where
    // the file's merged F32 values round on loading; run-time branches add (x down) up to x W in
    // another summation order. Guidance 5 amplifies either to at most 2 levels here, against the
    // LoRA's own effect of more than 8.
    EXPECT_LE(max_level_difference(immediately, reference), 2);
    EXPECT_LE(max_level_difference(at_runtime, reference), 2);

    for (lora_apply_mode_t mode : {LORA_APPLY_IMMEDIATELY, LORA_APPLY_AT_RUNTIME}) {
        SCOPED_TRACE(tavrin_lora_apply_mode_name(mode));
        EXPECT_EQ(generate(model, mode, lora, 0.0f), base);
    }
}

}  // namespace
