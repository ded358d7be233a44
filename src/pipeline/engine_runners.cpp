// Runner construction, registration, validation and loading, around the family registry of
// model_builders.h. Before the builders run, configure_weight_loading settles how LoRAs will be
// applied, maps the model files and reloads the noise table; each group's builder result is
// installed, budgeted and registered with the model manager; afterwards validate_and_load_runners
// sets each runner's attention and convolution switches, validates every registered weight
// against the files, optionally loads them all, and logs where the weights live.
#include <cinttypes>
#include <cstring>

#include "core/graph/layer_split_partition.h"
#include "core/base/log.h"
#include "extensions/generation_extension.h"
#include "model/audio/wav2vec2.h"
#include "model/diffusion/control.h"
#include "model/diffusion/ip_adapter.h"
#include "model/te/clip_vision.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"

namespace mb = tavrin::model_builders;

// Returns a reference to the loader's own catalog, or to the engine's index when there is no model
// manager. It must not be kept past a change of either.
const OrderedMap<std::string, TensorStorage>& TavrinGGML::weight_catalog() const {
    return model_manager_ != nullptr ? model_manager_->loader.catalog() : weight_index_;
}

// The parameters and the tensor map are borrowed pointers into the engine's configuration and
// catalog, so a context serves one builder call and is made anew for the next. Without a model
// configuration the parameter pointer is null.
mb::Context TavrinGGML::model_build_context() {
    mb::Context ctx;
    ctx.params = model_config_ != nullptr ? &model_config_->params : nullptr;
    ctx.version = version_;
    ctx.tensor_storage_map = &weight_catalog();
    ctx.engine = this;
    ctx.model_manager = model_manager_;
    return ctx;
}

bool TavrinGGML::uses_tae() const {
    return (model_config_ != nullptr && model_config_->tae_loaded) ||
           version_traits(version_).autoencoder.tiny_by_default;
}

// The preview-only request has no effect on a version whose autoencoder is tiny by default: there
// uses_tae() is true and this is false, which makes validate_weights() skip the
// "first_stage_model." weights.
bool TavrinGGML::tae_preview_only() const {
    return model_config_ != nullptr && model_config_->params.tae_preview_only &&
           !version_traits(version_).autoencoder.tiny_by_default;
}

// ---- group builders ------------------------------------------------------------------------------

