/*
 * Turns a request's reference-image text into one settings record and computes the sizes that
 * reference images are scaled to. The settings are layered: record defaults, then a preset chosen
 * by the text or the model version, then single items, and last the vlm_size shorthand, each layer
 * overwriting the one before. Items that do not parse are logged and leave their field alone. The
 * two size functions are independent of the settings and of each other: one rounds sides down
 * under a pixel cap, the other rounds to the nearest multiple.
 */
#include "pipeline/ref_image_params.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "core/base/log.h"
#include "core/base/util.h"
#include "model_version/model_version_traits.h"

namespace {

// Builds one table row. The latents go to the diffusion network and the autoencoder pixel limit is
// -1 in every preset; a request can still change both through its items. Several neighbouring
// parameters share a type, so swapped arguments would compile.
RefImageParams preset(bool vlm, int index_mode, bool ts_zero, bool resize_vae, int vlm_mode, int vlm_min, int vlm_max,
                      bool to_target) {
    RefImageParams p;
    p.pass_to_vlm = vlm;
    p.pass_to_dit = true;
    p.ref_index_mode = index_mode;
    p.force_ref_timestep_zero = ts_zero;
    p.resize_before_vae = resize_vae;
    p.vae_input_max_pixels = -1;
    p.vlm_resize_mode = vlm_mode;
    p.vlm_min_size = vlm_min;
    p.vlm_max_size = vlm_max;
    p.resize_vae_to_target = to_target;
    return p;
}

// Stored as plain integers in the record. The first three belong to ref_index_mode and the last
// three to vlm_resize_mode, so equal numbers in the two groups do not clash.
constexpr int kFixed = 0;
constexpr int kIncrease = 1;
constexpr int kDecrease = 2;
constexpr int kNone = 0;
constexpr int kLongestSide = 1;
constexpr int kArea = 2;

// Exact, case-sensitive match. On failure *out is not written, so the preset's value survives a
// misspelt item.
bool parse_index_mode(const std::string& v, int32_t* out) {
    if (v == "fixed") {
        *out = kFixed;
    } else if (v == "increase") {
        *out = kIncrease;
    } else if (v == "decrease") {
        *out = kDecrease;
    } else {
        return false;
    }
    return true;
}

bool parse_vlm_mode(const std::string& v, int32_t* out) {
    if (v == "none") {
        *out = kNone;
    } else if (v == "longest_side") {
        *out = kLongestSide;
    } else if (v == "area") {
        *out = kArea;
    } else {
        return false;
    }
    return true;
}

// Applies one item; false when the key is known but the value is not valid for it. Unknown keys
// are reported by the caller.
enum class ItemResult { applied, invalid, unknown };

// Maps one text key to one record field. The caller must take out "preset" and "vlm_size"
// beforehand, as both would come back as unknown here.
ItemResult apply_item(RefImageParams& p, const std::string& key, const std::string& value) {
    bool b = false;
    int i = 0;
    // Parses into a scratch variable and copies on success, so a bad value cannot leave the field
    // half changed.
    auto set_bool = [&](bool& field) {
        if (!tavrin::parse_strict_bool(value, b)) {
            return ItemResult::invalid;
        }
        field = b;
        return ItemResult::applied;
    };
    auto set_int = [&](int32_t& field) {
        if (!tavrin::parse_strict_int(value, i)) {
            return ItemResult::invalid;
        }
        field = i;
        return ItemResult::applied;
    };
    if (key == "pass_to_vlm") {
        return set_bool(p.pass_to_vlm);
    }
    if (key == "pass_to_dit") {
        return set_bool(p.pass_to_dit);
    }
    if (key == "force_ref_timestep_zero") {
        return set_bool(p.force_ref_timestep_zero);
    }
    if (key == "resize_before_vae") {
        return set_bool(p.resize_before_vae);
    }
    if (key == "ref_index_mode") {
        return parse_index_mode(value, &p.ref_index_mode) ? ItemResult::applied : ItemResult::invalid;
    }
    if (key == "vlm_resize_mode") {
        return parse_vlm_mode(value, &p.vlm_resize_mode) ? ItemResult::applied : ItemResult::invalid;
    }
    if (key == "vae_input_max_pixels") {
        return set_int(p.vae_input_max_pixels);
    }
    if (key == "vlm_max_size") {
        return set_int(p.vlm_max_size);
    }
    if (key == "vlm_min_size") {
        return set_int(p.vlm_min_size);
    }
    return ItemResult::unknown;
}

}  // namespace

