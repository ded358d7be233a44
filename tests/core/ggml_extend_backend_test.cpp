/*
 * Checks the backend layer against the devices registered in this process: device words, the
 * device listing, backends created and cached by a manager, graphs computed with a callback,
 * single-element access and RPC servers. The device registry is shared by the whole process, and
 * the loopback RPC test adds a device without removing it, so tests that hold only for a lone CPU
 * check for that first and skip otherwise. Messages go to one shared log capture; a mark taken
 * before an action limits a search to what was logged after it. Tests that need tensors create
 * headers in a metadata context, allocate them in a backend buffer, then write and read through
 * the backend, in that order.
 */
#include "core/backend/ggml_extend_backend.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "backend_test_support.h"
#include "common/ggml_context.h"
#include "core/backend/backend_options.h"
#include "core/base/util.h"
#include "ggml-alloc.h"
#include "ggml-cpu.h"

namespace {

::testing::Environment* const g_log_env = ::testing::AddGlobalTestEnvironment(new LogCaptureEnvironment);

// A context that holds tensor headers only.
ggml_context_ptr metadata_context(size_t tensors) {
    // Tensor data is placed later in a backend buffer, so the size counts headers and one graph of
    // default size. Every tensor a test creates needs a header, views and operation results
    // included.
    return tavrin_test::make_ggml_context(tensors * ggml_tensor_overhead() + ggml_graph_overhead(), true);
}

}  // namespace

// On a machine whose only device is the CPU every default word, and the CPU's own names, lead to
// it; "gpu" and unknown words lead nowhere.
TEST(BackendDevices, WordsResolveOnCpuOnlyMachine) {
    ensure_backends_loaded();
    // A GPU-type device registered by another test would become the default and change what the
    // words below resolve to.
    if (!only_cpu_devices()) {
        GTEST_SKIP() << "a non-CPU device is registered in this process";
    }
    struct Case {
        const char* word;
        const char* expected;
    };
    // Case and surrounding blanks do not matter, and a shortened name such as "c" still reaches
    // the CPU. An empty result means that no device was found.
    const Case cases[] = {
        {"", "CPU"},  {"auto", "CPU"}, {"  AUTO  ", "CPU"}, {"Default", "CPU"}, {"cpu", "CPU"},
        {"c", "CPU"}, {"gpu", ""},     {"metal", ""},       {"vulkan0", ""},    {"nonsense", ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(tavrin_backend_resolve_name(c.word), c.expected) << "word '" << c.word << "'";
    }
    EXPECT_EQ(default_device_name(), "CPU");
    // The blanks and lower case in the argument show that this lookup normalises its input too.
    EXPECT_EQ(find_device_by_registry_name(" cpu "), ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU));
    EXPECT_EQ(find_device_by_registry_name(""), nullptr);
}

TEST(BackendDevices, ListingFitsAnyBuffer) {
    // Without a buffer the call reports the length of the full text, terminator not counted, so a
    // caller can allocate length + 1 bytes and call again.
    const size_t length = tavrin_list_devices(nullptr, 0);
    ASSERT_GT(length, 0u);
    // The buffer starts without a zero byte, so the string read from it below ends where the call
    // wrote its terminator.
    std::vector<char> full(length + 1, 'x');
    EXPECT_EQ(tavrin_list_devices(full.data(), full.size()), length);
    const std::string text(full.data());
    EXPECT_EQ(text.size(), length);
    // A search backwards from position 0 can match only at the start, which makes this a prefix
    // check.
    EXPECT_EQ(text.rfind("CPU\t", 0), 0u) << text;
    EXPECT_EQ(text.back(), '\n');

    // One byte has room for the terminator alone. The result is still the full length, so a caller
    // sees truncation as a result that is not below the buffer size.
    char one[1] = {'x'};
    EXPECT_EQ(tavrin_list_devices(one, 1), length);
    EXPECT_EQ(one[0], '\0');
    // Four bytes take three characters and the terminator, here "CPU" from the first entry.
    char four[4] = {'x', 'x', 'x', 'x'};
    tavrin_list_devices(four, 4);
    EXPECT_STREQ(four, text.substr(0, 3).c_str());
}

