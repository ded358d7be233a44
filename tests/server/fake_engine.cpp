// A stand-in engine for the server's black-box tests: the C entry points of the engine and the
// upscalers, with deterministic images, a per-step delay, previews, cancellation and scripted
// failures, and a record of every request it received.
//
// The "model" is a JSON file: {"fake_engine": true, "image": true, "video": false, "step_ms": 2,
// "size_multiple": 8, "record": "/path/requests.jsonl"}; it samples with euler_a and the discrete
// scheduler unless told otherwise. Prompts script one request: "fake:fail" returns no images,
// "fake:refuse=<status name>" refuses it with that status (tavrin_status_name) and the reason
// "fake engine refuses: <status name>", "fake:badvideo" makes the video request check
// (tavrin_check_vid_gen_inputs) refuse it, "fake:throw" throws, "fake:sleep=N" sleeps N ms per step, "fake:badchannels"
// returns images that cannot be encoded, "fake:layers=N" returns N images per batch entry. An upscaler "model" is a
// text file "fake-upscaler scale=N", optionally followed by "broken" (does not load) or "fail" (upscale fails). Built
// with TAVRIN_FAKE_ENGINE_REAL_UPSCALERS, it leaves the upscaler functions to the real upscaler library.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/outcome.h"
#include "core/base/log.h"
#include "tavrin.h"

using json = nlohmann::json;

// Plays the engine's part behind its C interface, making pixels by arithmetic instead of running a
// model. new_tavrin_ctx turns the JSON file into a context. Both image entry points go through
// generate, and generate_video follows the same order: clear the outputs, take the context's busy
// lock, reset the cancel flag, record the request, act out a scripted outcome, run the timed
// steps, then hand over malloc'd results. The status and reason of a generation are left through
// tavrin::set_last_outcome, beside the bool result. tavrin_cancel_generation only sets an atomic
// flag, which the running generation polls between steps. The upscaler functions have a context of
// their own and leave no outcome.
struct tavrin_ctx_t {
    bool image = true;
    bool video = false;
    // Default delay per step; "fake:sleep=N" in a prompt replaces it for that request.
    int step_ms = 0;
    int size_multiple = 8;  // result sides are rounded up to it, as a model's are
    std::string record_path;
    // Held through Guard for a whole generation and only ever tried, so a second caller is refused
    // rather than queued.
    std::mutex busy;
    std::mutex record_mutex;
    // Atomic because a cancel arrives without taking busy, while the generating thread reads the
    // flag.
    std::atomic<int> cancel{TAVRIN_CANCEL_NOT_REQUESTED};
};

#ifndef TAVRIN_FAKE_ENGINE_REAL_UPSCALERS
// new_upscaler_ctx keeps scale at 1 or more, which upscale relies on when it divides by it. A set
// fail flag lets the context load and makes the later upscale call return false.
struct upscaler_ctx_t {
    int scale = 1;
    bool fail = false;
};
#endif

namespace {

// Reads the file in binary mode, so its bytes arrive unchanged. On failure out is left as it was;
// an empty file counts as read and gives an empty string, which the callers then reject by
// content.
bool read_text(const char* path, std::string& out) {
    if (path == nullptr || *path == '\0') {
        return false;
    }
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        return false;
    }
    std::ostringstream text;
    text << file.rdbuf();
    out = text.str();
    return true;
}

// Reads the number after the first "fake:<name>=": "a cat fake:layers=3 x" gives 3, as atoi stops
// at the space. The fallback is used only when the directive is absent; one without digits gives
// 0, so callers clamp where 0 makes no sense.
int directive(const std::string& prompt, const std::string& name, int fallback) {
    const std::string key = "fake:" + name + "=";
    const size_t at = prompt.find(key);
    return at == std::string::npos ? fallback : std::atoi(prompt.c_str() + at + key.size());
}

// A plain substring test, so a longer word with the same start matches too. "fake:refuse=failed"
// does not count as "fake:fail", because "fake:" must stand directly before the word.
bool has(const std::string& prompt, const char* word) {
    return prompt.find(std::string("fake:") + word) != std::string::npos;
}

// Leaves the outcome of a call as the engine does: false with its status and reason.
bool fail_with(tavrin_status_t status, const std::string& reason) {
    tavrin::set_last_outcome(status, reason);
    return false;
}

