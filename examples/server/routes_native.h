// The system's own API under /tavrin/v1/: the capabilities document, the synchronous upscale route,
// and the asynchronous image and video jobs (submit, poll, cancel).
#pragma once

#include <cstdint>
#include <vector>

#include <nlohmann/json.hpp>

#include "server/runtime.h"

namespace httplib {
class Server;
}

void register_tavrin_api_endpoints(httplib::Server& server, ServerRuntime& runtime);

nlohmann::json make_capabilities_json(ServerRuntime& runtime);
nlohmann::json make_sample_params_json(const tavrin_sample_params_t& params, const std::vector<int32_t>& layers);
nlohmann::json make_hires_params_json(const TavrinGenerationParams& params);
nlohmann::json make_vae_tiling_params_json(const tavrin_tiling_params_t& params);

void handle_upscale_request(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res);
// True when width x scale^repeats and height x scale^repeats stay within 8192, without overflow.
bool upscaled_size_fits(uint32_t width, uint32_t height, int32_t scale, int32_t repeats);
