/*
 * Carries the context settings from the command line to the engine's C structure. get_options ties
 * each flag to a member of the record, by address or through a small handler. After parsing,
 * resolve fills in what depends on the machine and the disk, validate checks the result for the
 * chosen mode, and to_tavrin_ctx_params_t copies it into the structure. That structure borrows its
 * strings and its embedding list from the record, so the record must outlive it and stay unchanged
 * while it is in use.
 */
#include "common/context_params.h"

#include <cerrno>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <system_error>

#include "common/log_printer.h"
#include "core/tensor/weight_types.h"

namespace fs = std::filesystem;

namespace {

// The whole text must be one float (leading white space allowed); the value must be zero, or
// positive and finite with a finite reciprocal.
bool parse_scale(const char* text, float& out) {
    char* end = nullptr;
    // strtof sets errno on a range error but never clears it, so an ERANGE left by an earlier call
    // would make a good number fail.
    errno = 0;
    const float v = std::strtof(text, &end);
    // Refuses text without a number, trailing characters as in "1.5x", and numbers outside the
    // range of float. `out` keeps its old value on every failure.
    if (end == text || *end != '\0' || errno == ERANGE) {
        return false;
    }
    // NaN fails each comparison and is refused. The reciprocal test drops tiny values: 1e-39 would
    // give 1e39, beyond the largest float of about 3.4e38.
    if (v == 0.0f || (v > 0.0f && std::isfinite(v) && std::isfinite(1.0f / v))) {
        out = v;
        return true;
    }
    return false;
}

// The handlers in this file return 1 after using one value, 0 for a flag that takes none, and -1
// on failure. `name` and `target` are kept as raw pointers, so both must live as long as the
// options do.
ManualHandler on_off_reader(const char* name, bool* target) {
    return ManualFunction::make_function([name, target](int argc, const char** argv, int index) {
        if (index + 1 >= argc) {
            FE_LOG_ERROR("%s requires 'on' or 'off'", name);
            return -1;
        }
        const std::string value = argv[index + 1];
        // The match is exact and case-sensitive; "ON" is refused and leaves the target as it was.
        if (value == "on" || value == "off") {
            *target = value == "on";
            return 1;
        }
        FE_LOG_ERROR("invalid %s value '%s'; expected 'on' or 'off'", name, value.c_str());
        return -1;
    });
}

// An option that parses its value with a name table: the parsed value is stored first, then a
// value equal to the table's count fails with `message`.
template <typename Enum>
ManualHandler enum_reader(Enum* target, Enum (*parse)(const char*), Enum count, const char* message) {
    // Everything is captured by value, because the handler runs after this function has returned.
    // `message` is used as a format string and must contain exactly one %s.
    return ManualFunction::make_function([=](int argc, const char** argv, int index) {
        if (index + 1 >= argc) {
            return -1;
        }
        *target = parse(argv[index + 1]);
        if (*target == count) {
            FE_LOG_ERROR(message, argv[index + 1]);
            return -1;
        }
        return 1;
    });
}

// Adds the quotes only and escapes nothing inside, which is enough for the readable dump in
// to_string.
std::string quoted(const std::string& s) {
    return "\"" + s + "\"";
}

const char* bool_text(bool b) {
    return b ? "true" : "false";
}

}  // namespace

