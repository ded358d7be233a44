// Reading a generation request's JSON into the record, and base64 image payloads.
#include <cfloat>
#include <cstdint>
#include <limits>

#include <nlohmann/json.hpp>

#include "common/generation_params.h"
#include "common/log_printer.h"
#include "common/media_io.h"
#include "core/base/json_limits.h"

using json = nlohmann::json;

namespace {

// Requests are flat: a few objects inside the top level. Deeper text only serves to make the
// parser and the destructor work hard.
constexpr int kMaxRequestNesting = 32;

// Each reader leaves its target alone when the key is absent, and fails (after a message) when the
// value has the right type but cannot be represented. A value of another JSON type is passed over,
// or, in a strict reader, fails naming the key. Failures store their message in `problem` (the first
// one) when it is set; nested objects are read by children whose key names carry the path
// ("sample_params.sample_steps").
class Reader {
public:
    Reader(const json& object, bool strict, std::string* problem, std::string prefix = {})
        : object_(object), strict_(strict), problem_(problem), prefix_(std::move(prefix)) {}

    // The prefix comes from name(), so paths grow with each level: "sample_params." becomes
    // "sample_params.guidance." and then "sample_params.guidance.slg.". The child shares
    // strictness and the problem string, so a nested failure reaches the request's message
    // directly.
    Reader child(const json& object, const char* key) const {
        return Reader(object, strict_, problem_, name(key) + ".");
    }
    bool strict() const { return strict_; }

    // Logs the message and keeps it as the request's problem; false.
    bool fail(const std::string& message) const {
        // Every failure is logged, but only the first is stored. A later, more general message
        // therefore cannot replace the one that names the offending key.
        FE_LOG_ERROR("error: %s", message.c_str());
        if (problem_ != nullptr && problem_->empty()) {
            *problem_ = message;
        }
        return false;
    }
    std::string name(const char* key) const { return prefix_ + key; }

    bool string(const char* key, std::string& out) const {
        const json* v = find(key);
        if (v != nullptr && v->is_string()) {
            out = v->get<std::string>();
        } else if (v != nullptr) {
            return wrong_type(key, "a string");
        }
        return true;
    }

    bool boolean(const char* key, bool& out) const {
        const json* v = find(key);
        if (v != nullptr && v->is_boolean()) {
            out = v->get<bool>();
        } else if (v != nullptr) {
            return wrong_type(key, "true or false");
        }
        return true;
    }

    // A JSON integer in int32 range; `min_value` refuses smaller ones (negative sizes).
    bool integer(const char* key, int32_t& out, int64_t min_value = INT32_MIN) const {
        // integer64 does the type check and the int64 range check; this method then narrows the
        // result to int32.
        int64_t v = 0;
        if (!integer64(key, v)) {
            return false;
        }
        // In a lenient reader integer64 also returns true for an absent key or a value of another
        // type, with v still 0. Without this second look, that 0 would overwrite the caller's
        // value.
        const json* j = find(key);
        if (j == nullptr || !j->is_number_integer()) {
            return true;
        }
        // Range failures refuse the request even in a lenient reader. With min_value 1, as for
        // width, a 0 is refused, and 3000000000 is refused because it exceeds INT32_MAX.
        if (v < min_value || v > INT32_MAX) {
            return fail(name(key) + " is out of range: " + j->dump());
        }
        out = static_cast<int32_t>(v);
        return true;
    }

    // A JSON integer in int64 range (seeds up to 2^63 - 1).
    bool integer64(const char* key, int64_t& out) const {
        const json* v = find(key);
        if (v == nullptr) {
            return true;
        }
        if (!v->is_number_integer()) {
            return wrong_type(key, "an integer");
        }
        // The parser stores non-negative integers as unsigned, so they are compared as uint64_t
        // before the cast. Read straight into int64_t, 9223372036854775808 (2^63) would turn
        // negative instead of being refused.
        if (v->is_number_unsigned()) {
            const uint64_t u = v->get<uint64_t>();
            if (u > static_cast<uint64_t>(INT64_MAX)) {
                return fail(name(key) + " is out of range: " + v->dump());
            }
            out = static_cast<int64_t>(u);
        } else {
            out = v->get<int64_t>();
        }
        return true;
    }

