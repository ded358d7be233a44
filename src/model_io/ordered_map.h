// A map that keeps insertion order: a list of pairs plus a hash index from key to list node.
// Replacing the value of a present key keeps its position. Not safe for concurrent writers.
#pragma once

#include <list>
#include <stdexcept>
#include <unordered_map>
#include <utility>

template <typename K, typename V>
class OrderedMap {
public:
    using value_type = std::pair<const K, V>;
    using list_type = std::list<value_type>;
    using iterator = typename list_type::iterator;
    using const_iterator = typename list_type::const_iterator;

    OrderedMap() { index_.max_load_factor(1.0f); }
    OrderedMap(const OrderedMap& other) : OrderedMap() {
        for (const auto& kv : other.items_) {
            insert(kv);
        }
    }
    OrderedMap(OrderedMap&& other) noexcept = default;
    OrderedMap& operator=(const OrderedMap& other) {
        if (this != &other) {
            OrderedMap copy(other);
            swap(copy);
        }
        return *this;
    }
    OrderedMap& operator=(OrderedMap&& other) noexcept = default;

    void swap(OrderedMap& other) noexcept {
        items_.swap(other.items_);
        index_.swap(other.index_);
    }

    // Appends the pair unless the key is present; returns the key's node and whether it was added.
    std::pair<iterator, bool> insert(const value_type& kv) {
        auto found = index_.find(kv.first);
        if (found != index_.end()) {
            return {found->second, false};
        }
        items_.push_back(kv);
        auto it = std::prev(items_.end());
        index_.emplace(it->first, it);
        return {it, true};
    }

    // The value of a key, appended default-constructed when missing.
    V& operator[](const K& key) { return insert(value_type(key, V())).first->second; }

    iterator find(const K& key) {
        auto found = index_.find(key);
        return found == index_.end() ? items_.end() : found->second;
    }
    const_iterator find(const K& key) const {
        auto found = index_.find(key);
        return found == index_.end() ? items_.cend() : const_iterator(found->second);
    }
    bool contains(const K& key) const { return index_.count(key) != 0; }

    V& at(const K& key) {
        auto found = index_.find(key);
        if (found == index_.end()) {
            throw std::out_of_range("OrderedMap::at: key not found");
        }
        return found->second->second;
    }
    const V& at(const K& key) const { return const_cast<OrderedMap*>(this)->at(key); }

    size_t erase(const K& key) {
        auto found = index_.find(key);
        if (found == index_.end()) {
            return 0;
        }
        items_.erase(found->second);
        index_.erase(found);
        return 1;
    }

    void clear() {
        items_.clear();
        index_.clear();
    }
    size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }

    iterator begin() { return items_.begin(); }
    iterator end() { return items_.end(); }
    const_iterator begin() const { return items_.begin(); }
    const_iterator end() const { return items_.end(); }

private:
    list_type items_;
    std::unordered_map<K, iterator> index_;
};