// Builds a new table on each call. Its entries hold addresses of this object's members, so the
// object must not be moved or destroyed while the table is in use, and parsing with a table taken
// from one record does not fill a copy of it. Aliases such as --llm and --qwen2vl point to the
// same member and therefore overwrite each other.
ArgOptions TavrinContextParams::get_options() {
    ArgOptions options;
    options.string_options = {
        {"-m", "--model", "path to full model", 0, &model_path},
        {"", "--clip_l", "path to the clip-l text encoder", 0, &clip_l_path},
        {"", "--clip_g", "path to the clip-g text encoder", 0, &clip_g_path},
        {"", "--clip_vision", "path to the clip-vision encoder", 0, &clip_vision_path},
        {"", "--t5xxl", "path to the t5xxl text encoder", 0, &t5xxl_path},
        {"", "--llm",
         "path to the llm text encoder. For example: (qwenvl2.5 for qwen-image, mistral-small3.2 for flux2, ...)", 0,
         &llm_path},
        {"", "--tokenizer",
         "tokenizer.json path, or comma-separated main=FILE,clip-l=FILE,clip-g=FILE,t5=FILE assignments (t5: a "
         "spiece.model or Unigram tokenizer.json); required for PiD and Lens",
         ',', &tokenizer},
        {"", "--llm_vision", "path to the llm vit", 0, &llm_vision_path},
        {"", "--qwen2vl", "alias of --llm. Deprecated.", 0, &llm_path},
        {"", "--qwen2vl_vision", "alias of --llm_vision. Deprecated.", 0, &llm_vision_path},
        {"", "--diffusion-model", "path to the standalone diffusion model", 0, &diffusion_model_path},
        {"", "--high-noise-diffusion-model", "path to the standalone high noise diffusion model", 0,
         &high_noise_diffusion_model_path},
        {"", "--uncond-diffusion-model",
         "path to the standalone unconditional diffusion model, currently used by Ideogram4 CFG", 0,
         &uncond_diffusion_model_path},
        {"", "--embeddings-connectors", "path to LTXAV embeddings connectors", 0, &embeddings_connectors_path},
        {"", "--vae", "path to standalone vae model", 0, &vae_path},
        {"", "--vae-format", "VAE latent format override: auto, flux, sd3, flux2, or wan (default: auto)", 0,
         &vae_format},
        {"", "--audio-vae", "path to standalone LTX audio vae model", 0, &audio_vae_path},
        {"", "--audio-encoder", "path to wav2vec2 audio encoder model (Wan2.2 S2V)", 0, &audio_encoder_path},
        {"", "--taesd", "path to taesd. Using Tiny AutoEncoder for fast decoding (low quality)", 0, &taesd_path},
        {"", "--tae", "alias of --taesd", 0, &taesd_path},
        {"", "--control-net", "path to control net model", 0, &control_net_path},
        {"", "--ip-adapter", "path to IP-Adapter model (requires --clip_vision)", 0, &ip_adapter_path},
        {"", "--motion-module",
         "path to AnimateDiff motion module (SD 1.5); enables video generation on --video-frames > 1", 0,
         &motion_module_path},
        {"", "--embd-dir", "embeddings directory", 0, &embedding_dir},
        {"", "--lora-model-dir", "lora model directory", 0, &lora_model_dir},
        {"", "--hires-upscalers-dir", "highres fix upscaler model directory", 0, &hires_upscalers_dir},
        {"", "--tensor-type-rules", "weight type per tensor pattern (example: \"^vae\\.=f16,model\\.=q8_0\")", ',',
         &tensor_type_rules},
        {"", "--model-args",
         "extra model args, key=value list. Supports chroma_use_dit_mask, chroma_use_t5_mask, chroma_t5_mask_pad, "
         "qwen_image_zero_cond_t, qwen_image_2_1_prefix_cache, qwen_image_2_1_prefix_cache_type (auto or a type name "
         "from --type)",
         ',', &model_args},
        {"", "--photo-maker", "path to PHOTOMAKER model", 0, &photo_maker_path},
        {"", "--pulid-weights", "path to PuLID Flux weights", 0, &pulid_weights_path},
        {"", "--upscale-model", "path to esrgan model.", 0, &esrgan_path},
        {"", "--backend", "runtime backend assignment, e.g. cpu or clip=cpu,vae=cuda0,diffusion=vulkan0", ',',
         &backend},
        {"", "--params-backend", "parameter backend assignment, e.g. disk, cpu, or diffusion=disk,clip=cpu", ',',
         &params_backend},
        {"", "--split-mode",
         "weight distribution for modules assigned multiple devices (--backend \"diffusion=cuda0&cuda1\"): layer "
         "(whole transformer blocks per device, default) or row (matmul rows split across devices, CUDA only). "
         "Accepts a single mode or per-module assignments, e.g. row or diffusion=row,te=layer",
         ',', &split_mode},
        {"", "--rpc-servers",
         "comma-separated list of RPC servers to connect to for offloading, in the format host:port, e.g. "
         "127.0.0.1:50052,192.168.1.20:50052",
         ',', &rpc_servers},
        {"", "--max-vram",
         "optional per-device budget in GiB for managed weights and runner buffers during automatic graph-cut "
         "execution. Accepts a single value or assignments by backend/device, e.g. 6 or cuda0=6,vulkan0=4. 0 uses "
         "live free VRAM without an explicit budget; a negative value reserves that much free VRAM",
         0, &max_vram},
    };
    // The help text takes the cache size from the member as it is now, so call this before parsing
    // if the help should show the default.
    options.int_options = {
        {"-t", "--threads",
         "number of threads to use during computation (default: -1). If threads <= 0, then threads will be set to "
         "the number of CPU physical cores",
         &n_threads},
        {"", "--conditioning-cache-size",
         "maximum number of conditioning results cached per model context (default: " +
             std::to_string(conditioning_cache_size) + ", 0 disables caching)",
         &conditioning_cache_size},
    };
    // The deprecated CPU flags only set a bool here; prepare_backend_assignments later turns them
    // into backend rules.
    options.bool_options = {
        {"", "--disable-prefetch", "disable asynchronous next-segment weight prefetch (defaults to false)", true,
         &disable_prefetch},
        {"", "--disable-segmented-compute",
         "force monolithic graph execution even when automatic graph cutting is needed (defaults to false)", true,
         &disable_segmented_compute},
        {"", "--eager-load",
         "load all params into the params backend at model-load time instead of lazily on first use (defaults to "
         "false)",
         true, &eager_load},
        {"", "--force-sdxl-vae-conv-scale", "force use of conv scale on sdxl vae", true, &force_sdxl_vae_conv_scale},
        {"", "--offload-to-cpu",
         "place the weights in RAM to save VRAM, and automatically load them into VRAM when needed", true,
         &offload_params_to_cpu},
        {"", "--mmap", "whether to memory-map model", true, &enable_mmap},
        {"", "--control-net-cpu", "deprecated; use --backend controlnet=cpu", true, &control_net_cpu},
        {"", "--clip-on-cpu", "deprecated; use --backend te=cpu", true, &clip_on_cpu},
        {"", "--vae-on-cpu", "deprecated; use --backend vae=cpu", true, &vae_on_cpu},
        {"", "--sage-attn",
         "use native CUDA SageAttention in the diffusion model, with flash/default attention fallback", true,
         &sage_attn},
    };

    // Makes a handler for one float member. The pointer is copied into the handler, so nothing
    // refers to this local lambda after the function returns. A missing or malformed value gives
    // -1 without a message and leaves the member unchanged.
    auto scale_reader = [](float* target) {
        return ManualFunction::make_function([target](int argc, const char** argv, int index) {
            return index + 1 < argc && parse_scale(argv[index + 1], *target) ? 1 : -1;
        });
    };
    // A named copy of `this` for the handlers to capture; they write to the same object as those
    // that capture `this` directly.
    TavrinContextParams* self = this;
    options.manual_options = {
        {"", "--linear-scale", "linear input scale override (float, default: 0 = model default, 1 = no scaling)",
         scale_reader(&linear_scale)},
        {"", "--attn-scale",
         "flash-attention K/V scale override (float, default: 0 = model default, 1 = no scaling); applies when flash "
         "attention is selected",
         scale_reader(&attn_scale)},
        {"", "--diffusion-conv-direct", "deprecated; use --conv-direct auto,diffusion=on,controlnet=on",
         ManualFunction::make_function([self](int, const char**, int) {
             FE_LOG_WARN(
                 "--diffusion-conv-direct is deprecated; use --conv-direct auto,diffusion=on,controlnet=on "
                 "instead.");
             // Sets only the legacy flag and leaves conv_direct_mode alone, so an explicit
             // --conv-direct can still be told apart. Returning 0 says that no following argument
             // was used.
             self->diffusion_conv_direct = true;
             return 0;
         })},
        {"", "--vae-conv-direct", "deprecated; use --conv-direct auto,vae=on",
         ManualFunction::make_function([self](int, const char**, int) {
             FE_LOG_WARN("--vae-conv-direct is deprecated; use --conv-direct auto,vae=on instead.");
             self->vae_conv_direct = true;
             return 0;
         })},
        {"", "--conv-direct",
         "on|off|auto or diffusion/vae/controlnet assignments (default: auto), e.g. auto,vae=off. Overrides legacy "
         "convolution flags",
         ManualFunction::make_function([self](int argc, const char** argv, int index) {
             // An empty value is refused because an empty conv_direct_mode stands for "option not
             // given", the state in which the legacy flags count.
             if (index + 1 >= argc || argv[index + 1][0] == '\0') {
                 FE_LOG_ERROR("--conv-direct requires on, off, auto, or module assignments");
                 return -1;
             }
             // Stored as text without checking the module names or values.
             self->conv_direct_mode = argv[index + 1];
             return 1;
         })},
        {"", "--cpu-product",
         "f32|bf16|int8 (default: int8): the precision of linear layers and convolutions on the CPU. int8 "
         "quantises the activations of layers with Q8_0 weights to bytes per 32-value block and sums integer "
         "products (AVX2), and layers with other quantised weights take ggml's product, which quantises its "
         "activations too (float weights and convolutions stay F32); f32 computes every layer with the exact F32 "
         "product (slower, the image of the weights as stored); bf16 rounds activations and weights to BF16 and "
         "sums in F32 (AMX or AVX-512 BF16, convolutions with AMX only; F32 where the processor has neither)",
         ManualFunction::make_function([self](int argc, const char** argv, int index) {
             // The index is tested first, so a flag at the end of the command line does not read
             // past argv. Only the three lower-case spellings pass.
             if (index + 1 >= argc ||
                 (std::strcmp(argv[index + 1], "f32") != 0 && std::strcmp(argv[index + 1], "bf16") != 0 &&
                  std::strcmp(argv[index + 1], "int8") != 0)) {
                 FE_LOG_ERROR("--cpu-product requires f32, bf16 or int8");
                 return -1;
             }
             self->cpu_product = argv[index + 1];
             return 1;
         })},
        {"", "--flash-attn",
         "on|off|auto or module assignments (default: auto), e.g. auto,te=off,vae=on. Last repeated option wins",
         ManualFunction::make_function([self](int argc, const char** argv, int index) {
             if (index + 1 >= argc) {
                 FE_LOG_ERROR("--flash-attn requires on, off, or auto");
                 return -1;
             }
             if (argv[index + 1][0] == '\0') {
                 FE_LOG_ERROR("--flash-attn requires a nonempty value");
                 return -1;
             }
             // Replaces the whole previous value instead of adding to it. The two deprecated flags
             // below write to the same member, so whichever of the three comes last on the command
             // line decides.
             self->flash_attn_mode = argv[index + 1];
             return 1;
         })},
        {"", "--fa", "deprecated; use --flash-attn on", ManualFunction::make_function([self](int, const char**, int) {
             FE_LOG_WARN("--fa is deprecated; use --flash-attn on instead.");
             self->flash_attn_mode = "on";
             return 0;
         })},
        {"", "--diffusion-fa", "deprecated; use --flash-attn off,diffusion=on",
         ManualFunction::make_function([self](int, const char**, int) {
             FE_LOG_WARN("--diffusion-fa is deprecated; use --flash-attn off,diffusion=on instead.");
             // The general setting comes first and the exception for one module after it.
             self->flash_attn_mode = "off,diffusion=on";
             return 0;
         })},
        {"", "--auto-fit",
         "on|off (default: on). Preserve --backend (otherwise select one GPU) and place weights on the compute GPU, "
         "RAM, another GPU, or disk in that order, according to available memory (--max-vram limits GPU budgets). "
         "Disabled by explicit --params-backend; uses automatic graph segmentation when needed",
         on_off_reader("--auto-fit", &auto_fit)},
        {"", "--batched-cfg",
         "on|off (default: on). Run the conditional and unconditional CFG branches in one batched UNet forward when "
         "supported",
         on_off_reader("--batched-cfg", &batched_cfg)},
        {"", "--type",
         "weight type (examples: f32, f16, q4_0, q4_1, q5_0, q5_1, q8_0, q2_K, q3_K, q4_K). If not specified, the "
         "default is the type of the weight file",
         ManualFunction::make_function([this](int argc, const char** argv, int index) {
             if (index + 1 >= argc) {
                 return -1;
             }
             wtype = str_to_tavrin_type(argv[index + 1]);
             // Two tests are needed: the name may be unknown, or it may name a real type that
             // cannot be chosen for weights. The unknown case is tested first, so the count value
             // is never passed on as a ggml type.
             if (wtype == TAVRIN_TYPE_COUNT || !weight_type_is_choosable(static_cast<ggml_type>(wtype))) {
                 FE_LOG_ERROR("error: invalid weight format %s (choose one of %s)", argv[index + 1],
                              choosable_weight_type_names().c_str());
                 // A type that is known but not choosable has already been stored at this point,
                 // so the member is reset and does not keep a refused type.
                 wtype = TAVRIN_TYPE_COUNT;
                 return -1;
             }
             return 1;
         })},
        {"", "--rng", "RNG, one of [std_default, cuda, cpu], default: cuda(sd-webui), cpu(comfyui)",
         enum_reader(&rng_type, str_to_rng_type, RNG_TYPE_COUNT, "error: invalid rng type %s")},
        {"", "--sampler-rng", "sampler RNG, one of [std_default, cuda, cpu]. If not specified, use --rng",
         enum_reader(&sampler_rng_type, str_to_rng_type, RNG_TYPE_COUNT, "error: invalid sampler rng type %s")},
        {"", "--prediction", "prediction type override, one of [eps, v, edm_v, sd3_flow, flux_flow, sefi_flow]",
         enum_reader(&prediction, str_to_prediction, PREDICTION_COUNT, "error: invalid prediction type %s")},
        {"", "--lora-apply-mode",
         "the way to apply LoRA, one of [auto, immediately, at_runtime], default is auto. In auto mode, if the model "
         "weights contain any quantized parameters, the at_runtime mode will be used; otherwise, immediately will be "
         "used.The immediately mode may have precision and compatibility issues with quantized parameters, but it "
         "usually offers faster inference speed and, in some cases, lower memory usage. The at_runtime mode, on the "
         "other hand, is exactly the opposite.",
         enum_reader(&lora_apply_mode, str_to_lora_apply_mode, LORA_APPLY_MODE_COUNT,
                     "error: invalid lora apply model %s")},
        {"", "--list-devices",
         "list available ggml backend devices (one 'name<TAB>description' per line) and exit; the names are the "
         "device names accepted by --backend and --params-backend",
         ManualFunction::make_function([](int, const char**, int) {
             // The first call, without a buffer, only asks for the length; the second fills a
             // buffer with one more byte for the terminator. That byte is not printed.
             const size_t length = tavrin_list_devices(nullptr, 0);
             std::string list(length + 1, '\0');
             tavrin_list_devices(list.data(), list.size());
             std::fwrite(list.data(), 1, length, stdout);
             std::fflush(stdout);
             // Ends the process during parsing, so arguments after this flag are not looked at and
             // no model path is required.
             std::exit(0);
             // Not reached; it gives the lambda the int result that the other handlers have.
             return 0;
         })},
    };
    return options;
}