    // Any JSON number within the range of float.
    bool number(const char* key, float& out) const {
        const json* v = find(key);
        if (v == nullptr) {
            return true;
        }
        if (!v->is_number()) {
            return wrong_type(key, "a number");
        }
        return to_float(key, *v, out);
    }

    // An array of numbers replacing `out` whole.
    bool number_array(const char* key, std::vector<float>& out) const {
        const json* v = find(key);
        if (v == nullptr) {
            return true;
        }
        if (!v->is_array()) {
            return wrong_type(key, "an array of numbers");
        }
        // Values are gathered in a local vector and moved out only when the whole array has been
        // read, so a bad element leaves `out` as it was. An empty array empties `out`.
        std::vector<float> values;
        for (const json& item : *v) {
            float f = 0.0f;
            // Leniency covers the type of the array itself, not of its elements: a string among
            // the numbers fails in both kinds of reader.
            if (!item.is_number()) {
                return fail(name(key) + " must hold numbers only");
            }
            if (!to_float(key, item, f)) {
                return false;
            }
            values.push_back(f);
        }
        out = std::move(values);
        return true;
    }

    // An array of int32 integers replacing `out` whole.
    bool integer_array(const char* key, std::vector<int32_t>& out) const {
        const json* v = find(key);
        if (v == nullptr) {
            return true;
        }
        if (!v->is_array()) {
            return wrong_type(key, "an array of integers");
        }
        std::vector<int32_t> values;
        for (const json& item : *v) {
            // Unsigned items are tested as uint64_t first. Otherwise 18446744073709551615 would
            // read as -1 in int64_t and pass the int32 range. Once this test passes, the int64_t
            // read below cannot change the value.
            if (!item.is_number_integer() ||
                (item.is_number_unsigned() ? item.get<uint64_t>() > static_cast<uint64_t>(INT32_MAX)
                                           : (item.get<int64_t>() < INT32_MIN || item.get<int64_t>() > INT32_MAX))) {
                return fail(name(key) + " must hold 32-bit integers only");
            }
            values.push_back(static_cast<int32_t>(item.get<int64_t>()));
        }
        out = std::move(values);
        return true;
    }

    // `out` is the object under `key`, or null when the key is absent (or, leniently, of another type).
    bool object(const char* key, const json*& out) const {
        const json* v = find(key);
        // `out` is written on every call, so a caller may reuse one pointer for several keys
        // without seeing the previous object. A JSON null counts as another type: skipped when
        // lenient, refused when strict.
        out = v != nullptr && v->is_object() ? v : nullptr;
        return v == nullptr || v->is_object() || wrong_type(key, "an object");
    }

    // The pointer refers into the document that is being read, so it is valid only while that
    // document lives unchanged. Null means the key is absent; a key holding JSON null still gives
    // a pointer.
    const json* find(const char* key) const {
        auto it = object_.find(key);
        return it == object_.end() ? nullptr : &*it;
    }

private:
    // Strictness takes effect here, and in read_name for unknown names. Returning true in a
    // lenient reader makes the calling method report success with its target untouched.
    bool wrong_type(const char* key, const char* wanted) const {
        return strict_ ? fail(name(key) + " must be " + wanted) : true;
    }

    bool to_float(const char* key, const json& v, float& out) const {
        const double d = v.get<double>();
        // The range is tested in double, before narrowing: 1e39 is a valid double but exceeds
        // FLT_MAX (about 3.4e38). The negated form also refuses NaN, for which both comparisons
        // are false.
        if (!(d >= -FLT_MAX && d <= FLT_MAX)) {
            return fail(name(key) + " is out of range: " + v.dump());
        }
        out = static_cast<float>(d);
        return true;
    }

