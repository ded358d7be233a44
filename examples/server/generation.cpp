/*
 * Takes a request from a route's first checks to encoded results, with the same advance checks for
 * video requests. serve_route turns away unusable requests and passes the body to the route's
 * handler. check_generation_request validates the resolved parameters and leaves an engine record
 * in engine_params, which generate_images reuses for its call on the engine thread. The outcome is
 * collected in ImageGeneration, and gen_params is updated with the values the engine chose, so
 * encode_results has to come after generate_images for its parameters text to match the run. A run
 * without images is answered through send_generation_failure, which derives the HTTP status from
 * the stored engine status.
 */
#include "server/generation.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <mutex>
#include <tuple>
#include <utility>

#include <httplib.h>

#include "server/http_server.h"

using json = nlohmann::json;

namespace {

const std::string kExtraArgsOpen = "<tavrin_extra_args>";
const std::string kExtraArgsClose = "</tavrin_extra_args>";

// Images per seed of a batch: consecutive results share a seed when the engine returns more results
// than the batch count (layered outputs).
size_t images_per_seed(size_t images, int batch_count) {
    // Keeps zero out of the division below, and a negative count from turning into a huge size_t.
    if (batch_count < 1) {
        return 1;
    }
    // Six images from a batch of 2 give 3 per seed. One image from a batch of 4 would give 0, so
    // the floor of 1 matters: encode_results divides by this value.
    return std::max<size_t>(images / static_cast<size_t>(batch_count), 1);
}

// True means the 400 has already been written to `res`, so the caller must return without
// answering again.
bool mode_refused(const ServerRuntime& runtime, const RouteEntry& entry, httplib::Response& res) {
    if (entry.check_mode && !runtime_supports_generation_mode(runtime, entry.mode)) {
        const std::string reason = unsupported_generation_mode_reason(runtime, entry.mode);
        if (reason.empty()) {
            send_error(res, 400, unsupported_generation_mode_error(entry.mode));
        } else {
            send_error(res, 400, unsupported_generation_mode_error(entry.mode), reason);
        }
        return true;
    }
    return false;
}

}  // namespace

std::string unsupported_generation_mode_reason(const ServerRuntime& runtime, TavrinMode mode) {
    // The engine query takes a bool, video or not, so another mode would be asked about as if it
    // were images. It gets an empty reason instead, and mode_refused then sends its error without
    // one.
    if (mode != IMG_GEN && mode != VID_GEN) {
        return {};
    }
    return tavrin_ctx_unsupported_reason(runtime.ctx, mode == VID_GEN);
}

namespace {

// The server's own checks of a resolved request, before the engine's.
bool check_server_limits(TavrinGenerationParams& gen, TavrinMode mode, std::string& error) {
    if (!check_request_limits(gen, mode, error)) {
        return false;
    }
    // Guidance far past any model's range overflows the latents into values no image can show.
    for (const auto& [name, sample] :
         {std::pair<const char*, const tavrin_sample_params_t*>{"sample_params", &gen.sample_params},
          {"high_noise_sample_params", &gen.high_noise_sample_params}}) {
        const tavrin_guidance_params_t& g = sample->guidance;
        // The flag marks the one scale that may arrive unset: img_cfg, where positive infinity
        // stands for "not chosen" and record_values_used later writes 1. Both sample records are
        // checked whatever the mode is.
        for (const auto& [key, value, unset_allowed] :
             {std::tuple<const char*, float, bool>{"txt_cfg", g.txt_cfg, false},
              {"img_cfg", g.img_cfg, true},
              {"distilled_guidance", g.distilled_guidance, false},
              {"slg.scale", g.slg.scale, false}}) {
            const bool unset = unset_allowed && std::isinf(value) && value > 0.0f;
            // Written as a negated "within range" so that NaN, for which every comparison is
            // false, is refused too. Exactly 100 and -100 pass; negative infinity is refused even
            // for img_cfg.
            if (!unset && !(std::fabs(value) <= kMaxGuidance)) {
                error = std::string(name) + ".guidance." + key + " must be between -" + std::to_string(kMaxGuidance) +
                        " and " + std::to_string(kMaxGuidance);
                return false;
            }
        }
    }
    // ADetailer runs in no route of this server: its model would only be written into the metadata.
    if (!gen.ad_model_path.empty()) {
        error = "ad_model is not served: no route of this server runs ADetailer";
        return false;
    }
    return true;
}

// The size the engine generates at, aligned once by the engine's rule (tavrin_align_size): the
// engine record and the report both read it.
void align_request_size(const ServerRuntime& runtime, TavrinGenerationParams& gen) {
    // The engine adjusts width and height as a pair, so both are resolved into locals first and
    // written back together.
    int32_t width = gen.get_resolved_width();
    int32_t height = gen.get_resolved_height();
    tavrin_align_size(runtime.ctx, &width, &height);
    gen.width = width;
    gen.height = height;
}

void build_engine_record(const ServerRuntime& runtime, ImgGenJobRequest& request) {
    // Has to precede the conversion, so that the engine record is made from the aligned size.
    align_request_size(runtime, request.gen_params);
    request.engine_params = request.gen_params.to_tavrin_img_gen_params_t();
}

}  // namespace

