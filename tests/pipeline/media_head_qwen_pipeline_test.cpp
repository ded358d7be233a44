// Qwen Image 2.1 from media-head rows, round trip through the engine's own capture record: the
// product's Qwen Image 2.1 row (its LLM conditioner with the built-in Qwen vocabulary, and its
// transformer) on a tiny model whose conditioning rows are 4096 wide like the media head's (a
// Qwen3-VL text model 64 wide with 64 layers, the capture record asking for all 64 layer outputs,
// which the conditioner then hands on side by side; the fixture transformer with its text input
// widened to 4096; the reduced five-stage Wan autoencoder) draws an image with guidance while the
// conditioner's capture record (LLMConditioningCapture) is kept for each prompt; tools/media_head/capture_to_rows.py
// turns each record into a manifest and rows.f32; generating from those through
// generate_image_with_qwen_learned_conditioning gives the same final latent within 1e-6. Skipped without python3 on the
// PATH.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/random_weights.h"
#include "common/reference_request.h"
#include "conditioning/conditioner.h"
#include "conditioning/llm_conditioner.h"
#include "model/vae/wan_vae.h"
#include "pipeline/model_builders.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace fs = std::filesystem;
namespace mb = tavrin::model_builders;
using nlohmann::json;
using tiny_reference::RecordingWanVAE;

constexpr int64_t kWidth = 4096;  // the media head's row width
constexpr int64_t kHidden = 64;
constexpr int kLayers = 64;  // kLayers x kHidden = kWidth
constexpr int64_t kVocab = 151936;

// A Qwen3-VL text model 64 wide with 64 layers (2 query heads and 1 key/value head of 32, MLP 32) and
// the whole Qwen vocabulary (F16 token table): its 64 layer outputs side by side are the media head's
// 4096-wide rows.
json text_model_manifest() {
    json tensors = json::array();
    auto add = [&tensors](const std::string& name, std::vector<int64_t> shape, double a, double c,
                          const char* dtype = "F32") {
        tensors.push_back(
            {{"name", "text_encoders.llm.model." + name}, {"dtype", dtype}, {"shape", shape}, {"a", a}, {"c", c}});
    };
    auto linear = [&add](const std::string& name, int64_t out, int64_t in) {
        add(name, {out, in}, std::sqrt(3.0 / (double)in), 0.0);
    };
    add("embed_tokens.weight", {kVocab, kHidden}, 1.0, 0.0, "F16");
    add("norm.weight", {kHidden}, 0.1, 1.0);
    for (int l = 0; l < kLayers; ++l) {
        const std::string p = "layers." + std::to_string(l) + ".";
        add(p + "input_layernorm.weight", {kHidden}, 0.1, 1.0);
        add(p + "post_attention_layernorm.weight", {kHidden}, 0.1, 1.0);
        add(p + "self_attn.q_norm.weight", {32}, 0.1, 1.0);
        add(p + "self_attn.k_norm.weight", {32}, 0.1, 1.0);
        linear(p + "self_attn.q_proj.weight", 64, kHidden);
        linear(p + "self_attn.k_proj.weight", 32, kHidden);
        linear(p + "self_attn.v_proj.weight", 32, kHidden);
        linear(p + "self_attn.o_proj.weight", kHidden, 64);
        linear(p + "mlp.gate_proj.weight", 32, kHidden);
        linear(p + "mlp.up_proj.weight", 32, kHidden);
        linear(p + "mlp.down_proj.weight", kHidden, 32);
    }
    return {{"format", "tavrin-random-weights-1"}, {"seed", 8813}, {"tensors", tensors}};
}