// The status a "fake:refuse=<name>" directive names, or TAVRIN_STATUS_OK.
tavrin_status_t scripted_refusal(const std::string& prompt) {
    const std::string key = "fake:refuse=";
    const size_t at = prompt.find(key);
    if (at == std::string::npos) {
        return TAVRIN_STATUS_OK;
    }
    // The name ends at the next space or comma. In "cat fake:refuse=busy, x" the key starts at 4
    // and is 12 long, and the comma is at 20, so 20 - 4 - 12 = 4 characters are taken. With no
    // delimiter, npos leaves a huge length that substr cuts to the rest of the prompt.
    const std::string name = prompt.substr(at + key.size(), prompt.find_first_of(" ,", at) - at - key.size());
    // The search starts after the OK status, and a name that matches nothing falls through to
    // TAVRIN_STATUS_OK, so a misspelt directive lets the request run normally.
    for (int s = TAVRIN_STATUS_INVALID_REQUEST; s < TAVRIN_STATUS_COUNT; ++s) {
        if (name == tavrin_status_name(static_cast<tavrin_status_t>(s))) {
            return static_cast<tavrin_status_t>(s);
        }
    }
    return TAVRIN_STATUS_OK;
}

// 32-bit FNV-1a, with the product wrapping modulo 2^32. Unlike std::hash, it gives the same value
// on every platform and library, which keeps the images reproducible.
uint32_t text_hash(const std::string& text) {
    uint32_t h = 2166136261u;
    for (unsigned char c : text) {
        h = (h ^ c) * 16777619u;
    }
    return h;
}

// Records a fingerprint instead of the pixels: the first byte and the sum of all bytes let a test
// tell which image arrived. An image without data still records its dimensions, with "pixels"
// false.
json image_json(const tavrin_image_t& image) {
    if (image.data == nullptr) {
        return {{"width", image.width}, {"height", image.height}, {"channel", image.channel}, {"pixels", false}};
    }
    uint64_t sum = 0;
    // The cast comes first so that the whole product is computed in size_t, not in 32 bits.
    const size_t bytes = static_cast<size_t>(image.width) * image.height * image.channel;
    for (size_t i = 0; i < bytes; ++i) {
        sum += image.data[i];
    }
    return {{"width", image.width}, {"height", image.height}, {"channel", image.channel},
            {"pixels", true},       {"first", image.data[0]}, {"sum", sum}};
}

// Appends one JSON object per line and closes the file before returning, so a test can read the
// entry once the call is over. The lock keeps lines from mixing. An empty record_path turns
// recording off.
void record(tavrin_ctx_t* ctx, const json& entry) {
    if (ctx->record_path.empty()) {
        return;
    }
    std::lock_guard<std::mutex> lock(ctx->record_mutex);
    std::ofstream out(ctx->record_path, std::ios::app);
    // Prompts can hold invalid UTF-8, on which a default dump throws; the replace handler writes a
    // substitution character instead.
    out << entry.dump(-1, ' ', false, json::error_handler_t::replace) << "\n";
}

// A null path is recorded as an empty string, since building a JSON string from a null pointer is
// undefined. With a count of 0 the array is not touched, so loras may be null.
json loras_json(const tavrin_lora_t* loras, uint32_t count) {
    json list = json::array();
    for (uint32_t i = 0; i < count; ++i) {
        list.push_back({{"path", loras[i].path != nullptr ? loras[i].path : ""},
                        {"multiplier", loras[i].multiplier},
                        {"is_high_noise", loras[i].is_high_noise}});
    }
    return list;
}

json sample_json(const tavrin_sample_params_t& s) {
    return {{"steps", s.sample_steps},
            {"sample_method", s.sample_method},
            {"scheduler", s.scheduler},
            {"txt_cfg", s.guidance.txt_cfg}};
}

// The deterministic result image of one seed.
tavrin_image_t make_image(int width, int height, uint32_t channel, int64_t seed, uint32_t salt) {
    tavrin_image_t image = {static_cast<uint32_t>(width), static_cast<uint32_t>(height), channel, nullptr};
    // The pixel buffer comes from malloc and belongs to the caller, which releases it with free or
    // as part of an image array.
    const size_t bytes = static_cast<size_t>(width) * height * channel;
    image.data = static_cast<uint8_t*>(std::malloc(bytes));
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            for (uint32_t c = 0; c < channel; ++c) {
                // Only the low 8 bits of the sum are kept. With seed 42, x 1, y 2, channel 1 and
                // salt 0 it is 1302 + 7 + 26 + 101 = 1436, stored as 156. The unsigned cast makes
                // negative or very large seeds wrap instead of overflowing.
                image.data[(static_cast<size_t>(y) * width + x) * channel + c] =
                    static_cast<uint8_t>(static_cast<uint64_t>(seed) * 31 + x * 7 + y * 13 + c * 101 + salt);
            }
        }
    }
    return image;
}

