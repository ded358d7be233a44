#include <cmath>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "conditioning/t5_conditioner.h"
#include "core/base/files.h"
#include "core/base/log.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/wan.h"
#include "model/te/clip_vision.h"
#include "model/vae/wan_vae.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows_wan.h"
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

// A small JSON file of the user's folder (a null document when it is missing, oversized or not
// JSON: the caller falls back to what the weights tell).
nlohmann::json read_small_json(const std::string& path) {
    constexpr std::streamsize kMaxBytes = 1 << 20;  // a configuration is a few kilobytes
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return nullptr;
    }
    std::string text(static_cast<size_t>(kMaxBytes) + 1, '\0');
    in.read(text.data(), kMaxBytes + 1);
    if (in.gcount() > kMaxBytes) {
        LOG_WARN("%s is over %lld bytes; it is not read", path.c_str(), (long long)kMaxBytes);
        return nullptr;
    }
    text.resize(static_cast<size_t>(in.gcount()));
    nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    return doc.is_object() ? doc : nlohmann::json();
}

// The folder the image encoder came from: the diffusers folder's image_encoder/, or the folder of
// the file given for it. Empty without either.
std::string image_encoder_folder(const Context& ctx) {
    const char* model = ctx.params != nullptr ? ctx.params->model_path : nullptr;
    if (model != nullptr && model[0] != '\0' && tavrin::is_directory(model)) {
        return tavrin::path_join(model, "image_encoder");
    }
    const char* file = ctx.params != nullptr ? ctx.params->clip_vision_path : nullptr;
    if (file == nullptr || file[0] == '\0') {
        return {};
    }
    const std::string path = file;
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The head count, activation and image size of the image encoder from the config.json beside its
// weights (transformers' CLIPVisionConfig, or a CLIPConfig's vision_config); none without one.
CLIPVisionHints image_encoder_hints(const Context& ctx) {
    CLIPVisionHints hints;
    const std::string folder = image_encoder_folder(ctx);
    if (folder.empty()) {
        return hints;
    }
    const std::string path = tavrin::path_join(folder, "config.json");
    nlohmann::json doc = read_small_json(path);
    if (doc.is_object() && doc.value("model_type", std::string()) == "clip" && doc.contains("vision_config")) {
        doc = doc["vision_config"];
    }
    if (!doc.is_object() || doc.value("model_type", std::string()) != "clip_vision_model") {
        return hints;
    }
    auto count = [&](const char* key) -> int64_t {
        const auto it = doc.find(key);
        if (it == doc.end() || !it->is_number_integer()) {
            return 0;
        }
        const int64_t v = it->get<int64_t>();
        return v > 0 && v <= (1 << 16) ? v : 0;
    };
    hints.n_head = count("num_attention_heads");
    hints.image_size = count("image_size");
    const std::string act = doc.value("hidden_act", std::string());
    if (act == "gelu") {
        hints.use_gelu = 1;
    } else if (act == "quick_gelu") {
        hints.use_gelu = 0;
    } else if (!act.empty()) {
        throw std::runtime_error("the image encoder's activation \"" + act + "\" (" + path +
                                 ") is not one this build runs (gelu, quick_gelu)");
    }
    LOG_VERBOSE("image encoder configuration %s: %lld heads", path.c_str(), (long long)hints.n_head);
    return hints;
}

// The diffusers folder's image_processor/ must prepare the image as clip_preprocess does: the
// shortest side resized bicubically to the encoder's size, a centre crop of that size, values
// scaled to [0, 1] and normalised with CLIP's means and deviations.
void check_image_processor(const Context& ctx, const CLIPVisionConfig& vision) {
    const char* model = ctx.params != nullptr ? ctx.params->model_path : nullptr;
    if (model == nullptr || model[0] == '\0' || !tavrin::is_directory(model)) {
        return;
    }
    const std::string path = tavrin::path_join(tavrin::path_join(model, "image_processor"), "preprocessor_config.json");
    if (!tavrin::file_exists(path)) {
        return;
    }
    const nlohmann::json doc = read_small_json(path);
    auto refuse = [&](const std::string& what) {
        throw std::runtime_error("the image_processor component (" + path + ") " + what +
                                 "; this build prepares the image with a bicubic resize of the shortest side and a "
                                 "centre crop to " +
                                 std::to_string(vision.image_size) + " pixels and CLIP's normalisation");
    };
    if (!doc.is_object()) {
        refuse("cannot be read");
    }
    auto number = [&](const nlohmann::json& v, double fallback) { return v.is_number() ? v.get<double>() : fallback; };
    // CLIPImageProcessor's defaults (224) where a key is missing; older files give the sizes as
    // plain numbers.
    auto extent = [&](const char* key, const char* inner) -> double {
        const auto it = doc.find(key);
        if (it == doc.end()) {
            return 224;
        }
        if (it->is_number()) {
            return it->get<double>();
        }
        return it->is_object() ? number(it->value(inner, nlohmann::json()), -1) : -1;
    };
    const double side = extent("size", "shortest_edge");
    const double crop_h = extent("crop_size", "height");
    const double crop_w = extent("crop_size", "width");
    const double want = (double)vision.image_size;
    if (side != want || crop_h != want || crop_w != want || !doc.value("do_center_crop", true) ||
        !doc.value("do_resize", true)) {
        refuse("resizes or crops otherwise");
    }
    if (number(doc.value("resample", nlohmann::json()), 3) != 3 || !doc.value("do_rescale", true) ||
        std::abs(number(doc.value("rescale_factor", nlohmann::json()), 1.0 / 255.0) - 1.0 / 255.0) > 1e-9 ||
        !doc.value("do_normalize", true)) {
        refuse("resamples or scales otherwise");
    }
    static constexpr double kMean[3] = {0.48145466, 0.4578275, 0.40821073};
    static constexpr double kStd[3] = {0.26862954, 0.26130258, 0.27577711};
    for (const auto& [key, table] : {std::pair<const char*, const double*>{"image_mean", kMean}, {"image_std", kStd}}) {
        const auto it = doc.find(key);
        if (it == doc.end()) {
            continue;
        }
        if (!it->is_array() || it->size() != 3) {
            refuse(std::string("has another ") + key);
        }
        for (size_t i = 0; i < 3; ++i) {
            if (std::abs(number((*it)[i], -1) - table[i]) > 1e-6) {
                refuse(std::string("has another ") + key);
            }
        }
    }
}

// A diffusers VACE transformer names the main blocks its VACE blocks follow ("vace_layers" of
// transformer/config.json); the network places VACE block k after main block k * (blocks / VACE
// blocks), as the published models do. Another placement is refused naming the component.
void check_vace_layers(const Context& ctx, const tavrin::wan::WanConfig& p) {
    const char* model = ctx.params != nullptr ? ctx.params->model_path : nullptr;
    if (p.vace_layers < 1 || model == nullptr || model[0] == '\0' || !tavrin::is_directory(model)) {
        return;
    }
    const std::string path = tavrin::path_join(tavrin::path_join(model, "transformer"), "config.json");
    const nlohmann::json doc = read_small_json(path);
    if (!doc.is_object() || !doc.contains("vace_layers")) {
        return;
    }
    const nlohmann::json& listed = doc["vace_layers"];
    std::vector<int64_t> want;
    for (const auto& [block, vace] : tavrin::wan::wan_vace_mapping(p.num_layers, p.vace_layers)) {
        (void)vace;
        want.push_back(block);
    }
    bool same = listed.is_array() && listed.size() == want.size();
    for (size_t i = 0; same && i < want.size(); ++i) {
        same = listed[i].is_number_integer() && listed[i].get<int64_t>() == want[i];
    }
    if (!same) {
        std::string text;
        for (int64_t b : want) {
            text += (text.empty() ? "" : ", ") + std::to_string(b);
        }
        throw std::runtime_error("the transformer component's vace_layers " + listed.dump() + " (" + path +
                                 ") are not the blocks this build places the VACE blocks after: [" + text + "]");
    }
}

// build_wan_networks, returning the main network.
std::shared_ptr<tavrin::wan::WanRunner> build_wan_main_and_networks(const Context& ctx, CoreRunners& out);

void build_wan(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    CoreRunners built;
    // The networks first: a checkpoint the network refuses is named before the text encoder is made.
    const std::shared_ptr<tavrin::wan::WanRunner> network = build_wan_main_and_networks(ctx, built);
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
    // The transformer's text embedding reads the encoder's hidden states.
    if (conditioner->t5 != nullptr && conditioner->t5->params.model_dim != network->wan_params().text_dim) {
        throw std::runtime_error("the UMT5 text encoder (text_encoder) is " +
                                 std::to_string(conditioner->t5->params.model_dim) +
                                 " wide, but the text embedding of " + built.diffusion->get_desc() + " takes " +
                                 std::to_string(network->wan_params().text_dim) + "-wide states");
    }
    built.conditioner = std::move(conditioner);
    LOG_INFO("%s: UMT5 conditioner, %s%s%s%s", version_name(ctx.version), built.diffusion->get_desc().c_str(),
             built.high_noise_diffusion != nullptr ? " with a high-noise expert" : "",
             built.clip_vision != nullptr ? ", CLIP vision encoder" : "",
             built.audio_encoder != nullptr ? ", wav2vec2 speech encoder" : "");
    out = std::move(built);
}

}  // namespace