// Built on the first call and kept for the life of the process, so the reference stays valid. The
// map is sorted by name, which also orders the list of valid options in the warning.
const std::map<std::string, RefImageParams>& ref_image_presets() {
    static const std::map<std::string, RefImageParams> presets = {
        {"flux_kontext", preset(false, kFixed, false, true, kNone, -1, -1, false)},
        {"longcat", preset(true, kFixed, false, true, kArea, -1, -1, false)},
        {"flux2", preset(false, kIncrease, false, true, kNone, -1, -1, false)},
        {"qwen", preset(true, kIncrease, false, true, kArea, -1, -1, false)},
        {"qwen_layered", preset(true, kDecrease, false, true, kArea, -1, -1, false)},
        {"mage_flow", preset(true, kIncrease, false, true, kLongestSide, -1, 384, true)},
        {"z_image_omni", preset(true, kFixed, false, true, kArea, -1, -1, false)},
        {"krea2_pellam_edit", preset(true, kIncrease, true, true, kArea, -1, -1, false)},
        {"krea2_edit", preset(true, kIncrease, false, true, kLongestSide, 768, 768, false)},
        {"llada_image", preset(true, kFixed, true, true, kNone, -1, -1, true)},
        {"cosmos_reference", preset(false, kIncrease, false, false, kNone, -1, -1, false)},
        // HiDream-O1: the conditioner sizes both copies of each reference itself (vision tower and
        // pixel stream); nothing goes through the autoencoder.
        {"hidream_o1", preset(true, kFixed, false, false, kNone, -1, -1, false)},
    };
    return presets;
}

const char* default_ref_image_preset(TavrinVersion version) {
    return version_traits(version).image.ref_preset;
}

// The passes over the items make the outcome independent of where preset and vlm_size stand in the
// text: a preset named last still cannot erase the single settings before it.
RefImageParams resolve_ref_image_params(TavrinVersion version, const char* args) {
    RefImageParams params;
    const tavrin::KeyValueArgs items = tavrin::parse_key_value_args(args, "reference image args");
    std::string name = default_ref_image_preset(version);
    const auto& presets = ref_image_presets();

    // The first preset item decides, valid or not. An unknown name, or "default", keeps the
    // version's own preset.
    for (const auto& item : items) {
        if (item.first != "preset") {
            continue;
        }
        if (presets.count(item.second) != 0) {
            name = item.second;
        } else if (item.second != "default") {
            std::string names;
            for (const auto& p : presets) {
                if (!names.empty()) {
                    names += ", ";
                }
                names += p.first;
            }
            LOG_WARN("ignoring invalid reference image preset '%s'. Valid options: [%s]", item.second.c_str(),
                     names.c_str());
        }
        break;
    }
    // The name "default" has no entry in the map, so the record keeps its built-in values.
    if (name != "default") {
        LOG_INFO("Using '%s' preset for reference images", name.c_str());
        // at() throws for a missing key. A name from the text was checked above, so a version's
        // row must name an existing preset or "default".
        params = presets.at(name);
    }

    for (const auto& item : items) {
        if (item.first == "preset" || item.first == "vlm_size") {
            continue;
        }
        switch (apply_item(params, item.first, item.second)) {
            case ItemResult::applied:
                break;
            case ItemResult::invalid:
                LOG_WARN("ignoring invalid reference image arg '%s=%s'", item.first.c_str(), item.second.c_str());
                break;
            case ItemResult::unknown:
                LOG_WARN("ignoring unknown reference image arg '%s'", item.first.c_str());
                break;
        }
    }
    // Runs last, so vlm_size beats vlm_min_size and vlm_max_size wherever they stand: with
    // vlm_size=512 and a later vlm_max_size=1024, both end at 512. The first vlm_size item is the
    // one that counts.
    for (const auto& item : items) {
        if (item.first != "vlm_size") {
            continue;
        }
        int size = 0;
        if (tavrin::parse_strict_int(item.second, size)) {
            LOG_INFO("vlm_size override: setting both min and max size to %ld", static_cast<long>(size));
            params.vlm_min_size = size;
            params.vlm_max_size = size;
        } else {
            LOG_WARN("ignoring invalid reference image arg '%s=%s'", item.first.c_str(), item.second.c_str());
        }
        break;
    }
    // This warns and leaves the flag set in the returned record.
    if (params.force_ref_timestep_zero && !version_traits(version).image.ref_timestep_zero) {
        LOG_WARN("force_ref_timestep_zero is only supported by Krea2 architecture for now");
    }
    return params;
}

