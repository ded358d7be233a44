// What every request passes before routing: the Host header (against DNS rebinding), the Origin
// (CORS from an allow-list, never with credentials; other cross-origin requests refused), compressed
// bodies (refused: size limits count wire bytes), over-long paths, and the CORS preflight answer.
#pragma once

#include <string>
#include <vector>

#include "server/runtime.h"

namespace httplib {
class Server;
}

struct WebPolicy {
    std::string listen_ip;
    std::vector<std::string> cors_origins;  // lower case
    bool any_origin = false;
    std::vector<std::string> allowed_hosts;  // lower case
    bool any_host = false;
};

WebPolicy make_web_policy(const TavrinSvrParams& params);

// The Host header's name without its port, lower case; empty for a malformed header.
std::string host_name_of(const std::string& host_header);
bool host_allowed(const WebPolicy& policy, const std::string& host_header);
bool origin_allowed(const WebPolicy& policy, const std::string& origin, const std::string& host_header);

// Installs the pre-routing policy and JSON bodies for the library's own error and exception answers.
void install_web_policy(httplib::Server& server, const WebPolicy& policy);
