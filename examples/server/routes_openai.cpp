// OpenAI-images-style routes.
#include "server/routes_openai.h"

#include <cstdlib>
#include <cstring>

#include <httplib.h>

#include "common/media_io.h"
#include "server/generation.h"
#include "server/upload_limits.h"

using json = nlohmann::json;

namespace {

// Images are answered inline; the server keeps no files to link to.
const char* const kServedResponseFormat = "b64_json";
// The text spells the format out by hand, so it must be changed together with
// kServedResponseFormat. Both handlers send it, and both refuse the request rather than quietly
// answering in another format.
const char* const kResponseFormatError = "invalid response_format, only b64_json is served";

// "WxH", each side an integer from kMinImageSide to kMaxImageSide (blanks around it allowed); "auto"
// (or no size at all) keeps the fallbacks. False, with the reason, for anything else.
bool parse_size(const std::string& size, int& width, int& height, std::string& error) {
    if (size.empty() || size == "auto") {
        return true;
    }
    // Parses one side, taken by value so it can be trimmed in place. The digits-only test shuts
    // out signs and decimals, and the limit of five characters keeps std::stoi from throwing on
    // overflow: the largest text it sees is 99999. Leading zeros pass, so "00512" gives 512. `out`
    // may hold a number that is out of range when this returns false.
    auto side = [](std::string text, int& out) {
        const size_t first = text.find_first_not_of(" \t");
        const size_t last = text.find_last_not_of(" \t");
        text = first == std::string::npos ? std::string() : text.substr(first, last - first + 1);
        if (text.empty() || text.size() > 5 || text.find_first_not_of("0123456789") != std::string::npos) {
            return false;
        }
        out = std::stoi(text);
        return out >= kMinImageSide && out <= kMaxImageSide;
    };
    // The split is at the first lowercase 'x'. "1024x768" gives "1024" and "768", while
    // "512x512x3" leaves "512x3" for the second side, which fails the digit test.
    const size_t x = size.find('x');
    int w = 0;
    int h = 0;
    if (x == std::string::npos || !side(size.substr(0, x), w) || !side(size.substr(x + 1), h)) {
        // The client's text is echoed back, cut to 64 characters so that a huge field does not
        // produce a huge error.
        error = "size must be WIDTHxHEIGHT with each side an integer " + std::string("from ") +
                std::to_string(kMinImageSide) + " to " + std::to_string(kMaxImageSide) + ", or auto; got '" +
                size.substr(0, 64) + "'";
        return false;
    }
    // Written only once both sides have passed, so the caller's fallbacks are intact after a
    // failure as well as after "auto".
    width = w;
    height = h;
    return true;
}

// The steps every generating request ends with: the extra-arguments tag, resolution, the limits, the
// engine and the answer with every image. `extra_args` overrides everything set before.
void finish_generation(ServerRuntime& runtime, ImgGenJobRequest& request, const std::string& extra_args,
                       httplib::Response& res) {
    TavrinGenerationParams& gen = request.gen_params;
    std::string problem;
    // This runs before resolve_and_validate so that values from the tag go through the same
    // resolution and checks as the ordinary fields.
    if (!extra_args.empty() && !gen.from_json_str(extra_args, make_lora_resolver(runtime), &problem)) {
        send_error(res, 400, "invalid tavrin_extra_args", problem);
        return;
    }
    if (!gen.resolve_and_validate(IMG_GEN, "", runtime.ctx_params->hires_upscalers_dir, true, &problem)) {
        send_error(res, 400, "invalid params", problem);
        return;
    }
    std::string error;
    if (!check_generation_request(runtime, request, error)) {
        send_error(res, 400, error);
        return;
    }
    // The ticket must stay a named local: it is held until this function returns, which covers
    // both the generation and the encoding. It is taken after the checks, so a bad request is
    // answered without entering the gate. When there is no ticket, nothing more is written to the
    // response here.
    const auto ticket = enter_sync_gate(runtime, res);
    if (!ticket) {
        return;
    }
    FE_LOG_VERBOSE("%s\n", gen.to_string().c_str());
    ImageGeneration generation;
    // The empty argument is the wrapper that the sdapi route uses to record progress; requests
    // from these routes therefore do not show up in that record.
    generate_images(runtime, request, generation, {}, watch_current_client());
    if (!generation.ok()) {
        send_generation_failure(res, generation);
        return;
    }
    std::vector<EncodedResult> encoded;
    // Only the exact text "jpeg" selects JPEG; every other value is encoded as PNG.
    const EncodedImageFormat format =
        request.output_format == "jpeg" ? EncodedImageFormat::JPEG : EncodedImageFormat::PNG;
    if (!encode_results(runtime, gen, generation.images, format, request.output_compression, encoded, error)) {
        send_error(res, 500, "the result could not be encoded", error);
        return;
    }
    json data = json::array();
    for (const EncodedResult& result : encoded) {
        data.push_back({{"b64_json", result.b64}});
    }
    send_json(res, 200,
              {{"created", unix_timestamp_now()}, {"data", std::move(data)}, {"output_format", request.output_format}});
}

// Reads the JSON fields, refuses the bad ones and fills a request that finish_generation then runs
// and answers. Each early return has already sent its own error, so a path added here must send
// exactly one response too.
void handle_generations(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res) {
    RouteEntry entry;
    entry.mode_first = true;
    serve_route(runtime, req, res, entry, [&](const json& body) {
        const std::string prompt = json_string(body, "prompt", "");
        const int n = json_int(body, "n", 1);
        const std::string size = json_string(body, "size", "");
        const std::string output_format = json_string(body, "output_format", "png");
        const int output_compression = json_int(body, "output_compression", 100);
        const std::string response_format = json_string(body, "response_format", kServedResponseFormat);
        const TavrinGenerationParams& defaults = *runtime.default_gen_params;
        int width = defaults.width > 0 ? defaults.width : 512;
        int height = defaults.width > 0 ? defaults.height : 512;
        if (prompt.empty()) {
            send_error(res, 400, "prompt required");
            return;
        }
        std::string size_error;
        // On success this replaces the fallback width and height chosen above; with no size, or
        // "auto", they go on unchanged.
        if (!parse_size(size, width, height, size_error)) {
            send_error(res, 400, "invalid size", size_error);
            return;
        }
        if (response_format != kServedResponseFormat) {
            send_error(res, 400, kResponseFormatError);
            return;
        }
        ImgGenJobRequest request;
        // Starting from a full copy keeps the server's defaults for whatever the body does not
        // name, and leaves the shared defaults untouched. It has to come before the assignments
        // below, which it would otherwise overwrite.
        request.gen_params = defaults;
        std::string error;
        if (!assign_output_options(request, output_format, output_compression, error)) {
            send_error(res, 400, error);
            return;
        }
        TavrinGenerationParams& gen = request.gen_params;
        gen.prompt = prompt;
        gen.width = width;
        gen.height = height;
        // Zero and negative counts become 1; no upper bound is applied at this point.
        gen.batch_count = n > 1 ? n : 1;
        // The tag is cut out of gen.prompt itself, so the prompt must already be assigned, and the
        // text that goes on to the engine no longer contains it.
        const std::string extra_args = extract_and_remove_extra_args(gen.prompt);
        finish_generation(runtime, request, extra_args, res);
    });
}

// Parts of a multipart form: text fields have no file name, file parts have one.
const httplib::MultipartFormData* first_part(const httplib::Request& req, const std::string& name, bool file) {
    const auto range = req.files.equal_range(name);
    for (auto it = range.first; it != range.second; ++it) {
        // The comparison works as an exclusive or: with `file` true it accepts a part that has a
        // file name, with `file` false one that has none. The first match wins, and the pointer is
        // into `req`, so it must not outlive the request.
        if (it->second.filename.empty() != file) {
            return &it->second;
        }
    }
    return nullptr;
}

// With expected_channels 0 the image keeps the channel count reported by the loader; a positive
// value is both asked of the loader and recorded in the result. The mask is read with 1, the
// uploaded images with 0. The pixel buffer is not freed here because it is handed to `out`.
bool decode_upload(const std::string& bytes, int expected_channels, TavrinImageOwner& out) {
    int width = 0;
    int height = 0;
    int channels = 0;
    uint8_t* pixels =
        load_image_from_memory(bytes.data(), bytes.size(), width, height, channels, 0, 0, expected_channels);
    if (pixels == nullptr) {
        return false;
    }
    out = TavrinImageOwner(static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                           static_cast<uint32_t>(expected_channels > 0 ? expected_channels : channels), pixels);
    return true;
}

// Works in two passes over the uploads: first every header goes through the budget, and only after
// the text fields have been accepted are the pixels decoded. Keeping that order means a request
// that will be refused costs no decoding.
void handle_edits(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res) {
    RouteEntry entry;
    entry.mode_first = true;
    entry.multipart = true;
    entry.parse_error = "invalid request";
    serve_route(runtime, req, res, entry, [&](const json&) {
        const httplib::MultipartFormData* prompt_part = first_part(req, "prompt", false);
        const std::string prompt = prompt_part != nullptr ? prompt_part->content : std::string();
        if (prompt.empty()) {
            send_error(res, 400, "prompt required");
            return;
        }
        // Pointers into the request's own parts, so large uploads are not copied; they stay valid
        // because `req` outlives this callback.
        std::vector<const std::string*> uploads;
        {
            const auto range = req.files.equal_range("image[]");
            for (auto it = range.first; it != range.second; ++it) {
                if (!it->second.filename.empty()) {
                    uploads.push_back(&it->second.content);
                }
            }
        }
        // A single "image" file is used only when no "image[]" file came; the two names are never
        // combined.
        if (uploads.empty()) {
            if (const httplib::MultipartFormData* single = first_part(req, "image", true)) {
                uploads.push_back(&single->content);
            }
        }
        if (uploads.empty()) {
            send_error(res, 400, "at least one image[] required");
            return;
        }
        const httplib::MultipartFormData* mask_part = first_part(req, "mask", true);
        // Sizes from the headers before anything is decoded.
        std::string reason = too_many_ref_images("image[]", uploads.size());
        if (!reason.empty()) {
            send_error(res, 400, "invalid image", reason);
            return;
        }
        UploadBudget budget;
        // The loop runs one step past the images to take the mask last. With two uploads, 0 and 1
        // are images and 2 is the mask, so `mask` must be tested before uploads[i] is read.
        for (size_t i = 0; i <= uploads.size(); ++i) {
            const bool mask = i == uploads.size();
            if (mask && mask_part == nullptr) {
                break;
            }
            const std::string what = mask ? "the mask" : "uploaded image " + std::to_string(i);
            const UploadBudget::Verdict verdict = budget.admit(what, mask ? mask_part->content : *uploads[i], reason);
            if (verdict != UploadBudget::Verdict::ok) {
                send_error(
                    res, 400,
                    verdict == UploadBudget::Verdict::too_large ? "invalid image" : what + " could not be decoded",
                    reason);
                return;
            }
        }
        // A null result means the field was not sent, which differs from an empty one: an empty
        // "size" still goes to parse_size, which accepts it.
        auto text_field = [&](const char* name) -> const std::string* {
            const httplib::MultipartFormData* part = first_part(req, name, false);
            return part != nullptr ? &part->content : nullptr;
        };
        int batch_count = 1;
        if (const std::string* n = text_field("n")) {
            // A count that cannot be parsed falls back to 1 instead of refusing the request; the
            // reset is there in case the parser has already written something. The compression
            // field below is treated the same way, with 100.
            if (!parse_int_prefix(*n, batch_count)) {
                batch_count = 1;
            }
        }
        // -1 marks the size as unset, which lets the uploaded images supply it when the client
        // sends no size or "auto".
        int width = -1;
        int height = -1;
        if (const std::string* size = text_field("size")) {
            std::string size_error;
            if (!parse_size(*size, width, height, size_error)) {
                send_error(res, 400, "invalid size", size_error);
                return;
            }
        }
        const std::string* format_field = text_field("output_format");
        const std::string output_format = format_field != nullptr ? *format_field : "png";
        if (const std::string* response_format = text_field("response_format");
            response_format != nullptr && *response_format != kServedResponseFormat) {
            send_error(res, 400, kResponseFormatError);
            return;
        }
        int output_compression = 100;
        if (const std::string* compression = text_field("output_compression")) {
            if (!parse_int_prefix(*compression, output_compression)) {
                output_compression = 100;
            }
        }

        ImgGenJobRequest request;
        request.gen_params = *runtime.default_gen_params;
        TavrinGenerationParams& gen = request.gen_params;
        std::string error;
        if (!assign_output_options(request, output_format, output_compression, error)) {
            send_error(res, 400, error);
            return;
        }
        gen.prompt = prompt;
        gen.width = width;
        gen.height = height;
        gen.batch_count = batch_count;
        const std::string extra_args = extract_and_remove_extra_args(gen.prompt);

        for (size_t i = 0; i < uploads.size(); ++i) {
            TavrinImageOwner image;
            if (!decode_upload(*uploads[i], 0, image)) {
                send_error(res, 400, "uploaded image " + std::to_string(i) + " could not be decoded");
                return;
            }
            const tavrin_image_t& view = image.get();
            // Called for each upload in order, so the first image gets the first chance to set the
            // size and an explicit size has priority over them all.
            gen.set_width_and_height_if_unset(static_cast<int>(view.width), static_cast<int>(view.height));
            // The first upload serves twice, as the init image and as the first reference. The
            // copy must be made before the move below, which gives the pixels away.
            if (gen.ref_images.empty()) {
                gen.init_image = image;  // a copy with a buffer of its own
                if (gen.init_image.empty()) {
                    send_error(res, 400, "could not allocate init image");
                    return;
                }
            }
            gen.ref_images.push_back(std::move(image));
        }
        if (mask_part != nullptr) {
            TavrinImageOwner mask;
            if (!decode_upload(mask_part->content, 1, mask)) {
                send_error(res, 400, "the mask could not be decoded");
                return;
            }
            gen.set_width_and_height_if_unset(static_cast<int>(mask.get().width), static_cast<int>(mask.get().height));
            gen.mask_image = std::move(mask);
        } else {
            // This needs the resolved size, so it has to follow the upload loop, where that size
            // may have been set.
            gen.mask_image = TavrinImageOwner(static_cast<uint32_t>(gen.get_resolved_width()),
                                              static_cast<uint32_t>(gen.get_resolved_height()), 1, nullptr);
        }
        finish_generation(runtime, request, extra_args, res);
    });
}

}  // namespace

void register_openai_api_endpoints(httplib::Server& server, ServerRuntime& runtime) {
    // The handlers copy this pointer, not the runtime, so the runtime must outlive the server.
    ServerRuntime* rt = &runtime;
    server.Get("/v1/models", [](const httplib::Request&, httplib::Response& res) {
        send_json(res, 200,
                  {{"data", json::array({{{"id", "tavrin-local"}, {"object", "model"}, {"owned_by", "local"}}})}});
    });
    server.Post("/v1/images/generations",
                [rt](const httplib::Request& req, httplib::Response& res) { handle_generations(*rt, req, res); });
    server.Post("/v1/images/edits",
                [rt](const httplib::Request& req, httplib::Response& res) { handle_edits(*rt, req, res); });
}
