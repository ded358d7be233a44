// Segmented and split execution over loopback RPC devices: bit-identical to the whole graph, the
// segment-count and layer-split log lines, and what failures leave behind.
#include <gtest/gtest.h>

#include "core/graph/layer_split_partition.h"
#include "runner_test_util.h"

namespace {

using tavrin::Tensor;

// Fails chosen calls, to see what a failure half-way through leaves behind.
class FailingManager : public tavrin::StaticResidencyManager {
public:
    int fail_prepare_at = -1;  // 1-based call number
    int prepare_calls = 0;
    ggml_backend_t refuse_assign_to = nullptr;

    bool prepare_params(const TensorList& tensors) override {
        if (++prepare_calls == fail_prepare_at) {
            return false;
        }
        return StaticResidencyManager::prepare_params(tensors);
    }
    bool assign_compute_backend(const TensorList& tensors, ggml_backend* backend) override {
        if (backend == refuse_assign_to) {
            return false;
        }
        return StaticResidencyManager::assign_compute_backend(tensors, backend);
    }
};

// The whole-graph result on a device of its own, with the manager only it uses.
Tensor<float> whole_graph_result(ggml_backend_t backend) {
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ToyRunner whole(backend, manager);
    RunnerLogCapture log;
    const auto y = whole.run(ToyFixture::get().input());
    EXPECT_TRUE(y.has_value());
    EXPECT_FALSE(log.has_fragment("using")) << "a graph that fits runs whole even with cut marks";
    return y.value_or(Tensor<float>());
}

constexpr size_t kOneMiB = 1 << 20;

TEST(SegmentedExecution, SegmentsGiveTheWholeGraphBits) {
    ggml_backend_ptr rpc0 = rpc_backend(0);
    const Tensor<float> whole = whole_graph_result(rpc0.get());
    const ToyFixture& fx = ToyFixture::get();
    for (size_t i = 0; i < fx.y.size(); ++i) {
        ASSERT_NEAR(whole.values()[i], fx.y[i], 1e-4);
    }

    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ToyRunner runner(rpc0.get(), manager);
    // Weights and buffers fit a megabyte only segment by segment: the whole graph asks 128 MiB of headroom.
    runner.set_max_graph_vram_bytes(kOneMiB);
    {
        RunnerLogCapture log;
        const auto y = runner.run(fx.input());
        ASSERT_TRUE(y.has_value()) << log.dump();
        EXPECT_TRUE(same_bits(whole, *y));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "toy using 5 segments"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "(peak across 5 segments)"));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "toy build cached graph cut plan done"));
    }
    EXPECT_TRUE(runner.graph_cut_cache().empty());
    for (ggml_tensor* w : runner.weights()) {
        EXPECT_EQ(manager->pin_count(w), 0) << w->name;
    }

    // The second run reuses the plan and logs no count again.
    RunnerLogCapture log;
    const auto again = runner.run(fx.input());
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(same_bits(whole, *again));
    EXPECT_FALSE(log.has_fragment("segments"));
    EXPECT_FALSE(log.has_fragment("build cached graph cut plan"));
}

TEST(SegmentedExecution, LaterSegmentsReadCutOutputsThroughViews) {
    ggml_backend_ptr rpc0 = rpc_backend(0);
    const Tensor<float> whole = whole_graph_result(rpc0.get());
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ToyRunner runner(rpc0.get(), manager, nullptr, /*with_cuts=*/true, /*view_cuts=*/true);
    runner.set_max_graph_vram_bytes(kOneMiB);
    RunnerLogCapture log;
    const auto y = runner.run(ToyFixture::get().input());
    ASSERT_TRUE(y.has_value()) << log.dump();
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "toy using 5 segments"));
    EXPECT_TRUE(same_bits(whole, *y));
}

TEST(SegmentedExecution, FailedRunGivesItsDeviceMemoryBackAtOnce) {
    ggml_backend_ptr rpc0 = rpc_backend(0);
    const Tensor<float> whole = whole_graph_result(rpc0.get());
    auto manager = std::make_shared<FailingManager>();
    ToyRunner runner(rpc0.get(), manager);
    runner.set_max_graph_vram_bytes(kOneMiB);
    manager->fail_prepare_at = 3;
    {
        RunnerLogCapture log;
        EXPECT_FALSE(runner.run(ToyFixture::get().input()).has_value());
        EXPECT_TRUE(
            log.has_fragment(TAVRIN_LOG_ERROR, "toy segment 3/5 (toy.blocks.1) failed during weight preparation"))
            << log.dump();
    }
    EXPECT_TRUE(runner.graph_cut_cache().empty());
    EXPECT_EQ(manager->runtime_bytes(runner.id(), rpc0.get()), 0u);
    for (ggml_tensor* w : runner.weights()) {
        EXPECT_EQ(manager->pin_count(w), 0) << w->name;
    }

    // The runner is usable again, and the count line repeats since the failed run logged none.
    RunnerLogCapture log;
    const auto y = runner.run(ToyFixture::get().input());
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(same_bits(whole, *y));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "toy using 5 segments"));
}