bool TavrinGGML::build_core_runners() {
    // The builder fills a local record that is installed only on success, so a failed build leaves
    // the group held before untouched. A failure further down returns false with the new group
    // already installed.
    mb::CoreRunners built;
    if (!mb::build_core_runners(model_build_context(), built)) {
        return false;
    }
    runners_.set_core(std::move(built));
    const RunnerSet& r = runners_;
    if (r.conditioner() != nullptr) {
        r.conditioner()->set_max_graph_vram_bytes(placement_.max_graph_vram_bytes_for_module(TavrinBackendModule::te));
    }
    // Both diffusion networks receive the same figure, the one of the diffusion module; it is not
    // divided between them.
    for (GGMLRunner* network : r.diffusion_networks()) {
        network->set_max_graph_vram_bytes(placement_.max_graph_vram_bytes_for_module(TavrinBackendModule::diffusion));
    }
    if (r.clip_vision() != nullptr) {
        r.clip_vision()->set_max_graph_vram_bytes(
            placement_.max_graph_vram_bytes_for_module(TavrinBackendModule::clip_vision));
    }
    if (r.audio_encoder() != nullptr) {
        r.audio_encoder()->set_max_graph_vram_bytes(
            placement_.max_graph_vram_bytes_for_module(TavrinBackendModule::audio_encoder));
    }
    ModelManager* manager = model_manager_.get();
    // The chain stops at the first failure, leaving the later components unregistered. An absent
    // high-noise network does not break it, because a null runner counts as registered.
    if (!placement_.register_runner_params(manager, COMPONENT_CONDITIONER, r.conditioner(), TavrinBackendModule::te,
                                           nullptr) ||
        !placement_.register_runner_params(manager, COMPONENT_DIFFUSION, r.diffusion(), TavrinBackendModule::diffusion,
                                           nullptr) ||
        !placement_.register_runner_params(manager, COMPONENT_HIGH_NOISE_DIFFUSION, r.high_noise_diffusion(),
                                           TavrinBackendModule::diffusion, nullptr)) {
        return false;
    }
    // The set holds this encoder as a plain GGMLRunner, so the cast reaches the concrete type that
    // lists its weights. An absent encoder gives a null result, and the registration is skipped
    // without an error. The IP-Adapter and the audio encoder below follow the same pattern.
    if (auto* vision = dynamic_cast<FrozenCLIPVisionEmbedder*>(r.clip_vision().get()); vision != nullptr) {
        std::map<std::string, ggml_tensor*> weights;
        vision->get_param_tensors(weights);
        if (!placement_.register_weights(manager, COMPONENT_CLIP_VISION, std::move(weights), nullptr,
                                         TavrinBackendModule::clip_vision, nullptr)) {
            return false;
        }
    }
    if (auto* adapter = dynamic_cast<tavrin::ip_adapter::IPAdapterRunner*>(r.ip_adapter().get()); adapter != nullptr) {
        std::map<std::string, ggml_tensor*> weights;
        adapter->get_param_tensors(weights);
        // The split target has to be computed before the registration call, because it reads the
        // weight map that the call then takes over by move. The adapter registers on the diffusion
        // module, so it follows that module's devices and split mode.
        const EnginePlacement::SplitTarget split = EnginePlacement::split_target(*adapter, weights);
        if (!placement_.register_weights(manager, COMPONENT_IP_ADAPTER, std::move(weights), nullptr,
                                         TavrinBackendModule::diffusion, nullptr, &split)) {
            return false;
        }
    }
    if (auto* encoder = dynamic_cast<tavrin::wav2vec2::Wav2Vec2ModelRunner*>(r.audio_encoder().get());
        encoder != nullptr) {
        std::map<std::string, ggml_tensor*> weights;
        encoder->get_param_tensors(weights);
        if (!placement_.register_weights(manager, COMPONENT_AUDIO_ENCODER, std::move(weights), nullptr,
                                         TavrinBackendModule::audio_encoder, nullptr)) {
            return false;
        }
    }
    return true;
}

bool TavrinGGML::build_vae_runners() {
    mb::VAEOptions options;
    options.use_tae = uses_tae();
    options.tae_preview_only = tae_preview_only();
    options.audio_vae_loaded = model_config_ != nullptr && model_config_->audio_vae_loaded;
    options.vae_load_failed = vae_load_failed_;
    mb::VAERunners built;
    if (!mb::build_vae_runners(model_build_context(), options, built)) {
        return false;
    }
    runners_.set_first_stage(std::move(built));
    // One lookup serves the full and the tiny autoencoder, since both run on the same module and
    // each gets the whole figure.
    const uint64_t budget = placement_.max_graph_vram_bytes_for_module(TavrinBackendModule::vae);
    // A successful build must have produced the main autoencoder, which is used here without a
    // test. The tiny and the audio autoencoder may be absent.
    runners_.vae()->set_max_graph_vram_bytes(budget);
    if (runners_.tae() != nullptr) {
        runners_.tae()->set_max_graph_vram_bytes(budget);
    }
    if (!placement_.register_runner_params(model_manager_.get(), COMPONENT_VAE, runners_.vae(),
                                           TavrinBackendModule::vae, nullptr) ||
        !placement_.register_runner_params(model_manager_.get(), COMPONENT_PREVIEW_VAE, runners_.tae(),
                                           TavrinBackendModule::vae, nullptr)) {
        return false;
    }
    // The audio autoencoder gets no graph budget of its own; its weights live with the autoencoder's.
    if (runners_.audio_vae() != nullptr) {
        std::map<std::string, ggml_tensor*> weights;
        runners_.audio_vae()->get_param_tensors(weights);
        return placement_.register_weights(model_manager_.get(), COMPONENT_AUDIO_VAE, std::move(weights), nullptr,
                                           TavrinBackendModule::vae, nullptr);
    }
    return true;
}