bool check_generation_request(const ServerRuntime& runtime, ImgGenJobRequest& request, std::string& error) {
    // Drops a record left by an earlier check, so a request refused by the server limits does not
    // keep one built from older parameters.
    request.engine_params.reset();
    if (!check_server_limits(request.gen_params, IMG_GEN, error)) {
        return false;
    }
    build_engine_record(runtime, request);
    if (!tavrin_check_img_gen_inputs(&*request.engine_params)) {
        // Fetched directly after the refused check, before another engine call could replace the
        // message.
        error = tavrin_last_error();
        return false;
    }
    return true;
}

bool check_generation_request(const ServerRuntime& runtime, VidGenJobRequest& request, std::string& error) {
    request.engine_params.reset();
    if (!check_server_limits(request.gen_params, VID_GEN, error)) {
        return false;
    }
    align_request_size(runtime, request.gen_params);
    request.engine_params = request.gen_params.to_tavrin_vid_gen_params_t();
    // Unlike the image check, this one also takes the context, because the inputs are judged
    // against the loaded model.
    if (!tavrin_check_vid_gen_inputs(runtime.ctx, &*request.engine_params)) {
        error = tavrin_last_error();
        return false;
    }
    return true;
}

void record_values_used(const ServerRuntime& runtime, TavrinGenerationParams& gen, const ResultImages& images) {
    tavrin_sample_params_t& sample = gen.sample_params;
    // A value at or past the enum's count means the request made no choice. The method is settled
    // first because the scheduler and eta defaults below are looked up by it.
    if (sample.sample_method >= SAMPLE_METHOD_COUNT) {
        sample.sample_method = tavrin_get_default_sample_method(runtime.ctx);
    }
    // With custom sigmas the scheduler field stays as the request had it, even when unset.
    if (sample.scheduler >= SCHEDULER_COUNT && gen.custom_sigmas.empty()) {
        sample.scheduler = tavrin_get_default_scheduler(runtime.ctx, sample.sample_method);
    }
    if (std::isinf(sample.eta) && sample.eta > 0.0f) {
        sample.eta = tavrin_get_default_eta(runtime.ctx, sample.sample_method);
    }
    if (!std::isfinite(sample.guidance.img_cfg)) {
        sample.guidance.img_cfg = 1.0f;
    }
    const tavrin_image_t* first = nullptr;
    // Results may hold entries without pixels, so the size comes from the first one that has data.
    // If none has, the recorded sizes stay unchanged.
    for (const tavrin_image_t& image : images.images()) {
        if (image.data != nullptr) {
            first = &image;
            break;
        }
    }
    if (first == nullptr) {
        return;
    }
    if (gen.hires_enabled) {
        // The first pass ran at the request's size, aligned before the engine call.
        gen.hires_target_width = static_cast<int32_t>(first->width);
        gen.hires_target_height = static_cast<int32_t>(first->height);
    } else {
        gen.width = static_cast<int32_t>(first->width);
        gen.height = static_cast<int32_t>(first->height);
    }
}

