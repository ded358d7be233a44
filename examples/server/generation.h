// What the three API families share to generate images: the checks a route makes before it reads a
// request, the one engine call of an image generation (on the engine thread under the context mutex, with the engine's
// status and reason when no image comes back), the encoding of the results, and the prompt's
// extra-arguments tag.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/media_io.h"
#include "server/jobs.h"
#include "server/runtime.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

// The checks before a route reads its request. The families differ only in their order: the
// OpenAI-style routes test the mode before the body, the others after the empty-body test.
struct RouteEntry {
    bool check_mode = true;  // refuse (400) when the loaded model cannot serve `mode`
    TavrinMode mode = IMG_GEN;
    bool mode_first = false;  // the mode before the empty-body test
    bool multipart = false;   // a multipart form (no empty-body test, no JSON) instead of a JSON object
    const char* parse_error = "invalid json";  // the "error" of a body that is not valid JSON
};

// The reason the loaded model cannot serve a mode (tavrin_ctx_unsupported_reason), empty when it can.
std::string unsupported_generation_mode_reason(const ServerRuntime& runtime, TavrinMode mode);

// Answers a request that fails a check; otherwise runs `handle` inside the routes' exception boundary
// (run_guarded) with the parsed JSON object, or with null for a multipart form.
void serve_route(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res, const RouteEntry& entry,
                 const std::function<void(const nlohmann::json& body)>& handle);

// A ticket of the synchronous-request gate for a request that passed every check, taken right before
// it waits for the engine (so a request that can never succeed is answered 400, never 429); null after
// answering 429 when the gate is full.
std::unique_ptr<SyncRequestGate::Ticket> enter_sync_gate(ServerRuntime& runtime, httplib::Response& res);

// Wraps the engine call of one generation on the engine thread, under the context mutex, to show what the route
// shows while the engine works (job previews, A1111 progress): it must call `run` once.
using EngineCallScope = std::function<void(const tavrin_img_gen_params_t& params, const std::function<void()>& run)>;

// One image generation: the engine's images, or the route's error text with the engine's reason
// (tavrin_last_error) when none came back.
struct ImageGeneration {
    ResultImages images;
    std::string error;                          // "generate_image returned no results" (or the manifest entry's text)
    std::string reason;                         // why the engine refused or failed; empty when it did not say
    tavrin_status_t status = TAVRIN_STATUS_OK;  // the engine's outcome (tavrin_last_status)

    bool ok() const { return !images.empty(); }
    // The answer's status when no image came back (generation_failure_status).
    int http_status() const;
    // The error text followed by the reason, as a job records it.
    std::string describe() const;
};

// Guidance scales (txt_cfg, img_cfg, distilled guidance, skip-layer scale) a request may ask for, in
// magnitude.
constexpr int kMaxGuidance = 100;

// The checks of a resolved request before it waits for the engine: the server's limits
// (check_request_limits), guidance within kMaxGuidance, no ADetailer model, then what the engine
// would refuse before any work: for images tavrin_check_img_gen_inputs (a mask of another size than
// its init image, image-preprocessing rules that do not parse or name images the request lacks), for
// videos tavrin_check_vid_gen_inputs against the loaded model (unusable inputs, a latent upscale it
// cannot run, ...). The engine record they check is the request's engine_params, built here once
// for the engine call, at the size the engine generates at (tavrin_align_size, written into the
// request's width and height, which the report reads). False with the reason in `error`.
bool check_generation_request(const ServerRuntime& runtime, ImgGenJobRequest& request, std::string& error);
bool check_generation_request(const ServerRuntime& runtime, VidGenJobRequest& request, std::string& error);

// Runs the generation of a resolved request: takes its engine record (built by
// check_generation_request; built here for a request that skipped it) and, on the engine thread under the context mutex
// (run_engine_calls), calls generate_image (generate_image_with_moss_conditioning when the request names a positive
// manifest) inside `scope`, and takes the results. On success the request's record then holds what
// the engine used where the request left the choice to it (record_values_used), so that metadata
// and answers report the generation as it ran.
// `client_gone`, when set, is asked about every 100 ms while the engine works: once it answers
// true (a synchronous request whose client closed the connection), the generation is cancelled
// (tavrin_cancel_generation, as a cancel of the whole generation does) and the log says so; when it
// is already true once the engine is free, the engine is not called at all.
void generate_images(ServerRuntime& runtime, ImgGenJobRequest& request, ImageGeneration& out,
                     const EngineCallScope& scope = {}, const std::function<bool()>& client_gone = {});

// The `client_gone` of the request the calling HTTP worker serves: whether its connection closed.
std::function<bool()> watch_current_client();

// Writes into the record the values the engine chose: an unset sample method, its scheduler (without
// custom sigmas) and eta, an unset image guidance (1), and the sizes: with a high-resolution pass the
// results' size as its target (the first pass's size is the record's, aligned by
// check_generation_request); without one the results' size.
void record_values_used(const ServerRuntime& runtime, TavrinGenerationParams& gen, const ResultImages& images);

// The HTTP status of an engine call that gave no result: 400 for a refusal (a request the engine, the
// model or this build cannot take), 409 when the engine was busy, 500 for a failure inside the engine.
int generation_failure_status(tavrin_status_t status);

// Answers a generation that gave no image: generation_failure_status with the error text in "error"
// and the engine's reason in "message".
void send_generation_failure(httplib::Response& res, const ImageGeneration& generation);

// One encoded result.
struct EncodedResult {
    size_t index = 0;        // in the engine's order
    int64_t seed = 0;        // of its batch entry: consecutive results share one when a batch entry gave several
    std::string parameters;  // the parameters text, built whether or not it is embedded
    std::string b64;         // the encoded image in base64
};

// Encodes every result that has pixels, in the engine's order, embedding the parameters text when the
// record asks for it. False, with the reason in `error`, when one cannot be encoded.
bool encode_results(const ServerRuntime& runtime, const TavrinGenerationParams& gen, const ResultImages& images,
                    EncodedImageFormat format, int quality, std::vector<EncodedResult>& out, std::string& error);

// The first frame of a preview callback's frames, encoded (quality 80) and in base64; empty when there
// is no frame or it cannot be encoded.
std::string encode_preview_frame(int frame_count, const tavrin_image_t* frames, EncodedImageFormat format);

// The JSON of the first "<tavrin_extra_args>...</tavrin_extra_args>" tag on one line; every such tag
// is removed from the prompt. Empty when there is none.
std::string extract_and_remove_extra_args(std::string& prompt);
