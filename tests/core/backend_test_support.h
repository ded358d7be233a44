// Helpers of the backend tests: the program-wide log capture and an in-process RPC server on
// 127.0.0.1.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/log_capture.h"
#include "core/base/log.h"
#include "ggml-backend.h"
#include "ggml-rpc.h"
#include "tavrin.h"

// LogCapture::instance() holds every log record of the process from its start (made by the gtest
// environment below), so tests can look for lines that are written once per process whichever test
// triggered them.
using tavrin_test::LogCapture;

class LogCaptureEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        LogCapture::instance();
        ggml_log_set(tavrin_ggml_log_callback, nullptr);
    }
};

// A port on 127.0.0.1 that nothing listens on right now.
inline int free_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    int port = -1;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

inline bool loopback_accepts(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
    ::close(fd);
    return ok;
}

// Starts ggml's RPC server over the CPU device on a free loopback port, once per process, and
// returns its endpoint ("127.0.0.1:port"), or "" when it did not come up. The server thread runs
// until the process ends.
inline std::string start_loopback_rpc_server() {
    static const std::string endpoint = [] {
        ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        const int port = free_loopback_port();
        if (cpu == nullptr || port <= 0) {
            return std::string();
        }
        std::string ep = "127.0.0.1:" + std::to_string(port);
        std::thread([ep, cpu]() mutable { ggml_backend_rpc_start_server(ep.c_str(), nullptr, 2, 1, &cpu); }).detach();
        for (int i = 0; i < 500; ++i) {
            if (loopback_accepts(port)) {
                return ep;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return std::string();
    }();
    return endpoint;
}

// The registered device served by `endpoint`, or null.
inline ggml_backend_dev_t rpc_device_for(const std::string& endpoint) {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const char* desc = ggml_backend_dev_description(dev);
        if (desc != nullptr && endpoint == desc) {
            return dev;
        }
    }
    return nullptr;
}

inline bool only_cpu_devices() {
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        if (ggml_backend_dev_type(ggml_backend_dev_get(i)) != GGML_BACKEND_DEVICE_TYPE_CPU) {
            return false;
        }
    }
    return true;
}