void serve_route(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res, const RouteEntry& entry,
                 const std::function<void(const json& body)>& handle) {
    // The two mode checks are guarded by opposite values of mode_first, so a request meets just
    // one of them. It decides whether an empty body sent to an unsupported mode is told about the
    // mode or about the body.
    if (entry.mode_first && mode_refused(runtime, entry, res)) {
        return;
    }
    if (!entry.multipart && req.body.empty()) {
        send_error(res, 400, "empty body");
        return;
    }
    if (!entry.mode_first && mode_refused(runtime, entry, res)) {
        return;
    }
    if (entry.multipart) {
        // Compares the prefix only, because the real header carries a boundary parameter after the
        // type. A missing header reads as an empty string and is refused.
        if (req.get_header_value("Content-Type").rfind("multipart/form-data", 0) != 0) {
            send_error(res, 400, "Content-Type must be multipart/form-data");
            return;
        }
    } else if (!require_json_content_type(req, res)) {
        return;
    }
    run_guarded(res, entry.parse_error, [&] {
        if (entry.multipart) {
            handle(json());
            return;
        }
        const json body = parse_request_json(req.body);
        // Valid JSON need not be an object: [1] or 3 parses without an error and is stopped here,
        // so handlers can look up keys directly.
        if (!body.is_object()) {
            send_error(res, 400, "body must be an object");
            return;
        }
        handle(body);
    });
}

std::unique_ptr<SyncRequestGate::Ticket> enter_sync_gate(ServerRuntime& runtime, httplib::Response& res) {
    auto ticket = std::make_unique<SyncRequestGate::Ticket>(*runtime.sync_gate);
    // A ticket that tests false means the gate was full. The 429 is then already written, so a
    // caller that gets null must simply return.
    if (!*ticket) {
        send_error(res, 429, "too many synchronous requests, try again later");
        return nullptr;
    }
    return ticket;
}

std::string ImageGeneration::describe() const {
    return reason.empty() ? error : error + ": " + reason;
}

