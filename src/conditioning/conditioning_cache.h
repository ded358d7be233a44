// A small least-recently-used cache of prompt conditionings, owned by the engine. The negative
// prompt of every request, and the prompt of a batch or of a repeated request, come back often;
// the cache spares the text encoders for them. A request is served from an entry only when it is
// equal to the entry's request (conditioner_params_equal): the text, every setting and the
// reference images and media by value. The cache is emptied when the runners are rebuilt or the
// LoRA list changes; a hit hands out a copy, never the stored condition itself.
//
// Not thread-safe: used by the generating thread under the engine's guard.
#pragma once

#include <cstddef>
#include <list>
#include <optional>
#include <vector>

#include "conditioning/condition.h"
#include "conditioning/conditioner.h"

// Exact equality of two conditioning requests: text, clip skip, size, zero-fill flag, every field
// of the reference-image settings, and the reference images and media items by shape and value
// (both absent, or both present with equal contents). A NaN anywhere never matches. The capture
// pointer is not compared (requests that carry one are never cached).
bool conditioner_params_equal(const ConditionerParams& a, const ConditionerParams& b);

class ConditioningCache {
public:
    explicit ConditioningCache(size_t capacity = 4) : capacity_(capacity) {}

    size_t capacity() const { return capacity_; }
    size_t size() const { return entries_.size(); }
    // A smaller capacity drops entries from the least recently used end; 0 disables the cache.
    void set_capacity(size_t capacity);
    // Drops every entry; the capacity stays.
    void clear() { entries_.clear(); }

    // A copy of the condition stored for an equal request, whose entry becomes the most recently
    // used; no value on a miss.
    std::optional<TavrinCondition> find(const ConditionerParams& params);
    // Stores a copy of the request (with its images and media) and of the condition at the front,
    // evicting the least recently used entry when full. Nothing with capacity 0.
    void store(const ConditionerParams& params, const TavrinCondition& condition);

private:
    struct Entry {
        ConditionerParams key;  // its list pointers point at the two copies below (or are null)
        std::vector<tavrin::Tensor<float>> ref_images;
        std::vector<tavrin::ReferenceMedia> media_items;
        TavrinCondition condition;
    };

    size_t capacity_;
    std::list<Entry> entries_;  // most recently used first; a list never moves its elements
};