// Maps each embedding file's name without extension to its path. An unset or missing directory is
// no error and adds nothing; only a failure while listing an existing directory returns false.
// Subdirectories are not searched.
bool TavrinContextParams::build_embedding_map() {
    static const char* const kExtensions[] = {".gguf", ".safetensors", ".pt", ".ckpt"};
    // The overloads that take an error code are used throughout, so file system errors end up here
    // instead of being thrown.
    std::error_code ec;
    if (embedding_dir.empty() || !fs::is_directory(embedding_dir, ec)) {
        return true;
    }
    fs::directory_iterator it(embedding_dir, ec);
    const fs::directory_iterator end;
    // A failed step sets `ec` and ends the loop, and the test after the loop tells that apart from
    // reaching the end.
    for (; !ec && it != end; it.increment(ec)) {
        // A separate code, so that one entry whose type cannot be read is skipped without ending
        // the whole scan.
        std::error_code file_ec;
        if (!it->is_regular_file(file_ec)) {
            continue;
        }
        const fs::path& path = it->path();
        // The extension includes the dot and is compared as written, so "cat.PT" is not picked up.
        const std::string extension = path.extension().string();
        for (const char* accepted : kExtensions) {
            if (extension == accepted) {
                // "cat.pt" is stored under "cat". A "cat.safetensors" beside it has the same key,
                // and the one visited later replaces the other; the directory order is
                // unspecified.
                embedding_map[path.stem().string()] = path.string();
                break;
            }
        }
    }
    if (ec) {
        FE_LOG_ERROR("error: cannot list the embeddings directory '%s': %s", embedding_dir.c_str(),
                     ec.message().c_str());
        return false;
    }
    return true;
}