TEST(BackendDevices, SystemInfoListsCpuFeatures) {
    const std::string info = tavrin_get_system_info();
    EXPECT_EQ(info.rfind("System Info: \n", 0), 0u);
    EXPECT_NE(info.find(" = "), std::string::npos) << info;
    EXPECT_EQ(tavrin_get_system_info(), tavrin_get_system_info());  // built once
}

TEST(BackendDevices, ModuleNamesAndBackendQuestions) {
    EXPECT_STREQ(tavrin_backend_module_name(TavrinBackendModule::clip_vision), "clip_vision");
    EXPECT_STREQ(tavrin_backend_module_name(TavrinBackendModule::audio_encoder), "audio_encoder");
    // The cast makes a value the lookup has no name for; it must answer with printable text, not
    // with a null pointer.
    EXPECT_STREQ(tavrin_backend_module_name(static_cast<TavrinBackendModule>(9)), "unknown");

    TavrinBackendHandle cpu(tavrin_backend_cpu_init());
    ASSERT_NE(cpu, nullptr);
    EXPECT_TRUE(tavrin_backend_is_cpu(cpu.get()));
    // The questions about a backend accept null and answer false, so callers need no check of
    // their own.
    EXPECT_FALSE(tavrin_backend_is_cpu(nullptr));
    EXPECT_TRUE(tavrin_backend_cpu_set_n_threads(cpu.get(), 2));
    EXPECT_FALSE(tavrin_backend_cpu_set_n_threads(nullptr, 2));
    EXPECT_TRUE(backend_name_contains(cpu.get(), "cp"));
    EXPECT_TRUE(backend_name_contains(cpu.get(), ""));
    EXPECT_FALSE(backend_name_contains(nullptr, ""));
    EXPECT_FALSE(tavrin_backend_supports_conv_implicit_gemm(cpu.get(), true));
    EXPECT_FALSE(tavrin_backend_supports_cuda_mma(cpu.get()));

    // Host memory wraps as a CPU buffer.
    std::vector<float> host(256, 1.0f);
    // 256 floats of 4 bytes are 1024 bytes, so the size and the last argument agree.
    ggml_backend_buffer_t buffer = tavrin_backend_dev_buffer_from_host_ptr(
        ggml_backend_get_device(cpu.get()), host.data(), host.size() * sizeof(float), 1024);
    ASSERT_NE(buffer, nullptr);
    // The base address is the vector's own memory: wrapping makes no copy, and the vector has to
    // outlive the buffer.
    EXPECT_EQ(ggml_backend_buffer_get_base(buffer), host.data());
    // This releases the wrapper; the memory still belongs to the vector.
    ggml_backend_buffer_free(buffer);
}

