/*
 * Adds up the squares of the activations that enter matrix products, keyed by weight name, and
 * moves these sums to and from a file. While collection is enabled, the backend first asks whether
 * a node is wanted and later hands over the computed node, whose inputs `accumulate` adds to the
 * matching entry of `stats`. New sums are built on copies and stored once they pass the checks, so
 * a refused product adds nothing. The mutex guards `stats` and the two scratch buffers, because
 * graphs may run on several threads. The C entry points for load and save work on one process-wide
 * collector.
 */
#include "runtime/imatrix.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <system_error>

#include "core/base/log.h"
#include "ggml-backend.h"
#include "ggml-tavrin-cpu-gemm.h"

namespace {

// rfind with position 0 tests only the start of the name, so this is a prefix check: "model.a"
// passes, "my.model.a" does not.
bool is_collected_weight(const std::string& name) {
    return name.rfind("model.", 0) == 0 || name.rfind("cond_stage_model.", 0) == 0 ||
           name.rfind("text_encoders.", 0) == 0;
}

// The tensor's bytes on the host: its own data when it lives in host memory, else a copy.
const uint8_t* host_bytes(const ggml_tensor* t, std::vector<uint8_t>& scratch) {
    // A tensor without a backend buffer is taken to hold plain host memory, so its data pointer is
    // used directly.
    if (t->buffer == nullptr || ggml_backend_buffer_is_host(t->buffer)) {
        return static_cast<const uint8_t*>(t->data);
    }
    // ggml_nbytes covers the strides, so offsets computed from nb hold in the copy too. The result
    // points into scratch and is valid until that vector is next refilled, which is why
    // activations and expert ids each have their own.
    scratch.resize(ggml_nbytes(t));
    ggml_backend_tensor_get(t, scratch.data(), 0, scratch.size());
    return scratch.data();
}

// Adds x * x of each finite activation of `row` (ne0 floats) to the values and counts.
void add_row(const float* row, int64_t ne0, float* values, int32_t* counts, bool skip_nonfinite) {
    for (int64_t j = 0; j < ne0; ++j) {
        const float x = row[j];
        // A skipped value leaves its count alone as well, so the column's mean is still taken over
        // the values really added. Without the flag, a NaN or infinity enters the sum and
        // all_finite then rejects the product.
        if (skip_nonfinite && !std::isfinite(x)) {
            continue;
        }
        values[j] = std::fma(x, x, values[j]);
        counts[j] += 1;
    }
}

// Writes the first offending value to `bad` for the log line; on success `bad` is left untouched.
bool all_finite(const std::vector<float>& v, float* bad) {
    for (float x : v) {
        if (!std::isfinite(x)) {
            *bad = x;
            return false;
        }
    }
    return true;
}

// Little-endian readers over a byte range; false at the end of the data.
struct Reader {
    // Both readers check the remaining size first and move the position only on success. memcpy is
    // used because a field may start at any byte offset after a name of arbitrary length.
    const uint8_t* p;
    size_t left;

    bool i32(int32_t* out) {
        if (left < sizeof(int32_t)) {
            return false;
        }
        std::memcpy(out, p, sizeof(int32_t));
        p += sizeof(int32_t);
        left -= sizeof(int32_t);
        return true;
    }
    bool bytes(void* out, size_t n) {
        if (left < n) {
            return false;
        }
        std::memcpy(out, p, n);
        p += n;
        left -= n;
        return true;
    }
};

}  // namespace

// A name such as "x#w#0" gives "w": the first "#" is at 1, the second at 3, so one character is
// taken from position 2. With a single "#" the rest of the name is used, and a null pointer gives
// an empty name.
std::string IMatrixCollector::weight_name(const char* tensor_name) {
    std::string name = tensor_name != nullptr ? tensor_name : "";
    const size_t first = name.find('#');
    if (first == std::string::npos) {
        return name;
    }
    const size_t second = name.find('#', first + 1);
    return name.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
}