// Fills in what the user left open; the mode makes no difference. Run it before
// to_tavrin_ctx_params_t, which passes on n_threads and the embedding map as they stand.
bool TavrinContextParams::resolve(TavrinMode) {
    // Zero and every negative value mean "choose for me", not just the default of -1.
    if (n_threads <= 0) {
        n_threads = tavrin_get_num_physical_cores();
    }
    return build_embedding_map();
}

// Stops at the first broken rule, logs it and returns false. Which model paths are required
// depends on the mode; the cache size, type rules and VAE format are checked in every mode. It
// changes no member.
bool TavrinContextParams::validate(TavrinMode mode) {
    // Zero is valid and turns the cache off.
    if (conditioning_cache_size < 0) {
        FE_LOG_ERROR("error: conditioning-cache-size must be non-negative");
        return false;
    }
    if (mode == CONVERT) {
        // Any one of these six inputs is enough. The other paths, such as llm_path, do not count
        // towards this test.
        if (model_path.empty() && clip_l_path.empty() && clip_g_path.empty() && t5xxl_path.empty() &&
            diffusion_model_path.empty() && vae_path.empty()) {
            FE_LOG_ERROR("error: convert mode needs at least one model input path\n");
            return false;
        }
    } else if (mode == UPSCALE) {
        if (esrgan_path.empty()) {
            FE_LOG_ERROR("error: upscale mode needs an upscaler model (--upscale-model)\n");
            return false;
        }
    } else if (mode != METADATA) {
        // Applies to every mode not named above except METADATA, which needs no model. Either a
        // full model or a standalone diffusion model will do.
        if (model_path.empty() && diffusion_model_path.empty()) {
            FE_LOG_ERROR("error: the following arguments are required: model_path/diffusion_model\n");
            return false;
        }
    }
    // Every rule's type must be one the loader converts into ("pattern=type", comma-separated).
    std::stringstream rules(tensor_type_rules);
    // An empty rule string gives no turns of the loop. "^vae\.=f16,model\.=q8_0" is split into two
    // rules, whose types f16 and q8_0 are checked one by one.
    for (std::string rule; std::getline(rules, rule, ',');) {
        // The first '=' ends the pattern, and all text after it is taken as the type name, so a
        // pattern cannot itself contain '='.
        const size_t eq = rule.find('=');
        if (eq == std::string::npos) {
            continue;  // no type: the loader warns and skips it
        }
        const std::string name = rule.substr(eq + 1);
        const tavrin_type_t type = str_to_tavrin_type(name.c_str());
        // The same double test as for --type, so a rule cannot ask for a type that the option
        // would refuse.
        if (type == TAVRIN_TYPE_COUNT || !weight_type_is_choosable(static_cast<ggml_type>(type))) {
            FE_LOG_ERROR("error: invalid weight format %s in tensor type rule \"%s\" (choose one of %s)", name.c_str(),
                         rule.c_str(), choosable_weight_type_names().c_str());
            return false;
        }
    }
    // Catches a misspelt format here, because to_tavrin_ctx_params_t parses the text again and has
    // no way to report an error.
    if (parse_vae_format(vae_format) == TAVRIN_VAE_FORMAT_COUNT) {
        FE_LOG_ERROR("error: vae_format must be 'auto', 'flux', 'sd3', 'flux2', or 'wan'");
        return false;
    }
    return true;
}