// One device is created once per manager whatever word names it; the default path logs its
// choice; unknown words fail with the manager's messages.
TEST(BackendManager, CachesOneBackendPerDevice) {
    ensure_backends_loaded();
    if (!only_cpu_devices()) {
        GTEST_SKIP() << "a non-CPU device is registered in this process";
    }
    TavrinBackendManager manager;
    std::string error;
    // The strings assign runtime devices, weight placement and split modes, in that order.
    // "cpu&CPU" names one device twice and vae reaches it through the default word, so three
    // spellings must end in one backend.
    ASSERT_TRUE(manager.init("diffusion=cpu&CPU, vae=auto", "te=disk", "diffusion=ROW", &error)) << error;
    // Taken before the first lookup, because the backend is created on demand and logs its message
    // then, not during init.
    const size_t mark = LogCapture::instance().mark();
    ggml_backend_t diffusion = manager.runtime_backend(TavrinBackendModule::diffusion);
    ASSERT_NE(diffusion, nullptr);
    EXPECT_EQ(manager.runtime_backend(TavrinBackendModule::vae), diffusion);
    // The two spellings in "cpu&CPU" collapse to one entry.
    EXPECT_EQ(manager.runtime_backends(TavrinBackendModule::diffusion), std::vector<ggml_backend_t>{diffusion});
    EXPECT_EQ(manager.params_backend(TavrinBackendModule::te), diffusion);  // disk weights: runtime backend here
    EXPECT_EQ(manager.backends.size(), 1u);
    EXPECT_TRUE(manager.params_backend_is_disk(TavrinBackendModule::te));
    EXPECT_FALSE(manager.params_backend_is_disk(TavrinBackendModule::vae));
    // vae has no entry in the weights string, so its weights go where it runs.
    EXPECT_TRUE(manager.params_backend_follows_runtime(TavrinBackendModule::vae));
    EXPECT_TRUE(manager.runtime_backend_is_cpu(TavrinBackendModule::vae));
    EXPECT_TRUE(manager.runtime_backend_supports_host_buffer(TavrinBackendModule::vae));
    EXPECT_EQ(manager.split_mode(TavrinBackendModule::diffusion), TAVRIN_SPLIT_MODE_ROW);
    // te has no entry in the split string and gets the layer split as its default.
    EXPECT_EQ(manager.split_mode(TavrinBackendModule::te), TAVRIN_SPLIT_MODE_LAYER);
    EXPECT_EQ(manager.split_buffer_type(diffusion, {0.5f, 0.5f}), nullptr);  // the CPU has no row split
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_VERBOSE, "Initializing backend: CPU", mark));

    // The default path, as a CPU-only machine logs it (the device list once per process).
    manager.runtime.set_module(TavrinBackendModule::upscaler, "default");
    // Emptying the cache forces the next lookup to choose and create a backend again, with its log
    // lines. The raw pointer taken above is not used past this point.
    manager.backends.clear();
    const size_t mark2 = LogCapture::instance().mark();
    EXPECT_EQ(manager.runtime_backend_is_cpu(TavrinBackendModule::upscaler), true);
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_VERBOSE, "Using CPU backend", mark2));
    // Searched without a mark: the list is logged once per process, so an earlier test may already
    // have caused it.
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_VERBOSE, "Found 1 backend devices:"));
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_VERBOSE, "#0: CPU"));

    // A runtime list whose entries all fail falls back to the first entry's lookup, which fails too.
    manager.runtime.set_module(TavrinBackendModule::detector, "nonsense&bogus");
    const size_t mark3 = LogCapture::instance().mark();
    // Failure gives an empty list, not a list that holds a null backend.
    EXPECT_TRUE(manager.runtime_backends(TavrinBackendModule::detector).empty());
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_ERROR, "backend 'nonsense' was not found", mark3));
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_ERROR, "failed to initialize backend 'bogus' for module detector",
                                           mark3));
    manager.reset();
    EXPECT_TRUE(manager.backends.empty());
    EXPECT_TRUE(manager.runtime.empty());
}

// The variable asks for a Vulkan device by index when the manager has no assignment. On a CPU-only
// machine a missing index, text or an oversized number costs a warning, and the lookup still
// delivers the default device.
TEST(BackendManager, EnvironmentDeviceFallsBack) {
    ensure_backends_loaded();
    if (!only_cpu_devices()) {
        GTEST_SKIP() << "a non-CPU device is registered in this process";
    }
    struct Case {
        const char* value;
        const char* warning;
    };
    // The last value is all digits but exceeds the 64-bit maximum of about 1.8e19, so it takes the
    // range message and not the one for invalid integers.
    const Case cases[] = {
        {"1", "Device Vulkan1 requested by TAVRIN_VK_DEVICE was not found. Falling back to the default device."},
        {"abc",
         "TAVRIN_VK_DEVICE environment variable is not a valid integer (abc). Falling back to the default device."},
        {"99999999999999999999999",
         "TAVRIN_VK_DEVICE environment variable value is out of range for `unsigned long long` type "
         "(99999999999999999999999). Falling back to the default device."},
    };
    for (const Case& c : cases) {
        // The final 1 allows overwriting, which is needed because the previous case left its value
        // in place.
        setenv("TAVRIN_VK_DEVICE", c.value, 1);
        // A new manager has no cached backend, so the device is chosen afresh for this value.
        TavrinBackendManager manager;
        const size_t mark = LogCapture::instance().mark();
        EXPECT_TRUE(tavrin_backend_is_cpu(manager.runtime_backend(TavrinBackendModule::diffusion))) << c.value;
        EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_WARN, c.warning, mark)) << c.value;
    }
    // The variable would otherwise reach later tests in this process. The checks in the loop do
    // not return early, so this line runs even when a case fails.
    unsetenv("TAVRIN_VK_DEVICE");
}

