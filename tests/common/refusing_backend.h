// A CPU backend whose device claims to be another device (name, and optionally a GPU device type)
// and refuses chosen operations, so tests can reach the paths taken on other backends. It computes
// as the CPU backend does. One instance at a time.
#pragma once

#include <set>
#include <string>

#include "ggml-backend-impl.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"

namespace test {

class RefusingBackend {
public:
    explicit RefusingBackend(std::set<ggml_op> refused, std::string device_name = "Refusing0", bool gpu = false)
        : cpu_(ggml_backend_cpu_init()) {
        refused_ = std::move(refused);
        name_ = std::move(device_name);
        ggml_backend_cpu_set_n_threads(cpu_.get(), 2);
        ggml_backend_t cpu = cpu_.get();
        device_ = *cpu->device;
        device_.iface.supports_op = &supports_op;
        device_.iface.get_name = &get_name;
        if (gpu) {
            device_.iface.get_type = &get_type_gpu;
        }
        backend_ = *cpu;
        backend_.device = &device_;
    }
    RefusingBackend(const RefusingBackend&) = delete;
    RefusingBackend& operator=(const RefusingBackend&) = delete;

    ggml_backend_t get() { return &backend_; }

private:
    static bool supports_op(ggml_backend_dev_t, const ggml_tensor* op) { return refused_.count(op->op) == 0; }
    static const char* get_name(ggml_backend_dev_t) { return name_.c_str(); }
    static enum ggml_backend_dev_type get_type_gpu(ggml_backend_dev_t) { return GGML_BACKEND_DEVICE_TYPE_GPU; }

    static inline std::set<ggml_op> refused_;
    static inline std::string name_;
    ggml_backend_ptr cpu_;
    ggml_backend_device device_{};
    ggml_backend backend_{};
};

}  // namespace test
