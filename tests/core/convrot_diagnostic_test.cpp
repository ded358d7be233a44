// The opt-in ConvRot check inside the runner's graph computation: which nodes it selects and when
// it is on at all, the lines it prints for quantiser and int8 product nodes of K 3072 and 8192 and
// for the unit-offset norm, the aborts when a byte, a scale bit or an output changes under it, where
// it stops the graph (only where a node writes over the bytes it checks), and the refusal beside an
// installed evaluation callback. The quantiser and the product are checked
// bit for bit against NumPy in tests/ggml/int8_test.cpp; here the kernels are the truth and the
// diagnostic's own recomputation must agree with them.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "core/graph/convrot_diagnostic.h"
#include "ggml-alloc.h"
#include "ggml-cpp.h"
#include "ggml-tavrin-cpu-int8.h"
#include "runner_test_util.h"
#include "tavrin.h"

namespace {

using tavrin::ConvRotDiagnostic;
using tavrin::Tensor;

// Sets (or clears, for null) an environment variable for one scope.
class ScopedEnv {
public:
    // had_ keeps an unset variable apart from one set to the empty string, so the destructor can
    // restore either state. The old value is copied because setenv may invalidate the pointer
    // getenv returned. The name is kept as a bare pointer and must outlive the object, as string
    // literals do.
    ScopedEnv(const char* name, const char* value) : name_(name) {
        const char* old = std::getenv(name);
        had_ = old != nullptr;
        if (had_) {
            old_ = old;
        }
        if (value != nullptr) {
            setenv(name, value, 1);
        } else {
            unsetenv(name);
        }
    }
    ~ScopedEnv() {
        if (had_) {
            setenv(name_, old_.c_str(), 1);
        } else {
            unsetenv(name_);
        }
    }

private:
    const char* name_;
    bool had_ = false;
    std::string old_;
};

// A linear congruential generator whose top 24 bits, which a float holds exactly, become a value
// in [-1, 1) times the scale. The same seed gives the same values, so two runs of one graph can be
// compared bit for bit.
std::vector<float> random_floats(size_t n, uint32_t seed, float scale) {
    std::vector<float> v(n);
    uint32_t s = seed;
    for (float& x : v) {
        s = s * 1664525u + 1013904223u;
        x = ((float)(s >> 8) / 16777216.0f * 2.0f - 1.0f) * scale;
    }
    return v;
}

// Takes the top byte of each generator state, so the whole int8 range including -128 can occur.
std::vector<int8_t> random_bytes(size_t n, uint32_t seed) {
    std::vector<int8_t> v(n);
    uint32_t s = seed;
    for (int8_t& b : v) {
        s = s * 1664525u + 1013904223u;
        b = (int8_t)(s >> 24);
    }
    return v;
}

// Int8 layers as a runner: x [K, rows] -> scale by 1 (so the quantiser is not node 0) -> the
// rotation of group 256 -> the product with I8 weights (K 3072, bias) or packed I4 weights
// (K 8192, no bias). N = 130 gives the five sampled channels {0, 65, 127, 128, 129}.
class Int8Runner : public GGMLRunner {
public:
    static constexpr int64_t kN = 130;

    Int8Runner(ggml_backend_t backend, std::shared_ptr<tavrin::StaticResidencyManager> manager)
        : GGMLRunner(backend, manager) {
        ggml_context* p = get_params_ctx();
        w8_ = ggml_new_tensor_2d(p, GGML_TYPE_I8, 3072, kN);
        ws8_ = ggml_new_tensor_1d(p, GGML_TYPE_F32, kN);
        b8_ = ggml_new_tensor_1d(p, GGML_TYPE_F32, kN);
        // Packed I4 holds two weights in a byte, so a channel of 8192 weights takes 4096 bytes of
        // an I8 tensor.
        w4_ = ggml_new_tensor_2d(p, GGML_TYPE_I8, 8192 / 2, kN);
        ws4_ = ggml_new_tensor_1d(p, GGML_TYPE_F32, kN);
        norm_w_ = ggml_new_tensor_1d(p, GGML_TYPE_F32, 64);
        int i = 0;
        for (ggml_tensor* t : {w8_, ws8_, b8_, w4_, ws4_, norm_w_}) {
            ggml_set_name(t, ("int8.param" + std::to_string(i++)).c_str());
        }
        // Registration comes before the writes below, because ggml_backend_tensor_set needs a
        // tensor that already has storage.
        EXPECT_TRUE(manager->add_params({w8_, ws8_, b8_, w4_, ws4_, norm_w_}, backend));
        set_bytes(w8_, random_bytes(3072 * kN, 1));
        set_bytes(w4_, random_bytes(4096 * kN, 2));
        set_floats(ws8_, random_floats(kN, 3, 0.01f));
        set_floats(b8_, random_floats(kN, 4, 0.5f));
        set_floats(ws4_, random_floats(kN, 5, 0.02f));
        set_floats(norm_w_, random_floats(64, 6, 0.7f));
    }