// Graph a -> b = 2a -> c = b + 1 -> d = sum(c), computed with a callback that asks for b and d.
TEST(BackendCompute, EvalCallbackSeesRequestedNodesInOrder) {
    TavrinBackendHandle cpu(tavrin_backend_cpu_init());
    ASSERT_NE(cpu, nullptr);
    auto ctx = metadata_context(16);
    ggml_tensor* a = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 4);  // F32 [4]
    ggml_tensor* b = ggml_scale(ctx.get(), a, 2.0f);
    ggml_set_name(b, "b");
    // The range from 1 up to but not including 2 in steps of 1 holds the single value 1.
    ggml_tensor* c = ggml_add(ctx.get(), b, ggml_arange(ctx.get(), 1.0f, 2.0f, 1.0f));  // + 1, broadcast
    ggml_set_name(c, "c");
    ggml_tensor* d = ggml_sum(ctx.get(), c);
    ggml_set_name(d, "d");
    ggml_cgraph* gf = ggml_new_graph(ctx.get());
    // Expanding from d pulls in what it depends on first, so b comes before d in the graph, the
    // order the callback has to see.
    ggml_build_forward_expand(gf, d);
    // This places the tensors the context holds at this moment, so it has to come after the
    // graph's tensors are created and before the input is written.
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get());
    ASSERT_NE(buffer, nullptr);
    const float in[4] = {1, 2, 3, 4};
    ggml_backend_tensor_set(a, in, 0, sizeof(in));

    // What the callback recorded: names and first elements of the tensors it was shown. stop_at
    // names the tensor after which it ends the run.
    struct Seen {
        std::vector<std::string> names;
        std::vector<float> first_values;
        std::string stop_at;
    };
    // The callback is called in two ways. With ask set it says whether it wants to see the node;
    // without it the node has been computed, its value can be read, and returning false stops the
    // run.
    auto cb = [](ggml_tensor* t, bool ask, void* user) {
        auto* seen = static_cast<Seen*>(user);
        const std::string name = ggml_get_name(t);
        if (ask) {
            return name == "b" || name == "d";
        }
        seen->names.push_back(name);
        seen->first_values.push_back(ggml_ext_backend_tensor_get_f32(t));
        return name != seen->stop_at;
    };
    Seen all;
    EXPECT_EQ(tavrin_backend_graph_compute_with_eval_callback(cpu.get(), gf, cb, &all), GGML_STATUS_SUCCESS);
    // c is computed on the way to d but not recorded, since the callback did not ask for it.
    EXPECT_EQ(all.names, (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(all.first_values, (std::vector<float>{2.0f, 24.0f}));  // 2*1; sum(2a + 1) = 20 + 4

    // Stopping at b leaves d uncomputed.
    const float zero = 0.0f;
    // The first run left 24 in d. With the value cleared, a zero after the next run proves that d
    // was not computed again.
    ggml_backend_tensor_set(d, &zero, 0, sizeof(zero));
    Seen stopped;
    stopped.stop_at = "b";
    EXPECT_EQ(tavrin_backend_graph_compute_with_eval_callback(cpu.get(), gf, cb, &stopped), GGML_STATUS_ABORTED);
    // b is still recorded, because the callback sees the node before its answer ends the run.
    EXPECT_EQ(stopped.names, std::vector<std::string>{"b"});
    EXPECT_EQ(ggml_ext_backend_tensor_get_f32(d), 0.0f);

    // A callback that asks for nothing computes the whole graph.
    auto none = [](ggml_tensor*, bool, void*) { return false; };
    // This callback ignores its user pointer, so null is fine. d still holds the zero from the
    // stopped run, so the 24 below must come from this one.
    EXPECT_EQ(tavrin_backend_graph_compute_with_eval_callback(cpu.get(), gf, none, nullptr), GGML_STATUS_SUCCESS);
    EXPECT_EQ(ggml_ext_backend_tensor_get_f32(d), 24.0f);
    ggml_backend_buffer_free(buffer);
}

// Element writes convert like C casts and ggml's rounding; views land at their own strides.
TEST(BackendCompute, SetsAndGetsSingleElements) {
    TavrinBackendHandle cpu(tavrin_backend_cpu_init());
    auto ctx = metadata_context(16);
    struct Case {
        ggml_type type;
        float value;
        double expected;  // as read back through the type
    };
    // expected is a double so that the half nearest to 0.1 can be compared exactly. 1.00390625 is
    // 1 + 1/256, midway between 1 and the next BF16 value, 1 + 1/128.
    const Case cases[] = {
        {GGML_TYPE_I8, 300.7f, 44},       // 300, low 8 bits
        {GGML_TYPE_I8, -1.9f, -1},        // toward zero
        {GGML_TYPE_I16, 70000.5f, 4464},  // 70000 - 65536
        {GGML_TYPE_I32, -2.5f, -2},       //
        {GGML_TYPE_F16, 0.1f, 0.0999755859375},
        {GGML_TYPE_BF16, 1.00390625f, 1.0},  // half an ulp: ties to even
        {GGML_TYPE_F32, 0.1f, 0.1f},
    };
    std::vector<ggml_tensor*> tensors;
    for (const Case& c : cases) {
        // Three elements each, with the write going to element 2: a wrong element size would put
        // the value elsewhere.
        tensors.push_back(ggml_new_tensor_1d(ctx.get(), c.type, 3));
    }
    ggml_tensor* m = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 3, 2);  // F32 [3, 2]
    ggml_tensor* mt = ggml_transpose(ctx.get(), m);                       // F32 [2, 3] view
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx.get(), cpu.get());
    ASSERT_NE(buffer, nullptr);
    // Starts from zeros, so bytes a write misses cannot hold a leftover that passes by chance.
    ggml_backend_buffer_clear(buffer, 0);

    for (size_t i = 0; i < std::size(cases); ++i) {
        ggml_ext_im_set_f32_1d(tensors[i], 2, cases[i].value);
        unsigned char raw[4] = {};
        // Reads the raw bytes at the element's offset, not through the float helpers, so a write
        // error cannot be hidden by a matching read error.
        ggml_backend_tensor_get(tensors[i], raw, 2 * ggml_type_size(cases[i].type), ggml_type_size(cases[i].type));
        double got = 0;
        switch (cases[i].type) {
            case GGML_TYPE_I8:
                // The signed cast matters: the byte 0xFF of the -1.9 case has to read as -1, not
                // 255.
                got = static_cast<int8_t>(raw[0]);
                break;
            case GGML_TYPE_I16: {
                int16_t v;
                std::memcpy(&v, raw, 2);
                got = v;
                break;
            }
            case GGML_TYPE_I32: {
                int32_t v;
                std::memcpy(&v, raw, 4);
                got = v;
                break;
            }
            case GGML_TYPE_F16: {
                ggml_fp16_t v;
                std::memcpy(&v, raw, 2);
                got = ggml_fp16_to_fp32(v);
                break;
            }
            case GGML_TYPE_BF16: {
                ggml_bf16_t v;
                std::memcpy(&v, raw, 2);
                got = ggml_bf16_to_fp32(v);
                break;
            }
            // Of the types in the table only F32 gets here.
            default: {
                float v;
                std::memcpy(&v, raw, 4);
                got = v;
            }
        }
        EXPECT_EQ(got, cases[i].expected) << ggml_type_name(cases[i].type) << " " << cases[i].value;
    }

    // Element 3 of the transposed view [2, 3] is (i0 = 1, i1 = 1): m's row 1, column 1.
    ggml_ext_im_set_f32_1d(mt, 3, 7.0f);
    float mv[6] = {};
    ggml_backend_tensor_get(m, mv, 0, sizeof(mv));
    // m has rows of 3, so row 1, column 1 is its element 4. A write that ignored the view's
    // strides would have hit element 3.
    EXPECT_EQ(mv[1 * 3 + 1], 7.0f);

    // Scalar reads of the four readable types.
    ggml_ext_im_set_f32_1d(tensors[3], 0, -7.0f);
    // -7, 0.5 and -3 are exact in I32, F16 and BF16, so these reads need no tolerance.
    EXPECT_EQ(ggml_ext_backend_tensor_get_f32(tensors[3]), -7.0f);
    ggml_ext_im_set_f32_1d(tensors[4], 0, 0.5f);
    EXPECT_EQ(ggml_ext_backend_tensor_get_f32(tensors[4]), 0.5f);
    ggml_ext_im_set_f32_1d(tensors[5], 0, -3.0f);
    EXPECT_EQ(ggml_ext_backend_tensor_get_f32(tensors[5]), -3.0f);
    float bytes[3] = {};
    // Fetches the three floats in one transfer; element 2 still holds the 0.1 written in the loop.
    ggml_ext_backend_tensor_get_and_sync(cpu.get(), tensors[6], bytes, 0, sizeof(bytes));
    EXPECT_EQ(bytes[2], 0.1f);
    ggml_backend_buffer_free(buffer);
}

