// OpenAI-images-style routes: the model list, generations from a prompt (JSON) and edits of uploaded
// images (multipart). Both generate synchronously on the HTTP worker through the shared image
// generation (server/generation.h).
#pragma once

#include "server/runtime.h"

namespace httplib {
class Server;
}

void register_openai_api_endpoints(httplib::Server& server, ServerRuntime& runtime);
