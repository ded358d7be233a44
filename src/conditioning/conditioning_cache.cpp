/*
 * Compares conditioning requests by content and keeps their results in a list ordered by recency.
 * store fills a new front entry and points its key at the entry's own images and media, so find
 * can compare them after the caller's vectors are gone. find moves a hit to the front, which is
 * why dropping from the back evicts the least recently used entry.
 */
#include "conditioning/conditioning_cache.h"

#include <algorithm>

namespace {

bool tensors_equal(const tavrin::Tensor<float>& a, const tavrin::Tensor<float>& b) {
    // Element-wise ==, so a NaN never matches.
    return a.shape() == b.shape() && std::equal(a.values().begin(), a.values().end(), b.values().begin());
}

bool tensor_lists_equal(const std::vector<tavrin::Tensor<float>>* a, const std::vector<tavrin::Tensor<float>>* b) {
    // Two absent lists match, but an absent list and an empty one do not.
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    // The sizes go first: std::equal reads as many elements from b as a holds.
    return a->size() == b->size() && std::equal(a->begin(), a->end(), b->begin(), tensors_equal);
}

bool media_equal(const tavrin::ReferenceMedia& a, const tavrin::ReferenceMedia& b) {
    return a.kind == b.kind && a.times.size() == b.times.size() &&
           std::equal(a.times.begin(), a.times.end(), b.times.begin()) && tensor_lists_equal(&a.frames, &b.frames);
}

bool media_lists_equal(const std::vector<tavrin::ReferenceMedia>* a, const std::vector<tavrin::ReferenceMedia>* b) {
    if (a == nullptr || b == nullptr) {
        return a == b;
    }
    return a->size() == b->size() && std::equal(a->begin(), a->end(), b->begin(), media_equal);
}

}  // namespace

bool conditioner_params_equal(const ConditionerParams& a, const ConditionerParams& b) {
    return a.text == b.text && a.clip_skip == b.clip_skip && a.width == b.width && a.height == b.height &&
           a.zero_out_masked == b.zero_out_masked && a.ref_image_params == b.ref_image_params &&
           tensor_lists_equal(a.ref_images, b.ref_images) && media_lists_equal(a.media_items, b.media_items);
}

void ConditioningCache::set_capacity(size_t capacity) {
    capacity_ = capacity;
    while (entries_.size() > capacity_) {
        entries_.pop_back();
    }
}

std::optional<TavrinCondition> ConditioningCache::find(const ConditionerParams& params) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
        if (conditioner_params_equal(it->key, params)) {
            // Relinks the node without copying it, so the key's pointers into the entry stay
            // valid.
            entries_.splice(entries_.begin(), entries_, it);
            return entries_.front().condition;
        }
    }
    return std::nullopt;
}

void ConditioningCache::store(const ConditionerParams& params, const TavrinCondition& condition) {
    if (capacity_ == 0) {
        return;
    }
    // Makes room before inserting: at capacity 4, four entries shrink to three.
    while (entries_.size() >= capacity_) {
        entries_.pop_back();
    }
    entries_.emplace_front();
    Entry& e = entries_.front();
    e.key = params;
    // Keeps no pointer to the caller's capture object in the entry.
    e.key.capture = nullptr;
    if (params.ref_images != nullptr) {
        e.ref_images = *params.ref_images;
        e.key.ref_images = &e.ref_images;
    }
    if (params.media_items != nullptr) {
        e.media_items = *params.media_items;
        e.key.media_items = &e.media_items;
    }
    e.condition = condition;
}