TEST(BackendRpc, EmptyValueIsNothingToDo) {
    const size_t mark = LogCapture::instance().mark();
    EXPECT_TRUE(add_rpc_servers(""));
    EXPECT_TRUE(add_rpc_servers("   "));
    // Success has to be silent as well: nothing may be logged after the mark.
    EXPECT_TRUE(LogCapture::instance().since(mark).empty());
}

TEST(BackendRpc, UnreachableServerFails) {
    // Nothing is expected to listen on a port that was just found free, so the attempt fails
    // without leaving this machine.
    const int port = free_loopback_port();
    ASSERT_GT(port, 0);
    const std::string endpoint = "127.0.0.1:" + std::to_string(port);
    // Other tests may have registered devices, so the count is compared with its earlier value and
    // not with a fixed number.
    const size_t before = ggml_backend_dev_count();
    const size_t mark = LogCapture::instance().mark();
    EXPECT_FALSE(add_rpc_servers(" " + endpoint + " "));
    // The message shows the endpoint without the blanks passed in, so trimming comes first.
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_INFO, "Adding RPC server: " + endpoint, mark));
    EXPECT_TRUE(LogCapture::instance().has(
        TAVRIN_LOG_ERROR, "RPC server " + endpoint + " cannot be reached; its devices are not available", mark));
    EXPECT_EQ(ggml_backend_dev_count(), before);
    EXPECT_FALSE(add_rpc_servers("no-port-here"));
}