bool IMatrixCollector::collect_imatrix(ggml_tensor* t, bool ask, void* /*user_data*/) {
    if (t == nullptr) {
        return false;
    }
    // Both forms of product end up as the same pair: for ggml's own products src[0] is the weight
    // and src[1] the activations, and for other nodes the helper fills the pair or reports that
    // the node is no such product.
    const ggml_tensor* weight = nullptr;
    const ggml_tensor* src1 = nullptr;
    if (t->op == GGML_OP_MUL_MAT || t->op == GGML_OP_MUL_MAT_ID) {
        weight = t->src[0];
        src1 = t->src[1];
    } else if (!ggml_tavrin_cpu_linear_operands(t, &src1, &weight)) {
        return false;
    }
    if (weight == nullptr || src1 == nullptr) {
        return false;
    }
    // The ask phase runs before the node is computed, so it may look at the operation and names
    // but not at data. Expert products are wanted whatever their weight is called.
    if (ask) {
        return t->op == GGML_OP_MUL_MAT_ID || is_collected_weight(weight_name(weight->name));
    }
    // The lock is taken before accumulate because that also fills the shared scratch buffers. Its
    // result is dropped on purpose: returning false here would tell the backend to stop the graph.
    std::lock_guard<std::mutex> lock(mutex);
    accumulate(t, weight, src1);
    return true;
}

bool IMatrixCollector::accumulate(ggml_tensor* t, const ggml_tensor* weight, const ggml_tensor* src1) {
    const std::string name = weight_name(weight->name);
    // Rows are read below as plain float arrays, so neighbouring elements must be exactly one
    // float apart. Gaps between rows are fine, since rows are reached through nb[1] to nb[3].
    if (src1->type != GGML_TYPE_F32 || src1->nb[0] != sizeof(float)) {
        LOG_WARN("imatrix: skipping %s: activations are not contiguous float32", name.c_str());
        return false;
    }
    const uint8_t* act = host_bytes(src1, src1_data);
    const int64_t ne10 = src1->ne[0];

    if (t->op != GGML_OP_MUL_MAT_ID) {
        IMatrixStats& entry = stats[name];
        // The first product fixes the number of columns of an entry; a later product of another
        // width is refused, as its columns could not be matched to the sums held.
        if (entry.values.empty()) {
            entry.values.assign(static_cast<size_t>(ne10), 0.0f);
            entry.counts.assign(static_cast<size_t>(ne10), 0);
        } else if (static_cast<int64_t>(entry.values.size()) != ne10) {
            LOG_WARN("inconsistent size for %s (%d vs %d), skipping this product", name.c_str(),
                     static_cast<int>(entry.values.size()), static_cast<int>(ne10));
            return false;
        }
        // Work on copies, so that a sum that turns out bad halfway through the rows never reaches
        // the entry.
        std::vector<float> values = entry.values;
        std::vector<int32_t> counts = entry.counts;
        // Every row of the activations (all of ne1 x ne2 x ne3), through their strides.
        for (int64_t i3 = 0; i3 < src1->ne[3]; ++i3) {
            for (int64_t i2 = 0; i2 < src1->ne[2]; ++i2) {
                for (int64_t i1 = 0; i1 < src1->ne[1]; ++i1) {
                    const auto* row =
                        reinterpret_cast<const float*>(act + i1 * src1->nb[1] + i2 * src1->nb[2] + i3 * src1->nb[3]);
                    add_row(row, ne10, values.data(), counts.data(), true);
                }
            }
        }
        // Non-finite inputs were skipped, yet a sum can still overflow: an activation of 1e20 is
        // finite, but its square, 1e40, exceeds the float range.
        float bad = 0.0f;
        if (!all_finite(values, &bad)) {
            LOG_WARN("%f detected in %s, skipping this product", bad, name.c_str());
            return false;
        }
        entry.values = std::move(values);
        entry.counts = std::move(counts);
        // ncall rises once per product while counts rise once per row, so 2 products of 3 rows
        // each give ncall 2 and counts of 6. Saving relies on this difference.
        entry.ncall += 1;
        return true;
    }

    // Expert product: src[2] holds the expert of every (slot, token) pair.
    const ggml_tensor* ids = t->src[2];
    // Each token has one column of ids and one matrix of activations, so ids->ne[1] must equal
    // src1->ne[2], or the loops below would read past one of them.
    if (ids == nullptr || ids->type != GGML_TYPE_I32 || ids->ne[1] != src1->ne[2]) {
        LOG_ERROR("imatrix: skipping %s: expert ids do not match the activations", name.c_str());
        return false;
    }
    const uint8_t* id_bytes = host_bytes(ids, ids_data);
    const int64_t n_as = weight->ne[2];
    const int64_t slots = ids->ne[0];
    const int64_t tokens = src1->ne[2];
    // All ids are checked before the entry is looked up or created: an id is used as an offset
    // into the sums, so one outside the range would write out of bounds.
    for (int64_t r = 0; r < tokens; ++r) {
        for (int64_t i = 0; i < slots; ++i) {
            int32_t e;
            std::memcpy(&e, id_bytes + i * ids->nb[0] + r * ids->nb[1], sizeof e);
            if (e < 0 || e >= n_as) {
                LOG_ERROR("imatrix: skipping %s: expert id %d outside 0..%lld", name.c_str(), e,
                          static_cast<long long>(n_as - 1));
                return false;
            }
        }
    }
    IMatrixStats& entry = stats[name];
    // One entry holds the columns of all experts end to end. With 8 experts and 4 columns the
    // length is 32, and expert 2 owns positions 8 to 11.
    const size_t length = static_cast<size_t>(n_as * ne10);
    if (entry.values.empty()) {
        entry.values.assign(length, 0.0f);
        entry.counts.assign(length, 0);
    } else if (entry.values.size() != length) {
        LOG_ERROR("inconsistent size for %s (%d vs %d), skipping this product", name.c_str(),
                  static_cast<int>(entry.values.size()), static_cast<int>(length));
        return false;
    }
    std::vector<float> values = entry.values;
    std::vector<int32_t> counts = entry.counts;
    for (int64_t i = 0; i < slots; ++i) {
        for (int64_t r = 0; r < tokens; ++r) {
            int32_t e;
            std::memcpy(&e, id_bytes + i * ids->nb[0] + r * ids->nb[1], sizeof e);
            // The modulo lets slots share activations: if src1 has a single row per token, i % 1
            // is 0 and every slot reads that row; with one row per slot, slot i reads row i.
            const auto* row = reinterpret_cast<const float*>(act + (i % src1->ne[1]) * src1->nb[1] + r * src1->nb[2]);
            const size_t at = static_cast<size_t>(e) * static_cast<size_t>(ne10);
            add_row(row, ne10, values.data() + at, counts.data() + at, false);
        }
    }
    // Nothing was skipped while adding, so one NaN or infinite activation discards the whole
    // expert product here.
    float bad = 0.0f;
    if (!all_finite(values, &bad)) {
        LOG_ERROR("%f detected in %s, skipping this product", bad, name.c_str());
        return false;
    }
    entry.values = std::move(values);
    entry.counts = std::move(counts);
    entry.ncall += 1;
    return true;
}