// The order matters: the checks see the resolved values, and they are skipped when the embeddings
// directory could not be listed.
bool TavrinContextParams::resolve_and_validate(TavrinMode mode) {
    return resolve(mode) && validate(mode);
}

// Compares the text with the library's own name for each value, so a format added to the enum is
// accepted without a change here. The match is exact, and the count value means "no such format".
// The loop relies on the values running without gaps from AUTO up to the count.
tavrin_vae_format_t parse_vae_format(const std::string& text) {
    for (int v = TAVRIN_VAE_FORMAT_AUTO; v < TAVRIN_VAE_FORMAT_COUNT; ++v) {
        if (text == tavrin_vae_format_name(static_cast<tavrin_vae_format_t>(v))) {
            return static_cast<tavrin_vae_format_t>(v);
        }
    }
    return TAVRIN_VAE_FORMAT_COUNT;
}

// Puts the rule in front, so the user's own assignments stay behind it: "*=cpu" before
// "clip=cuda0" gives "*=cpu,clip=cuda0". The empty case avoids a trailing comma.
void prepend_backend_rule(std::string& rules, const char* rule) {
    rules = rules.empty() ? std::string(rule) : std::string(rule) + "," + rules;
}

// Merges the convenience flags into the assignment strings. It starts from the user's text each
// time and writes only to the effective copies, so repeated calls do not pile up rules.
void TavrinContextParams::prepare_backend_assignments() {
    effective_backend = backend;
    effective_params_backend = params_backend;
    // This flag concerns where weights are stored and goes into the parameter assignment; the
    // three below concern where modules run and go into the runtime one.
    if (offload_params_to_cpu) {
        prepend_backend_rule(effective_params_backend, "*=cpu");
    }
    if (clip_on_cpu) {
        prepend_backend_rule(effective_backend, "te=cpu");
    }
    // Each later flag ends up further forward: with --clip-on-cpu, --vae-on-cpu and a backend of
    // "cuda0" the result is "vae=cpu,te=cpu,cuda0".
    if (vae_on_cpu) {
        prepend_backend_rule(effective_backend, "vae=cpu");
    }
    if (control_net_cpu) {
        prepend_backend_rule(effective_backend, "controlnet=cpu");
    }
}