    std::string get_desc() override { return "int8"; }

    // Selects the parts of the graph for one run. At least one of k3072, k8192 and norm must be
    // set, as build() takes its first output unchecked by any flag. A default Graph holds both
    // int8 layers.
    struct Graph {
        bool k3072 = true, k8192 = true, norm = false;
        // Five rows are not a multiple of four, so the quantiser pads them to eight and the check
        // of padded rows has three rows to look at.
        int64_t rows = 5;
        bool quantiser_first = false;  // the quantiser reads the input directly (node index 0)
        bool tiny = false;             // K 3072 rows of one group near 1e-38 and zeros: 1 / scale overflows
        bool overwrite = false;        // later nodes write over the K 3072 quantiser's input and product
    };

    std::optional<Tensor<float>> run(const Graph& g) {
        return compute([&]() { return build(g); }, 2, false);
    }

private:
    // Each selected part ends in a one-element sum, and the sums are concatenated into one output.
    // The inputs come from fixed seeds, so building the same Graph again gives the same numbers.
    ggml_cgraph* build(const Graph& g) {
        ggml_cgraph* gf = new_graph_custom(256);
        ggml_context* ctx = compute_ctx();
        std::vector<ggml_tensor*> outs, overwritten;
        if (g.k3072) {
            std::vector<float> values = random_floats(3072 * g.rows, 7, 3.0f);
            if (g.tiny) {
                for (size_t i = 0; i < values.size(); ++i) {
                    // The first 256 values of a row are one rotation group, so the tiny values
                    // stay within it and the other eleven groups remain zero. The inverse of a
                    // scale overflows once the scale is below about 2.9e-39: 4e-40 would need
                    // 2.5e39, above the largest float of about 3.4e38.
                    values[i] = i % 3072 < 256 ? values[i] * 1e-38f : 0.0f;
                }
            }
            ggml_tensor* x = make_input_tensor(Tensor<float>({3072, g.rows}, std::move(values)));
            if (!g.quantiser_first) {
                x = ggml_scale(ctx, x, 1.0f);
            }
            ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(ctx, x, 256);
            ggml_set_name(q, "k3072.quant");
            ggml_tensor* y = ggml_tavrin_cpu_mul_mat_i8(ctx, w8_, false, q, ws8_, b8_, 256);
            ggml_set_name(y, "k3072.product");
            // The two products have different shapes, [130, 5] and [130, 3]. Summing each to one
            // element is what lets them be concatenated.
            outs.push_back(ggml_sum(ctx, y));
            if (g.overwrite) {
                // These are only remembered here. The nodes that write over them must enter the
                // graph after the nodes that read them.
                overwritten = {x, y};
            }
        }
        if (g.k8192) {
            ggml_tensor* x = make_input_tensor(Tensor<float>({8192, 3}, random_floats(8192 * 3, 8, 1.0f)));
            ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(ctx, ggml_scale(ctx, x, 1.0f), 256);
            ggml_tensor* y = ggml_tavrin_cpu_mul_mat_i8(ctx, w4_, true, q, ws4_, nullptr, 256);
            ggml_set_name(y, "k8192.product");
            outs.push_back(ggml_sum(ctx, y));
        }
        if (g.norm) {
            ggml_tensor* x =
                ggml_scale(ctx, make_input_tensor(Tensor<float>({64, 4}, random_floats(256, 9, 2.0f))), 1.0f);
            ggml_tensor* n = ggml_rms_norm(ctx, x, 1e-6f);
            // n * w + n equals n * (1 + w), the unit-offset form. The norm check looks at this
            // final addition, not at the norm node alone.
            outs.push_back(ggml_sum(ctx, ggml_add(ctx, ggml_mul(ctx, n, norm_w_), n)));
        }
        ggml_tensor* out = outs.at(0);
        for (size_t i = 1; i < outs.size(); ++i) {
            out = ggml_concat(ctx, out, outs[i], 0);
        }
        // The output is expanded first, which places the quantiser, the product and its sum ahead
        // of the in-place scalings added below. With the order reversed, the quantiser would read
        // an input already multiplied by -2, and the test would no longer show bytes changing
        // after their use.
        ggml_build_forward_expand(gf, out);
        for (ggml_tensor* t : overwritten) {
            ggml_build_forward_expand(gf, ggml_scale_inplace(ctx, t, -2.0f));
        }
        return gf;
    }

