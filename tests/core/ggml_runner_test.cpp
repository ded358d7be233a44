// The runner's compute entry on the CPU backend: numerics against the NumPy reference, inputs,
// outputs, failures and their messages, the lifecycle with the residency manager, the evaluation
// callback and debug printing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "ggml-tavrin-cpu-conv.h"
#include "runner_test_util.h"

namespace {

using tavrin::Tensor;

// Each test gets its own backend, manager and runner, so no parked buffers or error codes carry
// over. The runner only borrows the backend, and members are destroyed in reverse order, so it
// must stay declared last: it then goes while the backend and manager still exist.
class RunnerOnCpu : public ::testing::Test {
protected:
    ggml_backend_ptr cpu = cpu_backend();
    std::shared_ptr<tavrin::StaticResidencyManager> manager = std::make_shared<tavrin::StaticResidencyManager>();
    ToyRunner runner{cpu.get(), manager};
};

TEST_F(RunnerOnCpu, ToyNetworkMatchesNumpyReference) {
    const ToyFixture& fx = ToyFixture::get();
    const std::optional<Tensor<float>> y = runner.run(fx.input());
    ASSERT_TRUE(y.has_value());
    EXPECT_EQ(runner.last_error(), 0);
    // This stops the test on a wrong shape because the loop below indexes the output with the
    // fixture's element count.
    ASSERT_EQ(y->shape(), (tavrin::Shape{fx.d_out, fx.tokens}));
    for (size_t i = 0; i < fx.y.size(); ++i) {
        // The tolerance is absolute, since ggml and NumPy may round and sum in different orders.
        // Bit equality is demanded only between two runs of the same runner, further down.
        EXPECT_NEAR(y->values()[i], fx.y[i], 1e-4) << "element " << i;
    }
    // The second computation of the same shape reuses buffers and plan and gives the same bits.
    const std::optional<Tensor<float>> again = runner.run(fx.input());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(same_bits(*y, *again));
}

TEST_F(RunnerOnCpu, InputsLiveUntilTheGraphHasRun) {
    // The builder's host tensors are gone before execution; the runner keeps its own copies.
    const auto result = runner.compute(
        [&]() {
            ggml_cgraph* gf = runner.new_graph_custom(64);
            ggml_tensor* a;
            {
                // Dies at the inner brace, while the ggml tensor made from it stays in the graph.
                // If make_input_tensor kept a pointer to these values, the sum would read freed
                // memory.
                Tensor<float> local({3}, {1.0f, 2.0f, 3.0f});
                a = runner.make_input_tensor(local);
            }
            // A temporary is the shorter case still: it is gone at the end of this statement.
            ggml_tensor* b = runner.make_input_tensor(Tensor<float>({3}, {10.0f, 20.0f, 30.0f}));
            ggml_build_forward_expand(gf, ggml_add(runner.compute_context(), a, b));
            return gf;
        },
        1, false);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->values(), (std::vector<float>{11.0f, 22.0f, 33.0f}));
}

// Each case runs one failing computation and then a good one on the same runner, so a failure that
// left state behind would show up in the same iteration.
TEST_F(RunnerOnCpu, FailuresGiveNoValueWithTheirMessage) {
    struct Case {
        const char* what;
        std::function<std::optional<Tensor<float>>()> run;
        const char* message;
    };
    // The first element is finite and only the second is not, so a check that looked at the first
    // value alone would miss it. Scaling by 2 keeps NaN as NaN and negative infinity as infinity.
    const Tensor<float> nan_input({2}, {1.0f, std::numeric_limits<float>::quiet_NaN()});
    const Tensor<float> inf_input({2}, {1.0f, -std::numeric_limits<float>::infinity()});
    const auto scale_graph = [&](const Tensor<float>& x) {
        // The returned builder holds its own copy of x, so it does not depend on how long the
        // caller's tensor lives. The rest is captured by reference and must outlive the call.
        return [&, x]() {
            ggml_cgraph* gf = runner.new_graph_custom(16);
            ggml_build_forward_expand(gf, ggml_scale(runner.compute_context(), runner.make_input_tensor(x), 2.0f));
            return gf;
        };
    };
    const Case cases[] = {
        {"NaN output", [&]() { return runner.compute(scale_graph(nan_input), 1, false); },
         "toy output contains nonfinite values; generation stopped"},
        {"infinite output", [&]() { return runner.compute(scale_graph(inf_input), 1, false); },
         "toy output contains nonfinite values; generation stopped"},
        {"refused finalize",
         [&]() {
             // The graph itself succeeds with the finite value 2; only the finalization hook
             // returning false makes the computation fail.
             return runner.compute(scale_graph(Tensor<float>({1}, {1.0f})), 1, false, false, [] { return false; });
         },
         "toy segment 1/1 (graph) failed during output finalization"},
    };
    for (const Case& c : cases) {
        // A fresh capture for each case keeps a message logged by an earlier case from satisfying
        // the check for this one.
        RunnerLogCapture log;
        EXPECT_FALSE(c.run().has_value()) << c.what;
        // Must be read before the good run below. Failures found by the runner report -1, unlike a
        // stop by the evaluation callback, which reports GGML_STATUS_ABORTED.
        EXPECT_EQ(runner.last_error(), -1) << c.what;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.what << "\n" << log.dump();
        // The runner stays usable.
        EXPECT_TRUE(runner.compute(scale_graph(Tensor<float>({1}, {3.0f})), 1, false).has_value()) << c.what;
    }

    RunnerLogCapture log;
    // A builder may return no graph at all. That counts as a failed computation, and the context
    // opened for building must not stay behind, hence the null check on compute_context.
    EXPECT_FALSE(runner.compute([] { return static_cast<ggml_cgraph*>(nullptr); }, 1, false).has_value());
    EXPECT_EQ(runner.last_error(), -1);
    EXPECT_EQ(runner.compute_context(), nullptr);
}

