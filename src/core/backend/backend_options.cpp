/*
 * Parses and checks the comma-separated texts that assign a backend, or a feature mode, to each
 * module. A single parser splits a text into a default and per-module entries; the flash attention
 * and convolution parsers run it on each piece and then restrict the values and modules. The
 * manager parses its three texts with the same parser, stores them and then checks them, because
 * validation reads the stored members. Parsing tests the form of a text and the module names,
 * while validation tests whether the backends exist. Errors go through an optional string, and the
 * first failure ends the work.
 */
#include "core/backend/backend_options.h"

#include <initializer_list>
#include <utility>

#include "core/base/util.h"

namespace {

// The error text is optional: with a null pointer the message is dropped and the caller still
// learns of the failure from the return value.
void set_error(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

struct ModuleAliases {
    TavrinBackendModule module;
    std::initializer_list<const char*> keys;
};

// Keys after lower-casing and dropping '-' and '_'.
const ModuleAliases kModuleAliases[] = {
    {TavrinBackendModule::diffusion, {"diffusion", "unet", "dit", "model"}},
    {TavrinBackendModule::te,
     {"te", "clip", "text", "textencoder", "textencoders", "conditioner", "cond", "llm", "t5", "t5xxl"}},
    {TavrinBackendModule::clip_vision, {"clipvision", "vision"}},
    {TavrinBackendModule::vae, {"vae", "firststage", "autoencoder", "tae"}},
    {TavrinBackendModule::controlnet, {"controlnet", "control"}},
    {TavrinBackendModule::photomaker, {"photomaker", "photomakerid", "pmid", "photo"}},
    {TavrinBackendModule::upscaler, {"upscaler", "esrgan", "hires"}},
    {TavrinBackendModule::detector, {"detector", "adetailer", "yolo"}},
    {TavrinBackendModule::audio_encoder, {"audioencoder", "audio"}},
};

// The comparison is exact, so "ON" is rejected although module keys ignore case.
bool parse_on_off_auto(const std::string& value, const char* feature, std::string* error) {
    if (value == "on" || value == "off" || value == "auto") {
        return true;
    }
    set_error(error, std::string("invalid ") + feature + " mode '" + value + "': expected on, off, or auto");
    return false;
}

// Parses each comma piece on its own, so that its default and module entries can be checked and
// merged one by one; a later piece overrides an earlier one. "on,vae=off" gives the default "on"
// and "off" for the autoencoder. The result is built aside, so `*out` is unchanged on failure.
bool parse_feature_modes(const std::string& text, const char* feature,
                         std::initializer_list<TavrinBackendModule> configurable, TavrinBackendAssignment* out,
                         std::string* error) {
    if (out == nullptr) {
        return false;
    }
    TavrinBackendAssignment working;
    // The mode that holds when the text is empty or sets no default.
    working.default_spec = "auto";
    const std::vector<std::string> pieces =
        tavrin::trim(text).empty() ? std::vector<std::string>{} : tavrin::split_string(text, ',');
    for (const std::string& piece : pieces) {
        TavrinBackendAssignment item;
        if (!tavrin_parse_backend_assignment(piece, &item, error)) {
            return false;
        }
        // A piece without a default leaves this empty and must not reset one set by an earlier
        // piece. Blank pieces pass through here with no effect.
        if (!item.default_spec.empty()) {
            if (!parse_on_off_auto(item.default_spec, feature, error)) {
                return false;
            }
            working.default_spec = item.default_spec;
        }
        for (int32_t m = 0; m < TAVRIN_BACKEND_MODULE_COUNT; ++m) {
            const auto module = static_cast<TavrinBackendModule>(m);
            auto it = item.module_specs.find(module);
            if (it == item.module_specs.end()) {
                continue;
            }
            bool allowed = false;
            for (TavrinBackendModule c : configurable) {
                allowed = allowed || c == module;
            }
            // A module the feature does not support is an error rather than being ignored, even if
            // its value is "auto".
            if (!allowed) {
                set_error(error, std::string(feature) + " is not configurable for module '" +
                                     tavrin_backend_module_name(module) + "'");
                return false;
            }
            if (!parse_on_off_auto(it->second, feature, error)) {
                return false;
            }
            working.module_specs[module] = it->second;
        }
    }
    *out = std::move(working);
    return true;
}

bool check_backend_token(const std::string& word, std::string* error) {
    if (is_default_backend_token(word)) {
        return true;
    }
    // Tested before the device lookup, so the message explains that "disk" is valid for weights
    // instead of reporting an unknown backend.
    if (tavrin::to_lower_ascii(tavrin::trim(word)) == "disk") {
        set_error(error, "backend 'disk' is only supported by params_backend");
        return false;
    }
    // A word is accepted if either lookup knows it: as a resolvable device name or as a registry
    // name.
    if (!tavrin_backend_resolve_name(word).empty() || find_device_by_registry_name(word) != nullptr) {
        return true;
    }
    set_error(error, "backend '" + word + "' was not found");
    return false;
}

// Accepts one backend word or several joined with '&'. A default token is fine on its own but not
// inside a list, where each entry has to name a backend.
bool check_device_list(const std::string& spec, std::string* error) {
    if (spec.find('&') == std::string::npos) {
        return check_backend_token(spec, error);
    }
    const std::vector<std::string> entries = split_device_list(spec);
    if (entries.empty()) {
        set_error(error, "invalid backend device list '" + spec + "'");
        return false;
    }
    for (const std::string& entry : entries) {
        if (is_default_backend_token(entry)) {
            set_error(error, "default backend token is not allowed in a device list '" + spec + "'");
            return false;
        }
        if (!check_backend_token(entry, error)) {
            return false;
        }
    }
    return true;
}

// Weights may be kept on disk, which a compute backend may not be, but they take a single place: a
// text with '&' is refused even if each part is valid.
bool check_params_backend(const std::string& spec, std::string* error) {
    if (tavrin::to_lower_ascii(tavrin::trim(spec)) == "disk") {
        return true;
    }
    if (spec.find('&') != std::string::npos) {
        set_error(error, "params_backend does not accept device lists ('" + spec + "')");
        return false;
    }
    return check_backend_token(spec, error);
}

bool check_split_mode(const std::string& spec, std::string* error) {
    const std::string w = tavrin::to_lower_ascii(tavrin::trim(spec));
    // Empty means that no split mode was given and is accepted.
    if (w.empty() || w == "layer" || w == "row") {
        return true;
    }
    set_error(error, "invalid split mode '" + spec + "' (expected layer or row)");
    return false;
}

// Applies `check` to the module entries and leaves the default to the caller. Modules are visited
// in enum order and the first failure stops the loop, so `error` describes the failing module with
// the lowest number.
bool check_entries(const TavrinBackendAssignment& a, bool (*check)(const std::string&, std::string*),
                   std::string* error) {
    for (int32_t m = 0; m < TAVRIN_BACKEND_MODULE_COUNT; ++m) {
        auto it = a.module_specs.find(static_cast<TavrinBackendModule>(m));
        if (it != a.module_specs.end() && !check(it->second, error)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool tavrin_backend_module_from_key(const std::string& key, TavrinBackendModule* module) {
    std::string normalized;
    // Case, hyphens and underscores do not matter: "Text-Encoder" and "text_encoder" both become
    // "textencoder" and select the text encoder module.
    for (char c : tavrin::to_lower_ascii(tavrin::trim(key))) {
        if (c != '-' && c != '_') {
            normalized += c;
        }
    }
    for (const ModuleAliases& row : kModuleAliases) {
        for (const char* alias : row.keys) {
            if (normalized == alias) {
                // Passing null just asks whether the key is known. On an unknown key `*module` is
                // left unchanged.
                if (module != nullptr) {
                    *module = row.module;
                }
                return true;
            }
        }
    }
    return false;
}

// Each piece is either a bare value, which sets the default, or `key=value`. "cpu,vae=cuda0" sets
// the default to "cpu" and the autoencoder to "cuda0". `*out` is cleared first and filled while
// parsing, so after a failure it can hold the pieces before the bad one; callers that need all or
// nothing parse into a temporary.
bool tavrin_parse_backend_assignment(const std::string& text, TavrinBackendAssignment* out, std::string* error) {
    if (out == nullptr) {
        return false;
    }
    *out = {};
    if (tavrin::trim(text).empty()) {
        return true;
    }
    for (const std::string& raw : tavrin::split_string(text, ',')) {
        const std::string piece = tavrin::trim(raw);
        // Tolerates stray commas: "cpu,,vae=cpu," parses like "cpu,vae=cpu".
        if (piece.empty()) {
            continue;
        }
        // Splits at the first '=', so any further '=' belongs to the value. A missing side, as in
        // "vae=" or "=cpu", is an error.
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            out->set_default(piece);
            continue;
        }
        const std::string key = tavrin::trim(piece.substr(0, eq));
        const std::string value = tavrin::trim(piece.substr(eq + 1));
        if (key.empty() || value.empty()) {
            set_error(error, "invalid backend assignment '" + piece + "'");
            return false;
        }
        const std::string lower_key = tavrin::to_lower_ascii(key);
        // These keys set the default just as a bare value does, so "all=cpu" and "cpu" mean the
        // same. They are tested before the module lookup, which does not know them.
        if (lower_key == "all" || lower_key == "default" || lower_key == "*") {
            out->set_default(value);
            continue;
        }
        TavrinBackendModule module{};
        if (!tavrin_backend_module_from_key(key, &module)) {
            set_error(error, "unknown backend module '" + key + "'");
            return false;
        }
        out->set_module(module, value);
    }
    return true;
}

bool tavrin_parse_flash_attention_assignment(const std::string& text, TavrinBackendAssignment* out,
                                             std::string* error) {
    return parse_feature_modes(
        text, "flash attention",
        {TavrinBackendModule::diffusion, TavrinBackendModule::te, TavrinBackendModule::clip_vision,
         TavrinBackendModule::vae, TavrinBackendModule::controlnet, TavrinBackendModule::audio_encoder},
        out, error);
}

// Takes fewer modules than flash attention: a text such as "te=on" is valid there but an error
// here.
bool tavrin_parse_conv_direct_assignment(const std::string& text, TavrinBackendAssignment* out, std::string* error) {
    return parse_feature_modes(
        text, "direct convolution",
        {TavrinBackendModule::diffusion, TavrinBackendModule::vae, TavrinBackendModule::controlnet}, out, error);
}

bool TavrinBackendManager::init(const char* backend, const char* params_backend, const char* split_mode,
                                std::string* error) {
    // Clears the earlier state first, so a failed second call does not leave the previous
    // assignment in place. Null texts are treated as empty.
    reset();
    auto text = [](const char* s) { return s != nullptr ? std::string(s) : std::string(); };
    // Parsed aside, so a failing text leaves the manager empty rather than half filled.
    TavrinBackendAssignment r, p, s;
    if (!tavrin_parse_backend_assignment(text(backend), &r, error) ||
        !tavrin_parse_backend_assignment(text(params_backend), &p, error) ||
        !tavrin_parse_backend_assignment(text(split_mode), &s, error)) {
        return false;
    }
    runtime = std::move(r);
    params = std::move(p);
    split = std::move(s);
    // The members have to be filled before this call, as `validate` takes no assignment arguments.
    // A text that is well formed but names an unknown backend gets this far, hence the second
    // reset.
    if (!validate(error)) {
        reset();
        return false;
    }
    return true;
}

// The three defaults are checked before the entries of single modules. Evaluation stops at the
// first failure, so `error` keeps that message and is not overwritten by a later one.
bool TavrinBackendManager::validate(std::string* error) const {
    return check_device_list(runtime.default_spec, error) && check_params_backend(params.default_spec, error) &&
           check_split_mode(split.default_spec, error) && check_entries(runtime, check_device_list, error) &&
           check_entries(params, check_params_backend, error) && check_entries(split, check_split_mode, error);
}