// Runs the steps of one sampling pass with previews; false when cancelled.
bool run_pass(tavrin_ctx_t* ctx, int steps, int step_ms, int64_t seed) {
    if (tavrin_get_preview_callback() != nullptr) {
        tavrin_begin_preview_pass(steps);
    }
    for (int step = 1; step <= steps; ++step) {
        // The flag is read before each step only, so a cancel that arrives during the last step
        // comes too late and the pass still succeeds. Other cancel modes do not stop a pass.
        if (ctx->cancel.load() == TAVRIN_CANCEL_ALL) {
            return false;
        }
        if (step_ms > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(step_ms));
        }
        // The callback is fetched anew at each step. With an interval of 2 and 5 steps, frames go
        // out after steps 2 and 4.
        tavrin_preview_cb_t cb = tavrin_get_preview_callback();
        if (cb != nullptr && step % tavrin_get_preview_interval() == 0) {
            tavrin_image_t frame = make_image(16, 16, 3, seed, static_cast<uint32_t>(step));
            cb(step, 1, &frame, false, tavrin_get_preview_callback_data());
            // The frame lives only for the duration of the callback, which must copy any pixels it
            // wants to keep.
            std::free(frame.data);
        }
    }
    return true;
}

// Holds the engine's guard: a second generation fails at once, as the real engine does.
class Guard {
public:
    // Check ok() before touching the context's generation state: construction never waits and may
    // end without the lock.
    explicit Guard(tavrin_ctx_t* ctx) : ctx_(ctx), locked_(ctx->busy.try_lock()) {}
    // Releases the lock on every way out, including the exception that "fake:throw" raises. A
    // guard that failed to lock must not unlock, because the mutex then belongs to another
    // generation.
    ~Guard() {
        if (locked_) {
            ctx_->busy.unlock();
        }
    }
    bool ok() const { return locked_; }

private:
    tavrin_ctx_t* ctx_;
    bool locked_;
};