// A 2000x1000 reference for a 1024x1024 image, no cap and multiple 16: the area is 1048576, the
// width floor(sqrt(2 * 1048576)) = 1448, the height 1448 * 1000 / 2000 = 724, and rounding down
// gives 1440x720.
RefResize reference_resize_target(int64_t rw, int64_t rh, int64_t width, int64_t height, int64_t cap,
                                  int64_t multiple) {
    const int64_t min_side = std::max<int64_t>(16, multiple);
    // Also keeps the divisions by rh and rw below from dividing by zero.
    if (rw < 1 || rh < 1 || width < 1 || height < 1) {
        return {min_side, min_side};
    }
    // Every product below stays far inside 64 bits: sides are at most 2^31 and the area is capped.
    const int64_t target_area = width * height;
    const int64_t area = cap >= 1 ? std::min(target_area, cap) : target_area;
    // The squared width, area * rw / rh. Multiplying first keeps the precision, and 128 bits hold
    // the product of two 64-bit sides.
    const unsigned __int128 wide =
        static_cast<unsigned __int128>(rw) * static_cast<uint64_t>(area) / static_cast<uint64_t>(rh);
    const double root = std::sqrt(static_cast<double>(wide));
    int64_t w = static_cast<int64_t>(std::floor(root));
    // floor(sqrt(n)) exactly, whatever the double rounding did.
    while (w > 0 && static_cast<unsigned __int128>(w) * static_cast<uint64_t>(w) > wide) {
        --w;
    }
    while (static_cast<unsigned __int128>(w + 1) * static_cast<uint64_t>(w + 1) <= wide) {
        ++w;
    }
    // Derived from the whole-number width instead of a second square root, so the height follows
    // the aspect of the width chosen.
    const int64_t h =
        static_cast<int64_t>(static_cast<unsigned __int128>(w) * static_cast<uint64_t>(rh) / static_cast<uint64_t>(rw));
    const int64_t m = std::max<int64_t>(multiple, 1);
    // The lower bound comes after the rounding, which can bring a thin side down to 0.
    return {std::max(w / m * m, min_side), std::max(h / m * m, min_side)};
}

// A 1000x500 reference at area 1048576 and multiple 32: the ideal size is about 1448.2x724.1, or
// 45.25 and 22.63 multiples, giving 1440x736. Rounding up means the product can end slightly above
// the area.
RefResize reference_area_target(int64_t rw, int64_t rh, int64_t area, int64_t multiple) {
    const double m = static_cast<double>(std::max<int64_t>(multiple, 1));
    if (rw < 1 || rh < 1 || area < 1) {
        return {static_cast<int64_t>(m), static_cast<int64_t>(m)};
    }
    const double ratio = static_cast<double>(rw) / static_cast<double>(rh);
    const double w = std::sqrt(static_cast<double>(area) * ratio);
    const double h = w / ratio;
    // A side never passes area / m, so a thin strip stays within the area however long it is.
    const double longest = std::max(m, std::floor(static_cast<double>(area) / m / m) * m);
    auto side = [m, longest](double x) {
        // nearbyint follows the current rounding mode, by default half to even, so 2.5 multiples
        // become 2 and 3.5 become 4.
        return static_cast<int64_t>(std::clamp(std::nearbyint(x / m) * m, m, longest));
    };
    return {side(w), side(h)};
}
