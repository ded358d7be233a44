// The ConvRot numerical check (convrot_diagnostic.h). The references below are plain loops written
// from the contract, one rounding per operation; this file is built with -ffp-contract=off so the
// compiler fuses nothing either.
#include "core/graph/convrot_diagnostic.h"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>

#include "ggml-backend.h"
#include "ggml-tavrin-cpu-int8.h"

namespace tavrin {

namespace {

constexpr const char* kFail = "TAVRIN_CONVROT_DIAGNOSTIC native numerical error: %s";
// Indexed by the kind of a capture: 0 is the quantisation, 1 and 2 the int8 products of K 3072 and
// 8192, 3 the norm. g_checked and the constructor's taken use the same index.
constexpr const char* kLabels[4] = {"quant", "K3072", "K8192", "unit_offset_norm"};

std::mutex& process_mutex() {
    static std::mutex m;
    return m;
}
// Kinds already checked in this process, which later diagnostics pass over. finish sets them while
// its state holds process_mutex, and forget_checked clears them under the same lock.
bool g_checked[4] = {false, false, false, false};
ConvRotDiagnostic::Tamper g_tamper = nullptr;

// Ends the process and throws nothing, so the catch blocks around the checks do not see a failed
// check.
[[noreturn]] void fail(const char* reason) {
    ggml_abort(__FILE__, __LINE__, kFail, reason);
    std::abort();
}

// Only the exact value "1" switches a check on; "true", "01" or an empty value leave it off.
bool switched_on(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr && std::strcmp(v, "1") == 0;
}

// Maps the bits of a float to integers in numerical order: positive values get the top bit set,
// negative ones are inverted. So 1.0f (0x3F800000) becomes 0xBF800000 and -1.0f (0xBF800000)
// becomes 0x407FFFFF, while -0 and +0 end up as neighbours.
uint32_t ordered_key(float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof(bits));
    return (bits & 0x80000000u) != 0 ? ~bits : (bits | 0x80000000u);
}

// Bytes [offset, offset + size) of a tensor, copied back from its backend.
std::vector<uint8_t> read_back(const ggml_tensor* t, size_t offset, size_t size) {
    // A view lives in the storage of its view_src, so that tensor's buffer is the one tested.
    const ggml_tensor* owner = t != nullptr && t->view_src != nullptr ? t->view_src : t;
    if (t == nullptr || t->data == nullptr || owner->buffer == nullptr) {
        fail("missing readback tensor storage");
    }
    if (offset + size > ggml_nbytes(t)) {
        fail("readback range exceeds tensor");
    }
    std::vector<uint8_t> bytes(size);
    // An empty read is normal: check_quant asks for zero bytes of padding when the row count is a
    // multiple of 4.
    if (size > 0) {
        ggml_backend_tensor_get(t, bytes.data(), offset, size);
    }
    return bytes;
}

// offset is in bytes, count in floats.
std::vector<float> read_floats(const ggml_tensor* t, size_t offset, size_t count) {
    const std::vector<uint8_t> b = read_back(t, offset, count * sizeof(float));
    std::vector<float> v(count);
    std::memcpy(v.data(), b.data(), b.size());
    return v;
}

float read_float(const ggml_tensor* t, size_t offset) {
    return read_floats(t, offset, 1)[0];
}

// The K of an int8 product node: its weight rows hold K bytes, or K / 2 for I4 weights.
int64_t product_k(const ggml_tensor* node) {
    // I4 weights pack two values into a byte, so a row of 1536 bytes means K = 3072.
    return ggml_tavrin_cpu_mul_mat_i8_weights_i4(node) ? 2 * node->src[0]->ne[0] : node->src[0]->ne[0];
}

int64_t rows_of(const ggml_tensor* t) {
    return t->ne[1] * t->ne[2] * t->ne[3];
}

// Rows of k bytes in a packed activation: the data rows padded to a multiple of 4, then one F32
// scale per row, rounded up to whole rows. With k = 256, 5 rows take 8 + 1 = 9, and 65 rows take
// 68 + 2 = 70, because 260 bytes of scales need a second row.
int64_t packed_rows(int64_t k, int64_t rows) {
    return (rows + 3) / 4 * 4 + (k + 4 * rows - 1) / k;
}

// The footer offset of a packed activation P of width K and `rows` rows.
size_t packed_footer(const ggml_tensor* p, int64_t k, int64_t rows) {
    if (rows < 1 || k < 1 || k % 256 != 0) {
        fail("invalid H256 dimensions");
    }
    if (p == nullptr || p->type != GGML_TYPE_I8 || !ggml_is_contiguous(p)) {
        fail("invalid packed I8 tensor");
    }
    if (p->ne[0] != k || p->ne[1] != packed_rows(k, rows) || p->ne[2] != 1 || p->ne[3] != 1) {
        fail("invalid packed footer geometry");
    }
    // The scales follow the padded rows, not the real ones: 5 rows of K = 256 put the footer at 8
    // * 256 = 2048, and the scale of row r at 2048 + 4 * r.
    return (size_t)((rows + 3) / 4 * 4 * k);
}

// The reference transform of one group of 256 in place: times 0.0625, then strides 1, 4, 16, 64.
void h256(float* y) {
    // The four passes below each double the length of the vector, 16 times in all, so the factor
    // of 1/16 keeps it unchanged.
    for (int i = 0; i < 256; ++i) {
        y[i] = y[i] * 0.0625f;
    }
    for (int s = 1; s < 256; s *= 4) {
        for (int base = 0; base < 256; base += 4 * s) {
            for (int j = 0; j < s; ++j) {
                float* p = y + base + j;
                // All four values are read before the first write, since the results go back to
                // the same places.
                const float a = p[0], b = p[s], c = p[2 * s], d = p[3 * s];
                // The brackets fix the order of the additions. Another grouping can round
                // differently, and check_quant allows no difference at all.
                p[0] = ((a + b) + c) - d;
                p[s] = ((a + b) - c) + d;
                p[2 * s] = ((a - b) + c) + d;
                p[3 * s] = ((b - a) + c) + d;
            }
        }
    }
}

// A row whose inverse scale overflowed to infinity makes NaN of its zeros: the kernels give them 0.
int reference_byte(float y, float inv) {
    // rint takes halves to the even neighbour in the default rounding mode, so 2.5 gives 2. The
    // clamp is symmetric, so -128 never comes out.
    const float r = std::rint(y * inv);
    return std::isnan(r) ? 0 : (int)std::max(-127.0f, std::min(127.0f, r));
}

// The bytes a tensor occupies in its buffer, [begin, end); unknown without storage.
struct ByteRange {
    const ggml_backend_buffer* buffer = nullptr;
    uintptr_t begin = 0, end = 0;
    bool host = false;
    bool known = false;
};

ByteRange byte_range(const ggml_tensor* t) {
    ByteRange r;
    const ggml_tensor* owner = t->view_src != nullptr ? t->view_src : t;
    if (t->data == nullptr || owner->buffer == nullptr) {
        return r;
    }
    r.buffer = owner->buffer;
    r.begin = reinterpret_cast<uintptr_t>(t->data);
    // ggml_nbytes reaches from the first to the last byte, gaps of a strided view included, so a
    // range may be too wide but not too narrow. That can cost a needless stop but misses no
    // overlap.
    r.end = r.begin + ggml_nbytes(t);
    r.host = ggml_backend_buffer_is_host(owner->buffer);
    r.known = true;
    return r;
}

// Whether two ranges may share bytes: host addresses compare across buffers, a device's only
// within one buffer; a range without storage may share bytes with anything.
bool may_overlap(const ByteRange& a, const ByteRange& b) {
    if (!a.known || !b.known) {
        return true;
    }
    if (a.buffer != b.buffer && !(a.host && b.host)) {
        return false;
    }
    // The ends are exclusive: [0, 16) and [16, 32) do not overlap.
    return a.begin < b.end && b.begin < a.end;
}

// A node that computes writes the bytes of its own range (an in-place node's range is its
// source's); view nodes compute nothing.
bool writes_bytes(const ggml_tensor* t) {
    switch (t->op) {
        case GGML_OP_NONE:
        case GGML_OP_VIEW:
        case GGML_OP_RESHAPE:
        case GGML_OP_PERMUTE:
        case GGML_OP_TRANSPOSE:
            return false;
        default:
            return ggml_nbytes(t) > 0;
    }
}

// The tensors whose bytes a check reads besides the node's result.
std::vector<const ggml_tensor*> checked_sources(const ConvRotCapture& c) {
    const ggml_tensor* n = c.node;
    // The F32 activation before the transform.
    if (c.kind == 0) {
        return {n->src[0]};
    }
    if (c.kind == 3) {
        // The node is the sum of norm * weight and norm, so these are the norm's input and the
        // weight.
        return {n->src[1]->src[0], n->src[0]->src[1]};
    }
    // In order: the weights, the packed activation and the weight scales; the bias in src[3] is
    // optional.
    std::vector<const ggml_tensor*> v = {n->src[0], n->src[1], n->src[2]};
    if (n->src[3] != nullptr) {
        v.push_back(n->src[3]);
    }
    return v;
}

// Where the check must stop the graph: at the boundary when a node from the one after it up to
// the selected node writes over a source (the sources are read before those nodes run), at the
// node when a later one writes over a source not read yet or over the result.
void plan_stops(ggml_cgraph* graph, int first, int index, ConvRotCapture& c) {
    std::vector<ByteRange> sources;
    for (const ggml_tensor* s : checked_sources(c)) {
        sources.push_back(byte_range(s));
    }
    const ByteRange result = byte_range(c.node);
    bool source_later = false, result_later = false;
    const int n = ggml_graph_n_nodes(graph);
    for (int j = first; j < n; ++j) {
        const ggml_tensor* t = ggml_graph_node(graph, j);
        if (!writes_bytes(t)) {
            continue;
        }
        const ByteRange w = byte_range(t);
        const bool hits_source =
            std::any_of(sources.begin(), sources.end(), [&](const ByteRange& s) { return may_overlap(w, s); });
        // The node itself counts here, because an in-place operation destroys its own source.
        if (j <= index) {
            c.stop_at_boundary = c.stop_at_boundary || hits_source;
        } else {
            source_later = source_later || hits_source;
            result_later = result_later || may_overlap(w, result);
        }
    }
    // Once the sources are read at the boundary, a later write over them no longer matters, while
    // one over the result still does. With neither stop set, all the bytes survive the graph and
    // finish does the whole check at the end.
    c.stop_at_node = result_later || (source_later && !c.stop_at_boundary);
}

}  // namespace