TEST(SegmentedExecution, CpuRunnersAlwaysRunWhole) {
    ggml_backend_ptr cpu = cpu_backend();
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ToyRunner runner(cpu.get(), manager);
    runner.set_max_graph_vram_bytes(1);
    RunnerLogCapture log;
    ASSERT_TRUE(runner.run(ToyFixture::get().input()).has_value());
    EXPECT_FALSE(log.has_fragment("using"));
}

TEST(LayerSplit, TwoDevicesGiveTheWholeGraphBits) {
    ggml_backend_ptr rpc0 = rpc_backend(0);
    ggml_backend_ptr rpc1 = rpc_backend(1);
    const Tensor<float> whole = whole_graph_result(rpc0.get());
    const std::string dev0 = tavrin::layer_split_backend_device_display_name(rpc0.get());
    const std::string dev1 = tavrin::layer_split_backend_device_display_name(rpc1.get());
    ASSERT_NE(dev0, dev1);

    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ToyRunner runner(rpc0.get(), manager);
    runner.set_runtime_backends({rpc1.get()});
    runner.set_graph_cut_layer_split_enabled(true);
    // The input stage and block 0 (5056 bytes of weights) fit the first device; block 1 would not.
    runner.set_graph_cut_layer_split_backend_vram_limits({9000, 0});
    {
        RunnerLogCapture log;
        const auto y = runner.run(ToyFixture::get().input());
        ASSERT_TRUE(y.has_value()) << log.dump();
        EXPECT_TRUE(same_bits(whole, *y));
        EXPECT_TRUE(
            log.has_fragment(TAVRIN_LOG_INFO, "toy graph-cut layer split: " + dev0 + " <- segments [0, 2), 5 tensors"))
            << log.dump();
        EXPECT_TRUE(
            log.has_fragment(TAVRIN_LOG_INFO, "toy graph-cut layer split: " + dev1 + " <- segments [2, 5), 7 tensors"));
        EXPECT_FALSE(log.has_fragment("using")) << "a runner with several backends never runs segmented";
    }
    const std::vector<ggml_tensor*> w = runner.weights();
    EXPECT_EQ(manager->compute_backend_of(w.front()), rpc0.get());  // toy.in.weight
    EXPECT_EQ(manager->compute_backend_of(w.back()), rpc1.get());   // toy.out.weight

    // Placements persist: the next run reuses them and says so at verbose level.
    RunnerLogCapture log;
    const auto y = runner.run(ToyFixture::get().input());
    ASSERT_TRUE(y.has_value());
    EXPECT_TRUE(same_bits(whole, *y));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_VERBOSE, "toy graph-cut layer split: " + dev1 + " <- segments [2, 5)"));
}

// The CPU backend first and another device after it: the scheduler takes the CPU as its last
// resort, so a split from the CPU onto the device runs both parts and gives the CPU's whole bits.
TEST(LayerSplit, FromTheCpuOntoAnotherDeviceGivesTheWholeGraphBits) {
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr rpc1 = rpc_backend(1);
    const Tensor<float> whole = whole_graph_result(cpu.get());
    const std::string dev1 = tavrin::layer_split_backend_device_display_name(rpc1.get());

    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ToyRunner runner(cpu.get(), manager);
    ASSERT_TRUE(runner.set_runtime_backends({rpc1.get()}));
    runner.set_graph_cut_layer_split_enabled(true);
    runner.set_graph_cut_layer_split_backend_vram_limits({9000, 0});
    RunnerLogCapture log;
    const auto y = runner.run(ToyFixture::get().input());
    ASSERT_TRUE(y.has_value()) << log.dump();
    EXPECT_TRUE(same_bits(whole, *y));
    EXPECT_TRUE(
        log.has_fragment(TAVRIN_LOG_INFO, "toy graph-cut layer split: " + dev1 + " <- segments [2, 5), 7 tensors"))
        << log.dump();
    const std::vector<ggml_tensor*> w = runner.weights();
    EXPECT_EQ(manager->compute_backend_of(w.front()), cpu.get());  // toy.in.weight
    EXPECT_EQ(manager->compute_backend_of(w.back()), rpc1.get());  // toy.out.weight
}