    // ASSERT_EQ returns from the function it stands in, which must therefore be void. On a size
    // mismatch the tensor stays unwritten and the test is marked failed, while the constructor
    // carries on.
    static void set_bytes(ggml_tensor* t, const std::vector<int8_t>& v) {
        ASSERT_EQ(v.size(), ggml_nbytes(t));
        ggml_backend_tensor_set(t, v.data(), 0, v.size());
    }
    static void set_floats(ggml_tensor* t, const std::vector<float>& v) {
        ASSERT_EQ(v.size() * sizeof(float), ggml_nbytes(t));
        ggml_backend_tensor_set(t, v.data(), 0, ggml_nbytes(t));
    }

    ggml_tensor *w8_, *ws8_, *b8_, *w4_, *ws4_, *norm_w_;
};

// The diagnostic remembers for the whole process which kinds it has checked, and its tamper hook
// is process-wide too. Both are reset around each test, so a test neither finds its nodes already
// checked nor inherits a hook, whatever ran before it.
class ConvRotDiagnosticRun : public ::testing::Test {
protected:
    void SetUp() override { ConvRotDiagnostic::forget_checked(); }
    void TearDown() override {
        ConvRotDiagnostic::set_tamper(nullptr);
        ConvRotDiagnostic::forget_checked();
    }

    // The run's standard error, and its result in `out`.
    std::string run_captured(const Int8Runner::Graph& g, std::optional<Tensor<float>>* out = nullptr) {
        // GoogleTest allows one standard error capture at a time, so a test must not call this
        // while a capture of its own is open.
        testing::internal::CaptureStderr();
        std::optional<Tensor<float>> y = runner.run(g);
        std::string err = testing::internal::GetCapturedStderr();
        if (out != nullptr) {
            *out = std::move(y);
        }
        return err;
    }

    // Counts occurrences of a fragment. The search resumes one character after each hit, so
    // overlapping matches count too: "aa" occurs twice in "aaa".
    static size_t count(const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
            ++n;
        }
        return n;
    }

    // The order of these members matters: they are destroyed in reverse, so the runner goes before
    // the manager and the backend it was built with.
    ggml_backend_ptr cpu = cpu_backend();
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    Int8Runner runner{cpu.get(), manager};
};

