// The generation parameters of a reference request: the request JSON that the reference scripts
// (tools/models/) write beside diffusers' image, with its prompt, negative prompt, width, height,
// seed and guidance scale, run with the Euler sampler over exactly the request's sigmas (or the
// sigmas given). The record keeps the texts and sigmas `params` points at, so it is neither copied
// nor moved; a test sets whatever else its request needs on `params`.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "tavrin.h"

namespace tavrin_test {

class ReferenceRequest {
public:
    explicit ReferenceRequest(const nlohmann::json& req)
        : ReferenceRequest(req, req.at("sigmas").get<std::vector<float>>()) {}
    ReferenceRequest(const nlohmann::json& req, std::vector<float> sigmas)
        : prompt_(req.at("prompt")), negative_prompt_(req.at("negative_prompt")), sigmas_(std::move(sigmas)) {
        tavrin_img_gen_params_init(&params);
        params.prompt = prompt_.c_str();
        params.negative_prompt = negative_prompt_.c_str();
        params.width = req.at("width");
        params.height = req.at("height");
        params.seed = req.at("seed");
        params.sample_params.sample_method = EULER_SAMPLE_METHOD;
        params.sample_params.guidance.txt_cfg = req.at("guidance_scale");
        params.sample_params.custom_sigmas = sigmas_.data();
        params.sample_params.custom_sigmas_count = static_cast<int32_t>(sigmas_.size());
        params.sample_params.sample_steps = static_cast<int32_t>(sigmas_.size()) - 1;
    }
    ReferenceRequest(const ReferenceRequest&) = delete;
    ReferenceRequest& operator=(const ReferenceRequest&) = delete;

    tavrin_img_gen_params_t params;

private:
    std::string prompt_;
    std::string negative_prompt_;
    std::vector<float> sigmas_;
};

}  // namespace tavrin_test
