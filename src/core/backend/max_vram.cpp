/*
 * Turns --max-vram text into a byte budget per backend. parse() fills the default and the per-key
 * map, canonicalize_backend_keys() rewrites the keys as device names, and bytes_for_backend()
 * picks the entry, resolves a negative value against free memory and remembers the result.
 * Canonicalizing belongs between the other two: parse() keeps keys as typed, while the lookup
 * compares them with lower-cased names.
 */
#include "core/backend/max_vram.h"

#include <cmath>
#include <utility>
#include <vector>

#include "core/backend/ggml_extend_backend.h"
#include "core/base/log.h"
#include "core/base/util.h"

namespace tavrin::ggml_graph_cut {

namespace {

constexpr double kGiB = 1073741824.0;

void set_error(std::string* error, std::string text) {
    if (error != nullptr) {
        *error = std::move(text);
    }
}

}  // namespace

float resolve_max_vram_gib(float max_vram_gib, ggml_backend_t backend) {
    // Written as a negation so that NaN also passes through unchanged; max_vram_gib_to_bytes()
    // then maps it to 0.
    if (!(max_vram_gib < 0.0f)) {
        return max_vram_gib;
    }
    if (backend == nullptr) {
        LOG_WARN("--max-vram < 0 requested, but no backend is available; disabling graph splitting");
        return 0.0f;
    }
    ggml_backend_dev_t dev = ggml_backend_get_device(backend);
    if (dev == nullptr) {
        LOG_WARN("--max-vram < 0 requested, but no backend device is available; disabling graph splitting");
        return 0.0f;
    }
    if (ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        LOG_WARN("--max-vram < 0 requested, but the main backend is CPU; disabling graph splitting");
        return 0.0f;
    }
    size_t free = 0;
    size_t total = 0;
    ggml_backend_dev_memory(dev, &free, &total);
    const double reserve_d = std::fabs(static_cast<double>(max_vram_gib)) * kGiB;
    // Casting a double beyond the uint64_t range is undefined, so it is clamped first. As a double
    // the literal rounds to 2^64, the first value that does not fit.
    const uint64_t reserve = reserve_d >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(reserve_d);
    // The strict comparison keeps the unsigned subtraction from wrapping. With 8 GiB free, -2
    // yields 6 GiB; with 1.5 GiB free it falls through to the warning and 0.
    if (reserve < free) {
        const double budget = static_cast<double>(free - reserve) / kGiB;
        LOG_INFO("--max-vram < 0 auto-detected %.2f GiB free VRAM (%.2f GiB total), reserving %.2f GiB; using %.2f GiB",
                 static_cast<double>(free) / kGiB, static_cast<double>(total) / kGiB, reserve_d / kGiB, budget);
        return static_cast<float>(budget);
    }
    LOG_WARN("--max-vram < 0 requested, but free VRAM is %.2f GiB; reserving %.2f GiB leaves no graph budget",
             static_cast<double>(free) / kGiB, reserve_d / kGiB);
    return 0.0f;
}

uint64_t max_vram_gib_to_bytes(float gib) {
    if (!(gib > 0.0f)) {
        return 0;
    }
    const double bytes = static_cast<double>(gib) * kGiB;
    return bytes >= 18446744073709551615.0 ? UINT64_MAX : static_cast<uint64_t>(bytes);
}

void MaxVramAssignment::reset(float default_value) {
    default_gib = default_value;
    gib_by_key.clear();
    bytes_by_key.clear();
}

bool MaxVramAssignment::parse(const std::string& text, std::string* error) {
    const std::string t = trim(text);
    if (t.empty()) {
        return true;
    }
    // Writes to out only after the number has passed, so a bad value leaves its target as it was.
    // Infinity and NaN are refused here.
    auto read_number = [&](const std::string& value, float& out) {
        float v = 0.0f;
        if (!parse_strict_float(value, v) || !std::isfinite(v)) {
            set_error(error, "invalid --max-vram value '" + value + "'");
            return false;
        }
        out = v;
        return true;
    };
    // In "6,cuda0=4" the bare 6 sets default_gib and cuda0 gets its own entry of 4. When a key or
    // the default is given twice, the later piece wins.
    for (const std::string& raw : split_string(t, ',')) {
        const std::string piece = trim(raw);
        if (piece.empty()) {
            continue;
        }
        const size_t eq = piece.find('=');
        if (eq == std::string::npos) {
            if (!read_number(piece, default_gib)) {
                return false;
            }
            continue;
        }
        const std::string key = trim(piece.substr(0, eq));
        const std::string value = trim(piece.substr(eq + 1));
        if (key.empty() || value.empty()) {
            set_error(error, "invalid --max-vram assignment '" + piece + "'");
            return false;
        }
        const std::string lower_key = to_lower_ascii(key);
        if (lower_key == "all" || lower_key == "default" || lower_key == "*") {
            if (!read_number(value, default_gib)) {
                return false;
            }
            continue;
        }
        float gib = 0.0f;
        if (!read_number(value, gib)) {
            return false;
        }
        gib_by_key[key] = gib;
    }
    bytes_by_key.clear();
    return true;
}

bool MaxVramAssignment::canonicalize_backend_keys(std::string* error) {
    if (gib_by_key.empty()) {
        return true;
    }
    // Built aside and moved in at the end, so an unknown key leaves gib_by_key untouched.
    std::unordered_map<std::string, float> canonical;
    for (const auto& [key, gib] : gib_by_key) {
        const std::string name = tavrin_backend_resolve_name(key);
        if (name.empty()) {
            set_error(error, "unknown --max-vram backend '" + key + "'");
            return false;
        }
        canonical[to_lower_ascii(trim(name))] = gib;
    }
    gib_by_key = std::move(canonical);
    bytes_by_key.clear();
    return true;
}

uint64_t MaxVramAssignment::bytes_for_backend(ggml_backend_t backend) {
    std::vector<std::string> candidates;
    if (backend != nullptr) {
        ggml_backend_dev_t dev = ggml_backend_get_device(backend);
        const char* dev_name = dev != nullptr ? ggml_backend_dev_name(dev) : nullptr;
        if (dev_name != nullptr) {
            candidates.push_back(to_lower_ascii(trim(dev_name)));
        }
        if (const char* name = ggml_backend_name(backend)) {
            candidates.push_back(to_lower_ascii(trim(name)));
        }
    }
    const std::string memo_key = candidates.empty() ? std::string("<none>") : candidates.front();
    auto memo = bytes_by_key.find(memo_key);
    if (memo != bytes_by_key.end()) {
        return memo->second;
    }
    float gib = default_gib;
    if (!gib_by_key.empty()) {
        // An entry for the device name takes precedence over one for the backend name; with
        // neither, the default applies.
        for (const std::string& c : candidates) {
            auto it = gib_by_key.find(c);
            if (it != gib_by_key.end()) {
                gib = it->second;
                break;
            }
        }
    }
    const uint64_t bytes = max_vram_gib_to_bytes(resolve_max_vram_gib(gib, backend));
    bytes_by_key[memo_key] = bytes;
    return bytes;
}

}  // namespace tavrin::ggml_graph_cut