TEST(ConvRotDiagnosticSamples, IndexSetsAndUlpDistancesFollowTheirDefinitions) {
    EXPECT_EQ(ConvRotDiagnostic::two_point(1), (std::vector<int64_t>{0}));
    EXPECT_EQ(ConvRotDiagnostic::two_point(3), (std::vector<int64_t>{0, 2}));
    EXPECT_EQ(ConvRotDiagnostic::two_point(200), (std::vector<int64_t>{0, 199}));
    EXPECT_EQ(ConvRotDiagnostic::five_point(1), (std::vector<int64_t>{0}));
    EXPECT_EQ(ConvRotDiagnostic::five_point(3), (std::vector<int64_t>{0, 1, 2}));
    // The candidates are 0, n / 2, 127, 128 and n - 1. For 200 all five are distinct and in range.
    // For 3 the middle is 1, the last is 2, and 127 and 128 fall outside, leaving {0, 1, 2}.
    EXPECT_EQ(ConvRotDiagnostic::five_point(200), (std::vector<int64_t>{0, 100, 127, 128, 199}));
    prepare_death_test();
    EXPECT_DEATH(ConvRotDiagnostic::two_point(0),
                 contains_text("TAVRIN_CONVROT_DIAGNOSTIC native numerical error: empty sampled dimension"));

    const float denorm = std::numeric_limits<float>::denorm_min();
    struct Case {
        float a, b;
        uint64_t ulps;
    };
    // From 1 to 2 the exponent rises by one, which passes through all 2^23 mantissa values. The
    // two zeros compare equal and so have distance 0, although a path from one side of zero to the
    // other counts the step between them.
    const Case cases[] = {
        {1.0f, 1.0f, 0},
        {0.0f, -0.0f, 0},  // equal values
        {1.0f, std::nextafter(1.0f, 2.0f), 1},
        {-1.0f, std::nextafter(-1.0f, -2.0f), 1},
        {denorm, -denorm, 3},  // -denorm, -0, +0, +denorm: the keys count both zeros
        {1.0f, 2.0f, 1u << 23},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ConvRotDiagnostic::ulp_distance(c.a, c.b), c.ulps) << c.a << " vs " << c.b;
        EXPECT_EQ(ConvRotDiagnostic::ulp_distance(c.b, c.a), c.ulps);
    }
}

