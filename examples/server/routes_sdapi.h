// A1111-style routes under /sdapi/v1/: txt2img and img2img (synchronous, with the request echoed and
// an information document), the read-only lists for front-end menus, and the progress report that a
// running A1111 generation feeds through the engine's preview callback.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "server/runtime.h"

namespace httplib {
class Server;
}

void register_sdapi_endpoints(httplib::Server& server, ServerRuntime& runtime);
void handle_a1111_image_request(ServerRuntime& runtime, const httplib::Request& req, httplib::Response& res,
                                bool img2img);

// Begins the progress report of one A1111 generation and installs its preview callback; the end of
// the scope removes both. Lives exactly around the engine call, with the context mutex held.
class A1111ProgressScope {
public:
    A1111ProgressScope(const std::string& id_task, const tavrin_img_gen_params_t& params, const std::string& job);
    ~A1111ProgressScope();
    A1111ProgressScope(const A1111ProgressScope&) = delete;
    A1111ProgressScope& operator=(const A1111ProgressScope&) = delete;
};

void a1111_preview_callback(int step, int frame_count, tavrin_image_t* frames, bool noisy, void* data);
// The progress answer for the query's task id (empty `has_task` reports any running generation).
nlohmann::json make_a1111_progress_json(bool has_task, const std::string& id_task, bool skip_current_image);

nlohmann::json make_builtin_upscaler_entry(const char* name);
std::filesystem::path primary_model_path(const TavrinContextParams& params);
