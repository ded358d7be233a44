// The tiny random-weight Qwen Image of tools/models/make_qwen_image_references.py run through the
// C entry points: a tiny Qwen-Image transformer (diffusers' names, as the transformer/ folder of a
// checkpoint stores them) rebuilt from its committed manifest, the Wan autoencoder of Qwen Image at
// reduced widths (the Wan autoencoder fixtures' "qwen" model in diffusers' names) and the LLM
// conditioner on a tiny Qwen2.5-VL of the conditioner's fixtures with the built-in Qwen vocabulary.
// The probe fixes the published widths, so the core builder installed here hands the transformer a
// reduced record and builds the version's own LLM conditioner; the autoencoder builder is replaced
// for the reduced widths and records the sampler's final latent.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "common/random_weights.h"
#include "model/diffusion/qwen_image.h"
#include "model/vae/wan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace qwen_image_reference {

namespace mb = tavrin::model_builders;
using tiny_reference::kFixtures;
using tiny_reference::RecordingWanVAE;

// The files of one run, written from the manifests into a folder of their own.
struct RunFiles {
    std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("tavrin-qwen-image-reference-" + std::to_string(::getpid()));
    std::string transformer = (dir / "qwen_image_transformer.safetensors").string();
    std::string vae = (dir / "qwen_image_vae.safetensors").string();
    explicit RunFiles(const std::string& transformer_manifest) {
        std::filesystem::create_directories(dir);
        test::write_random_model(kFixtures + "models/" + transformer_manifest, transformer);
        const nlohmann::json vaes =
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/wan_vae_models.json.gz");
        test::write_manifest_model(vaes.at("qwen/diffusers"), vae);  // 3-D convolutions: 5-D weights
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The reference's transformer as the probe reads it (block count, marker), with its widths: two
// heads of 32, rotary axes 8/12/12, context width 16 (the text model's).
inline tavrin::qwen::QwenImageConfig reduced_record(const TensorStorageMap& tensor_storage_map) {
    tavrin::qwen::QwenImageConfig p =
        tavrin::qwen::probe_qwen_image_config(tensor_storage_map, "model.diffusion_model");
    p.attention_head_dim = 32;
    p.num_attention_heads = 2;
    p.joint_attention_dim = 16;
    p.axes_dim = {8, 12, 12};
    p.axes_dim_sum = 32;
    return p;
}

// A context on the files with the text encoder of the conditioner's fixture `llm`; the autoencoder
// is recorded.
inline tavrin_ctx_t* open_context(const RunFiles& files, const std::string& llm,
                                  std::shared_ptr<RecordingWanVAE>& vae) {
    const mb::CoreBuilder reduced = [](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
        ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
        auto runner = std::make_shared<tavrin::qwen::QwenImageRunner>(
            dm, *c.tensor_storage_map, "model.diffusion_model", static_cast<int>(c.version),
            reduced_record(*c.tensor_storage_map), c.model_manager, c.params->model_args);
        if (!runner->init_ok()) {
            throw std::runtime_error(runner->init_error());
        }
        out.conditioner = mb::build_llm_conditioner(c, tok);
        out.diffusion = std::move(runner);
    };
    const mb::VAEBuilder old_vae =
        mb::set_vae_builder(mb::AutoencoderKind::wan, [&vae](const mb::Context& c, const mb::AutoencoderArgs& args) {
            tavrin::wan::WanVAEConfig config = tavrin::wan::WanVAEConfig::for_version(args.version);
            config.enc_dim = 16;
            config.dec_dim = 16;
            vae = std::make_shared<RecordingWanVAE>(args.backend, *c.tensor_storage_map, "first_stage_model", false,
                                                    args.version, c.model_manager, config);
            return vae;
        });
    const mb::CoreBuilder old_core = mb::set_core_builder(VERSION_QWEN_IMAGE, reduced);
    const std::string llm_path = std::string(TAVRIN_FIXTURE_DIR) + "/conditioning/llm/" + llm + ".safetensors";
    tavrin_ctx_params_t params;
    tavrin_ctx_params_init(&params);
    params.diffusion_model_path = files.transformer.c_str();
    params.vae_path = files.vae.c_str();
    params.llm_path = llm_path.c_str();
    params.n_threads = 2;
    params.rng_type = CPU_RNG;
    params.backend = "cpu";
    tavrin_ctx_t* ctx = new_tavrin_ctx(&params);
    mb::set_core_builder(VERSION_QWEN_IMAGE, old_core);
    mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
    return ctx;
}

}  // namespace qwen_image_reference
