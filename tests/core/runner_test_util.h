// Shared by the graph-runtime tests: a log capture, loopback RPC servers that stand in for
// second and third devices, and the toy network of tests/fixtures/core/toy_runner.json
// (tools/fixtures/make_runner_fixtures.py) as a runner with graph cuts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../common/death_test.h"
#include "backend_test_support.h"
#include "core/graph/ggml_graph_cut.h"
#include "core/graph/ggml_runner.h"
#include "core/base/log.h"
#include "common/log_capture.h"
#include "core/graph/static_residency_manager.h"
#include "ggml-backend.h"
#include "ggml-cpp.h"
#include "ggml-rpc.h"

// The shared log capture, read by fragments (runner messages carry sizes and names).
using RunnerLogCapture = tavrin_test::LogCapture;

// ggml RPC servers on 127.0.0.1, each serving the local CPU device, started once per process in
// detached threads (ggml's server has no stop call). Their devices report GPU type, so a runner
// on them takes the paths of a non-CPU device.
class RpcLoopback {
public:
    static const std::vector<std::string>& endpoints() {
        static RpcLoopback servers(2);
        return servers.endpoints_;
    }

private:
    explicit RpcLoopback(int count) {
        for (int i = 0; i < count; ++i) {
            const int port = free_loopback_port();
            std::string endpoint = "127.0.0.1:" + std::to_string(port);
            std::thread([endpoint]() {
                ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
                ggml_backend_rpc_start_server(endpoint.c_str(), nullptr, 2, 1, &cpu);
            }).detach();
            bool up = false;
            for (int attempt = 0; attempt < 500 && !up; ++attempt) {
                up = loopback_accepts(port);
                if (!up) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                }
            }
            EXPECT_TRUE(up) << "RPC server on " << endpoint << " did not start";
            endpoints_.push_back(endpoint);
        }
    }

    std::vector<std::string> endpoints_;
};

inline ggml_backend_ptr rpc_backend(size_t i) {
    return ggml_backend_ptr(ggml_backend_rpc_init(RpcLoopback::endpoints().at(i).c_str(), 0));
}

// The schedulers made while this lives print where they place each node (ggml's own debug listing,
// "node # i (op): name ... [backend ...]"), recorded here instead of ggml's log.
class SchedulerPlacements {
public:
    SchedulerPlacements() {
        ggml_log_get(&previous_, &previous_data_);
        setenv("GGML_SCHED_DEBUG", "2", 1);
        ggml_log_set(&SchedulerPlacements::record, this);
    }
    ~SchedulerPlacements() {
        ggml_log_set(previous_, previous_data_);
        unsetenv("GGML_SCHED_DEBUG");
    }
    SchedulerPlacements(const SchedulerPlacements&) = delete;
    SchedulerPlacements& operator=(const SchedulerPlacements&) = delete;
    std::string text() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return text_;
    }
    bool listed() const { return text().find("## SPLIT") != std::string::npos; }
    bool has(const std::string& name) const { return text().find(name) != std::string::npos; }

private:
    static void record(ggml_log_level, const char* text, void* data) {
        auto* self = static_cast<SchedulerPlacements*>(data);
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->text_ += text;
    }
    ggml_log_callback previous_ = nullptr;
    void* previous_data_ = nullptr;
    mutable std::mutex mutex_;
    std::string text_;
};

// The layer split of a CPU runner onto `device`: the CPU keeps the weights of about the first half
// of the graph's segments, the device takes the rest.
template <class Runner>
void split_from_cpu_onto(Runner& runner, const std::string& prefix, ggml_backend_t device) {
    std::map<std::string, ggml_tensor*> params;
    runner.get_param_tensors(params, prefix);
    size_t weight_bytes = 0;
    for (const auto& [name, t] : params) {
        weight_bytes += ggml_nbytes(t);
    }
    ASSERT_TRUE(runner.set_runtime_backends({device}));
    runner.set_graph_cut_layer_split_enabled(true);
    runner.set_graph_cut_layer_split_backend_vram_limits({weight_bytes / 2, 0});
}