    // Held by reference, not copied: the JSON object must outlive the reader and every child made
    // from it.
    const json& object_;
    bool strict_;
    // May be null, in which case failures are only logged.
    std::string* problem_;
    // Empty at the top level, otherwise the path of the enclosing objects with a trailing dot,
    // ready to have a key appended.
    std::string prefix_;
};

// A sample method or scheduler by name; a name outside the table leaves the field alone, or fails in a
// strict reader.
template <typename Value>
bool read_name(const Reader& r, const char* key, Value& out, Value (*parse)(const char*), Value unknown,
               const char* what) {
    std::string name;
    const json* v = r.find(key);
    if (v == nullptr) {
        return true;
    }
    if (!r.string(key, name)) {
        return false;
    }
    // A lenient r.string() succeeds on a non-string and leaves `name` empty. Stopping here keeps
    // that empty text from being looked up as if the request had supplied it.
    if (!v->is_string()) {
        return true;
    }
    // `unknown` is the value `parse` returns for a name it does not know, such as
    // SAMPLE_METHOD_COUNT. It must match the parser passed in, or unknown names would be stored as
    // real choices.
    const Value value = parse(name.c_str());
    if (value != unknown) {
        out = value;
        return true;
    }
    return r.strict() ? r.fail(r.name(key) + " '" + name + "' is not a " + what) : true;
}

// Serves both the main and the high-noise block, which differ only in the targets passed in.
// Fields are written as they are read, so a failure part way leaves the earlier ones changed.
bool read_sample_params(const Reader& r, tavrin_sample_params_t& params, std::string& extra_args,
                        std::vector<int32_t>& skip_layers, std::vector<float>* custom_sigmas) {
    if (!r.integer("sample_steps", params.sample_steps) || !r.number("eta", params.eta) ||
        !r.integer("shifted_timestep", params.shifted_timestep) || !r.number("flow_shift", params.flow_shift) ||
        !r.string("extra_sample_args", extra_args)) {
        return false;
    }
    // Null for the high-noise block, which has no sigma list of its own: a "custom_sigmas" key
    // there is not read and raises no error, even in a strict reader.
    if (custom_sigmas != nullptr && !r.number_array("custom_sigmas", *custom_sigmas)) {
        return false;
    }
    if (!read_name(r, "sample_method", params.sample_method, str_to_sample_method, SAMPLE_METHOD_COUNT,
                   "sample method") ||
        !read_name(r, "scheduler", params.scheduler, str_to_scheduler, SCHEDULER_COUNT, "scheduler")) {
        return false;
    }
    const json* guidance = nullptr;
    if (!r.object("guidance", guidance)) {
        return false;
    }
    if (guidance != nullptr) {
        const Reader g = r.child(*guidance, "guidance");
        if (!g.number("txt_cfg", params.guidance.txt_cfg) || !g.number("img_cfg", params.guidance.img_cfg) ||
            !g.number("distilled_guidance", params.guidance.distilled_guidance)) {
            return false;
        }
        const json* slg = nullptr;
        if (!g.object("slg", slg)) {
            return false;
        }
        if (slg != nullptr) {
            const Reader s = g.child(*slg, "slg");
            if (!s.integer_array("layers", skip_layers) || !s.number("layer_start", params.guidance.slg.layer_start) ||
                !s.number("layer_end", params.guidance.slg.layer_end) ||
                !s.number("scale", params.guidance.slg.scale)) {
                return false;
            }
        }
    }
    return true;
}

// Accepts one rule string as it is, or an array joined with ';', so ["a", "b"] becomes "a;b" and
// an empty array gives an empty string. It takes no Reader, so any other type, null included,
// fails whatever the strictness. `out` changes only on success.
bool apply_image_preprocess(const json& value, std::string& out) {
    if (value.is_string()) {
        out = value.get<std::string>();
        return true;
    }
    if (!value.is_array()) {
        FE_LOG_ERROR("image_preprocess must be a string or array of strings");
        return false;
    }
    std::string joined;
    // A flag rather than a test for empty `joined`, so that an empty first rule still gets its
    // separator: ["", "b"] gives ";b".
    bool first = true;
    for (const json& item : value) {
        if (!item.is_string()) {
            FE_LOG_ERROR("image_preprocess must contain rule strings");
            return false;
        }
        if (!first) {
            joined += ';';
        }
        joined += item.get<std::string>();
        first = false;
    }
    out = std::move(joined);
    return true;
}

// An absent key keeps the list, while null or an empty array clears it. Unlike the scalar readers,
// this refuses a wrong type even when lenient.
bool read_image_list(const Reader& r, const char* key, int channels, std::vector<TavrinImageOwner>& list) {
    const json* value = r.find(key);
    if (value == nullptr) {
        return true;
    }
    if (value->is_null()) {
        list.clear();
        return true;
    }
    if (!value->is_array()) {
        FE_LOG_ERROR("invalid input image array");
        return r.fail(std::string(key) + " must be an array of base64 images");
    }
    // The old list is dropped before decoding starts. If element 2 fails, the list holds the new
    // images 0 and 1, not the previous contents.
    list.clear();
    for (size_t i = 0; i < value->size(); ++i) {
        const json& item = (*value)[i];
        TavrinImageOwner image;
        // The type test must come first: get_ref throws when the item is not a string.
        if (!item.is_string() || !decode_base64_image(item.get_ref<const std::string&>(), channels, 0, 0, image)) {
            FE_LOG_ERROR("invalid input image array");
            return r.fail(std::string(key) + "[" + std::to_string(i) + "] is not a base64 image that decodes");
        }
        list.push_back(std::move(image));
    }
    return true;
}

// Maps a character of the standard base64 alphabet to its 6-bit value, or gives -1. '=' also gives
// -1, so the decoder has to handle padding and white space before calling this.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') {
        return c - 'A';
    }
    if (c >= 'a' && c <= 'z') {
        return c - 'a' + 26;
    }
    if (c >= '0' && c <= '9') {
        return c - '0' + 52;
    }
    if (c == '+') {
        return 62;
    }
    if (c == '/') {
        return 63;
    }
    return -1;
}