// Runs the same graph with the switch off and then on. The results must have the same bits, and
// the printed figures must follow from the shapes: five rows are padded to 8 and three rows to 4.
TEST_F(ConvRotDiagnosticRun, ChecksQuantiserAndBothProductsOncePerProcessAndChangesNothing) {
    std::optional<Tensor<float>> plain;
    {
        // The inner scope ends before the variable is set below, so the plain run sees it unset
        // and leaves nothing marked as checked.
        ScopedEnv off("TAVRIN_CONVROT_DIAGNOSTIC", nullptr);
        EXPECT_EQ(run_captured({}, &plain), "");
        ASSERT_TRUE(plain.has_value());
    }
    ScopedEnv on("TAVRIN_CONVROT_DIAGNOSTIC", "1");
    std::optional<Tensor<float>> checked;
    const std::string err = run_captured({}, &checked);
    ASSERT_TRUE(checked.has_value()) << err;
    EXPECT_TRUE(same_bits(*plain, *checked));

    // The second dimension 9 is 8 padded rows plus one row that holds the footer, which starts at
    // 8 * 3072 = 24576. Two of the five rows are sampled.
    EXPECT_EQ(count(err,
                    "TAVRIN_CONVROT_DIAGNOSTIC capture name=k3072.quant op=QUANTIZE_I8_CONVROT K=3072 rows=5 "
                    "ne=[3072,9,1,1] footer=24576 sampled_rows=2 channels=0"),
              1u)
        << err;
    // The graph has two quantisers, but only the first occurrence of a kind is checked. Two lines,
    // one for each sampled row, show that the K 8192 quantiser added none.
    EXPECT_EQ(count(err, "TAVRIN_CONVROT_DIAGNOSTIC quant row="), 2u);
    // Three padding rows of 3072 bytes make 9216, and all of them must be zero.
    EXPECT_NE(err.find("TAVRIN_CONVROT_DIAGNOSTIC quant padded_bytes=9216 nonzero=0 total_mismatches=0"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find("op=MUL_MAT K=3072 rows=5 ne=[130,5,1,1] footer=24576 sampled_rows=3 channels=5"),
              std::string::npos)
        << err;
    // Three rows are padded to 4, so the footer lies at 4 * 8192 = 32768.
    EXPECT_NE(err.find("op=MUL_MAT K=8192 rows=3 ne=[130,3,1,1] footer=32768 sampled_rows=3 channels=5"),
              std::string::npos)
        << err;
    // Three sampled rows times five sampled channels give 15 lines for each product, and 30 lines
    // with distance 0 over both.
    EXPECT_EQ(count(err, "TAVRIN_CONVROT_DIAGNOSTIC I8MULMAT K=3072 row="), 15u);
    EXPECT_EQ(count(err, "TAVRIN_CONVROT_DIAGNOSTIC I8MULMAT K=8192 row="), 15u);
    EXPECT_EQ(count(err, " ulps=0\n"), 30u);
    EXPECT_NE(err.find("I8MULMAT name=k3072.product weights=i8 mismatches=0/15"), std::string::npos) << err;
    EXPECT_NE(err.find("I8MULMAT name=k8192.product weights=i4 mismatches=0/15"), std::string::npos) << err;
    EXPECT_NE(err.find("TAVRIN_CONVROT_DIAGNOSTIC checked first_actual quant=1 K3072=1 K8192=1 unit_offset_norm=0; "
                       "bounded arithmetic diagnosis only, not image quality acceptance"),
              std::string::npos)
        << err;

    // Every kind has had its first occurrence: later graphs select nothing.
    EXPECT_EQ(run_captured({}), "");
}

// Rows whose scale is subnormal: the quantiser gives +-127 for the rotated values and 0 for the
// zeros (0 * inf), and the check computes the same bytes instead of stopping the process.
TEST_F(ConvRotDiagnosticRun, RowsWhoseInverseScaleOverflowsAreCheckedAlike) {
    ScopedEnv on("TAVRIN_CONVROT_DIAGNOSTIC", "1");
    Int8Runner::Graph g;
    g.tiny = true;
    g.k8192 = false;
    std::optional<Tensor<float>> y;
    const std::string err = run_captured(g, &y);
    ASSERT_TRUE(y.has_value()) << err;
    // One line for each of the two sampled rows, each comparing all 3072 bytes.
    EXPECT_EQ(count(err, "mismatches=0/3072 max_byte_error=0"), 2u) << err;
    EXPECT_NE(err.find("total_mismatches=0"), std::string::npos) << err;
}

// Which nodes the diagnostic stops at, on graphs whose tensors have bytes of their own unless a
// node computes in place: with nothing written over, the graph runs through and the checks wait
// for its end.
TEST_F(ConvRotDiagnosticRun, StopsOnlyWhereANodeWritesOverTheCheckedBytes) {
    // Both switches are on because the cases mix int8 nodes, chosen by the first, with a norm,
    // chosen by the second.
    ScopedEnv on("TAVRIN_CONVROT_DIAGNOSTIC", "1");
    ScopedEnv norm("TAVRIN_MOSS_NORM_DIAGNOSTIC", "1");
    enum class Later { nothing, over_source, over_result, norm_in_place };
    struct Case {
        const char* what;
        Later later;
        bool boundary, node;  // the stops of the node the case is about; the other nodes have none
    };
    const Case cases[] = {
        {"nothing written over", Later::nothing, false, false},
        {"a later node over the quantiser's input", Later::over_source, false, true},
        {"a later node over the product's result", Later::over_result, false, true},
        {"a norm computed in place over its input", Later::norm_in_place, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // With no_alloc set, the context holds only tensor and graph descriptions. Their bytes
        // come from the backend buffer allocated further down.
        ggml_init_params params = {ggml_tensor_overhead() * 32 + ggml_graph_overhead(), nullptr, true};
        ggml_context_ptr ctx(ggml_init(params));
        ggml_context* g = ctx.get();
        ggml_cgraph* gf = ggml_new_graph(g);
        ggml_tensor* about = nullptr;
        if (c.later == Later::norm_in_place) {
            ggml_tensor* x = ggml_scale(g, ggml_new_tensor_2d(g, GGML_TYPE_F32, 64, 4), 1.0f);
            // The in-place norm destroys its own input, so that input has to be saved before the
            // norm runs. This is why the case expects a stop at the boundary and not at the node.
            ggml_tensor* n = ggml_rms_norm_inplace(g, x, 1e-6f);
            about = ggml_add(g, ggml_mul(g, n, ggml_new_tensor_1d(g, GGML_TYPE_F32, 64)), n);
            ggml_build_forward_expand(gf, about);
        } else {
            ggml_tensor* x = ggml_scale(g, ggml_new_tensor_2d(g, GGML_TYPE_F32, 3072, 2), 1.0f);
            ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(g, x, 256);
            ggml_tensor* y = ggml_tavrin_cpu_mul_mat_i8(g, ggml_new_tensor_2d(g, GGML_TYPE_I8, 3072, 16), false, q,
                                                        ggml_new_tensor_1d(g, GGML_TYPE_F32, 16), nullptr, 256);
            ggml_build_forward_expand(gf, y);
            // When nothing is written over, the choice does not matter, since both expected stops
            // are false.
            about = c.later == Later::over_result ? y : q;
            if (c.later != Later::nothing) {
                // The scaling is expanded after the product, so the checked node has already run
                // when its bytes are overwritten. Stopping right after that node is early enough,
                // and no stop before it is expected.
                ggml_build_forward_expand(gf, ggml_scale_inplace(g, c.later == Later::over_result ? y : x, 2.0f));
            }
        }
        // This gives each tensor that is not a view its own storage, unlike a graph allocator,
        // which may reuse the space of finished tensors. Bytes are therefore shared only through
        // the in-place nodes.
        ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(g, cpu.get()));
        ASSERT_NE(buffer, nullptr);
        // Construction selects the nodes and plans the stops, and the graph is never computed.
        // Each case finds its captures again, so selecting a node alone does not count as having
        // checked it.
        ConvRotDiagnostic d(gf);
        ASSERT_TRUE(d.active());
        EXPECT_EQ(d.needs_stops(), c.boundary || c.node);
        // The int8 graph yields the quantiser and the product, the other graph just the norm.
        EXPECT_EQ(d.captures().size(), c.later == Later::norm_in_place ? 1u : 2u);
        for (const tavrin::ConvRotCapture& capture : d.captures()) {
            EXPECT_EQ(capture.stop_at_boundary, capture.node == about && c.boundary) << capture.kind;
            EXPECT_EQ(capture.stop_at_node, capture.node == about && c.node) << capture.kind;
        }
    }
}

// Later nodes of the graph multiply the quantiser's input and the product's result in place: the
// checks still read the bytes the nodes read and wrote, and find no mismatch.
TEST_F(ConvRotDiagnosticRun, ChecksTheBytesANodeSawWhereLaterNodesWriteOverThem) {
    // Both scalings by -2 have run by the end of the graph. A check that read the tensors only
    // then would compare against changed input and output and report mismatches.
    ScopedEnv on("TAVRIN_CONVROT_DIAGNOSTIC", "1");
    Int8Runner::Graph g;
    g.k8192 = false;
    g.overwrite = true;
    std::optional<Tensor<float>> y;
    const std::string err = run_captured(g, &y);
    ASSERT_TRUE(y.has_value()) << err;
    EXPECT_EQ(count(err, "mismatches=0/3072 max_byte_error=0"), 2u) << err;
    EXPECT_NE(err.find("total_mismatches=0"), std::string::npos) << err;
    EXPECT_NE(err.find("I8MULMAT name=k3072.product weights=i8 mismatches=0/15"), std::string::npos) << err;
    EXPECT_NE(err.find("first_actual quant=1 K3072=1 K8192=0"), std::string::npos) << err;
}

TEST_F(ConvRotDiagnosticRun, OnlyTheExactValueOneSwitchesItOn) {
    // Near misses such as "01" and "1 " must leave it off, so the value is neither parsed as a
    // number nor trimmed.
    for (const char* value : {"true", "01", "1 ", "", "0", "yes"}) {
        ScopedEnv env("TAVRIN_CONVROT_DIAGNOSTIC", value);
        EXPECT_EQ(run_captured({}), "") << "value \"" << value << "\"";
    }
    // The norm switch alone does not check int8 nodes, and a graph without a norm prints nothing.
    ScopedEnv norm("TAVRIN_MOSS_NORM_DIAGNOSTIC", "1");
    EXPECT_EQ(run_captured({}), "");
}

TEST_F(ConvRotDiagnosticRun, AGraphWithoutEligibleNodesStaysInactiveAndHoldsNoLock) {
    ScopedEnv on("TAVRIN_CONVROT_DIAGNOSTIC", "1");
    // Room for two graphs in one context, since both diagnostics below are alive at the same time.
    ggml_init_params params = {ggml_tensor_overhead() * 16 + 2 * ggml_graph_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);
    ggml_cgraph* plain = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(plain, ggml_scale(ctx.get(), a, 2.0f));
    ggml_cgraph* eligible = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(
        eligible,
        ggml_tavrin_cpu_quantize_i8_convrot(
            ctx.get(), ggml_scale(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 256, 2), 1.0f), 256));

    ConvRotDiagnostic inactive(plain);
    EXPECT_FALSE(inactive.active());
    // Were the process-wide lock still held, this would wait forever on the same thread.
    ConvRotDiagnostic active(eligible);
    EXPECT_TRUE(active.active());
}