TEST(LayerSplit, FailedAssignmentLeavesThePlacementAsItWas) {
    ggml_backend_ptr rpc0 = rpc_backend(0);
    ggml_backend_ptr rpc1 = rpc_backend(1);
    const std::string dev1 = tavrin::layer_split_backend_device_display_name(rpc1.get());
    auto manager = std::make_shared<FailingManager>();
    ToyRunner runner(rpc0.get(), manager);
    runner.set_runtime_backends({rpc1.get()});
    runner.set_graph_cut_layer_split_enabled(true);

    struct Case {
        std::vector<size_t> limits;
        ggml_backend_t refuse;
        std::string message;
    };
    const Case cases[] = {
        // Block 2 overflows the last device after blocks 0 and 1 found places.
        {{9000, 6000}, nullptr, "toy graph-cut layer split: segment 3 needs 0.0 MB on " + dev1},
        // The manager refuses the second device after the first took its tensors.
        {{9000, 0}, rpc1.get(), "toy graph-cut layer split failed to assign params to " + dev1},
    };
    for (const Case& c : cases) {
        runner.set_graph_cut_layer_split_backend_vram_limits(c.limits);
        manager->refuse_assign_to = c.refuse;
        RunnerLogCapture log;
        EXPECT_FALSE(runner.run(ToyFixture::get().input()).has_value());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        EXPECT_TRUE(runner.param_backends().empty()) << c.message;
    }
}

TEST(LayerSplit, NeedsSeveralBackendsAndWarnsOnceAboutGraphsWithoutCuts) {
    ggml_backend_ptr rpc0 = rpc_backend(0);
    ggml_backend_ptr rpc1 = rpc_backend(1);
    {
        // A manager of its own: records of a dead runner's weights would stay behind in a shared one,
        // and the next runner's weights may be allocated at the same addresses.
        auto own_manager = std::make_shared<tavrin::StaticResidencyManager>();
        ToyRunner single(rpc0.get(), own_manager);
        single.set_graph_cut_layer_split_enabled(true);
        RunnerLogCapture log;
        EXPECT_FALSE(single.run(ToyFixture::get().input()).has_value());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "toy graph-cut layer split requires multiple runtime backends"));
    }

    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ToyRunner runner(rpc0.get(), manager, nullptr, /*with_cuts=*/false);
    runner.set_runtime_backends({rpc1.get()});
    runner.set_graph_cut_layer_split_enabled(true);
    const std::string warning =
        "toy graph-cut layer split: graph has no mark_graph_cut segments; using primary backend " +
        tavrin::layer_split_backend_device_display_name(rpc0.get()) + " for 12 graph params";
    const tavrin_log_level_t expected[] = {TAVRIN_LOG_WARN, TAVRIN_LOG_VERBOSE};
    for (tavrin_log_level_t level : expected) {
        RunnerLogCapture log;
        ASSERT_TRUE(runner.run(ToyFixture::get().input()).has_value());
        EXPECT_TRUE(log.has_fragment(level, warning)) << log.dump();
    }
    runner.set_graph_cut_layer_split_backend_vram_limits({});
    RunnerLogCapture log;
    ASSERT_TRUE(runner.run(ToyFixture::get().input()).has_value());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, warning));
}

TEST(MultiDeviceExecution, EvalCallbackWithSchedulerFailsInsteadOfAborting) {
    ggml_backend_ptr rpc0 = rpc_backend(0);
    ggml_backend_ptr rpc1 = rpc_backend(1);
    auto manager = std::make_shared<tavrin::StaticResidencyManager>();
    ToyRunner runner(rpc0.get(), manager);
    runner.set_runtime_backends({rpc1.get()});
    tavrin_set_backend_eval_callback([](ggml_tensor*, bool, void*) { return true; }, nullptr);
    RunnerLogCapture log;
    const auto y = runner.run(ToyFixture::get().input());
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    EXPECT_FALSE(y.has_value());
    EXPECT_EQ(runner.last_error(), -1);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                 "toy backend scheduler cannot preserve public eval-callback stop semantics"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "toy segment 1/1 (graph) failed during execution"));

    // Without the callback the same runner computes on both devices.
    EXPECT_TRUE(runner.run(ToyFixture::get().input()).has_value());
}

}  // namespace
