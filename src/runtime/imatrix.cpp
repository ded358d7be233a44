#include "runtime/imatrix.h"

std::vector<float> IMatrixCollector::values_for(const std::string& name) {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = stats.find(name);
    return it == stats.end() ? std::vector<float>() : it->second.values;
}

void IMatrixCollector::set_values(const std::string& name, std::vector<float> values) {
    std::lock_guard<std::mutex> lock(mutex);
    IMatrixStats& s = stats[name];
    s.counts.assign(values.size(), 1);
    s.values = std::move(values);
    s.ncall = 1;
}

void IMatrixCollector::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    stats.clear();
}

IMatrixCollector* get_imatrix_collector() {
    static IMatrixCollector collector;
    return &collector;
}