bool TavrinGGML::build_control_net_runner() {
    // A file id of 0 means that no ControlNet was given. That is a success with nothing built, and
    // the set is not touched.
    if (model_config_ == nullptr || model_config_->control_net_file_id == 0) {
        return true;
    }
    std::shared_ptr<GGMLRunner> built;
    if (!mb::build_control_net_runner(model_build_context(), built)) {
        return false;
    }
    // The cast is done before the move below, which empties the local pointer. The raw pointer
    // stays usable afterwards because the set then owns the same object.
    auto* control_net = dynamic_cast<ControlNet*>(built.get());
    if (control_net == nullptr) {
        LOG_ERROR("the ControlNet builder returned another runner");
        return false;
    }
    runners_.set_control_net(std::move(built));
    runners_.control_net()->set_max_graph_vram_bytes(
        placement_.max_graph_vram_bytes_for_module(TavrinBackendModule::controlnet));
    std::map<std::string, ggml_tensor*> weights;
    control_net->get_param_tensors(weights);
    return placement_.register_weights(model_manager_.get(), COMPONENT_CONTROL_NET, std::move(weights), nullptr,
                                       TavrinBackendModule::controlnet, nullptr);
}

bool TavrinGGML::build_extension_runners() {
    GenerationExtensionInitContext ctx;
    ctx.model_config = model_config_ != nullptr ? &model_config_->params : nullptr;
    ctx.version = version_;
    ctx.tensor_storage_map = &weight_catalog();
    ctx.photomaker_weights_loaded = model_config_ != nullptr && model_config_->photo_maker_loaded;
    ctx.model_manager = model_manager_;
    ctx.n_threads = n_threads_;
    // The callbacks capture the engine itself, so neither they nor a copy of this context may
    // outlive it. They let an extension obtain the backends of the module it names through the
    // engine's placement.
    ctx.ensure_backends = [this](TavrinBackendModule module) { return placement_.ensure_backend_pair(module); };
    ctx.get_runtime_backend = [this](TavrinBackendModule module) { return placement_.backend_for(module); };
    ctx.get_params_backend = [this](TavrinBackendModule module) { return placement_.params_backend_for(module); };
    std::vector<std::shared_ptr<GenerationExtension>> built;
    if (!mb::build_extension_runners(ctx, built)) {
        return false;
    }
    runners_.set_extensions(std::move(built));
    // Every extension's weights (none for PuLID, whose blocks belong to the Flux runner) live on
    // the photomaker module.
    for (const std::shared_ptr<GenerationExtension>& extension : runners_.extensions()) {
        std::map<std::string, ggml_tensor*> weights;
        extension->get_param_tensors(weights);
        // The component comes from the extension, so the weights of different extensions can be
        // registered and released by name although they share one module's devices.
        if (!placement_.register_weights(model_manager_.get(), extension->model_component(), std::move(weights),
                                         nullptr, TavrinBackendModule::photomaker, nullptr)) {
            return false;
        }
    }
    return true;
}

// ---- graph options ----------------------------------------------------------------------------

bool TavrinGGML::set_sage_attention_enabled(bool enabled) {
    // Without a diffusion network there is nothing to switch, and the caller gets false even for a
    // request to turn the setting off.
    if (runners_.diffusion() == nullptr) {
        return false;
    }
    if (enabled) {
        // SageAttention is an operation of the program's own tensor-library additions, which this
        // ggml build does not carry: no backend supports it, so every one refuses and the runners
        // keep their setting.
        const std::vector<ggml_backend_t> backends =
            placement_.backend_manager().runtime_backends(TavrinBackendModule::diffusion);
        // One error is logged per runtime device of the diffusion module. With two devices the log
        // carries two lines, and the result is false in either case.
        for (ggml_backend_t b : backends) {
            LOG_ERROR(
                "SageAttention is unavailable on %s; it requires patched GGML, CUDA Toolkit 12.0 or newer, and SM80 or "
                "newer kernels",
                ggml_backend_name(b));
        }
        return false;
    }
    for (GGMLRunner* r : {static_cast<GGMLRunner*>(runners_.diffusion().get()),
                          static_cast<GGMLRunner*>(runners_.high_noise_diffusion().get())}) {
        // Only a runner whose setting really differs loses its cached context and buffer, so
        // repeating the call costs nothing. The cache is dropped before the flag changes, so that
        // nothing prepared under the old setting is used with the new one.
        if (r != nullptr && r->block_settings().sage_attn_enabled != enabled) {
            r->free_cache_ctx_and_buffer();
            r->set_sage_attention_enabled(enabled);
        }
    }
    return true;
}

