// Per-operation timing of one graph evaluation for the model benchmarks: TAVRIN_BENCH_PROFILE=1
// asks for it; NodeProfile, installed as the backend evaluation callback, has every computing node
// run on its own and sums the wall time by operation and by node shape (so the total is a little
// above a plain evaluation). TAVRIN_BENCH_PROFILE=cpu sums the process's CPU time instead: with one
// thread (TAVRIN_BENCH_THREADS=1) that is the node's own work even on a loaded machine, where the
// wall time counts the minutes the thread waited for a core.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/graph/ggml_graph_cut.h"
#include "ggml.h"

namespace tavrin_bench {

inline bool bench_profile() {
    const char* env = std::getenv("TAVRIN_BENCH_PROFILE");
    return env != nullptr && (std::strcmp(env, "1") == 0 || std::strcmp(env, "cpu") == 0);
}

// TAVRIN_BENCH_BLOCK_PROFILE=off: the step benchmarks skip the profiled call after the timed ones
// (the time per block and the extrapolated step; TAVRIN_BENCH_PROFILE then prints nothing), so that
// a driver timing only the call spends one call less per process.
inline bool bench_block_profile() {
    const char* env = std::getenv("TAVRIN_BENCH_BLOCK_PROFILE");
    return env == nullptr || std::strcmp(env, "off") != 0;
}

inline bool bench_profile_cpu_time() {
    const char* env = std::getenv("TAVRIN_BENCH_PROFILE");
    return env != nullptr && std::strcmp(env, "cpu") == 0;
}

// Per-node wall time through the backend-evaluation callback: every node that computes something
// is asked for, so the CPU backend runs it alone and the time between the two calls is its own.
struct NodeProfile {
    using Clock = std::chrono::steady_clock;
    double start = 0.0;  // now_ms() when the node was asked for
    std::map<std::string, double> by_op, by_shape;
    std::map<std::string, int> count_op, count_shape;

    static std::string op_name(const ggml_tensor* t) {
        return t->op == GGML_OP_UNARY ? ggml_unary_op_name(ggml_get_unary_op(t)) : ggml_op_desc(t);
    }
    static std::string dims(const ggml_tensor* t) {
        std::string s = ggml_type_name(t->type);
        s += "[";
        for (int i = 0; i < ggml_n_dims(t); ++i) {
            if (i > 0) {
                s += ",";
            }
            s += std::to_string(t->ne[i]);
        }
        return s + "]";
    }
    // Milliseconds of the profile's clock: steady wall time, or the process's CPU time.
    static double now_ms() {
        static const bool cpu = bench_profile_cpu_time();
        if (cpu) {
            timespec ts{};
            clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
            return 1e3 * (double)ts.tv_sec + 1e-6 * (double)ts.tv_nsec;
        }
        return std::chrono::duration<double, std::milli>(Clock::now().time_since_epoch()).count();
    }
    static bool computes(const ggml_tensor* t) {
        switch (t->op) {
            case GGML_OP_NONE:
            case GGML_OP_VIEW:
            case GGML_OP_RESHAPE:
            case GGML_OP_PERMUTE:
            case GGML_OP_TRANSPOSE:
                return false;
            default:
                return true;
        }
    }
    static bool callback(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<NodeProfile*>(data);
        if (ask) {
            if (!computes(t)) {
                return false;
            }
            self->start = now_ms();  // earlier view nodes run with this one and cost nothing
            return true;
        }
        const double ms = now_ms() - self->start;
        std::string shape = op_name(t);
        for (int i = 0; i < 2 && t->src[i] != nullptr; ++i) {
            shape += " ";
            shape += dims(t->src[i]);
        }
        self->by_op[op_name(t)] += ms;
        self->count_op[op_name(t)] += 1;
        self->by_shape[shape] += ms;
        self->count_shape[shape] += 1;
        return true;
    }
    void print(const std::string& label) const {
        double total = 0.0;
        for (const auto& [k, v] : by_op) {
            total += v;
        }
        std::printf("== profile: %s, total %.1f ms%s\n", label.c_str(), total,
                    bench_profile_cpu_time() ? " of CPU time" : "");
        auto top = [&](const std::map<std::string, double>& m, const std::map<std::string, int>& n, size_t rows) {
            std::vector<std::pair<double, std::string>> v;
            for (const auto& [k, ms] : m) {
                v.emplace_back(ms, k);
            }
            std::sort(v.rbegin(), v.rend());
            for (size_t i = 0; i < v.size() && i < rows; ++i) {
                std::printf("  %9.1f ms %5.1f%% %4dx  %s\n", v[i].first, 100.0 * v[i].first / total, n.at(v[i].second),
                            v[i].second.c_str());
            }
        };
        top(by_op, count_op, 12);
        std::printf("  -- slowest shapes\n");
        const char* rows = std::getenv("TAVRIN_BENCH_PROFILE_ROWS");  // shapes listed (default 20)
        top(by_shape, count_shape, rows != nullptr ? std::strtoul(rows, nullptr, 10) : 20);
    }
};

// Per-node times (the evaluation callback runs every node alone) summed by the graph-cut group
// that closes them: a network that marks its prelude and every block gets each group's time as its
// block's; `pending` is what follows the last mark (the final layer).
struct GroupProfile {
    NodeProfile nodes;
    double pending = 0.0;
    std::map<std::string, double> by_group;

