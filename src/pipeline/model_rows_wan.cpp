#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/t5_conditioner.h"
#include "core/base/files.h"
#include "core/base/log.h"
#include "model/diffusion/wan.h"
#include "model/vae/wan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"
#include "tokenizers/unigram_files.h"
#include "tokenizers/vocab_data.h"

namespace tavrin::model_builders {

namespace {

std::shared_ptr<tavrin::wan::WanRunner> build_wan_runner(const Context& ctx, ggml_backend_t backend,
                                                         const char* prefix) {
    auto runner = std::make_shared<tavrin::wan::WanRunner>(backend, *ctx.tensor_storage_map, prefix, ctx.version,
                                                           ctx.model_manager);
    if (!runner->init_ok()) {
        throw std::runtime_error(std::string("the Wan weights under ") + prefix +
                                 " cannot be used: " + runner->init_error());
    }
    return runner;
}

// The UMT5 tokenizer: the main slot's file when one is given, else the built-in vocabulary when the
// build has one, else the tokenizer/ folder of the diffusers folder being loaded. Null means the
// built-in one; without any, the refusal says what to give.
std::shared_ptr<T5UniGramTokenizer> wan_tokenizer(const Context& ctx, const TokenizerConfig& tok) {
    if (tok.has(TokenizerConfig::Slot::main)) {
        return tok.create_unigram(TokenizerConfig::Slot::main, true, 0);
    }
    if (!load_umt5_tokenizer_json().empty()) {
        return nullptr;
    }
    const char* model = ctx.params != nullptr ? ctx.params->model_path : nullptr;
    if (model != nullptr && model[0] != '\0' && tavrin::is_directory(model)) {
        const std::string folder = tavrin::path_join(model, "tokenizer");
        if (tavrin::is_directory(folder)) {
            try {
                auto tokenizer = load_unigram_tokenizer(folder, true, 0);
                LOG_INFO("using the UMT5 tokenizer of the diffusers folder: %s", folder.c_str());
                return tokenizer;
            } catch (const std::exception& e) {
                throw std::runtime_error(std::string("the diffusers folder's tokenizer cannot be used: ") + e.what());
            }
        }
    }
    throw std::runtime_error(kUmt5VocabHint);
}

void build_wan(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    CoreRunners built;
    // The networks first: a checkpoint the network refuses is named before the text encoder is made.
    build_wan_networks(ctx, built);
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    std::shared_ptr<T5UniGramTokenizer> tokenizer = wan_tokenizer(ctx, tok);
    // UMT5 with the attention mask and no padding token visible.
    auto conditioner = std::make_shared<T5CLIPEmbedder>(te, *ctx.tensor_storage_map, true, 0, true, ctx.model_manager,
                                                        nullptr, tokenizer);
    if (conditioner->t5 != nullptr && !conditioner->t5->valid()) {
        throw std::runtime_error("the Wan UMT5 text encoder weights do not fit the network");
    }
    if (tokenizer != nullptr && conditioner->t5 != nullptr &&
        tokenizer->id_limit() > conditioner->t5->params.vocab_size) {
        throw std::runtime_error("the UMT5 tokenizer's ids reach " + std::to_string(tokenizer->id_limit() - 1) +
                                 " but the text encoder has " + std::to_string(conditioner->t5->params.vocab_size) +
                                 " embedding rows");
    }
    built.conditioner = std::move(conditioner);
    LOG_INFO("%s: UMT5 conditioner, %s%s%s%s", version_name(ctx.version), built.diffusion->get_desc().c_str(),
             built.high_noise_diffusion != nullptr ? " with a high-noise expert" : "",
             built.clip_vision != nullptr ? ", CLIP vision encoder" : "",
             built.audio_encoder != nullptr ? ", wav2vec2 speech encoder" : "");
    out = std::move(built);
}

}  // namespace

void build_wan_networks(const Context& ctx, CoreRunners& out) {
    const OrderedMap<std::string, TensorStorage>& storage = *ctx.tensor_storage_map;
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    std::shared_ptr<tavrin::wan::WanRunner> main = build_wan_runner(ctx, diffusion, "model.diffusion_model");
    out.diffusion = main;
    const char* high_noise = ctx.params != nullptr ? ctx.params->high_noise_diffusion_model_path : nullptr;
    if (high_noise != nullptr && high_noise[0] != '\0') {
        out.high_noise_diffusion = build_wan_runner(ctx, diffusion, "model.high_noise_diffusion_model");
    }
    if (video_form_reads_clip(out.diffusion->video_form())) {
        if (!ctx.engine->placement().ensure_backend_pair(TavrinBackendModule::clip_vision)) {
            throw std::runtime_error("the clip_vision backend is not available");
        }
        auto vision = std::make_shared<FrozenCLIPVisionEmbedder>(
            ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::clip_vision), storage,
            ctx.model_manager, clip_vision_config());
        if (!vision->valid()) {
            throw std::runtime_error("cannot use the CLIP vision encoder of " + out.diffusion->get_desc() + ": " +
                                     vision->error());
        }
        out.clip_vision = std::move(vision);
    }
    if (version_traits(ctx.version).wan_rows == WanTableRows::wan22_s2v) {
        build_speech_encoder(ctx, out);
    }
}

void install_wan_rows(CoreRows& core, AutoencoderRows& vae) {
    core[static_cast<size_t>(CoreFamily::wan)] = build_wan;
    // Every version whose row names the Wan autoencoder (Wan 2.x, LingBot, Qwen-Image and its
    // Layered and 2.1 forms, Anima, Krea2, Ming): the layout follows the version, the convolution
    // kind the stored weights.
    vae[static_cast<size_t>(AutoencoderKind::wan)] = [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<tavrin::wan::WanVAERunner>(
            args.backend, *ctx.tensor_storage_map, "first_stage_model", false, args.version, ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the Wan autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    };
}

}  // namespace tavrin::model_builders