// A dump for people to read, not a format to parse back. The backend strings appear as the user
// gave them, without the rules that prepare_backend_assignments adds.
std::string TavrinContextParams::to_string() const {
    std::ostringstream o;
    auto line = [&o](const char* label, const std::string& value) { o << "  " << label << ": " << value << ",\n"; };
    // Goes through a stream so that ints and floats share one helper and a float of 0 prints as
    // "0", where std::to_string would give "0.000000".
    auto number = [](auto v) {
        std::ostringstream s;
        s << v;
        return s.str();
    };
    o << "TavrinContextParams {\n";
    line("n_threads", number(n_threads));
    line("conditioning_cache_size", number(conditioning_cache_size));
    line("model_path", quoted(model_path));
    line("clip_l_path", quoted(clip_l_path));
    line("clip_g_path", quoted(clip_g_path));
    line("clip_vision_path", quoted(clip_vision_path));
    line("t5xxl_path", quoted(t5xxl_path));
    line("llm_path", quoted(llm_path));
    line("llm_vision_path", quoted(llm_vision_path));
    line("tokenizer", quoted(tokenizer));
    line("diffusion_model_path", quoted(diffusion_model_path));
    line("high_noise_diffusion_model_path", quoted(high_noise_diffusion_model_path));
    line("uncond_diffusion_model_path", quoted(uncond_diffusion_model_path));
    line("embeddings_connectors_path", quoted(embeddings_connectors_path));
    line("vae_path", quoted(vae_path));
    line("vae_format", quoted(vae_format));
    line("audio_vae_path", quoted(audio_vae_path));
    line("audio_encoder_path", quoted(audio_encoder_path));
    line("taesd_path", quoted(taesd_path));
    line("esrgan_path", quoted(esrgan_path));
    line("control_net_path", quoted(control_net_path));
    line("embedding_dir", quoted(embedding_dir));
    o << "  embeddings: {\n";
    size_t index = 0;
    for (const auto& [name, path] : embedding_map) {
        // The counter is raised before the comparison, so each entry but the last gets a comma.
        o << "    " << quoted(name) << ": " << quoted(path) << (++index < embedding_map.size() ? "," : "") << "\n";
    }
    o << "  }\n";
    line("wtype", tavrin_type_name(wtype));
    line("tensor_type_rules", quoted(tensor_type_rules));
    line("lora_model_dir", quoted(lora_model_dir));
    line("hires_upscalers_dir", quoted(hires_upscalers_dir));
    line("photo_maker_path", quoted(photo_maker_path));
    line("rng_type", tavrin_rng_type_name(rng_type));
    line("sampler_rng_type", tavrin_rng_type_name(sampler_rng_type));
    line("offload_params_to_cpu", bool_text(offload_params_to_cpu));
    line("max_vram", quoted(max_vram));
    line("disable_prefetch", bool_text(disable_prefetch));
    line("disable_segmented_compute", bool_text(disable_segmented_compute));
    line("batched_cfg", bool_text(batched_cfg));
    line("eager_load", bool_text(eager_load));
    line("backend", quoted(backend));
    line("params_backend", quoted(params_backend));
    line("split_mode", quoted(split_mode));
    line("model_args", quoted(model_args));
    line("auto_fit", bool_text(auto_fit));
    line("enable_mmap", bool_text(enable_mmap));
    line("control_net_cpu", bool_text(control_net_cpu));
    line("clip_on_cpu", bool_text(clip_on_cpu));
    line("vae_on_cpu", bool_text(vae_on_cpu));
    line("flash_attn_mode", flash_attn_mode);
    // The empty string is spelled out, because it differs from an explicit "auto": it leaves the
    // legacy convolution flags in force.
    line("conv_direct_mode", conv_direct_mode.empty() ? "auto (legacy flags honored)" : conv_direct_mode);
    line("sage_attn", bool_text(sage_attn));
    line("linear_scale", number(linear_scale));
    line("attn_scale", number(attn_scale));
    line("diffusion_conv_direct", bool_text(diffusion_conv_direct));
    line("vae_conv_direct", bool_text(vae_conv_direct));
    line("prediction", tavrin_prediction_name(prediction));
    line("lora_apply_mode", tavrin_lora_apply_mode_name(lora_apply_mode));
    // Written without the helper because the last field takes no trailing comma.
    o << "  force_sdxl_vae_conv_scale: " << bool_text(force_sdxl_vae_conv_scale) << "\n";
    o << "}";
    return o.str();
}

