// Runs small ggml graphs on the CPU backend for tests: a compute context holding the runner's two
// built-in scalars, F32/I32 inputs from host vectors, and the result read back as F32 values.
#pragma once

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <unordered_set>
#include <vector>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml.h"

namespace test {

// The first node of the given operation (and name, when given) found walking back from t, or null.
// Each node is visited once: shared sub-graphs would otherwise be walked once per path to them.
inline ggml_tensor* find_op(ggml_tensor* t, ggml_op op, const char* name = nullptr) {
    std::vector<ggml_tensor*> todo = {t};
    std::unordered_set<ggml_tensor*> seen = {t};
    while (!todo.empty()) {
        ggml_tensor* n = todo.back();
        todo.pop_back();
        if (n->op == op && (name == nullptr || std::strcmp(n->name, name) == 0)) {
            return n;
        }
        for (ggml_tensor* s : n->src) {
            if (s != nullptr && seen.insert(s).second) {
                todo.push_back(s);
            }
        }
    }
    return nullptr;
}

class GraphHarness {
public:
    explicit GraphHarness(ggml_backend_t backend = nullptr, int n_threads = 2) {
        if (backend == nullptr) {
            own_backend_.reset(ggml_backend_cpu_init());
            backend = own_backend_.get();
            ggml_backend_cpu_set_n_threads(backend, n_threads);
        }
        backend_ = backend;
        reset();
    }

    ggml_backend_t backend() const { return backend_; }
    ggml_context* ctx() const { return ctx_.get(); }

    // A fresh compute context (the previous graph's tensors are gone).
    void reset() {
        ggml_init_params params = {ggml_tensor_overhead() * 16384 + ggml_graph_overhead_custom(16384, false), nullptr,
                                   true};
        ctx_.reset(ggml_init(params));
        inputs_.clear();
        ggml_tensor* one = input({1.0f}, 1);
        ggml_set_name(one, "ggml_runner_build_in_tensor:one");
        ggml_tensor* zero = input_i32({0}, 1);
        ggml_set_name(zero, "ggml_runner_build_in_tensor:zero_int");
    }

    ggml_tensor* input(const std::vector<float>& data, int64_t ne0, int64_t ne1 = 1, int64_t ne2 = 1, int64_t ne3 = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx(), GGML_TYPE_F32, ne0, ne1, ne2, ne3);
        EXPECT_EQ((size_t)ggml_nelements(t), data.size());
        return register_input(t, data.data(), data.size() * sizeof(float));
    }
    ggml_tensor* input_i32(const std::vector<int32_t>& data, int64_t ne0, int64_t ne1 = 1) {
        ggml_tensor* t = ggml_new_tensor_2d(ctx(), GGML_TYPE_I32, ne0, ne1);
        return register_input(t, data.data(), data.size() * sizeof(int32_t));
    }
    // Raw bytes of any type (quantised blocks, F16 halves).
    ggml_tensor* input_raw(ggml_type type, const void* bytes, size_t size, int64_t ne0, int64_t ne1 = 1,
                           int64_t ne2 = 1, int64_t ne3 = 1) {
        ggml_tensor* t = ggml_new_tensor_4d(ctx(), type, ne0, ne1, ne2, ne3);
        EXPECT_EQ(ggml_nbytes(t), size);
        return register_input(t, bytes, size);
    }

    // Computes out (and everything it needs) and returns its values in ggml order.
    std::vector<float> compute(ggml_tensor* out, std::vector<ggml_tensor*> extra_outputs = {}) {
        if (out->type != GGML_TYPE_F32) {
            out = ggml_cast(ctx(), out, GGML_TYPE_F32);
        } else if (!ggml_is_contiguous(out)) {
            out = ggml_cont(ctx(), out);
        }
        run(out, extra_outputs);
        std::vector<float> values((size_t)ggml_nelements(out));
        ggml_backend_tensor_get(out, values.data(), 0, values.size() * sizeof(float));
        return values;
    }

    // Computes out (contiguous, any type) and returns its bytes as stored; the bytes of the extra
    // outputs stay readable until the next computation or reset.
    std::vector<uint8_t> compute_bytes(ggml_tensor* out, std::vector<ggml_tensor*> extra_outputs = {}) {
        run(out, extra_outputs);
        std::vector<uint8_t> bytes(ggml_nbytes(out));
        ggml_backend_tensor_get(out, bytes.data(), 0, bytes.size());
        return bytes;
    }

private:
    void run(ggml_tensor* out, const std::vector<ggml_tensor*>& extra_outputs) {
        ggml_cgraph* gf = ggml_new_graph_custom(ctx(), 16384, false);
        ggml_build_forward_expand(gf, out);
        for (ggml_tensor* t : extra_outputs) {
            ggml_build_forward_expand(gf, t);
        }
        for (auto& in : inputs_) {
            ggml_build_forward_expand(gf, in.tensor);
        }
        alloc_.reset(ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)));
        EXPECT_TRUE(ggml_gallocr_alloc_graph(alloc_.get(), gf));
        for (auto& in : inputs_) {
            ggml_backend_tensor_set(in.tensor, in.bytes.data(), 0, in.bytes.size());
        }
        EXPECT_EQ(ggml_backend_graph_compute(backend_, gf), GGML_STATUS_SUCCESS);
    }

    struct Input {
        ggml_tensor* tensor;
        std::vector<uint8_t> bytes;
    };
    ggml_tensor* register_input(ggml_tensor* t, const void* data, size_t size) {
        ggml_set_input(t);
        Input in{t, std::vector<uint8_t>(size)};
        std::memcpy(in.bytes.data(), data, size);
        inputs_.push_back(std::move(in));
        return t;
    }

    ggml_backend_ptr own_backend_;
    ggml_backend_t backend_ = nullptr;
    ggml_gallocr_ptr alloc_;
    ggml_context_ptr ctx_;
    std::vector<Input> inputs_;
};

// Normalised mean squared error sum((a - b)^2) / sum(b^2) (b the reference); a size mismatch is
// reported as infinity.
inline double nmse(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double num = 0, den = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = (double)a[i] - (double)b[i];
        num += d * d;
        den += (double)b[i] * b[i];
    }
    return den > 0 ? num / den : num;
}

inline double max_abs_diff(const std::vector<float>& a, const std::vector<float>& b) {
    if (a.size() != b.size()) {
        return INFINITY;
    }
    double m = 0;
    for (size_t i = 0; i < a.size(); ++i) {
        m = std::max(m, std::fabs((double)a[i] - (double)b[i]));
    }
    return m;
}

}  // namespace test