// Shared body of the two image entry points. A null positive means the plain call, which is also
// how the record chooses the name to log. Outputs are cleared before any check, so a false return
// leaves null and 0 in them.
bool generate(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* p, const char* positive, const char* negative,
              tavrin_image_t** images, int* count) {
    if (images != nullptr) {
        *images = nullptr;
    }
    if (count != nullptr) {
        *count = 0;
    }
    if (ctx == nullptr || p == nullptr) {
        return fail_with(TAVRIN_STATUS_INVALID_REQUEST, "no context or no request record");
    }
    Guard guard(ctx);
    if (!guard.ok()) {
        return fail_with(TAVRIN_STATUS_BUSY, "another generation is running on this context");
    }
    // Must come after the guard: a refused second call would otherwise wipe out a cancel meant for
    // the running generation. It also drops a cancel that was sent while the context was idle.
    ctx->cancel.store(TAVRIN_CANCEL_NOT_REQUESTED);
    const std::string prompt = p->prompt != nullptr ? p->prompt : "";
    json refs = json::array();
    for (int i = 0; i < p->ref_images_count; ++i) {
        refs.push_back(image_json(p->ref_images[i]));
    }
    // Written before the scripted outcomes, so a request that throws, fails or is refused still
    // leaves a line. One turned away as busy does not.
    record(ctx, {{"call", positive != nullptr ? "generate_image_with_moss_conditioning" : "generate_image"},
                 {"prompt", prompt},
                 {"negative_prompt", p->negative_prompt != nullptr ? p->negative_prompt : ""},
                 {"width", p->width},
                 {"height", p->height},
                 {"seed", p->seed},
                 {"batch_count", p->batch_count},
                 {"clip_skip", p->clip_skip},
                 {"strength", p->strength},
                 {"sample", sample_json(p->sample_params)},
                 {"loras", loras_json(p->loras, p->lora_count)},
                 {"init_image", image_json(p->init_image)},
                 {"mask_image", image_json(p->mask_image)},
                 {"ref_images", refs},
                 {"hires", {{"enabled", p->hires.enabled}, {"upscaler", p->hires.upscaler}, {"steps", p->hires.steps}}},
                 {"positive_manifest", positive != nullptr ? positive : ""},
                 {"negative_manifest", negative != nullptr ? negative : ""}});
    // The throw comes before any outcome is set for this call. It is tested ahead of "fail" and
    // "refuse", so it wins when a prompt holds several directives.
    if (has(prompt, "throw")) {
        throw std::runtime_error("fake engine exploded");
    }
    if (has(prompt, "fail")) {
        LOG_ERROR("fake engine: scripted failure");
        return fail_with(TAVRIN_STATUS_FAILED, "fake engine: scripted failure");
    }
    if (const tavrin_status_t refusal = scripted_refusal(prompt); refusal != TAVRIN_STATUS_OK) {
        return fail_with(refusal, std::string("fake engine refuses: ") + tavrin_status_name(refusal));
    }
    const int step_ms = directive(prompt, "sleep", ctx->step_ms);
    const int layers = std::max(directive(prompt, "layers", 1), 1);
    const int batch = std::max(p->batch_count, 1);
    const int m = std::max(ctx->size_multiple, 1);
    // Rounds up to a multiple of m: with m 8, 65 becomes 72 / 8 * 8 = 72, and 64 stays 64 because
    // 71 / 8 is 8. A side of 0 or less becomes 512 first. Clamping m to at least 1 prevents a
    // division by zero.
    const int width = ((p->width > 0 ? p->width : 512) + m - 1) / m * m;
    const int height = ((p->height > 0 ? p->height : 512) + m - 1) / m * m;
    const uint32_t channel = has(prompt, "badchannels") ? 7 : 3;
    // Makes the pixels depend on the prompt, directives included. Only the low byte of the hash
    // reaches a pixel, so two prompts can occasionally share an image.
    const uint32_t salt = text_hash(prompt);
    std::vector<tavrin_image_t> made;
    for (int b = 0; b < batch; ++b) {
        const int cancel = ctx->cancel.load();
        // This mode lets the current entry finish and starts no further one. A batch of 4
        // cancelled during the second entry succeeds with 2 entries, so count may be below what
        // was asked. The b > 0 test ensures that at least one entry is made.
        if (cancel == TAVRIN_CANCEL_NEW_LATENTS && b > 0) {
            break;
        }
        // Hires is acted out as a second pass with the same step count and seed; hires.steps is
        // recorded but does not set its length. A full cancel in either pass discards the entries
        // already finished as well.
        if (!run_pass(ctx, p->sample_params.sample_steps, step_ms, p->seed + b) ||
            (p->hires.enabled && !run_pass(ctx, p->sample_params.sample_steps, step_ms, p->seed + b))) {
            // The vector holds plain structs, so their pixel buffers have to be freed by hand.
            for (tavrin_image_t& image : made) {
                std::free(image.data);
            }
            LOG_ERROR("cancelling generation");
            return fail_with(TAVRIN_STATUS_CANCELLED, "the generation was cancelled");
        }
        for (int l = 0; l < layers; ++l) {
            // Layers of one entry sit next to each other: batch 2 with 3 layers gives 6 images,
            // entry 0 first. Neighbouring layers differ by 1 in each byte and neighbouring entries
            // by 31, modulo 256, so a test can tell them apart.
            made.push_back(make_image(width, height, channel, p->seed + b, salt + static_cast<uint32_t>(l)));
        }
    }
    // The result goes out as a malloc'd array in the form free_tavrin_images takes. The memcpy
    // moves the pixel pointers, not the pixels, so the buffers now belong to the array and must
    // not be freed through made.
    auto* array = static_cast<tavrin_image_t*>(std::malloc(sizeof(tavrin_image_t) * made.size()));
    std::memcpy(array, made.data(), sizeof(tavrin_image_t) * made.size());
    if (images != nullptr) {
        *images = array;
    } else {
        free_tavrin_images(array, static_cast<int>(made.size()));
    }
    if (count != nullptr) {
        *count = static_cast<int>(made.size());
    }
    // Replaces the outcome of an earlier failed call, whose reason would otherwise be read as
    // belonging to this one.
    tavrin::set_last_outcome(TAVRIN_STATUS_OK, "");
    return true;
}

}  // namespace