void build_speech_encoder(const Context& ctx, CoreRunners& out, const tavrin::wav2vec2::Wav2Vec2Config* sizes) {
    static const std::string kBias = "wav2vec2.encoder.layer_norm.bias";
    const OrderedMap<std::string, TensorStorage>& storage = *ctx.tensor_storage_map;
    if (storage.find(kBias) == storage.end()) {
        // A file given for the encoder must hold one; without a file the speech path stays off.
        const char* path = ctx.params != nullptr ? ctx.params->audio_encoder_path : nullptr;
        if (path != nullptr && path[0] != '\0') {
            throw std::runtime_error(std::string("no wav2vec2 encoder in the audio encoder file '") + path + "' (" +
                                     kBias + " is missing)");
        }
        return;
    }
    if (ctx.engine == nullptr || !ctx.engine->placement().ensure_backend_pair(TavrinBackendModule::audio_encoder)) {
        throw std::runtime_error("the audio_encoder backend is not available");
    }
    auto encoder = std::make_shared<tavrin::wav2vec2::Wav2Vec2ModelRunner>(
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::audio_encoder), storage,
        "wav2vec2.", ctx.model_manager, sizes);
    if (!encoder->valid()) {
        throw std::runtime_error("cannot use the audio encoder (wav2vec2): " + encoder->error());
    }
    out.audio_encoder = std::move(encoder);
}