// The inner run is started from the outer run's finalization hook, when the outer graph has been
// computed but its call has not returned yet.
TEST_F(RunnerOnCpu, ReentrantComputeIsRefusedAndTheOuterOneCompletes) {
    const ToyFixture& fx = ToyFixture::get();
    RunnerLogCapture log;
    // Starts as true so that the test also fails if the hook is never called.
    bool inner_had_value = true;
    const auto outer = runner.run(fx.input(), 2, [&]() {
        inner_had_value = runner.run(fx.input()).has_value();
        // The hook accepts the output whatever happened inside, so the outer result depends only
        // on the refused call leaving the outer state alone.
        return true;
    });
    EXPECT_FALSE(inner_had_value);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "toy does not support reentrant graph execution"));
    ASSERT_TRUE(outer.has_value());
    // The refused inner call must not leave its error behind: the outer success has the last word.
    EXPECT_EQ(runner.last_error(), 0);
    EXPECT_NEAR(outer->values()[0], fx.y[0], 1e-4);
}

TEST_F(RunnerOnCpu, NoOutputGivesAnEmptyTensor) {
    const ToyFixture& fx = ToyFixture::get();
    // The last argument asks for no output. The result still has a value, which separates a
    // success without output from a failure, where the optional is empty.
    auto result = runner.compute([&]() { return runner.build(fx.input()); }, 1, false, true);
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->empty());
    // An empty tensor stays empty even though rank 3 is asked for; it is not padded to unit
    // extents.
    EXPECT_TRUE(GGMLRunner::take_output_tensor(std::move(result), 3).empty());
}

TEST(TakeOutputTensor, AppendsUnitExtentsUpToTheRank) {
    struct Case {
        tavrin::Shape shape;
        size_t min_rank;
        tavrin::Shape expected;
    };
    // Ones are appended after the existing extents and nothing is cut off: {8} at rank 3 becomes
    // {8, 1, 1}, while a shape that already has the rank comes back as it was.
    const Case cases[] = {
        {{8}, 3, {8, 1, 1}},
        {{8}, 1, {8}},
        {{2, 3}, 2, {2, 3}},
        {{2, 3}, 4, {2, 3, 1, 1}},
    };
    for (const Case& c : cases) {
        const Tensor<float> t = GGMLRunner::take_output_tensor(Tensor<float>(c.shape), c.min_rank);
        EXPECT_EQ(t.shape(), c.expected);
    }
    // A failed computation also turns into an empty tensor, so callers that must tell failure from
    // no output have to look at the optional first.
    EXPECT_TRUE(GGMLRunner::take_output_tensor(std::nullopt, 2).empty());
}

