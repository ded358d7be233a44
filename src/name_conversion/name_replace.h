// The three rules by which the weight-name tables are applied to one name, and PrefixTable, the
// hash table behind every longest-prefix table of the converters. Names are plain bytes, compared
// case-sensitively; a name that no key matches is left unchanged.
#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

using NameMap = std::vector<std::pair<std::string, std::string>>;

// For every pair in order, the first occurrence of the key anywhere in the (already changed) name
// is replaced by the value. An empty key matches at position 0.
void replace_with_name_map(std::string& name, const NameMap& map);

// The first pair in list order whose key begins the name replaces that beginning.
void replace_with_prefix_map(std::string& name, const NameMap& map);

// The longest key that begins the name replaces that beginning. Walks every key: meant for small
// ad hoc maps; the converters' own tables are PrefixTables.
void replace_with_prefix_map(std::string& name, const std::unordered_map<std::string, std::string>& map);

// A prefix hash map with the longest-key rule of the hash-map form above. A lookup probes one hash
// per distinct key length (longest first), so its cost does not grow with the number of keys.
// Filled once when built and only read afterwards; const use is safe from any number of threads.
class PrefixTable {
public:
    PrefixTable() = default;
    PrefixTable(std::initializer_list<std::pair<const char*, const char*>> rows);

    // Adds a row; a key that is already present gets the new value.
    void set(std::string key, std::string value);
    // Replaces the longest key that begins the name by its value; true when one did.
    bool apply(std::string& name) const;
    // The value of a key equal to the whole text, or null.
    const std::string* find(std::string_view key) const;
    size_t size() const { return map_.size(); }

    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
    };
    using Map = std::unordered_map<std::string, std::string, Hash, std::equal_to<>>;
    const Map& rows() const { return map_; }

private:
    Map map_;
    std::vector<size_t> lengths_;  // distinct key lengths, longest first
};
