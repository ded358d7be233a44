// A1111-style routes: generation, lists and options, progress.
#include "server/routes_sdapi.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <map>
#include <mutex>

#include <httplib.h>

#include "common/media_io.h"
#include "server/generation.h"
#include "server/upload_limits.h"

namespace fs = std::filesystem;
using json = nlohmann::json;

namespace {

// ---------------------------------------------------------------------------------------------
// Progress record

struct A1111ProgressState {
    // Guards every field below. The generating thread writes them while other HTTP workers read
    // them for the progress route.
    std::mutex mutex;
    std::string current_image;  // base64 JPEG of the latest preview
    std::string id_task;
    std::string job;
    int32_t sampling_step = 0;
    int32_t sampling_steps = 0;
    bool active = false;
    int64_t job_count = 0;
    int32_t job_no = 0;
};

// One record for the whole process, built on first use; C++ makes that initialisation thread-safe.
// A new generation overwrites the previous one's values.
A1111ProgressState& progress_state() {
    static A1111ProgressState state;
    return state;
}

// ---------------------------------------------------------------------------------------------
// Generation

const std::map<std::string, sample_method_t>& a1111_sampler_aliases() {
    // Keys must be lowercase, because map_sampler_name lowers the client's text before looking it
    // up; a key with a capital letter could never match.
    static const std::map<std::string, sample_method_t> aliases = {
        {"euler a", EULER_A_SAMPLE_METHOD},
        {"k_euler_a", EULER_A_SAMPLE_METHOD},
        {"euler", EULER_SAMPLE_METHOD},
        {"k_euler", EULER_SAMPLE_METHOD},
        {"heun", HEUN_SAMPLE_METHOD},
        {"k_heun", HEUN_SAMPLE_METHOD},
        {"dpm2", DPM2_SAMPLE_METHOD},
        {"k_dpm_2", DPM2_SAMPLE_METHOD},
        {"lcm", LCM_SAMPLE_METHOD},
        {"ddim", DDIM_TRAILING_SAMPLE_METHOD},
        {"dpm++ 2m", DPMPP2M_SAMPLE_METHOD},
        {"k_dpmpp_2m", DPMPP2M_SAMPLE_METHOD},
        {"dpm++ 2m sde", DPMPP2M_SDE_SAMPLE_METHOD},
        {"k_dpmpp_2m_sde", DPMPP2M_SDE_SAMPLE_METHOD},
        {"dpm++ 2m sde gpu", DPMPP2M_SDE_BT_SAMPLE_METHOD},
        {"k_dpmpp_2m_sde_gpu", DPMPP2M_SDE_BT_SAMPLE_METHOD},
        {"res multistep", RES_MULTISTEP_SAMPLE_METHOD},
        {"k_res_multistep", RES_MULTISTEP_SAMPLE_METHOD},
        {"res 2s", RES_2S_SAMPLE_METHOD},
        {"k_res_2s", RES_2S_SAMPLE_METHOD},
        {"euler_cfg_pp", EULER_CFG_PP_SAMPLE_METHOD},
        {"k_euler_cfg_pp", EULER_CFG_PP_SAMPLE_METHOD},
        {"euler_a_cfg_pp", EULER_A_CFG_PP_SAMPLE_METHOD},
        {"k_euler_a_cfg_pp", EULER_A_CFG_PP_SAMPLE_METHOD},
    };
    return aliases;
}

// Native names are tried first with their spelling untouched, then the lowercased aliases. "Euler
// a", for instance, is lowered to "euler a" and found in the table. SAMPLE_METHOD_COUNT is the
// answer for an unknown name, and the caller must test for it before using the result.
sample_method_t map_sampler_name(const std::string& name) {
    const sample_method_t exact = str_to_sample_method(name.c_str());
    if (exact != SAMPLE_METHOD_COUNT) {
        return exact;
    }
    std::string lower = name;
    for (char& c : lower) {
        // The cast to unsigned char is required: std::tolower is undefined for the negative values
        // that non-ASCII bytes have where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    const auto it = a1111_sampler_aliases().find(lower);
    return it == a1111_sampler_aliases().end() ? SAMPLE_METHOD_COUNT : it->second;
}

// Reads the request into the record; false with the request error in `error` and, where the error
// text does not say why, the reason in `message`.
bool read_a1111_request(ServerRuntime& runtime, const json& body, bool img2img, ImgGenJobRequest& request,
                        std::string& id_task, std::string& error, std::string& message) {
    TavrinGenerationParams& gen = request.gen_params;
    const TavrinGenerationParams& defaults = *runtime.default_gen_params;
    // The id under which the progress route can find this run; clients that send none all share
    // "sdapi".
    id_task = json_string(body, "id_task", "sdapi");
    const std::string prompt = json_string(body, "prompt", "");
    const std::string negative_prompt = json_string(body, "negative_prompt", "");
    // The 512 fallback serves only the check below, letting an absent side pass while an explicit
    // 0 or negative one is refused. The value stored in the request is read again further down
    // with -1 as the fallback.
    const int width = json_int(body, "width", 512);
    const int height = json_int(body, "height", 512);
    const int steps = json_int(body, "steps", defaults.sample_params.sample_steps);
    const float cfg_scale = json_float(body, "cfg_scale", defaults.sample_params.guidance.txt_cfg);
    const int64_t seed = json_int64(body, "seed", -1);
    const int batch_size = json_int(body, "batch_size", 1);
    const int clip_skip = json_int(body, "clip_skip", -1);
    const std::string sampler_name = json_string(body, "sampler_name", "");
    const std::string scheduler = json_string(body, "scheduler", "");
    if (width < 1 || height < 1) {
        error = std::string(width < 1 ? "width" : "height") + " must be positive";
        return false;
    }
    if (prompt.empty()) {
        error = "prompt required";
        return false;
    }
    // Overwrites the whole record, so every field taken from the request has to be set after this
    // line.
    gen = defaults;
    gen.prompt = prompt;
    gen.negative_prompt = negative_prompt;
    gen.seed = seed;
    gen.sample_params.sample_steps = steps;
    gen.batch_count = batch_size;
    gen.sample_params.guidance.txt_cfg = cfg_scale;
    // An absent side becomes -1, meaning unset, so that the init image, the mask or an extra image
    // can supply the size later on.
    gen.width = json_int(body, "width", -1);
    gen.height = json_int(body, "height", -1);

    // The second pass is read for txt2img only. Each field falls back to the server's default, and
    // hr_second_pass_steps wins over hr_steps when both are sent. Here denoising_strength belongs
    // to the second pass; for img2img it sets gen.strength instead.
    if (!img2img && json_bool(body, "enable_hr", false)) {
        gen.hires_enabled = true;
        gen.hires_scale = json_float(body, "hr_scale", gen.hires_scale);
        gen.hires_target_width = json_int(body, "hr_resize_x", gen.hires_target_width);
        gen.hires_target_height = json_int(body, "hr_resize_y", gen.hires_target_height);
        gen.hires_steps = json_int(body, "hr_steps", gen.hires_steps);
        // A1111 clients send the second pass's steps under this name.
        gen.hires_steps = json_int(body, "hr_second_pass_steps", gen.hires_steps);
        gen.hires_denoising_strength = json_float(body, "denoising_strength", gen.hires_denoising_strength);
        gen.hires_upscaler = json_string(body, "hr_upscaler", gen.hires_upscaler);
    }

    // The position decides who wins: the extra arguments override the fields set above, while the
    // clip skip, sampler, scheduler, LoRA list and ref_image_args handled below override the extra
    // arguments in turn.
    const std::string extra_args = extract_and_remove_extra_args(gen.prompt);
    if (!extra_args.empty() && !gen.from_json_str(extra_args, make_lora_resolver(runtime), &message)) {
        error = "invalid tavrin_extra_args";
        return false;
    }
    // Absent, zero and negative values all leave the setting as it was, whether it came from the
    // defaults or from the extra arguments.
    if (clip_skip >= 1) {
        gen.clip_skip = clip_skip;
    }
    // An unknown sampler is not an error: the method already chosen stays in force. The scheduler
    // below is handled the same way.
    const sample_method_t method = map_sampler_name(sampler_name);
    if (method != SAMPLE_METHOD_COUNT) {
        gen.sample_params.sample_method = method;
    }
    const scheduler_t schedule = str_to_scheduler(scheduler.c_str());
    if (schedule != SCHEDULER_COUNT) {
        gen.sample_params.scheduler = schedule;
    }

    const auto loras = body.find("lora");
    // An array replaces both LoRA maps outright, including entries from the defaults and the extra
    // arguments, so an empty array switches them all off. If the key is absent or holds something
    // other than an array, the maps are kept.
    if (loras != body.end() && loras->is_array()) {
        // Refreshed before any path is looked up, so the lookups below work on the updated list.
        refresh_lora_cache(runtime);
        gen.lora_map.clear();
        gen.high_noise_lora_map.clear();
        for (const json& entry : *loras) {
            if (!entry.is_object()) {
                continue;
            }
            const std::string path = json_string(entry, "path", "");
            const float multiplier = json_float(entry, "multiplier", 1.0f);
            const bool high_noise = json_bool(entry, "is_high_noise", false);
            if (path.empty()) {
                error = "lora.path required";
                return false;
            }
            // The maps are keyed by the resolved path, and multipliers are added up: the same file
            // listed with 0.5 and 0.25 ends at 0.75. The high-noise map is summed separately. An
            // empty result means the path was not recognised, and the request is refused.
            const std::string full_path = get_lora_full_path(runtime, path);
            if (full_path.empty()) {
                error = "invalid lora path: " + path;
                return false;
            }
            (high_noise ? gen.high_noise_lora_map : gen.lora_map)[full_path] += multiplier;
        }
    }
    const auto ref_args = body.find("ref_image_args");
    if (ref_args != body.end()) {
        if (!ref_args->is_string()) {
            error = "ref_image_args must be a string";
            return false;
        }
        gen.ref_image_args = ref_args->get<std::string>();
    }
    const auto preprocess = body.find("image_preprocess");
    if (preprocess != body.end() && !gen.parse_image_preprocess_json(preprocess->dump())) {
        error = "invalid image_preprocess";
        return false;
    }

    // Sizes from the headers before anything is decoded.
    UploadBudget budget;
    // Runs an image's bytes past the budget without decoding its pixels. One budget object sees
    // the init image, the mask and the extra images in turn. Callers must have checked that the
    // value is a string, since get_ref throws otherwise.
    auto admit = [&budget, &error](const std::string& what, const json& value) {
        std::vector<uint8_t> bytes;
        const std::string& text = value.get_ref<const std::string&>();
        // Drops a data-URL prefix: everything up to the first comma goes, and text without a comma
        // is used whole. The comma is not in the base64 alphabet, so the cut cannot fall inside
        // the data.
        const size_t comma = text.find(',');
        if (!decode_base64(comma == std::string::npos ? text : text.substr(comma + 1), bytes) || bytes.empty()) {
            return true;  // refused below as undecodable
        }
        std::string reason;
        switch (budget.admit(what, std::string(bytes.begin(), bytes.end()), reason)) {
            case UploadBudget::Verdict::ok:
                return true;
            case UploadBudget::Verdict::not_png_or_jpeg:
                error = what + " could not be decoded";
                return false;
            default:
                error = reason;
                return false;
        }
    };
    // Must check the same images that are decoded further down. If another image field is added
    // there, it needs its admit call here, or its size goes unchecked before decoding.
    if (img2img) {
        const auto init_images = body.find("init_images");
        if (init_images != body.end() && init_images->is_array() && !init_images->empty() &&
            init_images->front().is_string() && !admit("init_images[0]", init_images->front())) {
            return false;
        }
        const auto mask = body.find("mask");
        if (mask != body.end() && mask->is_string() && !admit("mask", *mask)) {
            return false;
        }
    }
    const auto extra = body.find("extra_images");
    if (extra != body.end() && extra->is_array()) {
        // The count covers every element of the array, including the non-strings that both loops
        // pass over.
        error = too_many_ref_images("extra_images", extra->size());
        if (!error.empty()) {
            return false;
        }
        for (size_t i = 0; i < extra->size(); ++i) {
            if ((*extra)[i].is_string() && !admit("extra_images[" + std::to_string(i) + "]", (*extra)[i])) {
                return false;
            }
        }
    }
    if (img2img) {
        const auto init_images = body.find("init_images");
        if (init_images != body.end() && init_images->is_array() && !init_images->empty()) {
            const json& first = init_images->front();
            if (!first.is_string()) {
                // Leaves by exception, with the id nlohmann uses for a value of the wrong type, so
                // it travels the same way as the library's own type errors. An absent or empty
                // init_images is not an error at this point.
                throw json::type_error::create(302, "init_images must hold base64 strings", &first);
            }
            if (!decode_base64_image(first.get_ref<const std::string&>(), 0, 0, 0, gen.init_image)) {
                error = "init_images[0] could not be decoded";
                return false;
            }
            // The init image comes first, then the mask, then the extra images; that order decides
            // which of them supplies a size the client left out.
            gen.set_width_and_height_if_unset(static_cast<int>(gen.init_image.get().width),
                                              static_cast<int>(gen.init_image.get().height));
        }
        const auto mask = body.find("mask");
        if (mask != body.end() && mask->is_string()) {
            if (!decode_base64_image(mask->get_ref<const std::string&>(), 1, 0, 0, gen.mask_image)) {
                error = "mask could not be decoded";
                return false;
            }
            const tavrin_image_t& m = gen.mask_image.get();
            gen.set_width_and_height_if_unset(static_cast<int>(m.width), static_cast<int>(m.height));
            // Inverts in place, 255 minus each byte: 0 becomes 255 and 64 becomes 191. The mask
            // was decoded to one channel, so width times height is the exact byte count; the
            // product is taken in size_t so that it does not wrap at 32 bits.
            if (json_int(body, "inpainting_mask_invert", 0) != 0 && m.data != nullptr) {
                const size_t count = static_cast<size_t>(m.width) * m.height;
                for (size_t i = 0; i < count; ++i) {
                    m.data[i] = static_cast<uint8_t>(255 - m.data[i]);
                }
            }
        } else {
            gen.mask_image.reset(1);
        }
        // The -1 fallback stands for "not sent". Negative values leave the strength as it was, and
        // anything above 1 is cut to 1, so 1.5 gives 1.0.
        const float denoising = json_float(body, "denoising_strength", -1.0f);
        if (denoising >= 0.0f) {
            gen.strength = std::min(denoising, 1.0f);
        }
    }
    const auto extra_images = body.find("extra_images");
    if (extra_images != body.end() && extra_images->is_array()) {
        for (size_t i = 0; i < extra_images->size(); ++i) {
            const json& item = (*extra_images)[i];
            if (!item.is_string()) {
                continue;
            }
            TavrinImageOwner image;
            if (!decode_base64_image(item.get_ref<const std::string&>(), 0, 0, 0, image)) {
                error = "extra_images[" + std::to_string(i) + "] could not be decoded";
                return false;
            }
            gen.set_width_and_height_if_unset(static_cast<int>(image.get().width),
                                              static_cast<int>(image.get().height));
            gen.ref_images.push_back(std::move(image));
        }
    }
    // Has to come after all the images, which may have set the width and height. The detail goes
    // to `message`, so the caller's answer carries both texts, whereas the check below reports
    // through `error` alone.
    if (!gen.resolve_and_validate(IMG_GEN, "", runtime.ctx_params->hires_upscalers_dir, true, &message)) {
        error = "invalid params";
        return false;
    }
    return check_generation_request(runtime, request, error);
}

// Describes the settings shared by the whole batch. The infotexts and the all_* arrays start
// empty, and the caller fills them image by image. Width and height are the resolved values, so
// this must be called after validation.
json make_info(const ServerRuntime& runtime, const TavrinGenerationParams& gen, bool img2img) {
    const TavrinContextParams& ctx = *runtime.ctx_params;
    json info = {
        {"prompt", gen.prompt},
        {"seed", gen.seed},
        {"cfg_scale", static_cast<double>(gen.sample_params.guidance.txt_cfg)},
        {"width", gen.get_resolved_width()},
        {"height", gen.get_resolved_height()},
        {"steps", gen.sample_params.sample_steps},
        {"sampler_name", tavrin_sample_method_name(gen.sample_params.sample_method)},
        {"version", "tavrin"},
        {"infotexts", json::array()},
        {"all_prompts", json::array()},
        {"all_negative_prompts", json::array()},
        {"all_seeds", json::array()},
    };
    if (!gen.negative_prompt.empty()) {
        info["negative_prompt"] = gen.negative_prompt;
    }
    if (gen.clip_skip != -1) {
        info["clip_skip"] = gen.clip_skip;
    }
    if (gen.sample_params.scheduler != SCHEDULER_COUNT) {
        info["extra_generation_params"] = {{"Schedule type", tavrin_scheduler_name(gen.sample_params.scheduler)}};
    }
    if (img2img) {
        info["denoising_strength"] = static_cast<double>(gen.strength);
    }
    // diffusion_model_path is named ahead of model_path when both are set; with neither, the key
    // is left out.
    if (!ctx.diffusion_model_path.empty()) {
        info["sd_model_name"] = path_basename(ctx.diffusion_model_path);
    } else if (!ctx.model_path.empty()) {
        info["sd_model_name"] = path_basename(ctx.model_path);
    }
    if (!ctx.vae_path.empty()) {
        info["sd_vae_name"] = path_basename(ctx.vae_path);
    }
    return info;
}

}  // namespace

// Reads and checks the request, passes the gate, generates under a progress scope, then encodes
// and answers. `img2img` decides which fields are read, which job name the progress record shows
// and whether the info reports a denoising strength.
void handle_a1111_image_request(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res,
                                bool img2img) {
    RouteEntry entry;
    serve_route(runtime, req, res, entry, [&](const json& body) {
        ImgGenJobRequest request;
        TavrinGenerationParams& gen = request.gen_params;
        std::string id_task;
        std::string error;
        std::string message;
        if (!read_a1111_request(runtime, body, img2img, request, id_task, error, message)) {
            if (message.empty()) {
                send_error(res, 400, error);
            } else {
                send_error(res, 400, error, message);
            }
            return;
        }
        // Held until the callback returns, so the encoding is covered too. Reading the request
        // first means that invalid input is refused without entering the gate.
        const auto ticket = enter_sync_gate(runtime, res);
        if (!ticket) {
            return;
        }
        FE_LOG_VERBOSE("%s\n", gen.to_string().c_str());
        ImageGeneration generation;
        const char* job = img2img ? "img2img" : "txt2img";
        generate_images(
            runtime, request, generation,
            [&](const tavrin_img_gen_params_t& params, const std::function<void()>& run) {
                // The scope surrounds only the engine run. Its destructor ends the progress report
                // even if run() throws, and polls made during the encoding already see an idle
                // server.
                A1111ProgressScope progress(id_task, params, job);
                run();
            },
            watch_current_client());
        if (!generation.ok()) {
            send_generation_failure(res, generation);
            return;
        }
        std::vector<EncodedResult> encoded;
        if (!encode_results(runtime, gen, generation.images, EncodedImageFormat::PNG, 90, encoded, error)) {
            send_error(res, 500, "the result could not be encoded", error);
            return;
        }
        json info = make_info(runtime, gen, img2img);
        json images = json::array();
        // The images are appended, while the info arrays are filled by the result's own index.
        // nlohmann pads a skipped array position with null, so results 0 and 2 would leave a null
        // at 1 in each array. The seed follows the index as well: base seed 100 and index 2 give
        // 102.
        for (const EncodedResult& result : encoded) {
            images.push_back(result.b64);
            info["infotexts"][result.index] = result.parameters;
            info["all_seeds"][result.index] = gen.seed + static_cast<int64_t>(result.index);
            info["all_prompts"][result.index] = gen.prompt;
            info["all_negative_prompts"][result.index] = gen.negative_prompt;
        }
        // A1111 clients expect `info` as a string holding JSON, hence the dump. The replace
        // handler matters because a prompt with invalid UTF-8 would otherwise make dump() throw
        // after the images were generated.
        send_json(res, 200,
                  {{"images", std::move(images)},
                   {"parameters", body},
                   {"info", info.dump(-1, ' ', false, json::error_handler_t::replace)}});
    });
}

// ---------------------------------------------------------------------------------------------
// Progress

A1111ProgressScope::A1111ProgressScope(const std::string& id_task, const tavrin_img_gen_params_t& params,
                                       const std::string& job) {
    // The record is reset before the callback is installed, so the first preview writes into a
    // fresh one. Both the record and the callback exist once per process, so two scopes must not
    // overlap.
    A1111ProgressState& state = progress_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.id_task = id_task;
    state.sampling_steps = 0;
    state.job = job;
    state.current_image.clear();
    state.sampling_step = 0;
    state.active = true;
    // Counts passes, not images: each image takes two when the hires pass is on, so a batch of 3
    // gives 3 << 1 = 6. A batch below 1 counts as 1. Widening to 64 bits first keeps the doubling
    // from overflowing.
    state.job_count = static_cast<int64_t>(params.batch_count < 1 ? 1 : params.batch_count)
                      << (params.hires.enabled ? 1 : 0);
    state.job_no = 0;
    tavrin_set_preview_callback(a1111_preview_callback, PREVIEW_PROJ, 1, true, false, nullptr);
}

A1111ProgressScope::~A1111ProgressScope() {
    // The callback is removed before the record is closed, so a later generation without a scope
    // does not write its previews here.
    tavrin_set_preview_callback(nullptr, PREVIEW_NONE, 1, false, false, nullptr);
    A1111ProgressState& state = progress_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.active = false;
    // The swap gives the preview's memory back at once; clear() would be free to keep the capacity
    // until the next run. The other fields keep their last values, hidden from readers because
    // `active` is false.
    std::string().swap(state.current_image);
}

void a1111_preview_callback(int step, int frame_count, tavrin_image_t* frames, bool, void*) {
    const tavrin_preview_info_t info = tavrin_get_preview_info();
    // Encoded before the lock is taken, so progress polls do not wait for the JPEG work. If the
    // encoding yields nothing, the whole update is dropped and the previous preview stays.
    std::string encoded = encode_preview_frame(frame_count, frames, EncodedImageFormat::JPEG);
    if (encoded.empty()) {
        return;
    }
    A1111ProgressState& state = progress_state();
    std::lock_guard<std::mutex> lock(state.mutex);
    state.current_image = std::move(encoded);
    state.sampling_steps = info.pass_id < 0 ? 0 : info.pass_id;
    // Takes the absolute value in unsigned arithmetic: -3 becomes 3, and the lowest int, whose
    // negation would overflow as a signed number, is handled as well.
    const uint32_t magnitude = step < 0 ? 0u - static_cast<uint32_t>(step) : static_cast<uint32_t>(step);
    state.sampling_step = static_cast<int32_t>(std::min(magnitude, static_cast<uint32_t>(state.sampling_steps)));
    state.job_no = info.pass_count < 1 ? 0 : info.pass_count - 1;
}

// Copies what it needs under the lock and builds the JSON afterwards. When nothing is running, or
// the given id belongs to another task, the locals keep their zeros and the answer is a progress
// of 0 with a null image, not an error. Without an id, whatever task is active is reported.
json make_a1111_progress_json(bool has_task, const std::string& id_task, bool skip_current_image) {
    int32_t step = 0;
    int32_t steps = 0;
    int64_t job_count = 0;
    int32_t job_no = 0;
    std::string job;
    std::string image;
    float progress = 0.0f;
    {
        A1111ProgressState& state = progress_state();
        std::lock_guard<std::mutex> lock(state.mutex);
        if (state.active && (!has_task || id_task == state.id_task)) {
            step = state.sampling_step;
            steps = state.sampling_steps;
            job_count = state.job_count;
            job_no = state.job_no;
            job = state.job;
            if (!skip_current_image) {
                image = state.current_image;
            }
            // Adds the fraction of the current pass to job_no and divides by the number of passes:
            // step 10 of 20 with job_no 1 and job_count 4 gives (0.5 + 1) / 4 = 0.375. The tests
            // on steps and job_count prevent a division by zero.
            const float pass = steps >= 1 ? static_cast<float>(step) / static_cast<float>(steps) : 0.0f;
            progress = job_count > 0
                           ? (std::min(pass, 1.0f) + static_cast<float>(job_no)) / static_cast<float>(job_count)
                           : 0.0f;
        }
    }
    return {
        {"progress", static_cast<double>(std::min(progress, 1.0f))},
        {"eta_relative", 0.0},
        {"state",
         {{"skipped", false},
          {"interrupted", false},
          {"job", job},
          {"job_count", job_count},
          {"job_no", job_no},
          {"job_timestamp", "0"},
          {"sampling_step", step},
          {"sampling_steps", steps}}},
        {"current_image", image.empty() ? json(nullptr) : json(std::move(image))},
        {"textinfo", nullptr},
    };
}

// ---------------------------------------------------------------------------------------------
// Lists and options

json make_builtin_upscaler_entry(const char* name) {
    return {{"name", name}, {"model_name", nullptr}, {"model_path", nullptr}, {"model_url", nullptr}, {"scale", 4}};
}

// model_path wins when both are set. With neither, the path is empty, and so are the names the
// routes derive from it.
fs::path primary_model_path(const TavrinContextParams& params) {
    if (!params.model_path.empty()) {
        return params.model_path;
    }
    return params.diffusion_model_path;
}

void register_sdapi_endpoints(httplib::Server& server, ServerRuntime& runtime) {
    // The lambdas hold this pointer for as long as the server can call them, so the runtime must
    // outlive it.
    ServerRuntime* rt = &runtime;
    server.Post("/sdapi/v1/txt2img", [rt](const httplib::Request& req, httplib::Response& res) {
        handle_a1111_image_request(*rt, req, res, false);
    });
    server.Post("/sdapi/v1/img2img", [rt](const httplib::Request& req, httplib::Response& res) {
        handle_a1111_image_request(*rt, req, res, true);
    });
    server.Get("/sdapi/v1/loras", [rt](const httplib::Request&, httplib::Response& res) {
        // The refresh runs before the lock below is taken. The entries are copied into JSON under
        // the lock, and the response is written once it is released; the upscaler route follows
        // the same pattern.
        refresh_lora_cache(*rt);
        json list = json::array();
        {
            std::lock_guard<std::mutex> lock(*rt->lora_mutex);
            for (const LoraCacheEntry& entry : *rt->lora_cache) {
                list.push_back({{"name", entry.name}, {"path", entry.path}});
            }
        }
        send_json(res, 200, list);
    });
    server.Get("/sdapi/v1/upscalers", [rt](const httplib::Request&, httplib::Response& res) {
        refresh_upscaler_cache(*rt);
        // The built-in entries come first and do not depend on the cache, so the list is never
        // empty.
        json list = json::array({make_builtin_upscaler_entry("None"), make_builtin_upscaler_entry("Lanczos"),
                                 make_builtin_upscaler_entry("Nearest")});
        {
            std::lock_guard<std::mutex> lock(*rt->upscaler_mutex);
            for (const UpscalerCacheEntry& entry : *rt->upscaler_cache) {
                list.push_back({{"name", entry.name},
                                {"model_name", entry.model_name},
                                {"model_path", entry.model_path},
                                {"model_url", nullptr},
                                {"scale", entry.scale}});
            }
        }
        send_json(res, 200, list);
    });
    server.Get("/sdapi/v1/latent-upscale-modes", [](const httplib::Request&, httplib::Response& res) {
        json list = json::array();
        for (const char* name : {"Latent", "Latent (nearest)", "Latent (nearest-exact)", "Latent (antialiased)",
                                 "Latent (bicubic)", "Latent (bicubic antialiased)"}) {
            list.push_back({{"name", name}});
        }
        send_json(res, 200, list);
    });
    server.Get("/sdapi/v1/samplers", [](const httplib::Request&, httplib::Response& res) {
        json list = json::array({{{"name", "default"}, {"aliases", {"default"}}, {"options", json::object()}}});
        // Walks the enum, so a method added before SAMPLE_METHOD_COUNT appears here by itself.
        // Each entry gives only its own name as an alias; the A1111 spellings that requests may
        // use are not advertised.
        for (int i = 0; i < SAMPLE_METHOD_COUNT; ++i) {
            const char* name = tavrin_sample_method_name(static_cast<sample_method_t>(i));
            list.push_back({{"name", name}, {"aliases", {name}}, {"options", json::object()}});
        }
        send_json(res, 200, list);
    });
    server.Get("/sdapi/v1/schedulers", [](const httplib::Request&, httplib::Response& res) {
        std::vector<std::string> names = {"default", tavrin_scheduler_name(DISCRETE_SCHEDULER), "normal"};
        // Starts at 1, relying on DISCRETE_SCHEDULER, put in by hand above, being value 0. If the
        // enum were reordered, one scheduler would be missing and another listed twice.
        for (int i = 1; i < SCHEDULER_COUNT; ++i) {
            names.push_back(tavrin_scheduler_name(static_cast<scheduler_t>(i)));
        }
        json list = json::array();
        for (const std::string& name : names) {
            list.push_back({{"name", name}, {"label", name}});
        }
        send_json(res, 200, list);
    });
    server.Get("/sdapi/v1/sd-models", [rt](const httplib::Request&, httplib::Response& res) {
        // The list has exactly one entry, for the configured model. A path such as
        // models/base.safetensors gives the title "base" and the filename "base.safetensors".
        const fs::path model = primary_model_path(*rt->ctx_params);
        const std::string stem = model.stem().string();
        send_json(res, 200,
                  json::array({{{"title", stem},
                                {"model_name", stem},
                                {"filename", model.filename().string()},
                                {"hash", "8888888888"},
                                {"sha256", std::string(64, '8')},
                                {"config", nullptr}}}));
    });
    // The checkpoint is the same stem that the sd-models route gives as its title, so a client can
    // match the two; change them together.
    server.Get("/sdapi/v1/options", [rt](const httplib::Request&, httplib::Response& res) {
        send_json(
            res, 200,
            {{"samples_format", "png"}, {"sd_model_checkpoint", primary_model_path(*rt->ctx_params).stem().string()}});
    });
    server.Get("/sdapi/v1/progress", [](const httplib::Request& req, httplib::Response& res) {
        // Presence is kept apart from the value: "?id_task=" counts as an id, an empty one, and is
        // compared with the running task's, while leaving the parameter out matches whichever task
        // is active.
        const bool has_task = req.has_param("id_task");
        const std::string id_task = has_task ? req.get_param_value("id_task") : std::string();
        const std::string skip = req.get_param_value("skip_current_image");
        send_json(res, 200, make_a1111_progress_json(has_task, id_task, skip == "true" || skip == "1"));
    });
}