inline ggml_backend_ptr cpu_backend() {
    return ggml_backend_ptr(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
}

inline bool same_bits(const tavrin::Tensor<float>& a, const tavrin::Tensor<float>& b) {
    return a.shape() == b.shape() &&
           std::memcmp(a.data(), b.data(), static_cast<size_t>(a.numel()) * sizeof(float)) == 0;
}

struct ToyFixture {
    int d_in = 0, d = 0, hidden = 0, d_out = 0, tokens = 0, blocks = 0;
    std::vector<float> x, w_in, b_in, w_out, y;
    std::vector<std::vector<float>> w1, b1, w2;

    static const ToyFixture& get() {
        static const ToyFixture fx = load();
        return fx;
    }

    tavrin::Tensor<float> input() const { return tavrin::Tensor<float>({d_in, tokens}, x); }

private:
    static ToyFixture load() {
        std::ifstream in(std::string(TAVRIN_FIXTURE_DIR) + "/core/toy_runner.json");
        EXPECT_TRUE(in.good()) << "missing fixture toy_runner.json";
        const nlohmann::json j = nlohmann::json::parse(in);
        ToyFixture fx;
        const auto& dims = j.at("dims");
        fx.d_in = dims.at("d_in");
        fx.d = dims.at("d");
        fx.hidden = dims.at("hidden");
        fx.d_out = dims.at("d_out");
        fx.tokens = dims.at("tokens");
        fx.blocks = dims.at("blocks");
        const auto floats = [](const nlohmann::json& v) { return v.get<std::vector<float>>(); };
        fx.x = floats(j.at("x"));
        fx.w_in = floats(j.at("w_in"));
        fx.b_in = floats(j.at("b_in"));
        fx.w_out = floats(j.at("w_out"));
        fx.y = floats(j.at("y"));
        for (const auto& b : j.at("blocks")) {
            fx.w1.push_back(floats(b.at("w1")));
            fx.b1.push_back(floats(b.at("b1")));
            fx.w2.push_back(floats(b.at("w2")));
        }
        return fx;
    }
};

// The toy network as a runner. Weights live in the parameter context and are placed on `weights_backend` by
// the residency manager. With cuts, the input stage and every block end in a graph cut; with view
// cuts, the cut is a reshape of the block output and the next block reads a view of that cut.
class ToyRunner : public GGMLRunner {
public:
    ToyRunner(ggml_backend_t backend, std::shared_ptr<tavrin::StaticResidencyManager> manager,
              ggml_backend_t weights_backend = nullptr, bool with_cuts = true, bool view_cuts = false)
        : GGMLRunner(backend, manager), with_cuts_(with_cuts), view_cuts_(view_cuts) {
        const ToyFixture& fx = ToyFixture::get();
        // F32 [d_in, d] and so on: ggml order, input width first.
        w_in_ = param("toy.in.weight", fx.d_in, fx.d);
        b_in_ = param("toy.in.bias", fx.d, 1);
        for (int i = 0; i < fx.blocks; ++i) {
            const std::string p = "toy.blocks." + std::to_string(i);
            w1_.push_back(param(p + ".fc1.weight", fx.d, fx.hidden));
            b1_.push_back(param(p + ".fc1.bias", fx.hidden, 1));
            w2_.push_back(param(p + ".fc2.weight", fx.hidden, fx.d));
        }
        w_out_ = param("toy.out.weight", fx.d, fx.d_out);
        if (manager) {
            std::vector<ggml_tensor*> all;
            for (ggml_tensor* t = ggml_get_first_tensor(get_params_ctx()); t;
                 t = ggml_get_next_tensor(get_params_ctx(), t)) {
                all.push_back(t);
            }
            EXPECT_TRUE(manager->add_params(all, weights_backend != nullptr ? weights_backend : backend));
            set(w_in_, fx.w_in);
            set(b_in_, fx.b_in);
            for (int i = 0; i < fx.blocks; ++i) {
                set(w1_[i], fx.w1[i]);
                set(b1_[i], fx.b1[i]);
                set(w2_[i], fx.w2[i]);
            }
            set(w_out_, fx.w_out);
        }
    }

    std::string get_desc() override { return "toy"; }

    // Graph of the network on x (F32 [d_in, tokens]).
    ggml_cgraph* build(const tavrin::Tensor<float>& x) {
        ggml_cgraph* gf = new_graph_custom(1024);
        ggml_context* ctx = compute_ctx();
        ggml_tensor* h = ggml_add(ctx, ggml_mul_mat(ctx, w_in_, make_input_tensor(x)), b_in_);
        h = cut(h, "toy.prelude", "h");
        for (size_t i = 0; i < w1_.size(); ++i) {
            ggml_tensor* a = ggml_silu(ctx, ggml_add(ctx, ggml_mul_mat(ctx, w1_[i], h), b1_[i]));
            h = ggml_add(ctx, h, ggml_mul_mat(ctx, w2_[i], a));
            h = cut(h, "toy.blocks." + std::to_string(i), "h");
        }
        ggml_build_forward_expand(gf, ggml_mul_mat(ctx, w_out_, h));
        return gf;
    }

    std::optional<tavrin::Tensor<float>> run(const tavrin::Tensor<float>& x, int n_threads = 2,
                                             const std::function<bool()>& finalize = {}) {
        return compute([&]() { return build(x); }, n_threads, false, false, finalize);
    }

    using GGMLRunner::compute_workspace;
    using GGMLRunner::graph_cut_cache;
    using GGMLRunner::make_input_tensor;
    using GGMLRunner::new_graph_custom;
    using GGMLRunner::param_backends;
    using GGMLRunner::runner_cache;
    ggml_context* compute_context() const { return compute_ctx(); }
    size_t id() const { return owner_id(); }
    std::vector<ggml_tensor*> weights() const {
        std::vector<ggml_tensor*> all;
        for (ggml_tensor* t = ggml_get_first_tensor(get_params_ctx()); t;
             t = ggml_get_next_tensor(get_params_ctx(), t)) {
            all.push_back(t);
        }
        return all;
    }

private:
    ggml_tensor* param(const std::string& name, int64_t ne0, int64_t ne1) {
        ggml_tensor* t = ne1 == 1 ? ggml_new_tensor_1d(get_params_ctx(), GGML_TYPE_F32, ne0)
                                  : ggml_new_tensor_2d(get_params_ctx(), GGML_TYPE_F32, ne0, ne1);
        ggml_set_name(t, name.c_str());
        return t;
    }
    static void set(ggml_tensor* t, const std::vector<float>& v) {
        ASSERT_EQ(static_cast<int64_t>(v.size()), ggml_nelements(t));
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }
    ggml_tensor* cut(ggml_tensor* t, const std::string& group, const std::string& name) {
        if (!with_cuts_) {
            return t;
        }
        if (!view_cuts_) {
            tavrin::ggml_graph_cut::mark_graph_cut(t, group, name);
            return t;
        }
        ggml_tensor* v = ggml_reshape_2d(compute_ctx(), t, t->ne[0], t->ne[1]);
        tavrin::ggml_graph_cut::mark_graph_cut(v, group, name);
        return ggml_view_2d(compute_ctx(), v, v->ne[0], v->ne[1], v->nb[1], 0);
    }

    bool with_cuts_;
    bool view_cuts_;
    ggml_tensor* w_in_ = nullptr;
    ggml_tensor* b_in_ = nullptr;
    ggml_tensor* w_out_ = nullptr;
    std::vector<ggml_tensor*> w1_, b1_, w2_;
};