// Holds process_mutex for as long as it lives, so diagnostics with captures run one after another.
// captures has at most one entry per kind, and read_sources must have run on an entry before its
// check function does.
struct ConvRotDiagnostic::State {
    std::unique_lock<std::mutex> lock;
    std::vector<ConvRotCapture> captures;

    void read_sources(ConvRotCapture& c);
    void check(ConvRotCapture& c);
    void check_quant(ConvRotCapture& c);
    void check_product(ConvRotCapture& c);
    void check_norm(ConvRotCapture& c);
};

// First and last index, without duplicates: n = 1 gives just 0.
std::vector<int64_t> ConvRotDiagnostic::two_point(int64_t n) {
    if (n < 1) {
        fail("empty sampled dimension");
    }
    std::vector<int64_t> v = {0, n - 1};
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

// Sorted and without duplicates, so a small n gives fewer points: n = 10 yields 0, 5, 9, while n =
// 3072 yields 0, 127, 128, 1536, 3071.
std::vector<int64_t> ConvRotDiagnostic::five_point(int64_t n) {
    if (n < 1) {
        fail("empty sampled dimension");
    }
    std::vector<int64_t> v = {0, std::min<int64_t>(n - 1, 127), std::min<int64_t>(n - 1, 128), n / 2, n - 1};
    std::sort(v.begin(), v.end());
    v.erase(std::unique(v.begin(), v.end()), v.end());
    return v;
}

uint64_t ConvRotDiagnostic::ulp_distance(float a, float b) {
    // Needed for +0 and -0, which are equal but have keys one apart. Two neighbouring floats give
    // 1. A NaN gets a distance without meaning, so check_product tests for finite values first.
    if (a == b) {
        return 0;
    }
    const uint32_t ka = ordered_key(a), kb = ordered_key(b);
    return ka > kb ? ka - kb : kb - ka;
}

void ConvRotDiagnostic::set_tamper(Tamper tamper) {
    g_tamper = tamper;
}

void ConvRotDiagnostic::forget_checked() {
    // The mutex is not recursive: a thread that still owns a diagnostic with captures would wait
    // here for itself.
    std::lock_guard<std::mutex> lock(process_mutex());
    std::fill(std::begin(g_checked), std::end(g_checked), false);
}

// Walks the graph once and takes the first node of each kind not checked before. Storage should be
// allocated by then, as plan_stops compares addresses: a tensor without storage counts as
// overlapping everything and causes stops that may not be needed.
ConvRotDiagnostic::ConvRotDiagnostic(ggml_cgraph* graph) {
    const bool convrot = switched_on("TAVRIN_CONVROT_DIAGNOSTIC");
    const bool norm = switched_on("TAVRIN_MOSS_NORM_DIAGNOSTIC");
    if ((!convrot && !norm) || graph == nullptr) {
        return;
    }
    try {
        auto state = std::make_unique<State>();
        // Taken before g_checked is read, so two threads cannot pick the same kind at once. A
        // second diagnostic waits here until the first one with captures is destroyed.
        state->lock = std::unique_lock<std::mutex>(process_mutex());
        bool taken[4] = {false, false, false, false};
        const int n = ggml_graph_n_nodes(graph);
        for (int i = 0; i < n; ++i) {
            ggml_tensor* t = ggml_graph_node(graph, i);
            int kind = -1;
            if (convrot && ggml_tavrin_cpu_quantize_i8_convrot_group(t) >= 0) {
                kind = 0;
                // The reference transform works on whole groups of 256, so another group size or a
                // width that is not a multiple of 256 is passed over. The note is printed until a
                // fitting node has been taken or checked.
                if (ggml_tavrin_cpu_quantize_i8_convrot_group(t) != 256 || t->src[0]->ne[0] % 256 != 0) {
                    if (!g_checked[0] && !taken[0]) {
                        std::fprintf(stderr,
                                     "TAVRIN_CONVROT_DIAGNOSTIC skip name=%s: a quantisation of group %d over %" PRId64
                                     " values is not the checked H256 form\n",
                                     t->name, ggml_tavrin_cpu_quantize_i8_convrot_group(t), t->src[0]->ne[0]);
                    }
                    continue;
                }
            } else if (convrot && ggml_tavrin_cpu_is_mul_mat_i8(t)) {
                const int64_t k = product_k(t);
                // Products of any other width keep kind -1 and are left out without a note.
                kind = k == 3072 ? 1 : k == 8192 ? 2 : -1;
                if (kind > 0 && ggml_tavrin_cpu_quantize_i8_convrot_group(t->src[1]) != 256) {
                    if (!g_checked[kind] && !taken[kind]) {
                        std::fprintf(stderr,
                                     "TAVRIN_CONVROT_DIAGNOSTIC skip name=%s: an int8 product of group %d is not the "
                                     "checked H256 form\n",
                                     t->name, ggml_tavrin_cpu_quantize_i8_convrot_group(t->src[1]));
                    }
                    continue;
                }
            } else if (norm && t->op == GGML_OP_ADD && t->src[0] != nullptr && t->src[1] != nullptr &&
                       t->src[0]->op == GGML_OP_MUL && t->src[1]->op == GGML_OP_RMS_NORM &&
                       t->src[0]->src[0] == t->src[1] && i >= 2 && ggml_graph_node(graph, i - 1) == t->src[0] &&
                       ggml_graph_node(graph, i - 2) == t->src[1]) {
                // Only where the norm and the product are the two nodes just before the sum: the
                // norm's input is then computed by the boundary.
                kind = 3;
            }
            if (kind < 0 || g_checked[kind] || taken[kind]) {
                continue;
            }
            // The last node that must be finished before the sources are complete. For a sum at
            // index 10 the norm is 8 and the product 9, so the boundary is 7; for the other kinds
            // it is the node just before. A selected node with no such predecessor aborts.
            const int boundary = kind == 3 ? i - 3 : i - 1;
            if (boundary < 0) {
                fail("selected operation has no preceding synchronized graph boundary");
            }
            ConvRotCapture c;
            c.node = t;
            c.boundary = ggml_graph_node(graph, boundary);
            c.kind = kind;
            plan_stops(graph, boundary + 1, i, c);
            state->captures.push_back(std::move(c));
            taken[kind] = true;
        }
        // Without captures the state dies at the end of this block and frees the mutex, and the
        // other methods then do nothing.
        if (!state->captures.empty()) {
            state_ = std::move(state);
        }
    } catch (const std::exception& e) {
        ggml_abort(__FILE__, __LINE__, "TAVRIN_CONVROT_DIAGNOSTIC initialization failed: %s", e.what());
    }
}

ConvRotDiagnostic::~ConvRotDiagnostic() = default;

// When this is false, finish alone is enough after the graph has run, and eval has nothing to stop
// for.
bool ConvRotDiagnostic::needs_stops() const {
    return state_ != nullptr &&
           std::any_of(state_->captures.begin(), state_->captures.end(),
                       [](const ConvRotCapture& c) { return c.stop_at_boundary || c.stop_at_node; });
}

const std::vector<ConvRotCapture>& ConvRotDiagnostic::captures() const {
    // Static, so that the returned reference stays valid when there is no state.
    static const std::vector<ConvRotCapture> none;
    return state_ != nullptr ? state_->captures : none;
}

// Copies to the host what the references need, before later nodes can overwrite it. It also checks
// types, shapes and contiguity, because the byte offsets used here and in the checks hold only for
// packed rows. A node that breaks these rules aborts.
void ConvRotDiagnostic::State::read_sources(ConvRotCapture& c) {
    if (c.kind == 0) {
        ggml_tensor* q = c.node;
        ggml_tensor* x = q->src[0];
        if (!ggml_is_contiguous(x)) {
            fail("noncontiguous activation");
        }
        const int64_t k = x->ne[0], rows = rows_of(x);
        const size_t footer = packed_footer(q, k, rows);
        if (x->type != GGML_TYPE_F32 || ggml_tavrin_cpu_quantize_i8_convrot_group(q) != 256) {
            fail("quantization is not F32 H256");
        }
        for (int64_t r : ConvRotDiagnostic::two_point(rows)) {
            ConvRotSampledRow row;
            row.index = r;
            row.f32 = read_floats(x, (size_t)(r * k) * sizeof(float), (size_t)k);
            for (float v : row.f32) {
                // An infinity or NaN would spoil the row's maximum and with it the scale, so
                // nothing could be compared.
                if (!std::isfinite(v)) {
                    fail("nonfinite quantization source");
                }
            }
            c.rows.push_back(std::move(row));
        }
        std::fprintf(stderr,
                     "TAVRIN_CONVROT_DIAGNOSTIC capture name=%s op=%s K=%lld rows=%lld ne=[%lld,%lld,%lld,%lld] "
                     "footer=%zu sampled_rows=%zu channels=%zu\n",
                     q->name, "QUANTIZE_I8_CONVROT", (long long)k, (long long)rows, (long long)q->ne[0],
                     (long long)q->ne[1], (long long)q->ne[2], (long long)q->ne[3], footer, c.rows.size(), (size_t)0);
    } else if (c.kind == 1 || c.kind == 2) {
        ggml_tensor* m = c.node;
        ggml_tensor* w = m->src[0];
        ggml_tensor* a = m->src[1];
        if (!ggml_is_contiguous(a)) {
            fail("noncontiguous activation");
        }
        const bool i4 = ggml_tavrin_cpu_mul_mat_i8_weights_i4(m);
        const int64_t k = product_k(m), rows = rows_of(m), n = m->ne[0];
        const size_t footer = packed_footer(a, k, rows);
        for (int64_t r : ConvRotDiagnostic::five_point(rows)) {
            ConvRotSampledRow row;
            row.index = r;
            const std::vector<uint8_t> bytes = read_back(a, (size_t)(r * k), (size_t)k);
            row.i8.assign(bytes.begin(), bytes.end());
            // The scale belongs to the sampled row r and sits in the footer, 4 bytes per row.
            row.activation_scale = read_float(a, footer + 4 * (size_t)r);
            uint32_t bits;
            std::memcpy(&bits, &row.activation_scale, sizeof(bits));
            // The sign bit is masked off, so -0 counts as zero too. A zero scale is valid, as
            // check_quant accepts it for a row of zero bytes; any other scale must be finite and
            // positive.
            const bool zero = (bits & 0x7FFFFFFFu) == 0;
            if (!zero && !(std::isfinite(row.activation_scale) && row.activation_scale > 0.0f)) {
                fail("invalid activation scale");
            }
            c.rows.push_back(std::move(row));
        }
        if (m->type != GGML_TYPE_F32 || !ggml_is_contiguous(m) || ggml_tavrin_cpu_quantize_i8_convrot_group(a) != 256 ||
            w->type != GGML_TYPE_I8 || !ggml_is_contiguous(w) || w->ne[1] != n || w->ne[2] != 1 || w->ne[3] != 1) {
            fail("invalid I8/I4 matmul contract");
        }
        if (i4 && k % 2 != 0) {
            fail("odd logical width for I4 weights");
        }
        ggml_tensor* ws = m->src[2];
        if (ws == nullptr || ws->type != GGML_TYPE_F32 || !ggml_is_contiguous(ws) || ggml_nelements(ws) != n) {
            fail("invalid weight scales");
        }
        ggml_tensor* bias = m->src[3];
        if (bias != nullptr &&
            (bias->type != GGML_TYPE_F32 || !ggml_is_contiguous(bias) || ggml_nelements(bias) != n)) {
            fail("invalid bias");
        }
        // The limit keeps the sum of K products inside INT32, which check_product needs for its
        // wrapping sum to be exact. At K = 8192 even 8192 * 128 * 128 = 134217728 is far below
        // 2^31.
        if (k > TAVRIN_CPU_INT8_MAX_K) {
            fail("dot product can overflow INT32");
        }
        for (int64_t ch : ConvRotDiagnostic::five_point(n)) {
            ConvRotSampledChannel channel;
            channel.index = ch;
            channel.weight_scale = read_float(ws, 4 * (size_t)ch);
            channel.bias = bias != nullptr ? read_float(bias, 4 * (size_t)ch) : 0.0f;
            if (i4) {
                // A channel's row starts at ch * k / 2, which is exact because k is even: channel
                // 3 of K = 3072 starts at byte 4608.
                const std::vector<uint8_t> packed = read_back(w, (size_t)(ch * k / 2), (size_t)(k / 2));
                channel.values.resize((size_t)k);
                for (int64_t j = 0; j < k / 2; ++j) {
                    // The low half of a byte is the earlier value. (v ^ 8) - 8 extends the sign of
                    // 4 bits: 7 stays 7, 8 becomes -8 and 15 becomes -1.
                    const int lo = packed[j] & 0x0F, hi = packed[j] >> 4;
                    channel.values[2 * j] = (int8_t)((lo ^ 8) - 8);
                    channel.values[2 * j + 1] = (int8_t)((hi ^ 8) - 8);
                }
            } else {
                const std::vector<uint8_t> bytes = read_back(w, (size_t)(ch * k), (size_t)k);
                channel.values.assign(bytes.begin(), bytes.end());
            }
            if (!std::isfinite(channel.weight_scale) || !std::isfinite(channel.bias)) {
                fail("nonfinite weight scale or bias");
            }
            c.channels.push_back(std::move(channel));
        }
        std::fprintf(stderr,
                     "TAVRIN_CONVROT_DIAGNOSTIC capture name=%s op=%s K=%lld rows=%lld ne=[%lld,%lld,%lld,%lld] "
                     "footer=%zu sampled_rows=%zu channels=%zu\n",
                     m->name, "MUL_MAT", (long long)k, (long long)rows, (long long)m->ne[0], (long long)m->ne[1],
                     (long long)m->ne[2], (long long)m->ne[3], footer, c.rows.size(), c.channels.size());
    } else {
        ggml_tensor* r = c.node->src[1];
        ggml_tensor* x = r->src[0];
        ggml_tensor* w = c.node->src[0]->src[1];
        if (x == nullptr || w == nullptr || x->type != GGML_TYPE_F32 || w->type != GGML_TYPE_F32 ||
            !ggml_is_contiguous(x) || !ggml_is_contiguous(w) || ggml_nelements(w) != x->ne[0]) {
            fail("invalid actual unit-offset norm layout");
        }
        const int64_t k = x->ne[0];
        for (int64_t row : ConvRotDiagnostic::two_point(rows_of(x))) {
            ConvRotSampledRow s;
            s.index = row;
            s.f32 = read_floats(x, (size_t)(row * k) * sizeof(float), (size_t)k);
            c.rows.push_back(std::move(s));
        }
        c.norm_weight = read_floats(w, 0, (size_t)k);
        // The norm has no channels, so its epsilon, the first float of the operation's parameters,
        // travels in the bias of a single entry. check_norm takes it from there.
        ConvRotSampledChannel eps;
        std::memcpy(&eps.bias, r->op_params, sizeof(float));
        c.channels.push_back(std::move(eps));
    }
    c.sources_captured = true;
}

// Repeats the quantisation of the sampled rows on the host and demands identical bytes and scales,
// then zeros in the padding rows. The differences of all sampled rows are printed before the
// process is ended.
void ConvRotDiagnostic::State::check_quant(ConvRotCapture& c) {
    ggml_tensor* q = c.node;
    const int64_t k = q->src[0]->ne[0], rows = rows_of(q->src[0]);
    const size_t footer = packed_footer(q, k, rows);
    size_t total = 0;
    for (const ConvRotSampledRow& row : c.rows) {
        // A copy, because h256 works in place.
        std::vector<float> y = row.f32;
        float input_amax = 0.0f;
        for (float v : row.f32) {
            input_amax = std::max(input_amax, std::fabs(v));
        }
        for (int64_t g = 0; g < k; g += 256) {
            h256(y.data() + g);
        }
        float amax = 0.0f;
        for (float v : y) {
            if (!std::isfinite(v)) {
                fail("nonfinite H256 reference");
            }
            amax = std::max(amax, std::fabs(v));
        }
        const float scale_gpu = read_float(q, footer + 4 * (size_t)row.index);
        const std::vector<uint8_t> bytes = read_back(q, (size_t)(row.index * k), (size_t)k);
        // Maps the largest magnitude to 127. With amax = 254 the scale is 2 and its inverse 0.5,
        // so y = 5 becomes 2.5 and is stored as 2.
        const float scale_cpu = amax / 127.0f;
        size_t mismatches = 0;
        int max_error = 0, q_amax = 0;
        if (scale_cpu != 0.0f) {
            // Multiplying by the rounded inverse can round differently from dividing by the scale,
            // so the two steps must stay as they are.
            const float inv = 1.0f / scale_cpu;
            for (int64_t j = 0; j < k; ++j) {
                const int dev = (int8_t)bytes[j], cpu = reference_byte(y[j], inv);
                mismatches += dev != cpu;
                max_error = std::max(max_error, std::abs(cpu - dev));
                q_amax = std::max(q_amax, std::abs(dev));
            }
        } else {
            // A zero scale comes from a row of zeros, or from a maximum so small that the division
            // underflows. All its bytes must then be 0.
            for (int64_t j = 0; j < k; ++j) {
                const int dev = (int8_t)bytes[j];
                mismatches += dev != 0;
                max_error = std::max(max_error, std::abs(dev));
            }
            q_amax = max_error;
        }
        uint32_t a_bits, b_bits;
        std::memcpy(&a_bits, &scale_cpu, 4);
        std::memcpy(&b_bits, &scale_gpu, 4);
        std::fprintf(stderr,
                     "TAVRIN_CONVROT_DIAGNOSTIC quant row=%lld K=%lld input_amax=%.9g H256_amax=%.9g scale_cpu=%.9g "
                     "scale_gpu=%.9g scale_ulps=%llu q_amax=%d mismatches=%zu/%lld max_byte_error=%d allowed_ulps=0\n",
                     (long long)row.index, (long long)k, input_amax, amax, scale_cpu, scale_gpu,
                     (unsigned long long)ConvRotDiagnostic::ulp_distance(scale_cpu, scale_gpu), q_amax, mismatches,
                     (long long)k, max_error);
        // The scales are compared by their bits, so a -0 from the device counts as a mismatch
        // although the printed ulp distance is 0.
        total += mismatches + (a_bits != b_bits ? 1 : 0);
    }
    // With 5 rows, rows 5 to 7 are padding, and all 3 * K bytes of it must be 0.
    const int64_t padded = (rows + 3) / 4 * 4;
    const std::vector<uint8_t> pad = read_back(q, (size_t)(rows * k), (size_t)((padded - rows) * k));
    const size_t nonzero = (size_t)std::count_if(pad.begin(), pad.end(), [](uint8_t b) { return b != 0; });
    std::fprintf(stderr, "TAVRIN_CONVROT_DIAGNOSTIC quant padded_bytes=%zu nonzero=%zu total_mismatches=%zu\n",
                 pad.size(), nonzero, total);
    if (total != 0 || nonzero != 0) {
        fail("H256 bytes, footer scale or padded rows mismatch");
    }
}

// Recomputes each sampled pair of row and channel from the captured bytes and compares it with the
// stored result. One ulp of difference is enough to fail.
void ConvRotDiagnostic::State::check_product(ConvRotCapture& c) {
    ggml_tensor* m = c.node;
    const int64_t k = product_k(m), n = m->ne[0];
    const bool has_bias = m->src[3] != nullptr;
    size_t mismatches = 0;
    float out_amax = 0.0f, max_abs = 0.0f;
    uint64_t max_ulps = 0;
    for (const ConvRotSampledRow& row : c.rows) {
        for (const ConvRotSampledChannel& ch : c.channels) {
            uint32_t dot = 0;  // wraps; the true dot product fits
            for (int64_t j = 0; j < k; ++j) {
                dot += (uint32_t)((int32_t)row.i8[(size_t)j] * (int32_t)ch.values[(size_t)j]);
            }
            const int32_t d = (int32_t)dot;
            // Each statement rounds once, in the order the check demands. The conversion may round
            // as well: 16777217 becomes 16777216. Joining or swapping the multiplications could
            // change the last bit.
            float cpu = (float)d;
            cpu = cpu * row.activation_scale;
            cpu = cpu * ch.weight_scale;
            if (has_bias) {
                cpu = cpu + ch.bias;
            }
            // The result holds n channels per row: with n = 4096, channel 5 of row 2 is element
            // 8197, at byte 32788.
            const float gpu = read_float(m, 4 * (size_t)(ch.index + row.index * n));
            // These values stay when either side is not finite, so such a pair counts as a
            // mismatch even if both are the same infinity.
            uint64_t ulps = std::numeric_limits<uint64_t>::max();
            float err = std::numeric_limits<float>::infinity();
            if (std::isfinite(cpu) && std::isfinite(gpu)) {
                ulps = ConvRotDiagnostic::ulp_distance(cpu, gpu);
                err = std::fabs(cpu - gpu);
            }
            std::fprintf(stderr,
                         "TAVRIN_CONVROT_DIAGNOSTIC I8MULMAT K=%zu row=%lld channel=%lld int32_dot=%d "
                         "activation_scale=%.9g weight_scale=%.9g bias=%.9g cpu=%.9g gpu=%.9g abs_error=%.9g "
                         "ulps=%llu\n",
                         (size_t)k, (long long)row.index, (long long)ch.index, d, row.activation_scale, ch.weight_scale,
                         ch.bias, cpu, gpu, err, (unsigned long long)ulps);
            mismatches += ulps != 0;
            out_amax = std::max(out_amax, std::fabs(gpu));
            max_abs = std::max(max_abs, err);
            max_ulps = std::max(max_ulps, ulps);
        }
    }
    std::fprintf(stderr,
                 "TAVRIN_CONVROT_DIAGNOSTIC I8MULMAT name=%s weights=%s mismatches=%zu/%zu sampled_output_amax=%.9g "
                 "max_abs_error=%.9g max_ulps=%llu allowed_ulps=0 (INT32 then ordered F32 multiply,multiply,optional "
                 "add; no FMA)\n",
                 m->name, ggml_tavrin_cpu_mul_mat_i8_weights_i4(m) ? "i4" : "i8", mismatches,
                 c.rows.size() * c.channels.size(), out_amax, max_abs, (unsigned long long)max_ulps);
    if (mismatches != 0) {
        fail("INT32 dot / ordered F32 epilogue mismatch");
    }
}

// Compares with a reference in double precision and allows a rounding bound instead of asking for
// equal bits, unlike the other two checks.
void ConvRotDiagnostic::State::check_norm(ConvRotCapture& c) {
    ggml_tensor* s = c.node;
    const int64_t k = s->src[1]->src[0]->ne[0];
    const std::vector<float>& w = c.norm_weight;
    const double eps = c.channels.at(0).bias;
    // u is the unit roundoff of F32, and gamma the usual bound nu / (1 - nu) for a chain of k + 16
    // roundings. For k = 4096, nu is 4112 / 2^24, about 0.000245.
    const double u = std::ldexp(1.0, -24), nu = (double)(k + 16) * u, gamma = nu / (1.0 - nu);
    size_t mismatches = 0;
    for (const ConvRotSampledRow& row : c.rows) {
        double sum = 0.0;
        for (float v : row.f32) {
            if (!std::isfinite(v)) {
                fail("nonfinite unit-offset norm input");
            }
            sum += (double)v * (double)v;
        }
        const std::vector<float> dev = read_floats(s, (size_t)(row.index * k) * sizeof(float), (size_t)k);
        const double inv_rms = 1.0 / std::sqrt(sum / (double)k + eps);
        double max_err = 0.0, max_ratio = 0.0;
        for (int64_t j = 0; j < k; ++j) {
            if (!std::isfinite(w[j]) || !std::isfinite(dev[j])) {
                fail("nonfinite actual unit-offset norm");
            }
            const double g = inv_rms * row.f32[j];
            const double ref = g + g * w[j];
            const double err = std::fabs((double)dev[j] - ref);
            // The error may grow with |g| and with |w| + 1, as the result is g * w + g. The added
            // 2^-149, the smallest positive F32, keeps the bound above zero when g is 0, so the
            // ratio below never divides by zero.
            const double bound = (std::fabs((double)w[j]) + 1.0) * (gamma * std::fabs(g)) + std::ldexp(1.0, -149);
            mismatches += err > bound;
            max_err = std::max(max_err, err);
            max_ratio = std::max(max_ratio, err / bound);
        }
        std::fprintf(stderr,
                     "TAVRIN_MOSS_NORM_DIAGNOSTIC row=%lld K=%zu RMS=%.9g eps=%.9g max_abs_error=%.9g "
                     "max_forward_bound_ratio=%.9g mismatches=%zu; actual RMS(x)*w+RMS(x)\n",
                     (long long)row.index, (size_t)k, std::sqrt(sum / (double)k), eps, max_err, max_ratio, mismatches);
    }
    if (mismatches != 0) {
        fail("unit-offset norm exceeds its F32 forward-error bound");
    }
}

void ConvRotDiagnostic::State::check(ConvRotCapture& c) {
    if (!c.sources_captured) {
        // A stop at the boundary was planned because the sources get overwritten, so reading them
        // now would compare against wrong data. Without such a plan they are still intact and are
        // read here.
        if (c.stop_at_boundary) {
            fail("source/output callback ordering violated");
        }
        read_sources(c);
    }
    // Runs after the sources are captured and before the result is read, so a change it makes to
    // the node's bytes shows up in the comparison.
    if (g_tamper != nullptr) {
        g_tamper(c.node);
    }
    if (c.kind == 0) {
        check_quant(c);
    } else if (c.kind == 3) {
        check_norm(c);
    } else {
        check_product(c);
    }
    c.checked = true;
}

// Follows ggml's evaluation callback: with ask set, true requests a stop once t is computed, after
// which the call comes again with ask cleared, where true lets the graph go on. Without a state it
// asks for no stops and never halts the graph.
bool ConvRotDiagnostic::eval(ggml_tensor* t, bool ask, void* user) {
    auto* self = static_cast<ConvRotDiagnostic*>(user);
    if (self == nullptr || self->state_ == nullptr) {
        return ask ? false : true;
    }
    try {
        State& st = *self->state_;
        if (ask) {
            // Everything before t has been computed when t is offered after a stop at the boundary.
            bool stop = false;
            for (ConvRotCapture& c : st.captures) {
                // The node right after the boundary: the norm for kind 3, which runs two nodes
                // before the sum, otherwise the selected node itself.
                const ggml_tensor* first = c.kind == 3 ? c.node->src[1] : c.node;
                if (c.stop_at_boundary && t == first && !c.sources_captured) {
                    st.read_sources(c);
                }
                // Joined over all captures, since one node can matter to two of them: a
                // quantisation may be the boundary of the product that follows it.
                stop = stop || (c.stop_at_node && t == c.node) || (c.stop_at_boundary && t == c.boundary);
            }
            return stop;
        }
        for (ConvRotCapture& c : st.captures) {
            // A stop at a boundary needs no work here, because its sources are read when the next
            // node is offered.
            if (t != c.node || !c.stop_at_node) {
                continue;
            }
            if (c.checked) {
                fail("source/output callback ordering violated");
            }
            st.check(c);
        }
        return true;
    } catch (const std::exception& e) {
        ggml_abort(__FILE__, __LINE__, "TAVRIN_CONVROT_DIAGNOSTIC callback failed: %s", e.what());
    }
    return true;
}

// To be called after the graph has been computed and while its tensors still have their storage.
// It checks the captures that needed no stop at their node.
void ConvRotDiagnostic::finish() {
    if (state_ == nullptr) {
        return;
    }
    try {
        for (ConvRotCapture& c : state_->captures) {
            // Such a result may be overwritten by now, so a missed callback aborts instead of
            // comparing the wrong bytes.
            if (c.stop_at_node && !c.checked) {
                fail("selected real operation was not observed");
            }
            if (!c.checked) {
                state_->check(c);
            }
        }
    } catch (const std::exception& e) {
        ggml_abort(__FILE__, __LINE__, "TAVRIN_CONVROT_DIAGNOSTIC check failed: %s", e.what());
    }
    // Reached only when every capture has passed. The state still holds the mutex, so the flags
    // change under the lock.
    for (const ConvRotCapture& c : state_->captures) {
        g_checked[c.kind] = true;
    }
    std::fprintf(stderr,
                 "TAVRIN_CONVROT_DIAGNOSTIC checked first_actual %s=%d %s=%d %s=%d %s=%d; bounded arithmetic "
                 "diagnosis only, not image quality acceptance\n",
                 kLabels[0], g_checked[0] ? 1 : 0, kLabels[1], g_checked[1] ? 1 : 0, kLabels[2], g_checked[2] ? 1 : 0,
                 kLabels[3], g_checked[3] ? 1 : 0);
}

}  // namespace tavrin