    static bool callback(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<GroupProfile*>(data);
        if (ask) {
            return NodeProfile::callback(t, true, &self->nodes);
        }
        const auto start = self->nodes.start;
        NodeProfile::callback(t, false, &self->nodes);
        self->pending += NodeProfile::now_ms() - start;
        const std::string name = ggml_get_name(t);
        const std::string prefix = tavrin::ggml_graph_cut::kCutPrefix;
        if (name.compare(0, prefix.size(), prefix) == 0) {
            self->by_group[name.substr(prefix.size(), name.find('|') - prefix.size())] += self->pending;
            self->pending = 0.0;
        }
        return true;
    }
    // The summed time of the groups whose names begin with `prefix`.
    double group(const std::string& prefix) const {
        double ms = 0.0;
        for (const auto& [g, v] : by_group) {
            ms += g.compare(0, prefix.size(), prefix) == 0 ? v : 0.0;
        }
        return ms;
    }
};

// Per-node times given to the block whose weights the node reads, for steps without graph-cut
// marks (nodes that read no weight go to the block of the last one that did). `block_of_weight`
// names the block of a weight below `prefix`; nodes before any weight count as "prelude".
struct WeightBlockProfile {
    std::string prefix;
    std::function<std::string(const std::string&)> block_of_weight;
    NodeProfile nodes;
    std::string current = "prelude";
    std::map<std::string, double> by_block;

    WeightBlockProfile(std::string weight_prefix, std::function<std::string(const std::string&)> block_of)
        : prefix(std::move(weight_prefix)), block_of_weight(std::move(block_of)) {}

    std::string block_of(const ggml_tensor* t) const {
        for (int i = 0; i < GGML_MAX_SRC && t->src[i] != nullptr; ++i) {
            const ggml_tensor* s = t->src[i];
            while (s->view_src != nullptr) {
                s = s->view_src;
            }
            const std::string name = ggml_get_name(s);
            if (s->op != GGML_OP_NONE || name.rfind(prefix, 0) != 0) {
                continue;
            }
            return block_of_weight(name);
        }
        return "";
    }
    static bool callback(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<WeightBlockProfile*>(data);
        if (ask) {
            return NodeProfile::callback(t, true, &self->nodes);
        }
        const auto start = self->nodes.start;
        NodeProfile::callback(t, false, &self->nodes);
        const std::string b = self->block_of(t);
        if (!b.empty()) {
            self->current = b;
        }
        self->by_block[self->current] += NodeProfile::now_ms() - start;
        return true;
    }
};

}  // namespace tavrin_bench