TEST_F(RunnerOnCpu, EndingTheRunnerParksItsWorkspaceWithTheManager) {
    const ToyFixture& fx = ToyFixture::get();
    // The final true ends the runner once the graph has run. Its buffers are kept and handed to
    // the manager as parked, and the runner no longer has a reclaimer registered.
    const auto first = runner.compute([&]() { return runner.build(fx.input()); }, 1, true);
    ASSERT_TRUE(first.has_value());
    EXPECT_FALSE(runner.is_started());
    EXPECT_TRUE(manager->has_parked_workspace(runner.id()));
    EXPECT_FALSE(manager->has_reclaimer(runner.id()));

    // The next computation starts the runner again; another runner may reclaim the parked buffers
    // only while this one is idle.
    ASSERT_TRUE(runner.run(fx.input()).has_value());
    EXPECT_TRUE(runner.is_started());
    // The two registrations swap on restart: a started runner has a reclaimer and no parked
    // workspace, an ended one the reverse.
    EXPECT_FALSE(manager->has_parked_workspace(runner.id()));
    EXPECT_TRUE(manager->has_reclaimer(runner.id()));
    // The workspace must hold something first, or the drop to zero after reclaiming would prove
    // nothing.
    EXPECT_GT(runner.compute_workspace().bytes(cpu.get()), 0u);
    EXPECT_TRUE(runner.reclaim_workspace());
    EXPECT_EQ(runner.compute_workspace().bytes(cpu.get()), 0u);
}

// Before a large graph (the autoencoder's decode) a runner frees what the others left parked,
// never its own buffers; without a manager there is nothing parked to free.
TEST_F(RunnerOnCpu, ReclaimingOtherWorkspacesFreesTheParkedOnesOnly) {
    const ToyFixture& fx = ToyFixture::get();
    ToyRunner other{cpu.get(), manager};
    // Both runners end after computing, so both workspaces are parked with the shared manager and
    // the call below has a real choice to make.
    ASSERT_TRUE(runner.compute([&]() { return runner.build(fx.input()); }, 1, true).has_value());
    ASSERT_TRUE(other.compute([&]() { return other.build(fx.input()); }, 1, true).has_value());
    ASSERT_GT(runner.compute_workspace().bytes(cpu.get()), 0u);
    ASSERT_GT(other.compute_workspace().bytes(cpu.get()), 0u);

    // The return value tells whether anything was freed. The caller's own workspace stays
    // allocated and parked, and it does not count: the second call returns false although that one
    // is still there.
    EXPECT_TRUE(other.reclaim_other_workspaces());
    EXPECT_EQ(runner.compute_workspace().bytes(cpu.get()), 0u);
    EXPECT_FALSE(manager->has_parked_workspace(runner.id()));
    EXPECT_GT(other.compute_workspace().bytes(cpu.get()), 0u);
    EXPECT_TRUE(manager->has_parked_workspace(other.id()));
    EXPECT_FALSE(other.reclaim_other_workspaces());  // nothing left to free

    ToyRunner alone{cpu.get(), nullptr};
    EXPECT_FALSE(alone.reclaim_other_workspaces());
}

TEST(RunnerLifecycle, OutlivingTheManagerIsSafe) {
    ggml_backend_ptr cpu = cpu_backend();
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    // Held by pointer so that the test can choose the order of destruction, which is the opposite
    // of the fixture's.
    auto runner = std::make_unique<ToyRunner>(cpu.get(), manager);
    ASSERT_TRUE(runner->run(ToyFixture::get().input()).has_value());
    // There is no check after this; the test passes if the runner's destructor copes with a
    // manager that no longer exists.
    manager.reset();  // the runner holds it weakly: its weights stay placed, the books are gone
    runner.reset();
}

TEST(RunnerLifecycle, RunsWithoutManagerOnlyGraphsWithoutWeights) {
    ggml_backend_ptr cpu = cpu_backend();
    ToyRunner runner(cpu.get(), nullptr);
    // x + x reads nothing but an input, so no weights have to be placed and the absent manager is
    // not needed: 1 + 1 = 2 and 2 + 2 = 4.
    const auto sum = runner.compute(
        [&]() {
            ggml_cgraph* gf = runner.new_graph_custom(16);
            ggml_tensor* x = runner.make_input_tensor(Tensor<float>({2}, {1.0f, 2.0f}));
            ggml_build_forward_expand(gf, ggml_add(runner.compute_context(), x, x));
            return gf;
        },
        1, false);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(sum->values(), (std::vector<float>{2.0f, 4.0f}));
}