bool IMatrixCollector::save_imatrix(std::string path, int ncall) {
    if (path.empty()) {
        LOG_ERROR("no file name given for the importance matrix");
        return false;
    }
    // A positive count makes a separate snapshot name, for example "m.dat" with 20 becomes
    // "m.dat.at_20"; zero or a negative count leaves the path as it is.
    if (ncall > 0) {
        path += ".at_" + std::to_string(ncall);
    }
    std::lock_guard<std::mutex> lock(mutex);
    // Holds pointers into `stats` rather than copies, which stay valid because the mutex is held
    // until the function returns.
    std::vector<const std::pair<const std::string, IMatrixStats>*> kept;
    for (const auto& entry : stats) {
        const std::vector<int32_t>& counts = entry.second.counts;
        if (counts.empty()) {
            continue;
        }
        const size_t nonzero =
            static_cast<size_t>(std::count_if(counts.begin(), counts.end(), [](int32_t c) { return c != 0; }));
        if (nonzero == 0) {
            LOG_WARN("entry '%40s' has no data - skipping", entry.first.c_str());
            continue;
        }
        // A single column without data drops the whole entry, because its mean would divide by
        // zero. An expert product therefore needs every expert to have been chosen at least once
        // before it is saved.
        if (nonzero < counts.size()) {
            LOG_WARN("entry '%40s' has partial data (%.2f%%) - skipping", entry.first.c_str(),
                     100.0f * static_cast<float>(nonzero) / static_cast<float>(counts.size()));
            continue;
        }
        kept.push_back(&entry);
    }
    if (kept.size() < stats.size()) {
        LOG_WARN("storing only %zu out of %zu entries", kept.size(), stats.size());
    }
    // A stable order: by name.
    std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->first < b->first; });

    std::vector<uint8_t> bytes;
    // Values are appended in the byte order of the machine, which matches the little-endian file
    // layout on little-endian hosts.
    auto put_i32 = [&](int32_t v) {
        const auto* p = reinterpret_cast<const uint8_t*>(&v);
        bytes.insert(bytes.end(), p, p + sizeof v);
    };
    put_i32(static_cast<int32_t>(kept.size()));
    for (const auto* entry : kept) {
        const IMatrixStats& s = entry->second;
        put_i32(static_cast<int32_t>(entry->first.size()));
        bytes.insert(bytes.end(), entry->first.begin(), entry->first.end());
        put_i32(s.ncall);
        put_i32(static_cast<int32_t>(s.values.size()));
        for (size_t j = 0; j < s.values.size(); ++j) {
            // Stores the mean times ncall, not the raw sum, since the file has no room for counts.
            // A sum of 12 over 6 squares in 2 calls is written as 12 / 6 * 2 = 4; loading sets the
            // counts to 2, and 4 / 2 gives the mean of 2 again.
            const float v = s.values[j] / static_cast<float>(s.counts[j]) * static_cast<float>(s.ncall);
            const auto* p = reinterpret_cast<const uint8_t*>(&v);
            bytes.insert(bytes.end(), p, p + sizeof v);
        }
    }
    put_i32(last_call);

    // Written beside the target and renamed over it, so a failed save leaves no half file behind.
    const std::string tmp = path + ".tmp";
    std::FILE* f = std::fopen(tmp.c_str(), "wb");
    if (f == nullptr) {
        LOG_ERROR("failed to open %s for writing: %s", tmp.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // fclose flushes what is still buffered, so a full disk may show up only here; its result
    // counts as much as that of fwrite.
    const bool closed = std::fclose(f) == 0;
    std::error_code ec;
    if (!written || !closed) {
        LOG_ERROR("failed to write %s", tmp.c_str());
        std::filesystem::remove(tmp, ec);
        return false;
    }
    // The temporary file sits in the same directory, so the rename stays within one file system
    // and replaces an existing target.
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        LOG_ERROR("failed to store %s: %s", path.c_str(), ec.message().c_str());
        std::filesystem::remove(tmp, ec);
        return false;
    }
    return true;
}

