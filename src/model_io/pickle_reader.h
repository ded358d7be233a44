// A restricted pickle machine for PyTorch state dictionaries. It interprets a fixed subset of the
// pickle protocol (2 to 5) without executing anything: it recognises the ordered-dictionary
// constructor, the two tensor-rebuild functions and six storage classes, and turns every other call
// into an opaque value. Values have value semantics (the memo holds copies). Hostile streams are
// bounded: a budget on the memory and copying work of one parse, and a cap on nesting depth.
#pragma once

#include <cstdint>
#include <memory>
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

struct PickleEntry;

// What a STORAGE or TENSOR value describes. Made once, by a persistent id or a rebuild call, and
// never changed afterwards, so every copy of the value shares it.
struct PickleObject {
    PickleStorage storage;  // STORAGE
    TensorStorage tensor;   // TENSOR: the record, its name still empty
    int32_t n_strides = 0;  // TENSOR
    int64_t strides[5] = {1, 1, 1, 1, 1};
};

// One value of the machine. Not a variant: only the fields of its kind are meaningful.
struct PickleValue {
    PickleKind kind = PICKLE_NONE;
    bool bool_value = false;
    // Nesting depth (0 for a value without children).
    uint32_t depth = 0;
    int64_t int_value = 0;
    std::string text;
    std::vector<PickleValue> items;
    std::vector<PickleEntry> entries;  // key first, in insertion order
    std::shared_ptr<const PickleObject> object;

    // Bookkeeping for the budget: values and string bytes held, nested ones included.
    uint64_t weight = 1;
    uint64_t text_bytes = 0;
};

struct PickleEntry {
    PickleValue key;
    PickleValue value;
};

// Limits of one parse. The budget bounds the memory the machine allocates and the work of its
// copies: every buffer it grows (the stack and containers, charged at their new capacity before
// they grow), every copy of a value (the memo and fetches from it hold copies), every storage or
// tensor description and every string byte. Values made fresh by an opcode cost the stream a byte
// each and are paid for by the buffers that hold them. The budget grows with the stream: state
// dictionaries written by torch.save (SDXL with an EMA copy, a training checkpoint with AdamW
// state, 30,000 long and 60,000 short names; tools/fixtures/make_realistic_checkpoints.py) cost 45
// to 82 bytes per pickle byte, the shortest names the most; 256 leaves three times that, and the
// cap admits pickles of some 25 MB (about 250,000 weights). A few hundred hostile bytes cannot
// expand past the base.
constexpr uint64_t kPickleBudgetBase = 64ull << 20;
constexpr uint64_t kPickleBudgetPerByte = 256;
constexpr uint64_t kPickleBudgetMax = 2ull << 30;
constexpr uint32_t kPickleMaxDepth = 200;

// What one parse charged against its budget, for calibration and tests.
struct PickleParseStats {
    uint64_t budget = 0;
    uint64_t charged = 0;
};

// Interprets the stream (which starts with PROTO) and appends one record per string-keyed tensor
// of the top dictionary and of dictionaries nested in it (under their own keys; only an IP-Adapter's
// "image_proj" and "ip_adapter" halves keep the outer key as a name prefix); storages receives every
// storage's byte size. False on failure, with a reason in *error for the failures that have one.
bool parse_torch_state_dict_pickle(const unsigned char* data, unsigned long size, std::vector<TensorStorage>& tensors,
                                   std::unordered_map<std::string, unsigned long long>& storages, std::string* error,
                                   PickleParseStats* stats = nullptr);

void collect_state_dict_tensors(const PickleValue& dict, std::vector<TensorStorage>& tensors);
bool torch_storage_type(const std::string& class_name, PickleStorage& storage);
std::string pickle_storage_key(const PickleValue& value);
bool check_contiguous_layout(const PickleObject& tensor, uint64_t element_size);