bool is_base64_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

// Collects 6 bits per character and emits three bytes for every four characters, skipping white
// space. Padding may be left out, but if present it must be exact. On failure `out` is empty;
// empty text succeeds with no bytes, so callers that need data must check for that.
bool decode_base64(const std::string& text, std::vector<uint8_t>& out) {
    out.clear();
    // An upper bound that avoids regrowth: whole groups give three bytes each and an unfinished
    // group at most two. Six characters reserve 6 bytes and decode to 4.
    out.reserve(text.size() / 4 * 3 + 3);
    uint32_t group = 0;
    size_t in_group = 0;
    size_t padding = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (is_base64_space(c)) {
            continue;
        }
        if (c == '=') {
            ++padding;
            continue;
        }
        const int v = base64_value(static_cast<unsigned char>(c));
        // Once a '=' has been seen, only more '=' or white space may follow, so two padded texts
        // run together are refused. The logged offset counts skipped white space, and for an image
        // it starts after the comma that ends the prefix.
        if (v < 0 || padding > 0) {
            FE_LOG_ERROR("error: invalid base64 data: unexpected character at offset %zu", i);
            out.clear();
            return false;
        }
        // Four 6-bit values fill 24 bits, first character highest. "TWFu" is 19, 22, 5, 46, which
        // packs to 0x4D616E and comes out as the bytes 4D 61 6E.
        group = (group << 6) | static_cast<uint32_t>(v);
        if (++in_group == 4) {
            out.push_back(static_cast<uint8_t>(group >> 16));
            out.push_back(static_cast<uint8_t>(group >> 8));
            out.push_back(static_cast<uint8_t>(group));
            group = 0;
            in_group = 0;
        }
    }
    // Padding must complete a group of four that already holds two or three characters. "TQ=="
    // passes (2 + 2), "TQ=" fails (2 + 1), and "TWFu=" fails because no group is open.
    const bool bad_padding = padding > 0 && (in_group < 2 || in_group + padding != 4);
    // One leftover character carries only 6 bits, too few for a byte, so it is an error with or
    // without padding.
    if (in_group == 1 || bad_padding) {
        FE_LOG_ERROR("error: invalid base64 data: truncated or badly padded");
        out.clear();
        return false;
    }
    // Two leftover characters hold 12 bits, of which the low 4 are dropped: "TQ" is 19 and 16, or
    // 1232, and 1232 >> 4 is 77, the byte 'M'. Three hold 18 bits, giving two bytes and dropping
    // the low 2. The dropped bits are not checked for zero.
    if (in_group == 2) {
        out.push_back(static_cast<uint8_t>(group >> 4));
    } else if (in_group == 3) {
        out.push_back(static_cast<uint8_t>(group >> 10));
        out.push_back(static_cast<uint8_t>(group >> 2));
    }
    return true;
}

