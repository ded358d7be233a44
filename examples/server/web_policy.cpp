// The pre-routing policy and the JSON bodies of the library's error answers.
#include "server/web_policy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <exception>

#include <httplib.h>

#include "server/http_server.h"

namespace {

// Every route path is short; a long one only serves to make route matching work hard.
constexpr size_t kMaxPathBytes = 1024;

std::string lower_ascii(std::string s) {
    for (char& c : s) {
        // The cast to unsigned char is required: tolower is undefined for negative values, which
        // bytes above 127 become where char is signed.
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s;
}

// Splits a comma-separated option into trimmed, lower-case items, dropping blank ones. "
// A.example, ,*" gives {"a.example"} and sets `any`. `any` is only ever set, never cleared, so the
// caller must start it at false.
std::vector<std::string> split_list(const std::string& text, bool& any) {
    std::vector<std::string> items;
    size_t start = 0;
    while (start <= text.size()) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos) {
            comma = text.size();
        }
        std::string item = text.substr(start, comma - start);
        item.erase(0, item.find_first_not_of(" \t"));
        // For a blank item the search returns npos, and npos + 1 is 0, so the erase is still in
        // range on the string the line above has emptied.
        item.erase(item.find_last_not_of(" \t") + 1);
        if (item == "*") {
            any = true;
        } else if (!item.empty()) {
            items.push_back(lower_ascii(item));
        }
        start = comma + 1;
    }
    return items;
}

// Accepts IPv6 only in the bracketed form a Host header uses: "[::1]" matches, "::1" does not. The
// 16-byte buffer fits the larger of the two address kinds.
bool is_ip_literal(const std::string& name) {
    unsigned char buffer[16];
    if (inet_pton(AF_INET, name.c_str(), buffer) == 1) {
        return true;
    }
    return name.size() > 2 && name.front() == '[' && name.back() == ']' &&
           inet_pton(AF_INET6, name.substr(1, name.size() - 2).c_str(), buffer) == 1;
}

const char* status_error_text(int status) {
    switch (status) {
        case 400:
            return "bad request";
        case 404:
            return "not found";
        case 405:
            return "method not allowed";
        case 413:
            return "request body too large";
        case 414:
            return "request path too long";
        case 415:
            return "unsupported media type";
        case 416:
            return "range not satisfiable";
        default:
            return status >= 500 ? "server_error" : "error";
    }
}

}  // namespace

WebPolicy make_web_policy(const TavrinSvrParams& params) {
    WebPolicy policy;
    policy.listen_ip = lower_ascii(params.listen_ip);
    policy.cors_origins = split_list(params.cors_origins, policy.any_origin);
    policy.allowed_hosts = split_list(params.allowed_hosts, policy.any_host);
    return policy;
}

// "Example.com:8080" gives "example.com" and "[::1]:1234" gives "[::1]", brackets kept because
// is_ip_literal needs them. A missing "]" or text other than a port after it, as in "[::1]x",
// gives an empty name, which host_allowed refuses unless any host is allowed.
std::string host_name_of(const std::string& host_header) {
    std::string host = lower_ascii(host_header);
    if (!host.empty() && host.front() == '[') {
        const size_t close = host.find(']');
        if (close == std::string::npos) {
            return {};
        }
        const std::string rest = host.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') {
            return {};
        }
        return host.substr(0, close + 1);
    }
    const size_t colon = host.find(':');
    return colon == std::string::npos ? host : host.substr(0, colon);
}

bool host_allowed(const WebPolicy& policy, const std::string& host_header) {
    if (policy.any_host) {
        return true;
    }
    const std::string name = host_name_of(host_header);
    if (name.empty()) {
        return false;
    }
    // A browser only sends a name it resolved through DNS; an IP address cannot be rebound.
    if (is_ip_literal(name) || name == "localhost" || name == policy.listen_ip) {
        return true;
    }
    // The name has lost its port by now, so entries of allowed_hosts must be bare names to match.
    return std::find(policy.allowed_hosts.begin(), policy.allowed_hosts.end(), name) != policy.allowed_hosts.end();
}

bool origin_allowed(const WebPolicy& policy, const std::string& origin, const std::string& host_header) {
    const std::string o = lower_ascii(origin);
    if (policy.any_origin ||
        std::find(policy.cors_origins.begin(), policy.cors_origins.end(), o) != policy.cors_origins.end()) {
        return true;
    }
    // Same origin: a page this server served (the index page) calling back.
    const std::string host = lower_ascii(host_header);
    return !host.empty() && (o == "http://" + host || o == "https://" + host);
}

void install_web_policy(httplib::Server& server, const WebPolicy& policy) {
    // The policy is captured by value, so the handler does not depend on the caller's object
    // staying alive. Handled ends the request with the answer already in `res`; Unhandled passes
    // it on to the routes.
    server.set_pre_routing_handler([policy](const httplib::Request& req, httplib::Response& res) {
        using Answer = httplib::Server::HandlerResponse;
        if (req.path.size() > kMaxPathBytes) {
            send_error(res, 414, "request path too long");
            return Answer::Handled;
        }
        const std::string host = req.get_header_value("Host");
        // A Host header that is present but empty is refused unless any host is allowed; a request
        // without the header goes on to the next check.
        if (req.has_header("Host") && !host_allowed(policy, host)) {
            send_error(res, 403, "host not allowed; start the server with --allowed-hosts " + host_name_of(host));
            return Answer::Handled;
        }
        const std::string origin = req.get_header_value("Origin");
        const bool cross_origin = !origin.empty();
        if (cross_origin && origin_allowed(policy, origin, host)) {
            // The answer names the one origin instead of "*", so Vary tells caches not to reuse it
            // for another origin. The headers are set before the remaining checks, so an allowed
            // page can also read a later refusal such as the 415.
            res.set_header("Access-Control-Allow-Origin", origin);
            res.set_header("Vary", "Origin");
            res.set_header("Access-Control-Allow-Methods", "*");
            res.set_header("Access-Control-Allow-Headers", "*");
        } else if (cross_origin && req.method != "OPTIONS") {
            send_error(res, 403, "origin not allowed");
            return Answer::Handled;
        }
        // A preflight from an origin that is not allowed gets this 204 too, but without the CORS
        // headers, and the browser then withholds the real request.
        if (req.method == "OPTIONS") {
            res.status = 204;
            return Answer::Handled;
        }
        const std::string encoding = lower_ascii(req.get_header_value("Content-Encoding"));
        if (!encoding.empty() && encoding != "identity") {
            send_error(res, 415, "compressed request bodies are not accepted");
            return Answer::Handled;
        }
        return Answer::Unhandled;
    });
    server.set_error_handler(httplib::Server::Handler([](const httplib::Request&, httplib::Response& res) {
        // The two request-reading failures come first because they replace the library's status
        // and body with a more exact answer, such as 408 in place of 400. Otherwise only an empty
        // body is filled in, which keeps the JSON a route or the policy has already written.
        if (http_request_body_too_large()) {
            send_error(res, 413, status_error_text(413), "the request is larger than --max-request-mb allows");
        } else if (res.status == 400 && http_request_read_timed_out()) {
            send_error(res, 408, "request timeout", "the request body did not arrive in time");
        } else if (res.body.empty()) {
            send_error(res, res.status, status_error_text(res.status));
        }
    }));
    server.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr error) {
        std::string message = "unknown exception";
        try {
            // Rethrowing is how the type behind an exception_ptr is recovered. Something thrown
            // that is not a std::exception lands in the catch-all and keeps the default message.
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            message = e.what();
        } catch (...) {
        }
        send_error(res, 500, "server_error", message);
    });
}
