// Devices and backends. Turns the device words a user types ("cpu", "gpu", "auto", "RPC0", a
// registry name) into ggml devices and backends, creates each backend once per owner, and answers
// the questions the rest of the engine asks about backends: which one computes a module, which one
// holds its weights, whether weights stay on disk, whether a backend is the CPU. Also the device
// listing, the "System Info" text, remote RPC servers, graph computation with an evaluation
// callback and single-element access across device memory.
//
// Backends live in a TavrinBackendManager; everyone else borrows raw ggml_backend_t pointers that
// stay valid until the manager's reset() or destruction.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "ggml-backend.h"
#include "ggml.h"
#include "tavrin.h"

// The modules of a model that can be placed on devices. Values above audio_encoder are "unknown".
enum class TavrinBackendModule : int32_t {
    diffusion = 0,
    te = 1,
    clip_vision = 2,
    vae = 3,
    controlnet = 4,
    photomaker = 5,
    upscaler = 6,
    detector = 7,
    audio_encoder = 8,
};
constexpr int32_t TAVRIN_BACKEND_MODULE_COUNT = 9;

// How a module with several runtime devices spreads its weights. Layer (0) is the default, so the
// value reads as "row split" in a condition.
enum TavrinSplitMode : int32_t {
    TAVRIN_SPLIT_MODE_LAYER = 0,
    TAVRIN_SPLIT_MODE_ROW = 1,
};

// One parsed assignment option: a default spec and per-module specs, all stored trimmed. A spec is
// a default token ("auto", "default", empty), a device word, "disk" (weights only), a device list
// "a&b" (runtime only), or, for the mode options, "on"/"off"/"auto" and "layer"/"row".
struct TavrinBackendAssignment {
    std::string default_spec;
    std::unordered_map<TavrinBackendModule, std::string> module_specs;

    void set_default(const std::string& spec);
    void set_module(TavrinBackendModule module, const std::string& spec);
    // The module's own entry, else the default spec.
    std::string get(TavrinBackendModule module) const;
    bool empty() const;
};

// Frees one backend; never lets an exception escape (logged "backend cleanup failed: ...").
struct TavrinBackendHandleDeleter {
    void operator()(ggml_backend_t backend) const noexcept;
};
using TavrinBackendHandle = std::unique_ptr<ggml_backend, TavrinBackendHandleDeleter>;

// Owner of the backends an engine (or an upscaler context) computes on, keyed by the lower-cased
// name of their device, so a device is created once whatever word named it. Backends are created
// lazily on the first lookup that needs them. Not thread-safe: filled and queried by its owner.
class TavrinBackendManager {
public:
    TavrinBackendAssignment runtime;  // --backend: where each module computes
    TavrinBackendAssignment params;   // --params-backend: where its weights live (empty: with runtime)
    TavrinBackendAssignment split;    // --split-mode: layer or row
    std::unordered_map<std::string, TavrinBackendHandle> backends;

    TavrinBackendManager() = default;
    TavrinBackendManager(const TavrinBackendManager&) = delete;
    TavrinBackendManager& operator=(const TavrinBackendManager&) = delete;
    ~TavrinBackendManager();

    // Parses the three option texts (null counts as empty) and validates them; false with the
    // reason in *error (when not null). Starts with reset(). Defined with the option grammar.
    bool init(const char* backend, const char* params_backend, const char* split_mode, std::string* error);
    bool validate(std::string* error) const;
    // Frees every cached backend and clears the three assignments.
    void reset();

    ggml_backend_t runtime_backend(TavrinBackendModule module);
    std::vector<ggml_backend_t> runtime_backends(TavrinBackendModule module);
    ggml_backend_t params_backend(TavrinBackendModule module);
    bool runtime_backend_is_cpu(TavrinBackendModule module);
    bool params_backend_is_cpu(TavrinBackendModule module);
    bool params_backend_is_disk(TavrinBackendModule module) const;
    bool params_backend_follows_runtime(TavrinBackendModule module) const;
    bool runtime_backend_supports_host_buffer(TavrinBackendModule module);
    TavrinSplitMode split_mode(TavrinBackendModule module) const;
    ggml_backend_buffer_type_t split_buffer_type(ggml_backend_t backend, const std::vector<float>& tensor_split);

private:
    ggml_backend_t init_cached_backend(const std::string& spec);
};