bool IMatrixCollector::load_imatrix(const char* path) {
    const std::string file = path != nullptr ? path : "";
    // Only regular files: a FIFO would block the open, a directory reads as nothing.
    std::error_code ec;
    const bool regular = std::filesystem::is_regular_file(file, ec);
    std::ifstream in;
    if (regular) {
        in.open(file, std::ios::binary);
    }
    if (!regular || !in) {
        LOG_ERROR("failed to open %s", file.c_str());
        return false;
    }
    // The size is tested before the file is read, because the next step takes all of it into
    // memory.
    constexpr uintmax_t kMaxFileBytes = uintmax_t{1} << 31;
    if (std::filesystem::file_size(file, ec) > kMaxFileBytes) {
        LOG_ERROR("importance matrix %s is larger than 2 GiB", file.c_str());
        return false;
    }
    std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Reader r{data.data(), data.size()};

    // The entry count is not used to reserve memory: a wrong count simply makes a later read fail
    // at the end of the data.
    int32_t n_entries = 0;
    if (!r.i32(&n_entries) || n_entries <= 0) {
        LOG_ERROR("no data in file %s", file.c_str());
        return false;
    }
    // Parsed entries in file order; merged only when the whole file reads.
    struct Parsed {
        std::string name;
        int32_t ncall;
        std::vector<float> values;
    };
    std::vector<Parsed> parsed;
    std::unordered_map<std::string, size_t> lengths;  // of names met in this file
    for (int32_t i = 0; i < n_entries; ++i) {
        int32_t len = 0;
        if (!r.i32(&len) || len < 0 || static_cast<size_t>(len) > r.left) {
            LOG_ERROR("failed reading name for entry %d from %s", i + 1, file.c_str());
            return false;
        }
        std::string name(static_cast<size_t>(len), '\0');
        // The result needs no check, since len was compared with the bytes left just above.
        r.bytes(name.data(), name.size());
        name.resize(std::strlen(name.c_str()));  // up to the first zero byte
        Parsed e{name, 0, {}};
        int32_t nval = 0;
        if (!r.i32(&e.ncall) || !r.i32(&nval) || nval <= 0) {
            LOG_ERROR("failed reading number of values for entry %d", i);
            return false;
        }
        if (e.ncall < 0) {
            LOG_ERROR("negative call count %d for entry %d", e.ncall, i);
            return false;
        }
        // A repeated name must keep its length, whether the earlier one came from this file or is
        // already held, because values are merged position by position. Zero stands for a name not
        // met yet.
        auto seen = lengths.find(name);
        size_t known = seen != lengths.end() ? seen->second : 0;
        if (known == 0) {
            std::lock_guard<std::mutex> lock(mutex);
            auto held = stats.find(name);
            known = held != stats.end() ? held->second.values.size() : 0;
        }
        if (known != 0 && known != static_cast<size_t>(nval)) {
            LOG_ERROR("inconsistent size for a repeated entry (%d vs %d)", static_cast<int>(known), nval);
            return false;
        }
        // The count is checked against the bytes that are there before anything is allocated.
        if (static_cast<uint64_t>(nval) * sizeof(float) > r.left) {
            LOG_ERROR("failed reading data for entry %d", i);
            return false;
        }
        e.values.resize(static_cast<size_t>(nval));
        if (!r.bytes(e.values.data(), e.values.size() * sizeof(float))) {
            LOG_ERROR("failed reading data for entry %d", i);
            return false;
        }
        lengths[name] = static_cast<size_t>(nval);
        parsed.push_back(std::move(e));
    }

    std::lock_guard<std::mutex> lock(mutex);
    // The counts grow by the file's call counts; refuse a file that would overflow them.
    std::unordered_map<std::string, int64_t> added_calls;
    // Calls are summed per name first, since a name may occur several times in the file and only
    // the total shows whether it fits.
    for (const Parsed& e : parsed) {
        added_calls[e.name] += e.ncall;
    }
    for (const auto& [name, added] : added_calls) {
        int64_t held_calls = 0;
        int64_t held_count = 0;
        if (auto held = stats.find(name); held != stats.end()) {
            held_calls = held->second.ncall;
            for (int32_t c : held->second.counts) {
                held_count = std::max<int64_t>(held_count, c);
            }
        }
        // The larger of ncall and the highest count is tested, as both grow by the same amount.
        // With 2147483000 held, 1000 more calls would pass the limit of 2147483647, so the file is
        // refused before any entry is changed.
        if (std::max(held_calls, held_count) + added > std::numeric_limits<int32_t>::max()) {
            LOG_ERROR("call counts of %s in %s would overflow", name.c_str(), file.c_str());
            return false;
        }
    }
    for (Parsed& e : parsed) {
        IMatrixStats& s = stats[e.name];
        if (s.values.empty()) {
            s.values.assign(e.values.size(), 0.0f);
            s.counts.assign(e.values.size(), 0);
        }
        // File values are already scaled by their call count, so adding ncall to the counts keeps
        // the means weighted: 4 from 2 calls and 9 from 3 calls give 13 / 5.
        for (size_t k = 0; k < e.values.size(); ++k) {
            s.values[k] += e.values[k];
            s.counts[k] += e.ncall;
        }
        s.ncall += e.ncall;
    }
    return true;
}