// The conditioner of the row, keeping the capture record of every conditioning run.
class Capturing : public Conditioner {
public:
    explicit Capturing(std::shared_ptr<Conditioner> inner) : inner_(std::move(inner)) {}
    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override {
        ConditionerParams p = params;
        p.capture = &records.emplace_back();
        for (int l = 1; l <= kLayers; ++l) {  // every layer's output instead of the last one's
            p.capture->requested_layers.push_back(l);
        }
        return inner_->get_learned_condition(n_threads, p);
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>& t) override { inner_->get_param_tensors(t); }
    void get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& o) override { inner_->get_param_type_overrides(o); }
    void set_max_graph_vram_bytes(uint64_t b) override { inner_->set_max_graph_vram_bytes(b); }
    void set_graph_cut_layer_split_backends(const std::vector<ggml_backend*>& b) override {
        inner_->set_graph_cut_layer_split_backends(b);
    }
    void set_graph_cut_layer_split_enabled(bool e) override { inner_->set_graph_cut_layer_split_enabled(e); }
    void set_graph_cut_layer_split_budgets(const std::vector<uint64_t>& b) override {
        inner_->set_graph_cut_layer_split_budgets(b);
    }
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& t) override {
        inner_->get_param_tensors_without_clip(t);
    }
    void set_flash_attention_enabled(bool e) override { inner_->set_flash_attention_enabled(e); }
    bool get_llm_dims(int64_t* layers, int64_t* hidden) override { return inner_->get_llm_dims(layers, hidden); }
    void set_scale_overrides(float l, float a) override { inner_->set_scale_overrides(l, a); }
    void set_cpu_product(tavrin_cpu_product p) override { inner_->set_cpu_product(p); }
    void set_weight_adapter(std::shared_ptr<WeightAdapter> a) override { inner_->set_weight_adapter(std::move(a)); }
    void runner_end() override { inner_->runner_end(); }

    std::vector<LLMConditioningCapture> records;

private:
    std::shared_ptr<Conditioner> inner_;
};

// The record as capture_to_rows.py reads it: JSON beside a file of the hidden states.
std::string write_capture(const LLMConditioningCapture& c, const fs::path& dir) {
    fs::create_directories(dir);
    std::ofstream(dir / "hidden.f32", std::ios::binary)
        .write(reinterpret_cast<const char*>(c.hidden_states.data()),
               (std::streamsize)(c.hidden_states.size() * sizeof(float)));
    json spans = json::array();
    for (const auto& s : c.image_spans) {
        spans.push_back({{"position", s.position}, {"tokens", s.tokens}});
    }
    const json record = {{"prompt", c.prompt},
                         {"user_range", {c.user_range.first, c.user_range.second}},
                         {"hidden_shape", c.hidden_shape},
                         {"start_index", c.start_index},
                         {"output_tokens", c.output_tokens},
                         {"image_spans", spans},
                         {"hidden", "hidden.f32"}};
    std::ofstream(dir / "capture.json") << record.dump();
    return (dir / "capture.json").string();
}