TEST(RunnerConfiguration, RuntimeBackendsDropNullsTheMainBackendAndRepeats) {
    ggml_backend_ptr main = cpu_backend();
    ggml_backend_ptr b = cpu_backend();
    ggml_backend_ptr c = cpu_backend();
    ToyRunner runner(main.get(), nullptr);
    // Entries are told apart by handle, not by device kind, since all three are CPU backends. The
    // first occurrence keeps its place: null, b, main, b, c leaves b, c.
    runner.set_runtime_backends({nullptr, b.get(), main.get(), b.get(), c.get()});
    EXPECT_EQ(runner.get_runtime_backends(), (std::vector<ggml_backend_t>{b.get(), c.get()}));
}

// The program's own CPU product needs every device of the graph to be a CPU.
TEST(RunnerConfiguration, CpuProductOnlyForGraphsOnCpusAlone) {
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr cpu2 = cpu_backend();
    ggml_backend_ptr rpc = rpc_backend(0);
    ASSERT_TRUE(rpc);
    {
        ToyRunner runner(cpu.get(), nullptr);
        // The flag depends on the configured backends alone, so no graph is needed to ask for it.
        EXPECT_TRUE(runner.get_context(nullptr).cpu_gemm);
        runner.set_runtime_backends({cpu2.get()});
        EXPECT_TRUE(runner.get_context(nullptr).cpu_gemm);
        // One device that is not a CPU is enough to turn the product off, even with the main
        // backend and another runtime backend on CPUs. The last block shows the same for the main
        // backend.
        runner.set_runtime_backends({cpu2.get(), rpc.get()});
        EXPECT_FALSE(runner.get_context(nullptr).cpu_gemm);
    }
    {
        ToyRunner runner(rpc.get(), nullptr);
        EXPECT_FALSE(runner.get_context(nullptr).cpu_gemm);
    }
}

// The convolutions of a runner's graphs are made with the runner's product precision (it chooses
// their form), and the building thread's precision is its own again afterwards.
TEST(RunnerConfiguration, GraphsAreMadeWithTheRunnersProductForConvolutions) {
    ggml_backend_ptr cpu = cpu_backend();
    ToyRunner runner(cpu.get(), nullptr);
    runner.set_cpu_product(TAVRIN_CPU_PRODUCT_BF16);
    // Starts at a different precision from the runner's, so the check below fails if the builder
    // never runs.
    tavrin_cpu_product seen = TAVRIN_CPU_PRODUCT_F32;
    const auto sum = runner.compute(
        [&]() {
            // Read inside the builder because the runner's precision applies while the graph is
            // being made, not for the whole life of the thread.
            seen = tavrin_cpu_conv_build_product(TAVRIN_CPU_PRODUCT_BF16);
            ggml_cgraph* gf = runner.new_graph_custom(16);
            ggml_tensor* x = runner.make_input_tensor(Tensor<float>({2}, {1.0f, 2.0f}));
            ggml_build_forward_expand(gf, ggml_add(runner.compute_context(), x, x));
            return gf;
        },
        1, false);
    ASSERT_TRUE(sum.has_value());
    EXPECT_EQ(seen, TAVRIN_CPU_PRODUCT_BF16);
    EXPECT_EQ(tavrin_cpu_conv_build_product(TAVRIN_CPU_PRODUCT_F32), TAVRIN_CPU_PRODUCT_F32);
}

// Records the nodes offered to it and stops after the node named `stop_at` when it is set.
struct EvalRecorder {
    std::vector<std::string> asked;
    std::vector<std::string> computed;
    std::string stop_at;

    // The scheduler calls this twice for a node: with ask set, to learn whether the node should be
    // observed, and again once it has been computed. Returning false from the second call cancels
    // the rest of the graph. It is static to fit the C callback type, so the recorder travels
    // through data.
    static bool eval(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<EvalRecorder*>(data);
        if (ask) {
            self->asked.emplace_back(t->name);
            return true;
        }
        self->computed.emplace_back(t->name);
        return self->stop_at != t->name;
    }
};

// The callback is set globally rather than on a runner, so it has to be cleared before the
// recorder dies; otherwise later computations would call into a destroyed object. Declare the
// recorder outside this object's scope.
struct ScopedEvalCallback {
    explicit ScopedEvalCallback(EvalRecorder* r) { tavrin_set_backend_eval_callback(&EvalRecorder::eval, r); }
    ~ScopedEvalCallback() { tavrin_set_backend_eval_callback(nullptr, nullptr); }
};