extern "C" {

// Uses model_path, or diffusion_model_path when the first is null or empty. Returns null when the
// file cannot be read or is not a fake model; otherwise the caller owns the context and gives it
// back to free_tavrin_ctx.
tavrin_ctx_t* new_tavrin_ctx(const tavrin_ctx_params_t* params) {
    std::string text;
    const char* path = params->model_path != nullptr && *params->model_path != '\0' ? params->model_path
                                                                                    : params->diffusion_model_path;
    if (!read_text(path, text)) {
        LOG_ERROR("fake engine: cannot read model '%s'", path != nullptr ? path : "");
        return nullptr;
    }
    // With exceptions off, malformed JSON gives a discarded value, which is not an object and is
    // rejected by the next check, as a real weights file would be.
    const json config = json::parse(text, nullptr, false);
    if (!config.is_object() || !config.value("fake_engine", false)) {
        LOG_ERROR("fake engine: '%s' is not a fake model", path);
        return nullptr;
    }
    auto* ctx = new tavrin_ctx_t();
    ctx->image = config.value("image", true);
    ctx->video = config.value("video", false);
    ctx->step_ms = config.value("step_ms", 0);
    ctx->size_multiple = config.value("size_multiple", 8);
    ctx->record_path = config.value("record", std::string());
    LOG_INFO("fake engine loaded '%s'", path);
    return ctx;
}

// No generation may still be running on the context, because its Guard unlocks a mutex stored
// inside it.
void free_tavrin_ctx(tavrin_ctx_t* ctx) {
    delete ctx;
}

// Takes no lock, so another thread can call it during a generation. A mode outside the enum's
// range counts as a full cancel, and TAVRIN_CANCEL_NOT_REQUESTED withdraws a request that has not
// been noticed yet.
void tavrin_cancel_generation(tavrin_ctx_t* ctx, tavrin_cancel_mode_t mode) {
    if (ctx != nullptr) {
        ctx->cancel.store(mode >= TAVRIN_CANCEL_ALL && mode <= TAVRIN_CANCEL_NOT_REQUESTED ? mode : TAVRIN_CANCEL_ALL);
    }
}

bool tavrin_ctx_supports_image_generation(const tavrin_ctx_t* ctx) {
    return ctx != nullptr && ctx->image;
}

bool tavrin_ctx_supports_video_generation(const tavrin_ctx_t* ctx) {
    return ctx != nullptr && ctx->video;
}

// An empty string means the kind is supported. The results are string literals, so the caller must
// not free them.
const char* tavrin_ctx_unsupported_reason(const tavrin_ctx_t* ctx, bool video) {
    if (ctx == nullptr) {
        return "no model is loaded";
    }
    if (video) {
        return ctx->video ? "" : "the fake model makes no videos";
    }
    return ctx->image ? "" : "the fake model makes no images";
}

sample_method_t tavrin_get_default_sample_method(const tavrin_ctx_t*) {
    return EULER_A_SAMPLE_METHOD;
}

scheduler_t tavrin_get_default_scheduler(const tavrin_ctx_t*, sample_method_t) {
    return DISCRETE_SCHEDULER;
}

float tavrin_get_default_eta(const tavrin_ctx_t*, sample_method_t method) {
    return method == EULER_A_SAMPLE_METHOD ? 1.0f : 0.0f;
}

int tavrin_get_size_multiple(const tavrin_ctx_t* ctx) {
    return ctx == nullptr ? 0 : ctx->size_multiple;
}

// Rounds up in place as generate does: with a multiple of 8, 65 has remainder 1 and grows by 7 to
// 72. Null sides are skipped, and a side of 0 stays 0, although generate would take it as 512.
void tavrin_align_size(const tavrin_ctx_t* ctx, int32_t* width, int32_t* height) {
    const int m = ctx == nullptr ? 0 : ctx->size_multiple;
    for (int32_t* side : {width, height}) {
        if (side != nullptr && m > 1 && *side % m != 0) {
            *side += m - *side % m;
        }
    }
}

// Takes no guard and records nothing, so it answers even while a generation is running.
// "fake:badvideo" is looked for only here; generate_video itself ignores it.
bool tavrin_check_vid_gen_inputs(const tavrin_ctx_t* ctx, const tavrin_vid_gen_params_t* p) {
    if (ctx == nullptr || p == nullptr) {
        return fail_with(TAVRIN_STATUS_INVALID_REQUEST, "no context or no request record");
    }
    if (has(p->prompt != nullptr ? p->prompt : "", "badvideo")) {
        return fail_with(TAVRIN_STATUS_INVALID_REQUEST, "fake engine refuses the video request before any work");
    }
    tavrin::set_last_outcome(TAVRIN_STATUS_OK, "");
    return true;
}

bool generate_image(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* params, tavrin_image_t** images, int* count) {
    return generate(ctx, params, nullptr, nullptr, images, count);
}

bool generate_image_with_moss_conditioning(tavrin_ctx_t* ctx, const tavrin_img_gen_params_t* params,
                                           const char* positive_manifest, const char* negative_manifest,
                                           tavrin_image_t** images, int* count) {
    // The manifest must be present because generate takes a null one for the plain call. The
    // outputs are cleared here since this return never reaches generate. A null negative manifest
    // is accepted and recorded as empty.
    if (positive_manifest == nullptr || *positive_manifest == '\0') {
        if (images != nullptr) {
            *images = nullptr;
        }
        if (count != nullptr) {
            *count = 0;
        }
        return fail_with(TAVRIN_STATUS_INVALID_REQUEST, "no positive manifest");
    }
    return generate(ctx, params, positive_manifest, negative_manifest, images, count);
}

// Differs from generate in a few ways: the whole clip is one pass, so only a full cancel has an
// effect; sides are not rounded to size_multiple; and "fake:throw" is not looked at.
bool generate_video(tavrin_ctx_t* ctx, const tavrin_vid_gen_params_t* p, tavrin_image_t** frames, int* frame_count,
                    tavrin_audio_t** audio, int* fps) {
    if (frames != nullptr) {
        *frames = nullptr;
    }
    if (frame_count != nullptr) {
        *frame_count = 0;
    }
    if (audio != nullptr) {
        *audio = nullptr;
    }
    if (fps != nullptr) {
        *fps = 0;
    }
    if (ctx == nullptr || p == nullptr) {
        return fail_with(TAVRIN_STATUS_INVALID_REQUEST, "no context or no request record");
    }
    Guard guard(ctx);
    if (!guard.ok()) {
        return fail_with(TAVRIN_STATUS_BUSY, "another generation is running on this context");
    }
    ctx->cancel.store(TAVRIN_CANCEL_NOT_REQUESTED);
    const std::string prompt = p->prompt != nullptr ? p->prompt : "";
    record(ctx, {{"call", "generate_video"},
                 {"prompt", prompt},
                 {"width", p->width},
                 {"height", p->height},
                 {"seed", p->seed},
                 {"video_frames", p->video_frames},
                 {"fps", p->fps},
                 {"sample", sample_json(p->sample_params)},
                 {"loras", loras_json(p->loras, p->lora_count)}});
    if (has(prompt, "fail")) {
        return fail_with(TAVRIN_STATUS_FAILED, "fake engine: scripted failure");
    }
    if (const tavrin_status_t refusal = scripted_refusal(prompt); refusal != TAVRIN_STATUS_OK) {
        return fail_with(refusal, std::string("fake engine refuses: ") + tavrin_status_name(refusal));
    }
    if (!run_pass(ctx, p->sample_params.sample_steps, directive(prompt, "sleep", ctx->step_ms), p->seed)) {
        return fail_with(TAVRIN_STATUS_CANCELLED, "the generation was cancelled");
    }
    const int n = std::max(p->video_frames, 1);
    auto* array = static_cast<tavrin_image_t*>(std::malloc(sizeof(tavrin_image_t) * static_cast<size_t>(n)));
    // The salt is i * 5, so each frame's bytes are 5 above the previous frame's, modulo 256, and
    // frame order can be checked. The prompt does not enter the pixels here.
    for (int i = 0; i < n; ++i) {
        array[i] = make_image(p->width > 0 ? p->width : 512, p->height > 0 ? p->height : 512, 3, p->seed,
                              static_cast<uint32_t>(i * 5));
    }
    if (frames != nullptr) {
        *frames = array;
    } else {
        free_tavrin_images(array, n);
    }
    if (frame_count != nullptr) {
        *frame_count = n;
    }
    if (fps != nullptr) {
        *fps = p->fps;
    }
    // "fake:audio=<rate>": a stereo track as long as the clip, a 440 Hz tone on the left and its
    // negative on the right, as an audio-video model returns one.
    const int rate = directive(prompt, "audio", 0);
    if (audio != nullptr && rate > 0) {
        // Samples per channel for the clip's length: rate 16000 with 33 frames at 16 fps gives
        // 528000 / 16 = 33000. Multiplying first, in 64 bits, keeps the fraction of a second that
        // dividing n by fps would lose.
        const uint64_t samples =
            static_cast<uint64_t>(rate) * static_cast<uint64_t>(n) / static_cast<uint64_t>(std::max(p->fps, 1));
        auto* track = static_cast<tavrin_audio_t*>(std::malloc(sizeof(tavrin_audio_t)));
        track->sample_rate = static_cast<uint32_t>(rate);
        track->channels = 2;
        track->sample_count = samples;
        // Two interleaved floats per sample, while sample_count counts one channel. The minimum of
        // 1 avoids malloc(0), which may return null.
        track->data = static_cast<float*>(std::malloc(sizeof(float) * 2 * std::max<uint64_t>(samples, 1)));
        for (uint64_t i = 0; i < samples; ++i) {
            const float v = 0.5f * std::sin(6.2831853f * 440.0f * static_cast<float>(i) / static_cast<float>(rate));
            track->data[2 * i] = v;
            track->data[2 * i + 1] = -v;
        }
        *audio = track;
    }
    tavrin::set_last_outcome(TAVRIN_STATUS_OK, "");
    return true;
}

#ifndef TAVRIN_FAKE_ENGINE_REAL_UPSCALERS
// Returns 0 for a file that cannot be read or does not start with the prefix; rfind with position
// 0 is a starts-with test. "fake-upscaler scale=4 fail" gives 4. The word "broken" is not looked
// at here, so such a file reports its scale and fails only on loading.
int get_upscaler_model_scale(const char* model_path) {
    std::string text;
    if (!read_text(model_path, text) || text.rfind("fake-upscaler scale=", 0) != 0) {
        return 0;
    }
    return std::atoi(text.c_str() + std::strlen("fake-upscaler scale="));
}

upscaler_ctx_t* new_upscaler_ctx(const char* model_path, bool, int, int tile_size, const char*, const char*) {
    std::string text;
    if (!read_text(model_path, text) || text.rfind("fake-upscaler scale=", 0) != 0 ||
        text.find("broken") != std::string::npos || tile_size < 1) {
        LOG_ERROR("fake upscaler: cannot load '%s'", model_path != nullptr ? model_path : "");
        return nullptr;
    }
    auto* ctx = new upscaler_ctx_t();
    ctx->scale = std::max(std::atoi(text.c_str() + std::strlen("fake-upscaler scale=")), 1);
    ctx->fail = text.find("fail") != std::string::npos;
    return ctx;
}

void free_upscaler_ctx(upscaler_ctx_t* ctx) {
    delete ctx;
}

int get_upscale_factor(const upscaler_ctx_t* ctx) {
    return ctx == nullptr ? 1 : ctx->scale;
}

// Enlarges by nearest neighbour. The input's pixels are only read and stay the caller's; the
// result is a separately allocated array of one image.
bool upscale(upscaler_ctx_t* ctx, tavrin_image_t input, uint32_t, tavrin_image_t** output, int* output_count) {
    if (output != nullptr) {
        *output = nullptr;
    }
    if (output_count != nullptr) {
        *output_count = 0;
    }
    if (ctx == nullptr || ctx->fail || input.data == nullptr) {
        return false;
    }
    const uint32_t s = static_cast<uint32_t>(ctx->scale);
    auto* result = static_cast<tavrin_image_t*>(std::calloc(1, sizeof(tavrin_image_t)));
    result->width = input.width * s;
    result->height = input.height * s;
    result->channel = input.channel;
    result->data =
        static_cast<uint8_t*>(std::malloc(static_cast<size_t>(result->width) * result->height * input.channel));
    for (uint32_t y = 0; y < result->height; ++y) {
        for (uint32_t x = 0; x < result->width; ++x) {
            // Integer division maps each result pixel to its source: at scale 2, result (5, 3)
            // copies source (2, 1). Whole pixels are copied, so any channel count works.
            std::memcpy(result->data + (static_cast<size_t>(y) * result->width + x) * input.channel,
                        input.data + (static_cast<size_t>(y / s) * input.width + x / s) * input.channel, input.channel);
        }
    }
    if (output != nullptr) {
        *output = result;
    } else {
        free_tavrin_images(result, 1);
    }
    if (output_count != nullptr) {
        *output_count = 1;
    }
    return true;
}

#endif

}  // extern "C"
