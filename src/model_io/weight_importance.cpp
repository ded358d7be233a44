/*
 * One atomic pointer holds the registered source: the release store pairs with the acquire load,
 * so a thread that gets the pointer also sees the object it points to fully set up.
 */
#include "model_io/weight_importance.h"

#include <atomic>

namespace {
std::atomic<WeightImportance*> g_source{nullptr};
}  // namespace

WeightImportance* weight_importance_source() {
    return g_source.load(std::memory_order_acquire);
}

void set_weight_importance_source(WeightImportance* source) {
    g_source.store(source, std::memory_order_release);
}

std::vector<float> weight_importance_values(const std::string& name) {
    const WeightImportance* source = weight_importance_source();
    return source != nullptr ? source->get_values(name) : std::vector<float>{};
}