// A group of 64 over 192 values is valid for the quantiser, but 192 does not divide into groups of
// 256. The diagnostic prints a notice while it is being constructed and stays inactive instead of
// aborting, which is why the capture surrounds the constructor.
TEST_F(ConvRotDiagnosticRun, SkipsValidNodesItCannotCheckWithANotice) {
    ScopedEnv on("TAVRIN_CONVROT_DIAGNOSTIC", "1");
    ggml_init_params params = {ggml_tensor_overhead() * 16 + 2 * ggml_graph_overhead(), nullptr, true};
    ggml_context_ptr ctx(ggml_init(params));
    ggml_tensor* x = ggml_scale(ctx.get(), ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 192, 2), 1.0f);
    ggml_tensor* q = ggml_tavrin_cpu_quantize_i8_convrot(ctx.get(), x, 64);
    ggml_set_name(q, "g64");
    ggml_cgraph* gf = ggml_new_graph(ctx.get());
    ggml_build_forward_expand(gf, q);
    testing::internal::CaptureStderr();
    ConvRotDiagnostic d(gf);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_FALSE(d.active());
    EXPECT_NE(err.find("TAVRIN_CONVROT_DIAGNOSTIC skip name=g64: a quantisation of group 64 over 192 values"),
              std::string::npos)
        << err;
}

