/*
 * Rewrites weight names in place, either by ordered substring rows or by a single prefix match.
 * The longest-prefix rule is written twice: as a scan over a plain hash map, and as PrefixTable,
 * which looks up one slice of the name per stored key length. PrefixTable::set keeps the row map
 * and the length list in step, because apply finds a key only if its length is listed.
 */
#include "name_conversion/name_replace.h"

#include <algorithm>

void replace_with_name_map(std::string& name, const NameMap& map) {
    for (const auto& [key, value] : map) {
        const size_t pos = name.find(key);
        if (pos != std::string::npos) {
            name.replace(pos, key.size(), value);
        }
    }
}

void replace_with_prefix_map(std::string& name, const NameMap& map) {
    for (const auto& [key, value] : map) {
        if (name.size() >= key.size() && name.compare(0, key.size(), key) == 0) {
            name.replace(0, key.size(), value);
            return;
        }
    }
}

void replace_with_prefix_map(std::string& name, const std::unordered_map<std::string, std::string>& map) {
    const std::pair<const std::string, std::string>* best = nullptr;
    for (const auto& row : map) {
        const std::string& key = row.first;
        // Two different keys of equal length cannot both begin the name, so the winner does not
        // depend on the order in which the hash map is walked.
        if (key.size() <= name.size() && name.compare(0, key.size(), key) == 0 &&
            (best == nullptr || key.size() > best->first.size())) {
            best = &row;
        }
    }
    if (best != nullptr) {
        name.replace(0, best->first.size(), best->second);
    }
}

PrefixTable::PrefixTable(std::initializer_list<std::pair<const char*, const char*>> rows) {
    for (const auto& [key, value] : rows) {
        set(key, value);
    }
}

void PrefixTable::set(std::string key, std::string value) {
    // Read before the key is moved into the map.
    const size_t len = key.size();
    map_.insert_or_assign(std::move(key), std::move(value));
    // In this descending list lower_bound finds the first length not above len: adding 15 to {20,
    // 12} gives {20, 15, 12}, and a length already present is not added again.
    auto it = std::lower_bound(lengths_.begin(), lengths_.end(), len, std::greater<size_t>());
    if (it == lengths_.end() || *it != len) {
        lengths_.insert(it, len);
    }
}

bool PrefixTable::apply(std::string& name) const {
    const std::string_view view(name);
    for (size_t len : lengths_) {
        if (len > view.size()) {
            continue;
        }
        auto it = map_.find(view.substr(0, len));
        if (it != map_.end()) {
            // This invalidates view, so the loop must not go on afterwards.
            name.replace(0, len, it->second);
            return true;
        }
    }
    return false;
}

const std::string* PrefixTable::find(std::string_view key) const {
    auto it = map_.find(key);
    return it == map_.end() ? nullptr : &it->second;
}