// The name is looked up as given and must already have the form weight_name produces. The copy
// lets the caller read it without the lock while collection goes on.
std::vector<float> IMatrixCollector::get_values(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex);
    auto it = stats.find(name);
    return it != stats.end() ? it->second.values : std::vector<float>{};
}

std::unordered_map<std::string, IMatrixStats> IMatrixCollector::snapshot() const {
    std::lock_guard<std::mutex> lock(mutex);
    return stats;
}

// Drops collected and loaded sums alike; the evaluation callback stays installed, so a running
// collection starts again from nothing.
void IMatrixCollector::clear() {
    std::lock_guard<std::mutex> lock(mutex);
    stats.clear();
}

IMatrixCollector* get_imatrix_collector() {
    // Initialisation of a function-local static runs once even when several threads arrive
    // together, so the source is registered a single time and with a finished object.
    static IMatrixCollector* const collector = [] {
        static IMatrixCollector c;
        set_weight_importance_source(&c);
        return &c;
    }();
    return collector;
}

namespace {
bool imatrix_eval_callback(ggml_tensor* t, bool ask, void* /*data*/) {
    return get_imatrix_collector()->collect_imatrix(t, ask, nullptr);
}
}  // namespace

extern "C" {

bool load_imatrix(const char* path) {
    return get_imatrix_collector()->load_imatrix(path);
}

bool save_imatrix(const char* path) {
    // A null path becomes an empty one, which save_imatrix refuses with an error line; -1 keeps
    // the path free of a suffix.
    return get_imatrix_collector()->save_imatrix(path != nullptr ? path : "", -1);
}

void enable_imatrix_collection(void) {
    tavrin_set_backend_eval_callback(imatrix_eval_callback, nullptr);
}

// Removes the callback only; the sums gathered so far stay in the collector and can still be
// saved.
void disable_imatrix_collection(void) {
    tavrin_set_backend_eval_callback(nullptr, nullptr);
}
}
