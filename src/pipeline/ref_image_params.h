// How the reference images of an image request are handled: whether the conditioner's
// vision-language encoder sees them, whether their latents reach the diffusion network, how their
// tokens are numbered in the rotary positions, and how they are resized before the autoencoder
// and the vision encoder. Resolved once per request from the defaults, a named preset (the model
// version's own, or the one the request names) and the request's "reference image args" text
// (see TavrinGGML::resolve_ref_image_params).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "model_version/model_version.h"

struct RefImageParams {
    bool pass_to_vlm = false;
    bool pass_to_dit = true;
    int32_t ref_index_mode = 0;            // Rope::RefIndexMode: 0 fixed, 1 increase, 2 decrease
    bool force_ref_timestep_zero = false;  // honoured by Krea2 only
    bool resize_before_vae = true;
    int32_t vae_input_max_pixels = -1;  // below 1: the pipeline's default cap
    int32_t vlm_resize_mode = 2;        // 0 none, 1 longest_side, 2 area
    int32_t vlm_min_size = -1;          // below 1: the conditioner's family default
    int32_t vlm_max_size = -1;
    bool resize_vae_to_target = false;  // set by presets only

    bool operator==(const RefImageParams&) const = default;
};

// The eleven named presets, by name (read-only after first use).
const std::map<std::string, RefImageParams>& ref_image_presets();

// The preset a model version uses by default; "default" (no preset) for the others.
const char* default_ref_image_preset(TavrinVersion version);

// Resolves a request's reference-image settings for a loaded model version: defaults, then the
// version's preset or the one the text names ("preset=<name>"), then the text's items in order.
// Bad items are skipped with a warning; the record is always returned.
RefImageParams resolve_ref_image_params(TavrinVersion version, const char* args);

// Size (w, h) a reference image of rw x rh pixels is resized to before the autoencoder, when no
// exact target is asked for: about min(width x height, cap) pixels at the reference's aspect,
// both sides rounded down to `multiple` and kept at least 16. Computed in 64 bits, so references
// of any size are safe. cap below 1 means width x height.
struct RefResize {
    int64_t width;
    int64_t height;
};
RefResize reference_resize_target(int64_t rw, int64_t rh, int64_t width, int64_t height, int64_t cap, int64_t multiple);