// ---- weight loading ------------------------------------------------------------------------------

void TavrinGGML::configure_weight_loading() {
    // The model manager must exist by now, since its loader is used without a test. The loader
    // must also know the model's tensors already, because the choice below depends on their types.
    ModelLoader& loader = model_manager_->loader;
    // Tensorwise int8/int4 and FP8 weights are never merged into: their layers add LoRA products at
    // run time (an FP8 weight may be kept one byte a value, which cannot hold a sum).
    bool tensorwise = false;
    // One such tensor decides for the whole model, so the scan stops at the first hit.
    for (const auto& [name, ts] : loader.catalog()) {
        if (ts.is_int8_tensorwise() || ts.is_int4_tensorwise() || ts.type == GGML_TYPE_F8_E4M3 ||
            ts.type == GGML_TYPE_F8_E5M2) {
            tensorwise = true;
            break;
        }
    }
    const int mode = model_config_ != nullptr ? static_cast<int>(model_config_->params.lora_apply_mode) : 0;
    bool immediately = false;
    if (mode == LORA_APPLY_IMMEDIATELY) {
        if (tensorwise) {
            LOG_WARN(
                "INT8/INT4 tensorwise and FP8 weights do not support the immediately LoRA apply mode; using "
                "at_runtime instead");
        } else if (placement_.row_split_active()) {
            // The run-time adapters reach row-split weights; merging would skip them.
            LOG_WARN(
                "row-split tensors do not support the immediately LoRA apply mode; LoRAs will not be applied to them "
                "(use --lora-apply-mode at_runtime)");
        } else {
            immediately = true;
        }
    } else if (mode == LORA_APPLY_AUTO) {
        // Automatic mode merges only when no weight type is quantised, the diffusion weights live
        // on the backend that computes with them, they are not read from disk on demand, and no
        // row split is active. For example, F16 weights kept and run on one GPU are merged; the
        // same weights kept on the CPU and run on the GPU are not, nor is a model with a single
        // Q8_0 type in the loader's statistic.
        bool quantized = tensorwise;
        for (const auto& [type, count] : loader.get_wtype_stat()) {
            quantized = quantized || tavrin_ggml_is_quantized(type);
        }
        ggml_backend_t params = placement_.params_backend_for(TavrinBackendModule::diffusion);
        ggml_backend_t runtime = placement_.backend_for(TavrinBackendModule::diffusion);
        if (params == runtime) {
            immediately = !quantized &&
                          !placement_.backend_manager().params_backend_is_disk(TavrinBackendModule::diffusion) &&
                          !placement_.row_split_active();
        }
    }
    // The decision must be final before the files are mapped below: merging writes into the
    // weights, so their mapping has to be writable, while run-time application can leave it
    // read-only.
    loras_.set_merged(immediately);
    if (enable_mmap_) {
        model_manager_->mmap_writable = immediately;
        if (immediately) {
            LOG_WARN("in mode 'immediately', LoRAs will cause extra memory usage with mmap");
        }
    } else {
        // Written explicitly so that a value left from an earlier load does not carry over to this
        // one.
        model_manager_->mmap_writable = false;
    }
    loader.process_model_files(model_manager_->enable_mmap, model_manager_->mmap_writable);
    load_alphas_cumprod();
}

void TavrinGGML::load_alphas_cumprod() {
    // The table is emptied before any early return, so a model without this tensor, or one whose
    // tensor cannot be read, does not go on with the values of the previous model. The overload
    // called at the end takes the values that were read.
    alphas_cumprod_.clear();
    if (model_manager_ == nullptr ||
        model_manager_->loader.catalog().find("alphas_cumprod") == model_manager_->loader.catalog().end()) {
        return;
    }
    std::vector<float> values;
    if (!model_manager_->loader.load_float_tensor("alphas_cumprod", values, n_threads_, enable_mmap_)) {
        return;
    }
    load_alphas_cumprod(&values);
}

bool TavrinGGML::validate_and_load_runners() {
    // The order counts. The graph switches come first, so they are in place before validation may
    // load weights eagerly, and a failing step keeps the later ones from running.
    return apply_graph_options() && validate_weights() && log_params_memory();
}