// Name of a module ("diffusion", "te", ...); "unknown" outside the table.
const char* tavrin_backend_module_name(TavrinBackendModule module);

// Registers the statically built backends once per process when the registry looks empty.
void ensure_backends_loaded();
// The trimmed word is empty, "auto" or "default" (any case).
bool is_default_backend_token(const std::string& word);
// First GPU device, else integrated GPU, else CPU; empty when there is none.
std::string default_device_name();
// Device whose registry is named `word` (trimmed, any case; "metal" means "mtl"); null if none.
ggml_backend_dev_t find_device_by_registry_name(const std::string& word);
// Device whose name equals `word` (trimmed, any case); null if none.
ggml_backend_dev_t find_device_by_name(const std::string& word);
// The device name a spec word denotes, or "" (default tokens, "gpu", registry names, exact and
// prefix device names, in that order).
std::string tavrin_backend_resolve_name(const std::string& spec);
// Creates a backend for a device word; null on failure. The manager caches what this creates.
ggml_backend_t init_backend_by_name(const std::string& name);
// "a & b &" -> {"a", "b"}.
std::vector<std::string> split_device_list(const std::string& spec);

// Lower-cased device name of the backend contains the lower-cased word (an empty word matches);
// false for a null backend or one without a device.
bool backend_name_contains(ggml_backend_t backend, const std::string& word);
bool tavrin_backend_is_cpu(ggml_backend_t backend);
ggml_backend_t tavrin_backend_cpu_init();
// CPU backends only; true when the thread count was set.
bool tavrin_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads);
// Tensor-core capabilities of CUDA and HIP devices: none on this platform.
bool tavrin_backend_supports_cuda_mma(ggml_backend_t backend);
bool tavrin_backend_supports_hip_mma(ggml_backend_t backend);
// The device has an implicit-GEMM convolution path (conv3d selects the 3-D case).
bool tavrin_backend_supports_conv_implicit_gemm(ggml_backend_t backend, bool conv3d);
// Host memory (a mapped file) wrapped as a buffer of the device; null on failure.
ggml_backend_buffer_t tavrin_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                              size_t max_tensor_size);
// Computes the graph; with a callback, every node is offered to it (ask pass) and the requested
// ones are handed back after they have been computed, in node order. A callback answering false
// in the second pass stops the computation with GGML_STATUS_ABORTED.
ggml_status tavrin_backend_graph_compute_with_eval_callback(ggml_backend_t backend, ggml_cgraph* graph,
                                                            bool (*callback)(ggml_tensor*, bool, void*),
                                                            void* user_data);

// Copies tensor bytes to host memory, synchronising the backend where reads are asynchronous.
void ggml_ext_backend_tensor_get_and_sync(ggml_backend_t backend, const ggml_tensor* tensor, void* data, size_t offset,
                                          size_t size);
// Element 0 of an F32, F16, BF16 or I32 tensor, in whatever buffer it lives.
float ggml_ext_backend_tensor_get_f32(ggml_tensor* tensor);
// Writes element i (flat, row-major in ggml order) converted to the tensor's type (F32, F16, BF16,
// I8, I16, I32), directly in host memory or through the backend for device buffers.
void ggml_ext_im_set_f32_1d(const ggml_tensor* tensor, int i, float value);

// Registers remote RPC servers ("host:port,host:port"). Every name is trimmed; true when the value
// is empty or every server was reached and registered, false (with an error line per server) when
// one could not be reached. RPC peers are unauthenticated: endpoints come from the operator only.
bool add_rpc_servers(const std::string& servers);

// tavrin_get_system_info and tavrin_list_devices are declared with the C interface (tavrin.h).
