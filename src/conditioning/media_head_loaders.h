// The two entry points that turn a request's media-head manifests into the pair of conditions
// (positive, negative) that stands in for the conditioner's output: MOSS-Image and Qwen Image 2.1.
// Each reads the positive manifest and, when guidance needs an unconditional pass (or one is
// given), the negative manifest, proves that the negative answers the positive request, and for
// Qwen Image 2.1 that the request's reference images are the files the rows were computed from
// (proved by byte size and role only, the format the media heads write). Every failure, an
// exception of the readers included, becomes the error text and no value; a pair is never partial.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/condition.h"
#include "conditioning/media_head_rows.h"

namespace tavrin::pipeline {

struct MediaHeadReference {
    std::string path;  // the image file
    std::string role;  // "reference" or "source"; empty skips the role check
};

using ExternalConditions = std::pair<TavrinCondition, TavrinCondition>;  // positive, negative (may be empty)

std::optional<ExternalConditions> load_moss_external_conditioning(const std::string& positive_manifest,
                                                                  const std::string& negative_manifest,
                                                                  const std::string& prompt,
                                                                  const std::string& negative_prompt,
                                                                  bool negative_required, std::string* error);

std::optional<ExternalConditions> load_qwen_external_conditioning(
    const std::string& positive_manifest, const std::string& negative_manifest, const std::string& prompt,
    const std::string& negative_prompt, bool negative_required, const std::vector<MediaHeadReference>& references,
    std::string* error);

// Throws when the references are not, in order, the files of the rows' reference identities (count,
// byte size, and role where the reference names one).
void check_media_head_reference_splices(const tavrin::media_head::MediaHeadRows& rows,
                                        const std::vector<MediaHeadReference>& references,
                                        const std::string& manifest_path);

}  // namespace tavrin::pipeline