// Decodes bare base64 or a data URI into an image. `result` is assigned only at the end, so it
// keeps its previous image on failure.
bool decode_base64_image(const std::string& text, int channels, int width, int height, TavrinImageOwner& result) {
    // Everything up to the first comma is dropped, as in "data:image/png;base64,....". The comma
    // is not a base64 character, so bare base64 is never cut short by this.
    const size_t comma = text.find(',');
    const std::string payload = comma == std::string::npos ? text : text.substr(comma + 1);
    std::vector<uint8_t> bytes;
    // Empty text decodes successfully to no bytes, so it is refused here before the loader is
    // called.
    if (!decode_base64(payload, bytes) || bytes.empty()) {
        return false;
    }
    int w = 0;
    int h = 0;
    int c = 0;
    uint8_t* pixels = load_image_from_memory(reinterpret_cast<const char*>(bytes.data()), bytes.size(), w, h, c, width,
                                             height, channels);
    if (pixels == nullptr) {
        return false;
    }
    // The owner takes over the pixel buffer, so it must not be freed here. The dimensions are
    // those the loader reported, not the requested ones.
    result = TavrinImageOwner(static_cast<uint32_t>(w), static_cast<uint32_t>(h), static_cast<uint32_t>(c), pixels);
    return true;
}

bool TavrinGenerationParams::parse_image_preprocess_json(const std::string& json_text) {
    if (!json_nesting_within(json_text.data(), json_text.size(), kMaxRequestNesting)) {
        FE_LOG_ERROR("image_preprocess must be a string or array of strings");
        return false;
    }
    // With exceptions off, malformed text gives a discarded value. That is neither a string nor an
    // array, so apply_image_preprocess refuses it with its usual message and no separate check is
    // needed.
    const json value = json::parse(json_text, nullptr, false);
    return apply_image_preprocess(value, image_preprocess);
}

// Checks nesting on the raw text before any tree is built, then parses and hands the tree to
// from_json. Failures up to that point leave the record untouched.
bool TavrinGenerationParams::from_json_str(const std::string& json_text, const LoraResolver& resolve_lora,
                                           std::string* problem, bool strict) {
    std::string ignored;
    std::string& why = problem != nullptr ? *problem : ignored;
    // Cleared first so that a message from an earlier call cannot pass for this one's. from_json
    // clears it again and applies the same fallback when `problem` is null.
    why.clear();
    if (!json_nesting_within(json_text.data(), json_text.size(), kMaxRequestNesting)) {
        FE_LOG_ERROR("json parse failed %s", json_text.c_str());
        why = "the JSON nests deeper than " + std::to_string(kMaxRequestNesting) + " levels";
        return false;
    }
    const json root = json::parse(json_text, nullptr, false);
    if (root.is_discarded()) {
        FE_LOG_ERROR("json parse failed %s", json_text.c_str());
        why = "the text is not valid JSON";
        return false;
    }
    return from_json(root, resolve_lora, problem, strict);
}

