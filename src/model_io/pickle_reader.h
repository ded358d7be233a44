// A restricted pickle machine for PyTorch state dictionaries. It interprets a fixed subset of the
// pickle protocol (2 to 5) without executing anything: it recognises the ordered-dictionary
// constructor, the two tensor-rebuild functions and six storage classes, and turns every other call
// into an opaque value. Values have value semantics (the memo holds copies). Hostile streams are
// bounded: a budget on values and string bytes, and a cap on nesting depth.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "model_io/tensor_storage.h"

enum PickleKind {
    PICKLE_MARK,
    PICKLE_NONE,
    PICKLE_BOOL,
    PICKLE_INT,
    PICKLE_STRING,
    PICKLE_GLOBAL,
    PICKLE_TUPLE,
    PICKLE_LIST,
    PICKLE_DICT,
    PICKLE_ORDERED_DICT,
    PICKLE_STORAGE,
    PICKLE_TENSOR,
};

struct PickleStorage {
    std::string key;
    ggml_type type = GGML_TYPE_F32;
    bool is_f64 = false;
    bool is_i64 = false;
    uint64_t element_size = 0;
    uint64_t nbytes = 0;
};

struct PickleValue {
    PickleKind kind = PICKLE_NONE;
    int64_t int_value = 0;
    bool bool_value = false;
    std::string text;
    std::vector<PickleValue> items;
    std::vector<std::pair<PickleValue, PickleValue>> entries;
    PickleStorage storage;
    TensorStorage tensor;
    int32_t n_strides = 0;
    int64_t strides[5] = {1, 1, 1, 1, 1};

    // Bookkeeping for the budget: values and string bytes held, nested ones included, and the
    // nesting depth (0 for a value without children).
    uint64_t weight = 1;
    uint64_t text_bytes = 0;
    uint32_t depth = 0;
};

// Limits of one parse. Every value made or copied is charged at sizeof(PickleValue) plus its string
// bytes against a budget that grows with the stream: a real state dictionary needs a few dozen
// times its pickle's size, while a few hundred hostile bytes cannot expand past the base.
constexpr uint64_t kPickleBudgetBase = 64ull << 20;
constexpr uint64_t kPickleBudgetPerByte = 64;
constexpr uint64_t kPickleBudgetMax = 2ull << 30;
constexpr uint32_t kPickleMaxDepth = 200;

// Interprets the stream (which starts with PROTO) and appends one record per string-keyed tensor
// of the top dictionary and of dictionaries nested in it; storages receives every storage's byte
// size. False on failure, with a reason in *error for the failures that have one.
bool parse_torch_state_dict_pickle(const unsigned char* data, unsigned long size, std::vector<TensorStorage>& tensors,
                                   std::unordered_map<std::string, unsigned long long>& storages, std::string* error);

void collect_state_dict_tensors(const PickleValue& dict, std::vector<TensorStorage>& tensors);
bool torch_storage_type(const std::string& class_name, PickleStorage& storage);
std::string pickle_storage_key(const PickleValue& value);
bool check_contiguous_layout(const PickleValue& tensor, uint64_t element_size);