// Fills the C structure without copying any text: its pointers lead into this object's strings and
// embedding_entries. Changing a string, calling this again or destroying the object can leave an
// earlier result with dangling pointers. It reports no errors, so resolve_and_validate should have
// succeeded first.
tavrin_ctx_params_t TavrinContextParams::to_tavrin_ctx_params_t(bool tae_preview_only) {
    // Has to come before the effective strings are read below; otherwise the structure would carry
    // stale or empty assignments.
    prepare_backend_assignments();
    // Cleared first so that a second call does not list the embeddings twice.
    embedding_entries.clear();
    embedding_entries.reserve(embedding_map.size());
    // Bound by reference on purpose: the entries keep pointers to the map's own strings, and a
    // copy would be gone after each turn of the loop.
    for (const auto& [name, path] : embedding_map) {
        embedding_entries.push_back({name.c_str(), path.c_str()});
    }

    tavrin_ctx_params_t p;
    // Sets the library's defaults first, so a field not assigned below still has a defined value.
    tavrin_ctx_params_init(&p);
    // A path that was not given is passed as an empty string, not as null; the same holds for the
    // other paths below.
    p.model_path = model_path.c_str();
    p.clip_l_path = clip_l_path.c_str();
    p.clip_g_path = clip_g_path.c_str();
    p.clip_vision_path = clip_vision_path.c_str();
    p.t5xxl_path = t5xxl_path.c_str();
    p.llm_path = llm_path.c_str();
    p.llm_vision_path = llm_vision_path.c_str();
    p.diffusion_model_path = diffusion_model_path.c_str();
    p.high_noise_diffusion_model_path = high_noise_diffusion_model_path.c_str();
    p.uncond_diffusion_model_path = uncond_diffusion_model_path.c_str();
    p.embeddings_connectors_path = embeddings_connectors_path.c_str();
    p.vae_path = vae_path.c_str();
    p.audio_vae_path = audio_vae_path.c_str();
    p.audio_encoder_path = audio_encoder_path.c_str();
    p.taesd_path = taesd_path.c_str();
    p.control_net_path = control_net_path.c_str();
    p.ip_adapter_path = ip_adapter_path.c_str();
    p.motion_module_path = motion_module_path.c_str();
    // Without embeddings the pointer is null and the count zero, so the two always agree.
    p.embeddings = embedding_entries.empty() ? nullptr : embedding_entries.data();
    p.embedding_count = static_cast<uint32_t>(embedding_entries.size());
    p.photo_maker_path = photo_maker_path.c_str();
    p.pulid_weights_path = pulid_weights_path.c_str();
    p.tensor_type_rules = tensor_type_rules.c_str();
    p.n_threads = n_threads;
    p.wtype = wtype;
    p.rng_type = rng_type;
    p.sampler_rng_type = sampler_rng_type;
    p.prediction = prediction;
    p.lora_apply_mode = lora_apply_mode;
    p.enable_mmap = enable_mmap;
    p.tae_preview_only = tae_preview_only;
    p.diffusion_conv_direct = diffusion_conv_direct;
    p.vae_conv_direct = vae_conv_direct;
    p.force_sdxl_vae_conv_scale = force_sdxl_vae_conv_scale;
    // Yields the count value for an unknown name, which validate has ruled out by then.
    p.vae_format = parse_vae_format(vae_format);
    p.max_vram = max_vram.c_str();
    p.disable_prefetch = disable_prefetch;
    p.eager_load = eager_load;
    // The effective strings are passed, not `backend` and `params_backend`, so that the CPU and
    // offload flags take effect.
    p.backend = effective_backend.c_str();
    p.params_backend = effective_params_backend.c_str();
    p.split_mode = split_mode.c_str();
    p.auto_fit = auto_fit;
    p.rpc_servers = rpc_servers.c_str();
    // The one string passed as null when it is empty.
    p.model_args = model_args.empty() ? nullptr : model_args.c_str();
    p.disable_segmented_compute = disable_segmented_compute;
    p.batched_cfg = batched_cfg;
    p.linear_scale = linear_scale;
    p.attn_scale = attn_scale;
    p.tokenizer = tokenizer.c_str();
    p.sage_attn = sage_attn;
    p.conditioning_cache_size = conditioning_cache_size;
    p.flash_attn_mode = flash_attn_mode.c_str();
    // Passed together with the two legacy convolution flags above; an empty string tells the
    // engine that --conv-direct was not given.
    p.conv_direct_mode = conv_direct_mode.c_str();
    p.cpu_product = cpu_product.c_str();
    return p;
}