bool TavrinGGML::apply_graph_options() {
    const tavrin_ctx_params_t* legacy = model_config_ != nullptr ? &model_config_->params : nullptr;
    const RunnerSet& r = runners_;
    if (r.conditioner() != nullptr) {
        r.conditioner()->set_flash_attention_enabled(placement_.flash_attention_for(TavrinBackendModule::te, legacy));
    }
    if (r.clip_vision() != nullptr) {
        r.clip_vision()->set_flash_attention_enabled(
            placement_.flash_attention_for(TavrinBackendModule::clip_vision, legacy));
    }
    const std::vector<GGMLRunner*> autoencoders = r.autoencoders();
    // The question is asked only when an autoencoder exists, because answering it can run a timed
    // probe on the module's device. The one answer then goes to all autoencoders, which share that
    // module.
    if (!autoencoders.empty()) {
        const bool fa = placement_.flash_attention_for(TavrinBackendModule::vae, legacy);
        for (GGMLRunner* autoencoder : autoencoders) {
            autoencoder->set_flash_attention_enabled(fa);
        }
    }
    const bool diffusion_fa = placement_.flash_attention_for(TavrinBackendModule::diffusion, legacy);
    std::vector<GGMLRunner*> diffusion_module = r.diffusion_networks();
    // The IP-Adapter joins the local list for the attention switch because it runs on the
    // diffusion module. The convolution switch further down goes through diffusion_networks()
    // again and so reaches the two networks only.
    if (r.ip_adapter() != nullptr) {
        diffusion_module.push_back(r.ip_adapter().get());
    }
    for (GGMLRunner* runner : diffusion_module) {
        runner->set_flash_attention_enabled(diffusion_fa);
    }
    if (r.control_net() != nullptr) {
        r.control_net()->set_flash_attention_enabled(
            placement_.flash_attention_for(TavrinBackendModule::controlnet, legacy));
    }
    if (r.audio_encoder() != nullptr) {
        r.audio_encoder()->set_flash_attention_enabled(
            placement_.flash_attention_for(TavrinBackendModule::audio_encoder, legacy));
    }
    // The call refuses every request to enable, so a configuration asking for SageAttention fails
    // the load here instead of running on with the request dropped.
    if (model_config_ != nullptr && model_config_->params.sage_attn && !set_sage_attention_enabled(true)) {
        return false;
    }

    // The flag selects the kind of convolution, false for 2D and true for 3D. The two are decided
    // separately, so a device can use the direct form for one and not for the other.
    const bool diffusion_c2 = placement_.conv_direct_for(TavrinBackendModule::diffusion, false, legacy);
    const bool diffusion_c3 = placement_.conv_direct_for(TavrinBackendModule::diffusion, true, legacy);
    for (GGMLRunner* network : r.diffusion_networks()) {
        network->set_conv_direct_enabled(diffusion_c2, diffusion_c3);
    }
    if (!autoencoders.empty()) {
        const bool c2 = placement_.conv_direct_for(TavrinBackendModule::vae, false, legacy);
        const bool c3 = placement_.conv_direct_for(TavrinBackendModule::vae, true, legacy);
        for (GGMLRunner* autoencoder : autoencoders) {
            autoencoder->set_conv_direct_enabled(c2, c3);
        }
    }
    if (r.control_net() != nullptr) {
        r.control_net()->set_conv_direct_enabled(
            placement_.conv_direct_for(TavrinBackendModule::controlnet, false, legacy),
            placement_.conv_direct_for(TavrinBackendModule::controlnet, true, legacy));
    }
    return apply_cpu_product(legacy);
}