// Copies the keys present in the request over the current values; absent keys keep theirs. Fields
// are written as they are read, in the order below, so a false return can leave the record partly
// updated.
bool TavrinGenerationParams::from_json(const json& root, const LoraResolver& resolve_lora, std::string* problem,
                                       bool strict) {
    // A stand-by target that lets the code below write `why` without testing `problem` for null
    // each time.
    std::string ignored;
    std::string& why = problem != nullptr ? *problem : ignored;
    why.clear();
    try {
        if (!root.is_object()) {
            return true;
        }
        const Reader r(root, strict, &why);
        if (const json* pre = r.find("image_preprocess")) {
            if (!apply_image_preprocess(*pre, image_preprocess)) {
                why = "image_preprocess must be a rule string or an array of rule strings";
                return false;
            }
        }

        // The && chain stops at the first failure, so its order decides which of several bad keys
        // is reported. Width and height must be at least 1; the other integers here have no lower
        // limit beyond their type, so negative values pass.
        const bool scalars_ok =
            r.string("prompt", prompt) && r.string("negative_prompt", negative_prompt) &&
            r.string("ad_model", ad_model_path) && r.string("ad_prompt", ad_prompt) &&
            r.string("ad_negative_prompt", ad_negative_prompt) && r.string("extra_ad_args", extra_ad_args) &&
            r.string("cache_mode", cache_mode) && r.string("cache_option", cache_option) &&
            r.string("scm_mask", scm_mask) && r.string("ref_image_args", ref_image_args) &&
            r.integer("clip_skip", clip_skip) && r.integer("width", width, 1) && r.integer("height", height, 1) &&
            r.integer("batch_count", batch_count) && r.integer("qwen_image_layers", qwen_image_layers) &&
            r.integer("video_frames", video_frames) && r.integer("fps", fps) &&
            r.integer("upscale_repeats", upscale_repeats) && r.integer64("seed", seed) &&
            r.number("strength", strength) && r.number("control_strength", control_strength) &&
            r.number("ip_adapter_strength", ip_adapter_strength) && r.number("moe_boundary", moe_boundary) &&
            r.number("vace_strength", vace_strength) && r.boolean("increase_ref_index", increase_ref_index) &&
            r.boolean("embed_image_metadata", embed_image_metadata);
        if (!scalars_ok) {
            return false;
        }

        const json* hires = nullptr;
        if (!r.object("hires", hires)) {
            return false;
        }
        // The hires target sizes accept 0, unlike the main width and height, but refuse negative
        // values.
        if (hires != nullptr) {
            const Reader h = r.child(*hires, "hires");
            if (!h.boolean("enabled", hires_enabled) || !h.string("upscaler", hires_upscaler) ||
                !h.number("scale", hires_scale) || !h.integer("target_width", hires_target_width, 0) ||
                !h.integer("target_height", hires_target_height, 0) || !h.integer("steps", hires_steps) ||
                !h.number("denoising_strength", hires_denoising_strength) ||
                !h.number_array("custom_sigmas", hires_custom_sigmas) ||
                !h.integer("upscale_tile_size", hires_upscale_tile_size)) {
                return false;
            }
        }
        const json* sp = nullptr;
        if (!r.object("sample_params", sp) ||
            (sp != nullptr && !read_sample_params(r.child(*sp, "sample_params"), sample_params, extra_sample_args,
                                                  skip_layers, &custom_sigmas))) {
            return false;
        }
        // `sp` is reused: object() resets it to null when this key is absent, so the main block
        // cannot be applied a second time as the high-noise one.
        if (!r.object("high_noise_sample_params", sp) ||
            (sp != nullptr && !read_sample_params(r.child(*sp, "high_noise_sample_params"), high_noise_sample_params,
                                                  high_noise_extra_sample_args, high_noise_skip_layers, nullptr))) {
            return false;
        }
        const json* tiling = nullptr;
        if (!r.object("vae_tiling_params", tiling)) {
            return false;
        }
        if (tiling != nullptr) {
            const Reader t = r.child(*tiling, "vae_tiling_params");
            if (!t.boolean("enabled", vae_tiling_params.enabled) ||
                !t.boolean("temporal_tiling", vae_tiling_params.temporal_tiling) ||
                !t.integer("tile_size_w", vae_tiling_params.tile_size_w, 0) ||
                !t.integer("tile_size_h", vae_tiling_params.tile_size_h, 0) ||
                !t.number("target_overlap", vae_tiling_params.target_overlap) ||
                !t.number("rel_size_w", vae_tiling_params.rel_size_w) ||
                !t.number("rel_size_h", vae_tiling_params.rel_size_h) ||
                !t.string("extra_tiling_args", extra_tiling_args)) {
                return false;
            }
        }

        if (const json* loras = r.find("lora")) {
            auto invalid = [&](const std::string& detail) {
                FE_LOG_ERROR("invalid lora");
                why = detail;
                return false;
            };
            if (!loras->is_array()) {
                return invalid("lora must be an array of objects");
            }
            // A "lora" key replaces both maps together, so an empty array removes every LoRA,
            // while a request without the key keeps them. An entry that fails later leaves the
            // maps holding only the entries before it.
            lora_map.clear();
            high_noise_lora_map.clear();
            for (const json& entry : *loras) {
                if (!entry.is_object()) {
                    return invalid("lora must be an array of objects");
                }
                // Lenient and without a problem string because the types are checked just below,
                // whatever the request's strictness. Failures are reported through invalid(),
                // which names the LoRA instead of a bare key.
                const Reader e(entry, false, nullptr);
                const json* path = e.find("path");
                const json* multiplier_value = e.find("multiplier");
                const json* high_noise_value = e.find("is_high_noise");
                if ((path != nullptr && !path->is_string()) ||
                    (multiplier_value != nullptr && !multiplier_value->is_number()) ||
                    (high_noise_value != nullptr && !high_noise_value->is_boolean())) {
                    return invalid(
                        "a lora entry holds \"path\" (a string), \"multiplier\" (a number) and \"is_high_noise\" "
                        "(true or false)");
                }
                const std::string name = path != nullptr ? path->get<std::string>() : std::string();
                if (name.empty()) {
                    return invalid("a lora entry needs a \"path\"");
                }
                // Without a resolver the name is used as the path unchanged. With one, an empty
                // result means the name is unknown and the request is refused.
                const std::string full_path = resolve_lora ? resolve_lora(name) : name;
                if (full_path.empty()) {
                    return invalid("lora '" + name + "' is not in the LoRA list");
                }
                // The multiplier defaults to 1 and the entry to the normal map. Multipliers for
                // the same resolved path in the same map add up: entries of 0.5 and 0.25 give
                // 0.75.
                float multiplier = 1.0f;
                bool is_high_noise = false;
                if (!e.number("multiplier", multiplier) || !e.boolean("is_high_noise", is_high_noise)) {
                    return invalid("lora '" + name + "' has a multiplier out of range");
                }
                (is_high_noise ? high_noise_lora_map : lora_map)[full_path] += multiplier;
            }
        }

        struct SingleImage {
            const char* key;
            int channels;
            TavrinImageOwner* owner;
        };
        // Each row gives the key, the channel count handed to the decoder (and to reset() for
        // null), and the member to fill.
        const SingleImage single_images[] = {
            {"init_image", 0, &init_image},
            {"end_image", 3, &end_image},
            {"mask_image", 1, &mask_image},
            {"control_image", 3, &control_image},
            {"ip_adapter_image", 3, &ip_adapter_image},
        };
        for (const SingleImage& image : single_images) {
            const json* value = r.find(image.key);
            if (value == nullptr) {
                continue;
            }
            // Null removes an image explicitly, whereas an absent key keeps the current one. Any
            // other non-string value is refused even in a lenient read.
            if (value->is_null()) {
                image.owner->reset(static_cast<uint32_t>(image.channels));
                continue;
            }
            if (!value->is_string() ||
                !decode_base64_image(value->get_ref<const std::string&>(), image.channels, 0, 0, *image.owner)) {
                FE_LOG_ERROR("invalid %s", image.key);
                why = std::string(image.key) + " is not a base64 image that decodes";
                return false;
            }
        }
        return read_image_list(r, "ref_images", 0, ref_images) &&
               read_image_list(r, "control_frames", 3, control_frames);
    } catch (const std::exception& e) {
        // Nothing above is expected to throw; a library error still ends as a refused request.
        FE_LOG_ERROR("error: cannot read the request: %s", e.what());
        why = std::string("cannot read the request: ") + e.what();
        return false;
    }
}