// A loopback server over the CPU device: added once however it is listed, shown with the memory
// of the device it serves, usable by name through a manager, and the new default GPU-type device.
TEST(BackendRpc, LoopbackServerIsListedAndUsable) {
    const std::string endpoint = start_loopback_rpc_server();
    ASSERT_FALSE(endpoint.empty());
    // The list holds the endpoint twice, with blanks around it and an empty entry between the
    // commas; one device must come out of it.
    ASSERT_TRUE(add_rpc_servers(" " + endpoint + " ,, " + endpoint));
    ggml_backend_dev_t rpc = rpc_device_for(endpoint);
    ASSERT_NE(rpc, nullptr);
    size_t listed = 0;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        // Counts the registry slots that hold this device, so a double registration would give 2.
        listed += rpc_device_for(endpoint) == ggml_backend_dev_get(i) ? 1 : 0;
    }
    EXPECT_EQ(listed, 1u);
    EXPECT_TRUE(add_rpc_servers(endpoint));  // again: no second device
    EXPECT_EQ(rpc_device_for(endpoint), rpc);

    // Read from the device, so the checks below hold whatever name registration gave it.
    const std::string name = ggml_backend_dev_name(rpc);
    const size_t length = tavrin_list_devices(nullptr, 0);
    std::vector<char> text(length + 1);
    tavrin_list_devices(text.data(), text.size());
    // A listing entry is name, tab, description and newline; an RPC device is described by its
    // endpoint.
    EXPECT_NE(std::string(text.data()).find(name + "\t" + endpoint + "\n"), std::string::npos) << text.data();

    size_t rpc_free = 0, rpc_total = 0, cpu_free = 0, cpu_total = 0;
    ggml_backend_dev_memory(rpc, &rpc_free, &rpc_total);
    ggml_backend_dev_memory(ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU), &cpu_free, &cpu_total);
    EXPECT_EQ(rpc_total, cpu_total);  // the server reports the memory of the CPU device it serves
    // Free memory can change between two calls, so only the totals are compared exactly.
    EXPECT_GT(rpc_free, 0u);

    // The RPC device is GPU-type, so it becomes the default; "gpu" finds it too.
    EXPECT_EQ(tavrin_backend_resolve_name("auto"), default_device_name());
    EXPECT_EQ(ggml_backend_dev_type(find_device_by_name(default_device_name())), GGML_BACKEND_DEVICE_TYPE_GPU);
    EXPECT_FALSE(tavrin_backend_resolve_name("gpu").empty());
    // The lower-case name comes back in its registered spelling, so names match without regard to
    // case.
    EXPECT_EQ(tavrin_backend_resolve_name(tavrin::to_lower_ascii(name)), name);

    TavrinBackendManager manager;
    std::string error;
    // The runtime list is the RPC device, the CPU, and the RPC device again in lower case, while
    // the weights are placed on the CPU.
    ASSERT_TRUE(manager.init(("diffusion=" + name + "&cpu&" + tavrin::to_lower_ascii(name)).c_str(), "diffusion=cpu",
                             nullptr, &error))
        << error;
    const std::vector<ggml_backend_t> backends = manager.runtime_backends(TavrinBackendModule::diffusion);
    // Three entries give two backends: the repeated device is dropped and the order of first
    // mention is kept.
    ASSERT_EQ(backends.size(), 2u);
    EXPECT_FALSE(tavrin_backend_is_cpu(backends[0]));
    EXPECT_TRUE(tavrin_backend_is_cpu(backends[1]));
    EXPECT_TRUE(manager.params_backend_is_cpu(TavrinBackendModule::diffusion));
    // The CPU in second place does not make up for the remote device in first place.
    EXPECT_FALSE(manager.runtime_backend_supports_host_buffer(TavrinBackendModule::diffusion));

    // Element writes into a device buffer go through the backend.
    auto ctx = metadata_context(4);
    ggml_tensor* t = ggml_new_tensor_1d(ctx.get(), GGML_TYPE_F32, 8);
    ggml_backend_buffer_t buffer = ggml_backend_alloc_ctx_tensors(ctx.get(), backends[0]);
    ASSERT_NE(buffer, nullptr);
    // Memory of this kind cannot be written through a plain pointer from here, so the element
    // write below is forced to use the backend.
    EXPECT_FALSE(ggml_backend_buffer_is_host(buffer));
    ggml_ext_im_set_f32_1d(t, 5, 2.5f);
    float back = 0.0f;
    // Element 5 starts at byte 20; the read goes through the same backend that owns the buffer.
    ggml_ext_backend_tensor_get_and_sync(backends[0], t, &back, 5 * sizeof(float), sizeof(float));
    EXPECT_EQ(back, 2.5f);
    // Freed by hand while the manager, and with it the backend the buffer came from, is still
    // alive.
    ggml_backend_buffer_free(buffer);
}