bool TavrinGGML::apply_cpu_product(const tavrin_ctx_params_t* params) {
    // A null record, a null text and an empty text all count as "not given" and lead to the
    // default. The pointer is never null afterwards, which the comparisons below rely on.
    const char* text = params != nullptr && params->cpu_product != nullptr ? params->cpu_product : "";
    // The default is the integer product for quantised weights; f32 keeps every layer exact.
    tavrin_cpu_product product = TAVRIN_CPU_PRODUCT_INT8;
    // The names are compared exactly, including case. "int8" matches neither of the first two
    // branches and is let through by the third, keeping the default, while "INT8" is reported as
    // invalid and fails the load before any runner is changed.
    if (std::strcmp(text, "bf16") == 0) {
        product = TAVRIN_CPU_PRODUCT_BF16;
    } else if (std::strcmp(text, "f32") == 0) {
        product = TAVRIN_CPU_PRODUCT_F32;
    } else if (text[0] != '\0' && std::strcmp(text, "int8") != 0) {
        LOG_ERROR("invalid cpu_product '%s': expected f32, bf16 or int8", text);
        return false;
    }
    // This chain only reports the choice and does not change it. With f32 nothing is logged.
    if (product == TAVRIN_CPU_PRODUCT_INT8) {
        const bool avx2 = tavrin_cpu_active_isa() != TAVRIN_CPU_ISA_SCALAR;
        LOG_INFO(
            "cpu_product int8%s: linear layers on the CPU with Q8_0 weights quantise their activations to bytes per "
            "32-value block and sum integer products (%s kernel), other quantised weights take ggml's product; "
            "float weights and the convolutions compute in F32 (f32: every layer exact)",
            text[0] == '\0' ? " (the default)" : "", avx2 ? "AVX2" : "scalar");
    } else if (product == TAVRIN_CPU_PRODUCT_BF16 && tavrin_cpu_product_runs(product)) {
        // The convolutions take it with AMX only (ggml-tavrin-cpu-conv.h).
        const bool amx = tavrin_cpu_bf16_active() == TAVRIN_CPU_BF16_AMX;
        LOG_INFO("cpu_product bf16: linear layers%s on the CPU round activations and weights to BF16 (%s)",
                 amx ? " and convolutions" : "", tavrin_cpu_bf16_name(tavrin_cpu_bf16_active()));
    } else if (product == TAVRIN_CPU_PRODUCT_BF16) {
        // A missing BF16 unit is not an error: the request is still handed to the runners below,
        // and the load continues.
        LOG_WARN(
            "cpu_product bf16: this processor has no BF16 product (AMX or AVX-512 BF16); linear layers and "
            "convolutions compute in F32");
    }
    const RunnerSet& r = runners_;
    if (r.conditioner() != nullptr) {
        r.conditioner()->set_cpu_product(product);
    }
    // Gathers the remaining networks into one list, since only the conditioner takes the setting
    // through its own type. The first two sources already leave out absent runners, so the null
    // test is needed for the four single pointers only. The generation extensions are not reached
    // from here.
    std::vector<GGMLRunner*> runners = r.diffusion_networks();
    for (GGMLRunner* a : r.autoencoders()) {
        runners.push_back(a);
    }
    for (GGMLRunner* extra :
         {r.clip_vision().get(), r.ip_adapter().get(), r.control_net().get(), r.audio_encoder().get()}) {
        if (extra != nullptr) {
            runners.push_back(extra);
        }
    }
    for (GGMLRunner* runner : runners) {
        runner->set_cpu_product(product);
    }
    return true;
}

bool TavrinGGML::validate_weights() {
    LOG_VERBOSE("validating model metadata");
    const ModelVersionTraits& row = version_traits(version_);
    // The set starts from the model version's own list and grows with what the current runners
    // leave unused. It is built anew for each validation, so entries for a runner that is gone do
    // not linger.
    std::set<std::string> ignore(row.ignored_weights.begin(), row.ignored_weights.end());
    // When the tiny autoencoder does the decoding, the full one's weights in the model file are
    // not wanted. With the tiny one used for previews only, the full autoencoder still decodes, so
    // its weights stay in the check.
    if (uses_tae() && !tae_preview_only()) {
        ignore.insert("first_stage_model.");
    }
    // The marker of scaled-FP8 files of the older layout (their ".scale_weight" tensors are read as
    // ".weight_scale").
    ignore.insert({"scaled_fp8", "model.diffusion_model.scaled_fp8"});
    ignore.insert({"model.diffusion_model.__x0__", "model.diffusion_model.__32x32__",
                   "model.diffusion_model.__index_timestep_zero__"});
    if (runners_.audio_encoder() != nullptr) {
        ignore.insert({"wav2vec2.lm_head.", "wav2vec2.masked_spec_embed"});
    }
    // The LTX audio autoencoder decodes only; its encoder's weights stay unused.
    if (runners_.audio_vae() != nullptr && row.autoencoder.audio == AudioAutoencoder::ltx) {
        ignore.insert("audio_vae.encoder");
    }
    for (const std::shared_ptr<GenerationExtension>& extension : runners_.extensions()) {
        extension->add_ignored_tensor_prefixes(ignore);
    }
    // The list must reach the manager before the validation below, which would otherwise run
    // against the list of an earlier model.
    model_manager_->set_common_ignore_tensors(ignore);
    if (!model_manager_->validate_registered_tensors()) {
        LOG_ERROR("model metadata validation failed");
        return false;
    }
    // Eager loading waits for a successful validation, so a mismatch with the files is reported
    // before the weights are brought into memory.
    if (eager_load_) {
        if (!model_manager_->load_all_params_eagerly()) {
            LOG_ERROR("model params eager load failed");
            return false;
        }
        LOG_VERBOSE("model metadata validated; weights pre-loaded to params backend");
    } else {
        LOG_VERBOSE("model metadata validated; weights will be prepared lazily");
    }

    return true;
}

