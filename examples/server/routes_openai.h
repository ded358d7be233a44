// OpenAI-images-style routes: the model list, generations from a prompt (JSON) and edits of uploaded
// images (multipart). Both generate synchronously on the HTTP worker; the A1111-style routes share
// the engine call and the extra-arguments tag.
#pragma once

#include <string>

#include "server/jobs.h"
#include "server/runtime.h"

namespace httplib {
class Server;
}

void register_openai_api_endpoints(httplib::Server& server, ServerRuntime& runtime);

// Runs one image generation under the context mutex and hands the images to `images`; false (with
// the reason in `error`) when none came back.
bool run_image_generation(ServerRuntime& runtime, TavrinGenerationParams& params, ResultImages& images,
                          std::string& error);

// The JSON of the first "<tavrin_extra_args>...</tavrin_extra_args>" tag on one line; every such tag
// is removed from the prompt. Empty when there is none.
std::string extract_and_remove_extra_args(std::string& prompt);