void generate_images(ServerRuntime& runtime, ImgGenJobRequest& request, ImageGeneration& out,
                     const EngineCallScope& scope, const std::function<bool()>& client_gone) {
    // A record already built by check_generation_request is used as it is, so changes made to
    // gen_params after that check do not reach the engine.
    if (!request.engine_params) {
        build_engine_record(runtime, request);
    }
    const tavrin_img_gen_params_t& params = *request.engine_params;
    const bool with_manifest = !request.moss_positive_manifest.empty();
    out.images.clear();
    // The client went away: set and logged once, by the engine thread (before the call) or this one
    // (while it runs).
    std::atomic<bool> left{false};
    auto note_gone = [&](bool started) {
        // The order of the tests matters: once the client is known to be gone it is not asked
        // again, an empty client_gone is never called, and the exchange lets just one of the two
        // threads write the log line.
        if (!left.load() && client_gone && client_gone() && !left.exchange(true)) {
            if (started) {
                FE_LOG_WARN("the client of a synchronous request closed its connection: cancelling its generation");
            } else {
                FE_LOG_WARN(
                    "the client of a synchronous request closed its connection while it waited: not generating");
            }
        }
        return left.load();
    };
    std::function<void()> while_running;
    if (client_gone) {
        while_running = [&] {
            // note_gone keeps returning true once the client has left, so the cancel is repeated
            // at each later poll until the engine call returns.
            if (note_gone(true)) {
                tavrin_cancel_generation(runtime.ctx, TAVRIN_CANCEL_ALL);
            }
        };
    }
    run_engine_calls(
        runtime,
        [&] {
            tavrin_image_t* images = nullptr;
            int count = 0;
            bool ok = false;
            // Tested here, on the engine thread, because the request may have waited long for its
            // turn. Returning leaves out.images empty, so the code after run_engine_calls reports
            // a failure with this reason and status.
            if (note_gone(false)) {
                out.reason = "the client closed the connection before the generation began";
                out.status = TAVRIN_STATUS_CANCELLED;
                return;
            }
            // Wrapped in a function so that `scope` can set things up around the call. If a scope
            // never calls it, `ok` stays false and the request ends as one without results.
            const std::function<void()> run = [&] {
                if (with_manifest) {
                    ok = generate_image_with_moss_conditioning(
                        runtime.ctx, &params, request.moss_positive_manifest.c_str(),
                        request.moss_negative_manifest.empty() ? nullptr : request.moss_negative_manifest.c_str(),
                        &images, &count);
                } else {
                    ok = generate_image(runtime.ctx, &params, &images, &count);
                }
                // Read on this thread, right after the call it describes.
                out.reason = ok ? std::string() : std::string(tavrin_last_error());
                out.status = ok ? TAVRIN_STATUS_OK : tavrin_last_status();
            };
            if (scope) {
                scope(params, run);
            } else {
                run();
            }
            if (!ok) {
                // A failed call may still have handed back images. They are released with their
                // original count before both variables are reset, so no partial result is passed
                // on.
                free_tavrin_images(images, count);
                images = nullptr;
                count = 0;
            }
            free_result_images(out.images, images, count);
        },
        while_running);
    if (out.images.empty()) {
        // A call can report success and still yield no image; that becomes a failure. A cancelled
        // or refused status is kept, since the HTTP answer depends on it.
        if (out.status == TAVRIN_STATUS_OK) {
            out.status = TAVRIN_STATUS_FAILED;
        }
        out.error = with_manifest
                        ? "generate_image_with_moss_conditioning returned no results; see server log for native error"
                        : "generate_image returned no results";
    } else {
        // `out` may have been used before, so texts from an earlier failure are cleared.
        out.error.clear();
        out.reason.clear();
        out.status = TAVRIN_STATUS_OK;
        record_values_used(runtime, request.gen_params, out.images);
    }
}

int generation_failure_status(tavrin_status_t status) {
    // Busy is singled out before the refusal test so that it gets its own 409.
    if (status == TAVRIN_STATUS_BUSY) {
        return 409;
    }
    return tavrin_status_is_refusal(status) ? 400 : 500;
}

int ImageGeneration::http_status() const {
    // Results that came back empty after a call that said "ok" are the engine's failure.
    return generation_failure_status(status == TAVRIN_STATUS_OK ? TAVRIN_STATUS_FAILED : status);
}

std::function<bool()> watch_current_client() {
    // Read now, on the worker serving the request: the value is thread-local, and the returned
    // function is also called from the engine thread. It must not be used after the request ends,
    // because a closed descriptor's number can be reused by another connection.
    const socket_t connection = http_current_connection();
    return [connection] { return http_connection_closed(connection); };
}

void send_generation_failure(httplib::Response& res, const ImageGeneration& generation) {
    if (generation.reason.empty()) {
        send_error(res, generation.http_status(), generation.error);
    } else {
        send_error(res, generation.http_status(), generation.error, generation.reason);
    }
}