void build_wan_networks(const Context& ctx, CoreRunners& out) {
    build_wan_main_and_networks(ctx, out);
}

namespace {

std::shared_ptr<tavrin::wan::WanRunner> build_wan_main_and_networks(const Context& ctx, CoreRunners& out) {
    const OrderedMap<std::string, TensorStorage>& storage = *ctx.tensor_storage_map;
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    std::shared_ptr<tavrin::wan::WanRunner> main = build_wan_runner(ctx, diffusion, "model.diffusion_model");
    check_vace_layers(ctx, main->wan_params());
    out.diffusion = main;
    const char* high_noise = ctx.params != nullptr ? ctx.params->high_noise_diffusion_model_path : nullptr;
    if (high_noise != nullptr && high_noise[0] != '\0') {
        out.high_noise_diffusion = build_wan_runner(ctx, diffusion, "model.high_noise_diffusion_model");
    }
    if (video_form_reads_clip(out.diffusion->video_form())) {
        if (!ctx.engine->placement().ensure_backend_pair(TavrinBackendModule::clip_vision)) {
            throw std::runtime_error("the clip_vision backend is not available");
        }
        // The image encoder's sizes from its weights and its config.json; the transformer's image
        // embedding must take its width.
        CLIPVisionConfig sizes;
        const std::string unreadable =
            read_clip_vision_config(storage, FrozenCLIPVisionEmbedder::kPrefix, image_encoder_hints(ctx), sizes);
        if (!unreadable.empty()) {
            throw std::runtime_error("cannot use the CLIP vision encoder (image_encoder) of " +
                                     out.diffusion->get_desc() + ": " + unreadable);
        }
        const int64_t takes = main->wan_params().clip_dim;
        if (sizes.hidden_size != takes) {
            throw std::runtime_error("the CLIP vision encoder (image_encoder) is " + std::to_string(sizes.hidden_size) +
                                     " wide, but the image embedding of " + out.diffusion->get_desc() + " takes " +
                                     std::to_string(takes) + "-wide features");
        }
        const int64_t positions = main->wan_params().flf_pos_embed_token_number;
        if (positions > 0 && positions != 2 * sizes.num_positions()) {
            throw std::runtime_error("the CLIP vision encoder (image_encoder) gives " +
                                     std::to_string(sizes.num_positions()) + " positions per image, but the image " +
                                     "embedding of " + out.diffusion->get_desc() + " holds " +
                                     std::to_string(positions) + " for the two images");
        }
        check_image_processor(ctx, sizes);
        auto vision = std::make_shared<FrozenCLIPVisionEmbedder>(
            ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::clip_vision), storage,
            ctx.model_manager, sizes);
        if (!vision->valid()) {
            throw std::runtime_error("cannot use the CLIP vision encoder (image_encoder) of " +
                                     out.diffusion->get_desc() + ": " + vision->error());
        }
        LOG_INFO("CLIP vision encoder: %lld wide, %lld layers, %lld heads, %lld-pixel images%s",
                 (long long)sizes.hidden_size, (long long)sizes.n_layer, (long long)sizes.n_head,
                 (long long)sizes.image_size, sizes.has_projection ? "" : ", no projection");
        out.clip_vision = std::move(vision);
    }
    if (version_traits(ctx.version).wan_rows == WanTableRows::wan22_s2v) {
        build_speech_encoder(ctx, out);
    }
    return main;
}

}  // namespace

// Wan 2.x (versions 21 to 24): the UMT5 conditioner, the Wan transformer and its high-noise expert,
// the CLIP vision encoder of the Wan 2.1 image forms; the Wan autoencoder of the Wan, LingBot,
// Qwen-Image, Anima, Krea2 and Ming versions.
void install_wan_rows(FamilyRows& rows) {
    rows.core("wan", build_wan);
    // Every version whose row names the Wan autoencoder (Wan 2.x, LingBot, Qwen-Image and its
    // Layered and 2.1 forms, Anima, Krea2, Ming): the layout follows the version, the convolution
    // kind the stored weights.
    rows.autoencoder(AutoencoderKind::wan, [](const Context& ctx, const AutoencoderArgs& args) {
        auto ae = std::make_shared<tavrin::wan::WanVAERunner>(
            args.backend, *ctx.tensor_storage_map, "first_stage_model", false, args.version, ctx.model_manager);
        if (!ae->init_ok) {
            throw std::runtime_error("the Wan autoencoder weights cannot be used by this build");
        }
        return std::shared_ptr<VAE>(std::move(ae));
    });
}

}  // namespace tavrin::model_builders