TEST_F(RunnerOnCpu, EvalCallbackSeesEveryNodeAndCanStopTheComputation) {
    const ToyFixture& fx = ToyFixture::get();
    const auto plain = runner.run(fx.input());
    ASSERT_TRUE(plain.has_value());

    EvalRecorder all;
    {
        ScopedEvalCallback scoped(&all);
        const auto observed = runner.run(fx.input());
        ASSERT_TRUE(observed.has_value());
        // Observing nodes changes how the graph is split up for execution but must not change one
        // bit of the result.
        EXPECT_TRUE(same_bits(*plain, *observed));
    }
    // Both lists are compared in order: what was asked about was also computed, in the same
    // sequence.
    EXPECT_EQ(all.asked, all.computed);
    ASSERT_FALSE(all.computed.empty());
    EXPECT_EQ(all.computed.back(), "ggml_runner_final_result_tensor");
    EXPECT_NE(std::find(all.computed.begin(), all.computed.end(), "ggml_runner_cut:toy.prelude|h|"),
              all.computed.end());

    EvalRecorder stopper;
    // A cut in the middle of the network, so there are nodes left that the stop must prevent from
    // running.
    stopper.stop_at = "ggml_runner_cut:toy.blocks.0|h|";
    {
        ScopedEvalCallback scoped(&stopper);
        RunnerLogCapture log;
        EXPECT_FALSE(runner.run(fx.input()).has_value());
        EXPECT_EQ(runner.last_error(), GGML_STATUS_ABORTED);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "toy compute failed"));
    }
    // Nothing was computed after the node that returned false.
    EXPECT_EQ(stopper.computed.back(), stopper.stop_at);
}

TEST_F(RunnerOnCpu, DebugTensorsArePrintedWithTheirEdges) {
    testing::internal::CaptureStdout();
    const auto result = runner.compute(
        [&]() {
            ggml_cgraph* gf = runner.new_graph_custom(16);
            // Ten values serve two shapes: a 5 by 2 matrix, whose extents are short enough to
            // print whole, and a vector of 10, which is long enough to be shortened.
            std::vector<float> a(10), b(10);
            for (int i = 0; i < 10; ++i) {
                a[i] = static_cast<float>(i);
                b[i] = static_cast<float>(100 + i);
            }
            ggml_context* ctx = runner.compute_context();
            ggml_tensor* m = ggml_scale(ctx, runner.make_input_tensor(Tensor<float>({5, 2}, a)), 1.0f);
            ggml_tensor* v = ggml_scale(ctx, runner.make_input_tensor(Tensor<float>({10}, b)), 1.0f);
            GGMLRunnerContext context = runner.get_context(gf);
            // The context is a local copy, but debug_tensors is reached through a pointer, so what
            // is added here is still known to the runner after the builder returns.
            context.debug_tensors->push_back({m, "m"});
            context.debug_tensors->push_back({v, "v"});
            // Only m feeds the result. The values of v are expected in the output all the same, so
            // registering a tensor is enough to have it computed.
            ggml_build_forward_expand(gf, ggml_add(ctx, m, m));
            return gf;
        },
        1, false);
    // The capture ends before the first assertion, so a failing one cannot leave stdout
    // redirected.
    const std::string out = testing::internal::GetCapturedStdout();
    ASSERT_TRUE(result.has_value());
    // Indices are printed outermost first, so the last one runs along the 5 extent: [0, 0, 1, 0]
    // is element 1 * 5 + 0 = 5.
    const std::string expected_m =
        "m: shape(5, 2)\n"
        "  [0, 0, 0, 0] = 0.000000\n  [0, 0, 0, 1] = 1.000000\n  [0, 0, 0, 2] = 2.000000\n"
        "  [0, 0, 0, 3] = 3.000000\n  [0, 0, 0, 4] = 4.000000\n  [0, 0, 1, 0] = 5.000000\n"
        "  [0, 0, 1, 1] = 6.000000\n  [0, 0, 1, 2] = 7.000000\n  [0, 0, 1, 3] = 8.000000\n"
        "  [0, 0, 1, 4] = 9.000000\n";
    // Along an extent of 10 the first three and last three entries are printed, and indices 3 to 6
    // are left out.
    const std::string expected_v =
        "v: shape(10)\n"
        "  [0, 0, 0, 0] = 100.000000\n  [0, 0, 0, 1] = 101.000000\n  [0, 0, 0, 2] = 102.000000\n"
        "  [0, 0, 0, 7] = 107.000000\n  [0, 0, 0, 8] = 108.000000\n  [0, 0, 0, 9] = 109.000000\n";
    // Exact equality also fixes the order, which is that of registration, and rules out other text
    // on stdout.
    EXPECT_EQ(out, expected_m + expected_v);
}

}  // namespace
