// An opt-in numerical check of the int8 ConvRot arithmetic inside real graphs. With the
// environment variable TAVRIN_CONVROT_DIAGNOSTIC exactly "1" (read at every graph computation), a
// graph's first quantisation node and its first int8 products with K = 3072 and K = 8192 are
// checked; with TAVRIN_MOSS_NORM_DIAGNOSTIC exactly "1", its first unit-offset RMS norm
// (ADD(MUL(RMS_NORM(x), w), RMS_NORM(x))). Each kind once per process, at its first occurrence.
//
// Each selected node is checked against the bytes it read and wrote. Where no later node of the
// allocated graph writes over them (judged by the address ranges of the node's sources and result,
// views included), the graph runs through and the node is checked after the computation, without
// an evaluation callback. Otherwise the diagnostic is the graph's evaluation callback and asks the
// backend to stop at the node (its sources are read back then, before a later node reuses their
// bytes), or, where the node itself or a node between the boundary and it writes over a source,
// also after the node before it (the boundary), so that the sources are read before they change.
// The check recomputes the sampled results with plain code written from the contract (not the
// kernels under test): rows {0, n - 1} of a quantisation, rows and channels {0, 127, 128, n / 2,
// n - 1} of a product, rows {0, n - 1} of a norm. One line per sample goes to standard error (at
// the node's stop, or after the computation), and the first kind that does not match ends the
// process with "TAVRIN_CONVROT_DIAGNOSTIC native numerical error: <reason>"; a summary line closes
// a computation that succeeded. A computation that fails prints none of the postponed lines and no
// summary. It only reads; results never change. While active it holds a process-wide lock, so
// diagnosed computations run one at a time; inactive, it costs nothing.
//
// Nodes the check cannot read as the contract describes (a quantisation of another group than 256
// or a width not a multiple of 256, a product of another group) are skipped with a notice.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "ggml.h"

namespace tavrin {

struct ConvRotSampledRow {
    int64_t index = 0;
    std::vector<float> f32;         // the quantiser's (or the norm's) input row
    std::vector<int8_t> i8;         // the packed activation row of a product
    float activation_scale = 0.0f;  // of that row
};

struct ConvRotSampledChannel {
    int64_t index = 0;
    std::vector<int8_t> values;  // the weight row, I4 values unpacked one to a byte
    float weight_scale = 0.0f;
    float bias = 0.0f;  // 0 without a bias; the norm's eps for the norm check
};

struct ConvRotCapture {
    ggml_tensor* node = nullptr;
    ggml_tensor* boundary = nullptr;  // the node before the node (before the norm's RMS_NORM)
    int32_t kind = 0;                 // 0 quantisation, 1 K3072, 2 K8192, 3 unit-offset norm
    bool stop_at_boundary = false;    // a node up to this one writes over a source
    bool stop_at_node = false;        // a later node writes over a source or the result
    bool sources_captured = false;
    bool checked = false;
    std::vector<ConvRotSampledRow> rows;
    std::vector<ConvRotSampledChannel> channels;
    std::vector<float> norm_weight;  // the norm's weight row
};

class ConvRotDiagnostic {
public:
    explicit ConvRotDiagnostic(ggml_cgraph* graph);
    ~ConvRotDiagnostic();
    ConvRotDiagnostic(const ConvRotDiagnostic&) = delete;
    ConvRotDiagnostic& operator=(const ConvRotDiagnostic&) = delete;

    bool active() const { return state_ != nullptr; }
    // Some selected node must be checked while the graph runs: the diagnostic is then the
    // computation's evaluation callback (eval); otherwise every check waits for finish().
    bool needs_stops() const;
    // The selected nodes, in graph order (empty when inactive).
    const std::vector<ConvRotCapture>& captures() const;
    // The backend's evaluation callback (user: the diagnostic).
    static bool eval(ggml_tensor* t, bool ask, void* user);
    // After a computation that succeeded: checks the nodes whose checks waited for the end (every
    // selected node must then have been checked), marks the kinds as checked for the process and
    // prints the summary.
    void finish();

    // Sampled indices of a dimension of n (n >= 1): {0, n - 1}, and {0, min(n-1, 127),
    // min(n-1, 128), n / 2, n - 1}, ascending without repeats.
    static std::vector<int64_t> two_point(int64_t n);
    static std::vector<int64_t> five_point(int64_t n);
    // Units in the last place between two floats by their ordered keys (0 when they compare equal).
    static uint64_t ulp_distance(float a, float b);

    // Test hook: called with each selected node after it ran (at its stop, or after the
    // computation), before its results are read (a test changes a byte, a scale or an output to
    // see the check stop the process).
    using Tamper = void (*)(ggml_tensor* node);
    static void set_tamper(Tamper tamper);
    // Test hook: forgets which kinds this process has checked.
    static void forget_checked();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace tavrin
