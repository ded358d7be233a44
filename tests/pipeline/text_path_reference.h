// The tiny random-weight models drawn through a real text path by the C entry points against
// diffusers' pipelines (tools/models/make_qwen_image_references.py, make_qwen_image_2_1_references.py,
// make_krea2_references.py): a tiny transformer rebuilt from its committed manifest, a Wan-family
// autoencoder at reduced widths from the Wan autoencoder fixtures, and the version's own LLM
// conditioner on a tiny Qwen-VL text model of the conditioner's fixtures with the built-in Qwen
// vocabulary. The autoencoder builder is replaced for the reduced widths and records the sampler's
// final latent; where the probe fixes the published widths (Qwen Image), a core builder hands the
// transformer a reduced record and builds the version's own LLM conditioner.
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

namespace text_path_reference {

namespace mb = tavrin::model_builders;
using tiny_reference::kFixtures;
using tiny_reference::RecordingWanVAE;

// The files of one run `name`, written into a folder of their own: the transformer from its
// manifest under the references' models/, the autoencoder from the entry `vae_entry` of the Wan
// autoencoder fixtures (3-D convolutions: 5-D weights), written as its manifest lists it
// (`vae_as_listed`) or as a model of random weights of the listed shapes.
struct RunFiles {
    std::filesystem::path dir;
    std::string transformer;
    std::string vae;
    RunFiles(const std::string& name, const std::string& transformer_manifest, const std::string& vae_entry,
             bool vae_as_listed = false)
        : dir(std::filesystem::temp_directory_path() / ("tavrin-" + name + "-reference-" + std::to_string(::getpid()))),
          transformer((dir / (name + "_transformer.safetensors")).string()),
          vae((dir / (name + "_vae.safetensors")).string()) {
        std::filesystem::create_directories(dir);
        test::write_random_model(kFixtures + "models/" + transformer_manifest, transformer);
        const nlohmann::json vaes =
            test::read_manifest(std::string(TAVRIN_FIXTURE_DIR) + "/model/wan_vae_models.json.gz");
        if (vae_as_listed) {
            test::write_manifest_file(vaes.at(vae_entry), vae);
        } else {
            test::write_manifest_model(vaes.at(vae_entry), vae);
        }
    }
    ~RunFiles() {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

// The Qwen Image reference's transformer as the probe reads it (block count, marker), with its
// widths: two heads of 32, rotary axes 8/12/12, context width 16 (the text model's).
inline tavrin::qwen::QwenImageConfig qwen_image_reduced_record(const TensorStorageMap& tensor_storage_map) {
    tavrin::qwen::QwenImageConfig p =
        tavrin::qwen::probe_qwen_image_config(tensor_storage_map, "model.diffusion_model");
    p.attention_head_dim = 32;
    p.num_attention_heads = 2;
    p.joint_attention_dim = 16;
    p.axes_dim = {8, 12, 12};
    p.axes_dim_sum = 32;
    return p;
}

// A context on the files with the text encoder of the conditioner's fixture `llm`, the autoencoder
// at encoder width 16 and decoder width `vae_dec_dim`, recorded in `vae`; `reduced_qwen_image` hands
// the Qwen Image transformer its reduced record.
inline tavrin_ctx_t* open_context(const RunFiles& files, const std::string& llm, int vae_dec_dim,
                                  bool reduced_qwen_image, std::shared_ptr<RecordingWanVAE>& vae) {
    const mb::CoreBuilder reduced = [](const mb::Context& c, TokenizerConfig& tok, mb::CoreRunners& out) {
        ggml_backend_t dm = c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
        auto runner = std::make_shared<tavrin::qwen::QwenImageRunner>(
            dm, *c.tensor_storage_map, "model.diffusion_model", static_cast<int>(c.version),
            qwen_image_reduced_record(*c.tensor_storage_map), c.model_manager, c.params->model_args);
        if (!runner->init_ok()) {
            throw std::runtime_error(runner->init_error());
        }
        out.conditioner = mb::build_llm_conditioner(c, tok);
        out.diffusion = std::move(runner);
    };
    const mb::VAEBuilder old_vae = tiny_reference::build_reduced_wan_autoencoders(vae, vae_dec_dim);
    mb::CoreBuilder old_core;
    if (reduced_qwen_image) {
        old_core = mb::set_core_builder(VERSION_QWEN_IMAGE, reduced);
    }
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
    if (reduced_qwen_image) {
        mb::set_core_builder(VERSION_QWEN_IMAGE, old_core);
    }
    mb::set_vae_builder(mb::AutoencoderKind::wan, old_vae);
    return ctx;
}

}  // namespace text_path_reference