struct Files {
    fs::path dir = fs::temp_directory_path() / ("tavrin-media-head-qwen-" + std::to_string(::getpid()));
    std::string transformer = (dir / "transformer.safetensors").string();
    std::string llm = (dir / "llm.safetensors").string();
    std::string vae = (dir / "vae.safetensors").string();
    Files() {
        fs::create_directories(dir);
        json net =
            test::read_manifest(tiny_reference::kFixtures + "models/qwen_image_2_1_transformer.manifest.json.gz");
        for (json& t : net.at("tensors")) {  // the text input reads the media head's width
            if (t.at("name") == "model.diffusion_model.txt_in.in_layer.weight") {
                t["shape"] = {t.at("shape").at(0), kWidth};
                t["a"] = std::sqrt(3.0 / (double)kWidth);
            } else if (t.at("name") == "model.diffusion_model.txt_in.text_norm.weight") {
                t["shape"] = {kWidth};
            }
        }
        test::write_manifest_model(net, transformer);
        test::write_manifest_file(text_model_manifest(), llm);
        const json vaes = test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/wan_vae_models.json.gz");
        test::write_manifest_file(vaes.at("qwen21/original"), vae);
    }
    ~Files() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

double max_diff(const tavrin::Tensor<float>& a, const tavrin::Tensor<float>& b) {
    double worst = 0.0;
    for (int64_t i = 0; i < a.numel(); ++i) {
        worst = std::max(worst, (double)std::fabs(a.values()[(size_t)i] - b.values()[(size_t)i]));
    }
    return worst;
}

TEST(MediaHeadPipeline, QwenRowsFromTheCaptureRecordDrawWhatTheConditionerDraws) {
    if (std::system("python3 -c pass > /dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no python3 for tools/media_head/capture_to_rows.py";
    }
    tavrin_test::LogCapture log;
    const Files files;
    std::shared_ptr<Capturing> conditioner;
    const mb::CoreBuilder row = mb::set_core_builder(VERSION_QWEN_IMAGE_2_1, nullptr);
    mb::set_core_builder(VERSION_QWEN_IMAGE_2_1,
                         [&row, &conditioner](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
                             row(c, tok, out);
                             conditioner = std::make_shared<Capturing>(out.conditioner);
                             out.conditioner = conditioner;
                         });
    std::shared_ptr<RecordingWanVAE> vae;
    const mb::VAEBuilder old_vae = tiny_reference::build_reduced_wan_autoencoders(vae, 24);
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.llm_path = files.llm.c_str();
    params.vae_path = files.vae.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
    mb::set_core_builder(VERSION_QWEN_IMAGE_2_1, row);
    ASSERT_NE(ctx, nullptr) << log.dump();
    ASSERT_NE(conditioner, nullptr);
    EXPECT_STREQ(tavrin_get_model_version_name(ctx), "Qwen Image 2.1");

    const json req = {{"prompt", "A lighthouse on a cliff at dusk"},
                      {"negative_prompt", "fog"},
                      {"width", 64},
                      {"height", 64},
                      {"seed", 42},
                      {"guidance_scale", 3.0},
                      {"sigmas", {1.0, 0.75, 0.5, 0.25, 0.0}}};
    tavrin_test::ReferenceRequest request(req);
    tavrin_image_t* images = nullptr;
    int count = 0;
    ASSERT_TRUE(generate_image(ctx, &request.params, &images, &count)) << log.dump();
    free_tavrin_images(images, count);
    ASSERT_NE(vae, nullptr);
    const tavrin::Tensor<float> own = vae->last_latent;
    ASSERT_EQ(conditioner->records.size(), 2u);

    // Each side's record through the script.
    const std::string script =
        (fs::path(TAVRIN_FIXTURE_DIR).parent_path().parent_path() / "tools/media_head/capture_to_rows.py").string();
    std::map<std::string, std::string> manifests;
    for (const LLMConditioningCapture& c : conditioner->records) {
        ASSERT_TRUE(c.filled);
        ASSERT_EQ(c.hidden_shape, (std::vector<int64_t>{kWidth, (int64_t)c.token_ids.size()}));
        const std::string user =
            c.prompt.substr((size_t)c.user_range.first, (size_t)(c.user_range.second - c.user_range.first));
        const bool positive = user == req.at("prompt");
        ASSERT_TRUE(positive || user == req.at("negative_prompt")) << user;
        const fs::path side = files.dir / (positive ? "pos" : "neg");
        const std::string capture = write_capture(c, side / "capture");
        const std::string cmd =
            "python3 '" + script + "' '" + capture + "' '" + (side / "rows").string() + "'" +
            (positive ? " --polarity positive --id req-7" : " --polarity negative --id req-7-neg --answers req-7") +
            " > /dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
        manifests[positive ? "pos" : "neg"] = (side / "rows/manifest.json").string();
    }
    ASSERT_EQ(manifests.size(), 2u);

    ASSERT_TRUE(generate_image_with_qwen_learned_conditioning(ctx, &request.params, manifests["pos"].c_str(),
                                                              manifests["neg"].c_str(), nullptr, 0, &images, &count))
        << log.dump();
    EXPECT_EQ(count, 1);
    free_tavrin_images(images, count);
    const tavrin::Tensor<float> rows = vae->last_latent;
    EXPECT_EQ(conditioner->records.size(), 2u);  // the rows stood in for the conditioner
    ASSERT_EQ(rows.shape(), own.shape());
    EXPECT_LE(max_diff(rows, own), 1e-6);
    // The bound is not loose: another prompt moves the latent far beyond it.
    json other_req = req;
    other_req["prompt"] = "A lighthouse on a cliff at noon";
    tavrin_test::ReferenceRequest other(other_req);
    ASSERT_TRUE(generate_image(ctx, &other.params, &images, &count)) << log.dump();
    free_tavrin_images(images, count);
    const double moved = max_diff(vae->last_latent, own);
    std::printf("Qwen Image 2.1 from capture rows: latent within %.3g of the conditioner's; another prompt %.3g\n",
                max_diff(rows, own), moved);
    EXPECT_GT(moved, 1e-3);
    free_tavrin_ctx(ctx);
}

}  // namespace
