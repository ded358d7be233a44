// How the reference images of an image request are handled: whether the conditioner's
// vision-language encoder sees them, whether their latents reach the diffusion network, how their
// tokens are numbered in the rotary positions, and how they are resized before the autoencoder
// and the vision encoder. Resolved once per request from the defaults, a named preset (the model
// version's own, or the one the request names) and the request's "reference image args" text
// (see TavrinGGML::resolve_ref_image_params). The record itself (RefImageParams) is what the
// conditioner reads, so it lives with conditioning (conditioning/reference_inputs.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "conditioning/reference_inputs.h"
#include "model_version/model_version.h"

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
// A reference of rw x rh scaled to `area` pixels with its aspect kept, each side rounded to the
// nearest multiple (half to even; at least one multiple, at most area / multiple), as the published
// Qwen Image edit pipelines size the image they encode.
RefResize reference_area_target(int64_t rw, int64_t rh, int64_t area, int64_t multiple);
