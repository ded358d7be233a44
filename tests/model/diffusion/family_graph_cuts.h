// The graph cuts every network family takes the same way, as suites over a family column:
//   SegmentedExecution  a tiny network on a loopback RPC server, once whole and once with room for
//                       its weights and a few hundred KiB of buffers, so that the second runs
//                       segment by segment between the graph's cut marks and gives the whole graph's
//                       bits;
//   LayerSplit          the CPU keeps the weights of the first half, a loopback RPC device takes the
//                       rest: the split graph builds no operation only the CPU backend runs (the
//                       placement listing shows it; the in-process server would run it) and gives
//                       the reference result.
// A family's test file instantiates a suite with its cases; family_graph_cuts.cpp holds the checks.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "core/tensor/tensor.h"
#include "ggml-backend.h"

namespace test {

// One network of a case as the suite drives it.
class CutNetwork {
public:
    virtual ~CutNetwork() = default;
    virtual bool built() const = 0;
    virtual size_t weight_bytes() = 0;                // of the runner's parameters
    virtual void set_graph_budget(size_t bytes) = 0;  // the runner's largest graph
    virtual tavrin::Tensor<float> run() = 0;          // the case's call
};

// A loaded network (a holder whose `runner` points at the family's runner, parameters under
// `prefix`) and the call `run(runner)` of the case.
template <typename Loaded, typename Run>
class LoadedCutNetwork : public CutNetwork {
public:
    LoadedCutNetwork(std::unique_ptr<Loaded> network, std::string prefix, Run run)
        : network_(std::move(network)), prefix_(std::move(prefix)), run_(std::move(run)) {}
    bool built() const override { return network_->runner->init_ok(); }
    size_t weight_bytes() override {
        std::map<std::string, ggml_tensor*> params;
        network_->runner->get_param_tensors(params, prefix_);
        size_t bytes = 0;
        for (const auto& [name, t] : params) {
            bytes += ggml_nbytes(t);
        }
        return bytes;
    }
    void set_graph_budget(size_t bytes) override { network_->runner->set_max_graph_vram_bytes(bytes); }
    tavrin::Tensor<float> run() override { return run_(*network_->runner); }

private:
    std::unique_ptr<Loaded> network_;
    std::string prefix_;
    Run run_;
};

template <typename Loaded, typename Run>
std::unique_ptr<CutNetwork> cut_network(std::unique_ptr<Loaded> network, std::string prefix, Run run) {
    return std::make_unique<LoadedCutNetwork<Loaded, Run>>(std::move(network), std::move(prefix), std::move(run));
}

struct SegmentedCase {
    std::string network;                                              // what the case runs, for the listing
    std::function<std::unique_ptr<CutNetwork>(ggml_backend_t)> load;  // the network on a backend
    size_t buffer_bytes;              // the segmented runner's budget beyond its weights
    std::string segments;             // in the verbose line of the segmented run
    std::vector<std::string> groups;  // mark groups named in its debug lines
    std::string unsegmented;          // in no verbose line of the whole run (empty: not checked)
    std::string io, out;              // the reference: fixture file and tensor (empty: none)
    double nmse = 0;                  // the segmented output's bound against it
    bool same_shape = false;          // the output has the reference's shape
};

inline void PrintTo(const SegmentedCase& c, std::ostream* os) {
    *os << c.network;
}

class SegmentedExecution : public testing::TestWithParam<SegmentedCase> {};

struct LayerSplitCase {
    std::string call;  // what the case runs, for the listing
    // Loads the network on the CPU, splits it onto the device and returns its call.
    std::function<std::function<tavrin::Tensor<float>()>(ggml_backend_t device)> split_onto;
    std::string io, out;       // the reference: fixture file and tensor
    double bound;              // on the normalised squared error (below), or
    bool relative_l2 = false;  // on the relative L2 error (at most)
    tavrin::Shape shape;       // of the output, where checked
    bool verbose_too = false;  // the split may be logged at the verbose level instead
};

inline void PrintTo(const LayerSplitCase& c, std::ostream* os) {
    *os << c.call;
}

class LayerSplit : public testing::TestWithParam<LayerSplitCase> {};

}  // namespace test