bool encode_results(const ServerRuntime& runtime, const TavrinGenerationParams& gen, const ResultImages& images,
                    EncodedImageFormat format, int quality, std::vector<EncodedResult>& out, std::string& error) {
    out.clear();
    const size_t count = images.images().size();
    // Counts results without pixels as well, so that positions still map to the right seed when
    // some entries are skipped below.
    const size_t per_seed = images_per_seed(count, gen.batch_count);
    for (size_t i = 0; i < count; ++i) {
        const tavrin_image_t& image = images.images()[i];
        if (image.data == nullptr) {
            continue;
        }
        EncodedResult result;
        result.index = i;
        // With 6 results, a batch of 2 and seed 40, per_seed is 3: results 0 to 2 get seed 40 and
        // results 3 to 5 get 41.
        result.seed = gen.seed + static_cast<int64_t>(i / per_seed);
        result.parameters = build_parameters_text(*runtime.ctx_params, gen, result.seed, IMG_GEN);
        const std::vector<uint8_t> bytes = encode_image_to_vector(
            format, image.data, static_cast<int>(image.width), static_cast<int>(image.height),
            static_cast<int>(image.channel), gen.embed_image_metadata ? result.parameters : std::string(), quality);
        // One failed encoding discards the results already encoded, so the caller gets either the
        // full set or none.
        if (bytes.empty()) {
            FE_LOG_ERROR("write image to mem failed");
            error = "result image " + std::to_string(i) + " could not be encoded";
            out.clear();
            return false;
        }
        result.b64 = base64_encode(bytes);
        out.push_back(std::move(result));
    }
    return true;
}

std::string encode_preview_frame(int frame_count, const tavrin_image_t* frames, EncodedImageFormat format) {
    // The count is tested before frames[0] is touched, so an empty or null frame list is never
    // read.
    if (frame_count < 1 || frames == nullptr || frames[0].data == nullptr) {
        return {};
    }
    const tavrin_image_t& frame = frames[0];
    const std::vector<uint8_t> bytes =
        encode_image_to_vector(format, frame.data, static_cast<int>(frame.width), static_cast<int>(frame.height),
                               static_cast<int>(frame.channel), "", 80);
    return bytes.empty() ? std::string() : base64_encode(bytes);
}

std::string extract_and_remove_extra_args(std::string& prompt) {
    // The first tag whose content holds no line break, as the lazy pattern would find it; the nearest
    // closing tag and line break are remembered so the scan stays linear.
    std::string first;
    // Kept apart from `first` because a tag with nothing inside yields an empty string but must
    // still be cut from the prompt.
    bool found = false;
    std::string kept;
    // Start of the text not yet copied to `kept`; `search` is where the next opening tag is looked
    // for. They differ after an opening tag is rejected, whose text has to stay in the prompt.
    size_t kept_from = 0;
    size_t search = 0;
    size_t close = 0;
    size_t line_break = 0;
    bool close_known = false;
    bool line_break_known = false;
    for (size_t open = prompt.find(kExtraArgsOpen, search); open != std::string::npos;
         open = prompt.find(kExtraArgsOpen, search)) {
        const size_t content = open + kExtraArgsOpen.size();
        // The remembered position is reused while it still lies at or after this tag's content,
        // and searched again only once the scan has passed it.
        if (!close_known || close < content) {
            close = prompt.find(kExtraArgsClose, content);
            close_known = true;
        }
        // With no closing tag after this point, no later opening tag can be matched either.
        if (close == std::string::npos) {
            break;
        }
        if (!line_break_known || line_break < content) {
            line_break = prompt.find_first_of("\r\n", content);
            line_break_known = true;
        }
        // When no line break is left, line_break is npos, which is larger than any found position,
        // so the tag is accepted. After a rejection the scan moves on by one character, so a later
        // opening tag on the closing tag's own line can still match.
        if (line_break < close) {
            search = open + 1;
            continue;
        }
        if (!found) {
            first = prompt.substr(content, close - content);
            found = true;
        }
        // Copies the text between the previous tag and this one. Spaces on both sides of a tag
        // survive, so "a", space, tag, space, "b" becomes "a" and "b" with two spaces between
        // them.
        kept.append(prompt, kept_from, open - kept_from);
        kept_from = close + kExtraArgsClose.size();
        search = kept_from;
    }
    // Without a match the prompt is left exactly as it came; otherwise the text after the last
    // removed tag is still to be added.
    if (found) {
        kept.append(prompt, kept_from, std::string::npos);
        prompt = std::move(kept);
    }
    return first;
}
