// The part every conditioner that owns text-encoder runners shares: the setters and runner_end
// forward to each runner it holds (an absent optional encoder is skipped).
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "conditioning/conditioner.h"
#include "core/graph/ggml_runner.h"

// Stores no settings itself: each setter asks owned_runners() anew and passes the value on, so it
// reaches only runners that exist at that moment. One created afterwards needs the setters called
// again. The pointers are dereferenced unchecked, so an implementation must leave out absent
// runners instead of returning null; with an empty list the calls do nothing. Ownership stays with
// the derived class.
class TextEncoderConditioner : public Conditioner {
public:
    void set_max_graph_vram_bytes(uint64_t bytes) override {
        for (GGMLRunner* r : owned_runners()) {
            r->set_max_graph_vram_bytes(static_cast<size_t>(bytes));
        }
    }
    void set_graph_cut_layer_split_backends(const std::vector<ggml_backend*>& backends) override {
        for (GGMLRunner* r : owned_runners()) {
            r->set_runtime_backends(backends);
        }
    }
    void set_graph_cut_layer_split_enabled(bool enabled) override {
        for (GGMLRunner* r : owned_runners()) {
            r->set_graph_cut_layer_split_enabled(enabled);
        }
    }
    void set_graph_cut_layer_split_budgets(const std::vector<uint64_t>& budgets) override {
        // Converted once to the element type the runners take; order and count of the budgets are
        // kept.
        const std::vector<size_t> limits(budgets.begin(), budgets.end());
        for (GGMLRunner* r : owned_runners()) {
            r->set_graph_cut_layer_split_backend_vram_limits(limits);
        }
    }
    void set_flash_attention_enabled(bool enabled) override {
        for (GGMLRunner* r : owned_runners()) {
            r->set_flash_attention_enabled(enabled);
        }
    }
    void set_scale_overrides(float linear_scale, float attn_scale) override {
        for (GGMLRunner* r : owned_runners()) {
            r->set_scale_overrides(linear_scale, attn_scale);
        }
    }
    void set_cpu_product(tavrin_cpu_product product) override {
        for (GGMLRunner* r : owned_runners()) {
            r->set_cpu_product(product);
        }
    }
    void set_weight_adapter(std::shared_ptr<WeightAdapter> adapter) override {
        for (GGMLRunner* r : owned_runners()) {
            // Passed on without std::move, since a move for the first runner could leave the
            // following ones with a null adapter.
            r->set_weight_adapter(adapter);
        }
    }
    void runner_end() override {
        for (GGMLRunner* r : owned_runners()) {
            r->runner_end();
        }
    }

protected:
    // The runners that exist, in a fixed order.
    virtual std::vector<GGMLRunner*> owned_runners() = 0;
};
