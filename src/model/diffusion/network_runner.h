// The part every network family's runner shares: the configuration read from the weights (or given
// by the caller), the network built from it once the configuration is found buildable, the weights
// bound to the network, the record of whether that worked, and a call's refusal when it did not or
// when the call's inputs do not fit.
// A family's runner derives from NetworkRunner<its configuration, its network> and keeps only its
// own: how it probes the weights, what it checks of a configuration and of a call, its graph.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/log.h"
#include "model/diffusion/model.h"
#include "model/diffusion/weight_fit.h"

namespace tavrin {

template <typename Config, typename Network>
class NetworkRunner : public DiffusionModelRunner {
public:
    bool init_ok() const { return init_ok_; }
    // Why the network was not built, or empty.
    const std::string& init_error() const { return init_error_; }

    // Every parameter of the network; none when the configuration was refused.
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, const std::string& prefix) override {
        if (network_ != nullptr) {
            network_->get_param_tensors(tensors, prefix);
        }
    }

    const Config config;

protected:
    // A configuration probed from the weights, with the reason they describe no network this build
    // makes (empty when they do); a record the caller made has no error.
    struct Probed {
        Config config;
        std::string error;
        // The catalog must store the network's weights: a checkpoint that stores none under the
        // prefix is refused. A caller's record leaves it off, and then only the weights the catalog
        // stores are checked (a record whose weights the caller sets itself).
        bool weights_required = false;
    };

    // The record `probe` (a function of the catalog, the prefix and a std::string* that receives
    // the reason, the form of every probe_<family>_config) reads from the weights under `prefix`.
    template <typename Probe>
    static Probed probed_by(Probe probe, const TensorStorageMap& catalog, const std::string& prefix,
                            bool weights_required = false) {
        Probed probed;
        probed.config = probe(catalog, prefix, &probed.error);
        probed.weights_required = weights_required;
        return probed;
    }

    NetworkRunner(ggml_backend_t backend, const std::string& prefix, const Probed& probed,
                  std::shared_ptr<DeviceResidencyManager> manager)
        : DiffusionModelRunner(backend, prefix, std::move(manager)),
          config(probed.config),
          weights_required_(probed.weights_required),
          init_error_(probed.error) {}

    // Checks the configuration with `check` (any function of a const Config& giving the reason it
    // cannot build, or empty), then makes the network and binds the catalog's weights under `prefix`
    // to it; logs the reason either refuses. No network is made from a refused configuration (its
    // sizes may be anything), and none is kept when its weights are refused: a runner that was not
    // built lists no parameters. Called from the family's constructor, where get_desc() names the
    // family.
    template <typename Check>
    void build_network(const TensorStorageMap& catalog, const std::string& prefix, Check check,
                       network_weights::FitOptions fit = {}) {
        build_network_made_by(
            catalog, prefix, check, [this] { return std::make_unique<Network>(config); }, std::move(fit));
    }

    // The same for a network made by `make` (a function giving a std::unique_ptr<Network>, called
    // only once the configuration passed its check), where the network takes more than the
    // configuration.
    template <typename Check, typename Make>
    void build_network_made_by(const TensorStorageMap& catalog, const std::string& prefix, Check check, Make make,
                               network_weights::FitOptions fit = {}) {
        if (init_error_.empty()) {
            init_error_ = check(config);
        }
        if (weights_required_) {
            fit.skip_when_nothing_stored = false;
        }
        if (init_error_.empty()) {
            network_ = make();
            init_error_ = network_weights::build(*network_, get_params_ctx(), catalog, prefix, std::move(fit));
        }
        init_ok_ = init_error_.empty();
        if (!init_ok_) {
            network_.reset();  // nothing half built
            LOG_ERROR("%s: cannot build the network: %s", get_desc().c_str(), init_error_.c_str());
        }
    }

    // The refusal of every call to a network that was not built, or empty when it was.
    std::string not_built_problem() const {
        return init_ok_ ? std::string() : "the network was not built: " + init_error_;
    }

    // Logs a call's refusal after the family's name; true when there is one (`problem` not empty).
    bool refused(const std::string& problem) {
        if (problem.empty()) {
            return false;
        }
        LOG_ERROR("%s: %s", get_desc().c_str(), problem.c_str());
        return true;
    }

    // missing_diffusion_inputs, then "a text context is required" for a call without one: the first
    // check of a family that reads a text context.
    static std::string missing_inputs_or_context(const DiffusionParams& params) {
        std::string problem = missing_diffusion_inputs(params);
        if (problem.empty() && params.context == nullptr) {
            problem = "a text context is required";
        }
        return problem;
    }

    // Runs the graph `build` makes when `problem` (the call's check) is empty and returns its output
    // with `rank` dimensions; otherwise logs the problem and returns an empty tensor.
    template <typename BuildGraph>
    tavrin::Tensor<float> run_checked(int n_threads, const std::string& problem, size_t rank, BuildGraph&& build) {
        if (refused(problem)) {
            return {};
        }
        auto result = GGMLRunner::compute(std::forward<BuildGraph>(build), n_threads, false);
        return take_output_tensor(std::move(result), rank);
    }

    // A rotary table of the graph being built as its input F32 [2, 2, head_width / 2, rows] (rows as
    // many as `table` holds); `table` is read when the graph runs, so it must live until then.
    ggml_tensor* rotary_input(const std::vector<float>& table, int64_t head_width) {
        const int64_t rows = (int64_t)(table.size() / (size_t)head_width / 2);
        ggml_tensor* pe = ggml_new_tensor_4d(compute_ctx(), GGML_TYPE_F32, 2, 2, head_width / 2, rows);
        set_backend_tensor_data(pe, table.data());
        return pe;
    }

    std::unique_ptr<Network> network_;  // null unless the network was built
    const bool weights_required_;
    bool init_ok_ = false;
    std::string init_error_;
};

}  // namespace tavrin