TEST_F(ConvRotDiagnosticRun, TheUnitOffsetNormPassesAndAPerturbedOneStops) {
    ScopedEnv on("TAVRIN_MOSS_NORM_DIAGNOSTIC", "1");
    Int8Runner::Graph g;
    g.k3072 = g.k8192 = false;
    g.norm = true;
    const std::string err = run_captured(g);
    EXPECT_EQ(count(err, "TAVRIN_MOSS_NORM_DIAGNOSTIC row="), 2u) << err;
    EXPECT_EQ(count(err, " mismatches=0; actual RMS(x)*w+RMS(x)"), 2u) << err;
    EXPECT_NE(err.find("first_actual quant=0 K3072=0 K8192=0 unit_offset_norm=1;"), std::string::npos) << err;

    // The passing run above used up the first occurrence of the norm. Without this reset the next
    // run would select nothing and the process would not stop.
    ConvRotDiagnostic::forget_checked();
    ConvRotDiagnostic::set_tamper([](ggml_tensor* node) {
        float v = 0.0f;
        ggml_backend_tensor_get(node, &v, 4 * 3, sizeof(v));
        // Changes element 3 of row 0, a sampled row, by far more than rounding could: 1.0 becomes
        // 1.002, while neighbouring floats there are about 1e-7 apart.
        v = v * 1.001f + 1e-3f;
        ggml_backend_tensor_set(node, &v, 4 * 3, sizeof(v));
    });
    prepare_death_test();
    EXPECT_DEATH(runner.run(g), contains_text("TAVRIN_CONVROT_DIAGNOSTIC native numerical error: unit-offset norm "
                                              "exceeds its F32 forward-error bound"));
}