void TavrinGGML::release_idle_text_encoder_weights() {
    // Weights loaded eagerly are meant to stay, so only lazily prepared ones are given up. The
    // autoencoder must also run on the CPU: it then draws on the same host memory that the idle
    // text encoder weights occupy.
    if (model_manager_ == nullptr || eager_load_ ||
        !placement_.backend_manager().runtime_backend_is_cpu(TavrinBackendModule::vae)) {
        return;
    }
    model_manager_->release_idle_host_params(COMPONENT_CONDITIONER);
}

bool TavrinGGML::log_params_memory() {
    struct Part {
        std::set<ModelComponent> components;
        TavrinBackendModule module;
        // The initial values are what the log shows for a part without weights: 0.00MB and N/A.
        double mb = 0.0;
        const char* label = "N/A";
    };
    // Each part pairs the components to be summed with the module whose parameter backend decides
    // between RAM and VRAM. The weights of the CLIP vision encoder, the IP-Adapter and the audio
    // encoder belong to none of these parts and do not enter the totals.
    Part te{{COMPONENT_CONDITIONER}, TavrinBackendModule::te};
    Part ext{runner_components().at(RunnerGroup::extensions), TavrinBackendModule::photomaker};
    Part diff{{COMPONENT_DIFFUSION, COMPONENT_HIGH_NOISE_DIFFUSION}, TavrinBackendModule::diffusion};
    Part vae{runner_components().at(RunnerGroup::first_stage), TavrinBackendModule::vae};
    Part cn{{COMPONENT_CONTROL_NET}, TavrinBackendModule::controlnet};
    double vram = 0.0;
    double ram = 0.0;
    for (Part* part : {&te, &ext, &diff, &vae, &cn}) {
        // Sizes are taken from the registration, so the figures do not depend on whether the
        // weights have been loaded yet.
        const size_t bytes = model_manager_->registered_params_size(part->components);
        // Empty parts are passed over before their backend is looked up, so a module that the
        // model does not use cannot fail the load for want of a backend.
        if (bytes == 0) {
            continue;
        }
        ggml_backend_t params = placement_.backend_manager().params_backend(part->module);
        if (params == nullptr) {
            LOG_ERROR("failed to initialize %s params backend", tavrin_backend_module_name(part->module));
            return false;
        }
        // The unit is 1024 * 1024 bytes. For example, 2147483648 bytes of text encoder on the CPU
        // give 2048.00MB of RAM, and 4294967296 bytes of diffusion weights on a GPU give 4096.00MB
        // of VRAM, for a total of 6144.00MB.
        part->mb = static_cast<double>(bytes) / (1024.0 * 1024.0);
        if (tavrin_backend_is_cpu(params)) {
            ram += part->mb;
            part->label = "RAM";
        } else {
            vram += part->mb;
            part->label = "VRAM";
        }
    }
    LOG_INFO(
        "total params memory size = %.2fMB (VRAM %.2fMB, RAM %.2fMB): text_encoders %.2fMB(%s), diffusion_model "
        "%.2fMB(%s), vae %.2fMB(%s), controlnet %.2fMB(%s), extensions %.2fMB(%s)",
        vram + ram, vram, ram, te.mb, te.label, diff.mb, diff.label, vae.mb, vae.label, cn.mb, cn.label, ext.mb,
        ext.label);
    return true;
}