// Each tamper changes the least it can in a place the check samples. The hook is called for
// quantiser and product nodes alike, so each lambda first tests the kind of node and leaves the
// other alone.
TEST_F(ConvRotDiagnosticRun, AChangedByteScaleOrOutputStopsTheProcess) {
    using Tamper = ConvRotDiagnostic::Tamper;
    struct Case {
        const char* what;
        Tamper tamper;
        const char* message;
    };
    const Case cases[] = {
        {"one quantised byte",
         [](ggml_tensor* node) {
             if (ggml_tavrin_cpu_quantize_i8_convrot_group(node) >= 0) {
                 int8_t b = 0;
                 ggml_backend_tensor_get(node, &b, 17, 1);
                 // Stepping 127 down to 126 keeps the change at one, where adding one would wrap
                 // to -128.
                 b = (int8_t)(b == 127 ? 126 : b + 1);
                 ggml_backend_tensor_set(node, &b, 17, 1);
             }
         },
         "TAVRIN_CONVROT_DIAGNOSTIC native numerical error: H256 bytes, footer scale or padded rows mismatch"},
        {"one scale bit",
         [](ggml_tensor* node) {
             if (ggml_tavrin_cpu_quantize_i8_convrot_group(node) >= 0) {
                 const size_t footer = (size_t)8 * 3072;  // rows_padded 8 of 5 rows
                 uint32_t bits = 0;
                 ggml_backend_tensor_get(node, &bits, footer, 4);
                 // Flipping the lowest mantissa bit of row 0's scale moves it by a single ulp.
                 bits ^= 1u;
                 ggml_backend_tensor_set(node, &bits, footer, 4);
             }
         },
         "TAVRIN_CONVROT_DIAGNOSTIC native numerical error: H256 bytes, footer scale or padded rows mismatch"},
        {"one output ulp",
         [](ggml_tensor* node) {
             if (ggml_tavrin_cpu_is_mul_mat_i8(node)) {
                 float v = 0.0f;
                 ggml_backend_tensor_get(node, &v, 4 * 128, 4);  // row 0, channel 128
                 // Channel 128 is among the sampled channels {0, 65, 127, 128, 129}. One ulp must
                 // be enough to stop the process, so the comparison has no tolerance.
                 v = std::nextafter(v, std::numeric_limits<float>::infinity());
                 ggml_backend_tensor_set(node, &v, 4 * 128, 4);
             }
         },
         "TAVRIN_CONVROT_DIAGNOSTIC native numerical error: INT32 dot / ordered F32 epilogue mismatch"},
    };
    Int8Runner::Graph g;
    g.k8192 = false;
    ScopedEnv on("TAVRIN_CONVROT_DIAGNOSTIC", "1");
    prepare_death_test();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ConvRotDiagnostic::set_tamper(c.tamper);
        // The run happens in a child process. What it marks as checked does not reach this one, so
        // no reset is needed between the cases.
        EXPECT_DEATH(runner.run(g), contains_text(c.message));
    }
}

// Without the scaling by 1 the quantiser is node 0 and no earlier node exists to stop after. The
// run must abort with a message instead of going on unchecked.
TEST_F(ConvRotDiagnosticRun, AQuantiserAtTheFirstNodeHasNoBoundary) {
    Int8Runner::Graph g;
    g.k8192 = false;
    g.quantiser_first = true;
    ScopedEnv on("TAVRIN_CONVROT_DIAGNOSTIC", "1");
    prepare_death_test();
    EXPECT_DEATH(runner.run(g), contains_text("TAVRIN_CONVROT_DIAGNOSTIC native numerical error: selected operation "
                                              "has no preceding synchronized graph boundary"));
}

TEST_F(ConvRotDiagnosticRun, AnInstalledEvaluationCallbackFailsTheComputation) {
    ScopedEnv on("TAVRIN_CONVROT_DIAGNOSTIC", "1");
    int calls = 0;
    // The callback is installed globally. The lambda captures nothing, so that it converts to a
    // plain function pointer, and reaches the counter through the data argument. The counter stays
    // 0 because the refusal comes before any node is evaluated.
    tavrin_set_backend_eval_callback(
        [](ggml_tensor*, bool, void* data) {
            ++*static_cast<int*>(data);
            return false;
        },
        &calls);
    RunnerLogCapture log;
    testing::internal::CaptureStderr();
    const std::optional<Tensor<float>> y = runner.run({});
    const std::string err = testing::internal::GetCapturedStderr();
    // Removed before the second run, which would otherwise be refused as well, and before the
    // counter it points to goes out of scope.
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    EXPECT_FALSE(y.has_value());
    EXPECT_EQ(calls, 0);
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_ERROR, "the ConvRot diagnostic cannot run beside an installed evaluation callback"))
        << log.dump();
    // A failed computation prints no summary and checks nothing: the next run does.
    EXPECT_EQ(err.find("checked first_actual"), std::string::npos) << err;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(runner.run({}).has_value());
    EXPECT_NE(testing::internal::GetCapturedStderr().find("first_actual quant=1 K3072=1 K8192=1"), std::string::npos);
}

}  // namespace
