/*
 * Turns device words such as "auto", "gpu" or "vulkan1" into open ggml backends and answers
 * questions about them. TavrinBackendManager looks up a module's text in one of its assignments,
 * resolves it to a device name, and opens that device or takes it from a cache that owns the
 * backends. Lookups depend on ggml's process-wide device list, so the resolving functions first
 * call ensure_backends_loaded, and RPC servers add their devices to the same list. The rest works
 * on a backend or tensor already in hand: capability checks, graph execution with a per-node
 * callback, and access to single elements wherever the tensor lives.
 */
#include "core/backend/ggml_extend_backend.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <string>

#include "core/base/log.h"
#include "core/base/util.h"
#include "ggml-cpp.h"

namespace {

std::string lower_trimmed(const std::string& s) {
    return tavrin::to_lower_ascii(tavrin::trim(s));
}

// Building a std::string from a null pointer is undefined, so names from the C API pass through
// here and null becomes an empty string.
std::string safe_str(const char* s) {
    return s != nullptr ? std::string(s) : std::string();
}

// Null in gives null out, so callers need to test only the returned device.
ggml_backend_dev_t backend_device(ggml_backend_t backend) {
    return backend != nullptr ? ggml_backend_get_device(backend) : nullptr;
}

std::string device_registry_name(ggml_backend_dev_t dev) {
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    return reg != nullptr ? safe_str(ggml_backend_reg_name(reg)) : std::string();
}

// The device's name, or its registry's name when the device has none.
std::string device_display_name(ggml_backend_dev_t dev) {
    std::string name = safe_str(ggml_backend_dev_name(dev));
    if (name.empty()) {
        name = device_registry_name(dev);
    }
    return name;
}

std::string first_device_name_of_type(enum ggml_backend_dev_type type) {
    ggml_backend_dev_t dev = ggml_backend_dev_by_type(type);
    return dev != nullptr ? device_display_name(dev) : std::string();
}

// Lists the devices at most once per process. The list shows what is registered at the first call;
// devices added later do not appear.
void log_backend_devices_once() {
    static std::once_flag once;
    std::call_once(once, [] {
        const size_t count = ggml_backend_dev_count();
        if (count == 0) {
            LOG_ERROR("No devices found!");
            return;
        }
        LOG_VERBOSE("Found %zu backend devices:", count);
        for (size_t i = 0; i < count; ++i) {
            LOG_VERBOSE("#%zu: %s", i, safe_str(ggml_backend_dev_name(ggml_backend_dev_get(i))).c_str());
        }
    });
}

// The device named by TAVRIN_VK_DEVICE, when set and usable; null otherwise (with a warning).
ggml_backend_t init_env_selected_device() {
    const char* env = std::getenv("TAVRIN_VK_DEVICE");
    // Only an unset variable is silent. A variable set to empty text reaches stoull, which throws,
    // and ends in the "not a valid integer" warning.
    if (env == nullptr) {
        return nullptr;
    }
    unsigned long long index = 0;
    try {
        index = std::stoull(env, nullptr, 10);
    } catch (const std::out_of_range&) {
        LOG_WARN(
            "TAVRIN_VK_DEVICE environment variable value is out of range for `unsigned long long` type (%s). "
            "Falling back to the default device.",
            env);
        return nullptr;
    } catch (const std::exception&) {
        LOG_WARN(
            "TAVRIN_VK_DEVICE environment variable is not a valid integer (%s). Falling back to the default device.",
            env);
        return nullptr;
    }
    // The number becomes a device word, so "1" asks for "Vulkan1". The word is resolved before
    // anything is opened, which lets the log tell a device that does not exist from one that fails
    // to start.
    const std::string word = "Vulkan" + std::to_string(index);
    if (tavrin_backend_resolve_name(word).empty()) {
        LOG_WARN("Device %s requested by TAVRIN_VK_DEVICE was not found. Falling back to the default device.",
                 word.c_str());
        return nullptr;
    }
    LOG_INFO("Selecting %s as main device by env var TAVRIN_VK_DEVICE", word.c_str());
    ggml_backend_t backend = init_backend_by_name(word);
    if (backend == nullptr) {
        LOG_WARN("Device %s requested by TAVRIN_VK_DEVICE failed to init. Falling back to the default device.",
                 word.c_str());
    }
    return backend;
}

// The default path: environment device, default device, then the CPU.
ggml_backend_t init_default_backend(const std::string& spec) {
    // Loading must come before the listing: the listing runs only once, and with nothing
    // registered it would log an error and not run again.
    ensure_backends_loaded();
    log_backend_devices_once();
    ggml_backend_t backend = init_env_selected_device();
    if (backend == nullptr) {
        const std::string name = default_device_name();
        backend = init_backend_by_name(name);
        // With an empty name init_backend_by_name lets ggml pick its best device, so there is no
        // device to name in a warning.
        if (backend == nullptr && !name.empty()) {
            LOG_WARN("device %s failed to init", name.c_str());
        }
    }
    if (backend == nullptr) {
        LOG_WARN("loading CPU backend");
        ensure_backends_loaded();
        backend = ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
        if (backend == nullptr) {
            // The spec serves only this message; the choice of device does not depend on it.
            LOG_ERROR("failed to initialize backend '%s'", spec.c_str());
            return nullptr;
        }
    }
    ggml_backend_dev_t dev = backend_device(backend);
    if (dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU) {
        LOG_VERBOSE("Using CPU backend");
    }
    return backend;
}

}  // namespace

// ---- assignments ---------------------------------------------------------------------------

void TavrinBackendAssignment::set_default(const std::string& spec) {
    default_spec = tavrin::trim(spec);
}

// Trimmed like the default. A second call for the same module replaces the first text.
void TavrinBackendAssignment::set_module(TavrinBackendModule module, const std::string& spec) {
    module_specs[module] = tavrin::trim(spec);
}

// An entry wins over the default even when its text is empty: with default "cpu" and vae set to
// "", vae yields "" and not "cpu".
std::string TavrinBackendAssignment::get(TavrinBackendModule module) const {
    auto it = module_specs.find(module);
    return it != module_specs.end() ? it->second : default_spec;
}

bool TavrinBackendAssignment::empty() const {
    return default_spec.empty() && module_specs.empty();
}

// The operator is noexcept, so an exception leaving it would end the process. Failures are
// therefore logged and dropped here.
void TavrinBackendHandleDeleter::operator()(ggml_backend_t backend) const noexcept {
    try {
        ggml_backend_free(backend);
    } catch (const std::exception& e) {
        LOG_ERROR("backend cleanup failed: %s", e.what());
    } catch (...) {
        LOG_ERROR("backend cleanup failed: unknown exception");
    }
}

const char* tavrin_backend_module_name(TavrinBackendModule module) {
    // Indexed by the enum value, so the order of the names must follow the enum. The range check
    // below makes a value cast from a bad integer return "unknown" instead of reading past the
    // table.
    static const char* const names[TAVRIN_BACKEND_MODULE_COUNT] = {
        "diffusion", "te", "clip_vision", "vae", "controlnet", "photomaker", "upscaler", "detector", "audio_encoder",
    };
    const auto index = static_cast<int32_t>(module);
    return index >= 0 && index < TAVRIN_BACKEND_MODULE_COUNT ? names[index] : "unknown";
}

// ---- device words --------------------------------------------------------------------------

void ensure_backends_loaded() {
    // Having some device is not enough: the CPU registry must be there too, because the fallback
    // paths open a CPU backend.
    auto missing = [] { return ggml_backend_dev_count() == 0 || ggml_backend_reg_by_name("CPU") == nullptr; };
    if (!missing()) {
        return;
    }
    // ggml_backend_load_all is tried once per process, even if the CPU registry is still absent
    // afterwards. Threads arriving during the load wait in call_once, and the second test inside
    // skips the load if the registries appeared after the first one.
    static std::once_flag once;
    std::call_once(once, [&] {
        if (missing()) {
            ggml_backend_load_all();
        }
    });
}

bool is_default_backend_token(const std::string& word) {
    const std::string w = lower_trimmed(word);
    return w.empty() || w == "auto" || w == "default";
}

std::string default_device_name() {
    ensure_backends_loaded();
    // Order of preference: a discrete GPU, then an integrated one, then the CPU. Within a type,
    // ggml's first registered device is taken.
    for (auto type : {GGML_BACKEND_DEVICE_TYPE_GPU, GGML_BACKEND_DEVICE_TYPE_IGPU, GGML_BACKEND_DEVICE_TYPE_CPU}) {
        std::string name = first_device_name_of_type(type);
        if (!name.empty()) {
            return name;
        }
    }
    return {};
}

// Finds the first device of a whole backend family, so "vulkan" gives the first Vulkan device
// whatever its number.
ggml_backend_dev_t find_device_by_registry_name(const std::string& word) {
    std::string w = lower_trimmed(word);
    // The word "metal" is matched against the registry name "mtl"; the comparison below is in
    // lower case.
    if (w == "metal") {
        w = "mtl";
    }
    if (w.empty()) {
        return nullptr;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        const std::string reg = device_registry_name(dev);
        if (!reg.empty() && tavrin::to_lower_ascii(reg) == w) {
            return dev;
        }
    }
    return nullptr;
}

ggml_backend_dev_t find_device_by_name(const std::string& word) {
    const std::string w = lower_trimmed(word);
    // A device without a name compares as an empty string, so an empty word would match it without
    // this test.
    if (w.empty()) {
        return nullptr;
    }
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        if (tavrin::to_lower_ascii(safe_str(ggml_backend_dev_name(dev))) == w) {
            return dev;
        }
    }
    return nullptr;
}

// Tries the most specific meanings last: default words, "gpu", a registry name, a full device
// name, then a prefix of one. The result carries the spelling of the registered name, not the one
// typed, and is empty when nothing fits.
std::string tavrin_backend_resolve_name(const std::string& spec) {
    ensure_backends_loaded();
    const std::string t = tavrin::trim(spec);
    const std::string w = tavrin::to_lower_ascii(t);
    // Blank text also leaves here. This matters for the prefix search below, where an empty word
    // would match the first device.
    if (is_default_backend_token(w)) {
        return default_device_name();
    }
    if (w == "gpu") {
        std::string name = first_device_name_of_type(GGML_BACKEND_DEVICE_TYPE_GPU);
        // "gpu" may settle for an integrated GPU but not for the CPU, so on a CPU-only machine it
        // resolves to an empty name.
        return name.empty() ? first_device_name_of_type(GGML_BACKEND_DEVICE_TYPE_IGPU) : name;
    }
    if (ggml_backend_dev_t dev = find_device_by_registry_name(t)) {
        return device_display_name(dev);
    }
    const size_t count = ggml_backend_dev_count();
    // The search for a full match covers all devices before prefixes are tried. With "Vulkan10"
    // listed before "Vulkan1", the word "vulkan1" still gives "Vulkan1"; a single pass testing
    // both would stop at "Vulkan10".
    for (size_t i = 0; i < count; ++i) {
        const std::string name = safe_str(ggml_backend_dev_name(ggml_backend_dev_get(i)));
        if (tavrin::to_lower_ascii(name) == w) {
            return name;
        }
    }
    for (size_t i = 0; i < count; ++i) {
        const std::string name = safe_str(ggml_backend_dev_name(ggml_backend_dev_get(i)));
        if (tavrin::starts_with(tavrin::to_lower_ascii(name), w)) {
            return name;
        }
    }
    return {};
}

// Opens a new backend at each call and hands ownership to the caller; init_cached_backend is the
// one that shares them. A name that matches nothing gives null, while a blank one leaves the
// choice to ggml.
ggml_backend_t init_backend_by_name(const std::string& name) {
    ensure_backends_loaded();
    LOG_VERBOSE("Initializing backend: %s", name.c_str());
    if (tavrin::trim(name).empty()) {
        return ggml_backend_init_best();
    }
    // A device name beats a registry name here, the reverse of the order in
    // tavrin_backend_resolve_name.
    auto find = [](const std::string& word) {
        ggml_backend_dev_t dev = find_device_by_name(word);
        return dev != nullptr ? dev : find_device_by_registry_name(word);
    };
    if (ggml_backend_dev_t dev = find(name)) {
        return ggml_backend_dev_init(dev, nullptr);
    }
    // The second attempt serves words that are neither a device nor a registry name, such as
    // "gpu", "auto" or a prefix, which only the resolver understands.
    const std::string resolved = tavrin_backend_resolve_name(name);
    if (ggml_backend_dev_t dev = find(resolved)) {
        return ggml_backend_dev_init(dev, nullptr);
    }
    return resolved.empty() ? nullptr : ggml_backend_init_by_name(resolved.c_str(), nullptr);
}

// Order is kept, blank pieces vanish and repeats stay: "Vulkan1 & & CPU" gives "Vulkan1" and
// "CPU". The order matters because runtime_backend takes the first entry.
std::vector<std::string> split_device_list(const std::string& spec) {
    std::vector<std::string> out;
    for (const std::string& piece : tavrin::split_string(spec, '&')) {
        std::string t = tavrin::trim(piece);
        if (!t.empty()) {
            out.push_back(std::move(t));
        }
    }
    return out;
}

// ---- manager -------------------------------------------------------------------------------

TavrinBackendManager::~TavrinBackendManager() {
    reset();
}

// Clearing the cache frees the backends, so pointers obtained from this manager are dead
// afterwards, as is anything that still uses them. The assignments go too, which puts every module
// back on the default device.
void TavrinBackendManager::reset() {
    backends.clear();
    runtime = {};
    params = {};
    split = {};
}

// Returns a backend owned by the cache; callers must not free it. Differing spellings of one
// device share one backend, since the lookup uses the lower-cased resolved name. The map is
// changed here without a lock, so calls on one manager must not overlap.
ggml_backend_t TavrinBackendManager::init_cached_backend(const std::string& spec) {
    const std::string resolved = tavrin_backend_resolve_name(spec);
    const std::string key = tavrin::to_lower_ascii(resolved);
    if (!key.empty()) {
        auto it = backends.find(key);
        if (it != backends.end()) {
            return it->second.get();
        }
    }
    const bool default_token = is_default_backend_token(spec);
    // An unresolved default word may go on, because init_default_backend has its own fallbacks
    // down to the CPU. Any other unresolved word is an error.
    if (key.empty() && !default_token) {
        LOG_ERROR("backend '%s' was not found", spec.c_str());
        return nullptr;
    }
    ggml_backend_t backend = nullptr;
    if (default_token) {
        // This path logs its own failure, which is why only the other branch logs one.
        backend = init_default_backend(spec);
    } else {
        backend = init_backend_by_name(resolved);
        if (backend == nullptr) {
            LOG_ERROR("failed to initialize backend '%s'", spec.c_str());
        }
    }
    if (backend == nullptr) {
        return nullptr;
    }
    // The key is taken from the device actually opened, because the default path can end on
    // another one than the name resolved above: the environment variable or the CPU fallback may
    // decide.
    std::string store_key;
    if (ggml_backend_dev_t dev = backend_device(backend)) {
        store_key = tavrin::to_lower_ascii(safe_str(ggml_backend_dev_name(dev)));
    } else {
        store_key = tavrin::to_lower_ascii(safe_str(ggml_backend_name(backend)));
    }
    // Nameless devices fall back to the lookup key and then to the typed text, so that the entry
    // does not land under an empty key.
    if (store_key.empty()) {
        store_key = key;
    }
    if (store_key.empty()) {
        store_key = lower_trimmed(spec);
    }
    // The opened device may already be cached under its real name. Say "auto" resolves to
    // "Vulkan0" but the environment selects "Vulkan1": each "auto" misses "vulkan0", opens Vulkan1
    // and finds "vulkan1" here. The new copy is freed and the first one returned, so earlier
    // pointers stay valid.
    auto it = backends.find(store_key);
    if (it != backends.end()) {
        ggml_backend_free(backend);
        return it->second.get();
    }
    ggml_backend_t out = backend;
    backends.emplace(store_key, TavrinBackendHandle(backend));
    return out;
}

// Of a list such as "Vulkan0&Vulkan1" only the first device counts here. No text at all becomes an
// empty spec, which means the default device.
ggml_backend_t TavrinBackendManager::runtime_backend(TavrinBackendModule module) {
    const std::vector<std::string> devices = split_device_list(runtime.get(module));
    return init_cached_backend(devices.empty() ? std::string() : devices.front());
}

std::vector<ggml_backend_t> TavrinBackendManager::runtime_backends(TavrinBackendModule module) {
    std::vector<ggml_backend_t> out;
    for (const std::string& entry : split_device_list(runtime.get(module))) {
        ggml_backend_t backend = init_cached_backend(entry);
        if (backend == nullptr) {
            LOG_ERROR("failed to initialize backend '%s' for module %s", entry.c_str(),
                      tavrin_backend_module_name(module));
            continue;
        }
        // The cache returns the same pointer for the same device, so comparing pointers is enough
        // to drop repeats such as "Vulkan0&vulkan0".
        if (std::find(out.begin(), out.end(), backend) == out.end()) {
            out.push_back(backend);
        }
    }
    // Reached when the list is blank or none of its devices opened. The result can still be empty
    // if runtime_backend fails as well, so callers must check.
    if (out.empty()) {
        if (ggml_backend_t backend = runtime_backend(module)) {
            out.push_back(backend);
        }
    }
    return out;
}

// "disk" names no device, so for it, as for an empty text, the runtime backend is returned. Use
// params_backend_is_disk to tell the two apart.
ggml_backend_t TavrinBackendManager::params_backend(TavrinBackendModule module) {
    const std::string spec = params.get(module);
    if (!spec.empty() && lower_trimmed(spec) != "disk") {
        return init_cached_backend(spec);
    }
    return runtime_backend(module);
}

// Asking may open the backend, since runtime_backend initializes on first use; a backend that
// fails to open counts as not CPU.
bool TavrinBackendManager::runtime_backend_is_cpu(TavrinBackendModule module) {
    return tavrin_backend_is_cpu(runtime_backend(module));
}

bool TavrinBackendManager::params_backend_is_cpu(TavrinBackendModule module) {
    return tavrin_backend_is_cpu(params_backend(module));
}

// This and params_backend_follows_runtime read only the assignment text and open nothing, so they
// can be const.
bool TavrinBackendManager::params_backend_is_disk(TavrinBackendModule module) const {
    return lower_trimmed(params.get(module)) == "disk";
}

bool TavrinBackendManager::params_backend_follows_runtime(TavrinBackendModule module) const {
    return params.get(module).empty();
}

bool TavrinBackendManager::runtime_backend_supports_host_buffer(TavrinBackendModule module) {
    ggml_backend_t backend = runtime_backend(module);
    if (backend == nullptr) {
        return false;
    }
    // The CPU is answered directly, without asking the device. For others the device's own
    // capability flag decides, and a backend without a device counts as unable.
    if (tavrin_backend_is_cpu(backend)) {
        return true;
    }
    ggml_backend_dev_t dev = backend_device(backend);
    if (dev == nullptr) {
        return false;
    }
    ggml_backend_dev_props props{};
    ggml_backend_dev_get_props(dev, &props);
    return props.caps.buffer_from_host_ptr;
}

// Only "row" selects row mode. Empty or unknown text silently means layer mode.
TavrinSplitMode TavrinBackendManager::split_mode(TavrinBackendModule module) const {
    return lower_trimmed(split.get(module)) == "row" ? TAVRIN_SPLIT_MODE_ROW : TAVRIN_SPLIT_MODE_LAYER;
}

// Returns null when the backend's registry offers no split buffers, so callers need another plan
// for that case.
ggml_backend_buffer_type_t TavrinBackendManager::split_buffer_type(ggml_backend_t backend,
                                                                   const std::vector<float>& tensor_split) {
    ggml_backend_dev_t dev = backend_device(backend);
    ggml_backend_reg_t reg = dev != nullptr ? ggml_backend_dev_backend_reg(dev) : nullptr;
    if (reg == nullptr) {
        return nullptr;
    }
    auto fn = reinterpret_cast<ggml_backend_split_buffer_type_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_split_buffer_type"));
    if (fn == nullptr) {
        return nullptr;
    }
    // The function wants the device's position within its own registry, not in the global device
    // list. The value n marks "not found".
    const size_t n = ggml_backend_reg_dev_count(reg);
    size_t index = n;
    for (size_t i = 0; i < n; ++i) {
        if (ggml_backend_reg_dev_get(reg, i) == dev) {
            index = i;
            break;
        }
    }
    if (index == n) {
        return nullptr;
    }
    // The function receives a bare pointer with no length, so the list is padded with zeros to at
    // least 64 entries: {3, 1} becomes 3, 1 and 62 zeros. The vector dies on return, so the
    // pointer is good only during the call.
    std::vector<float> fractions(std::max<size_t>(64, tensor_split.size()), 0.0f);
    std::copy(tensor_split.begin(), tensor_split.end(), fractions.begin());
    return fn(static_cast<int>(index), fractions.data());
}

// ---- backend questions ---------------------------------------------------------------------

bool backend_name_contains(ggml_backend_t backend, const std::string& word) {
    ggml_backend_dev_t dev = backend_device(backend);
    if (dev == nullptr) {
        return false;
    }
    return tavrin::contains(tavrin::to_lower_ascii(safe_str(ggml_backend_dev_name(dev))), tavrin::to_lower_ascii(word));
}

bool tavrin_backend_is_cpu(ggml_backend_t backend) {
    ggml_backend_dev_t dev = backend_device(backend);
    return dev != nullptr && ggml_backend_dev_type(dev) == GGML_BACKEND_DEVICE_TYPE_CPU;
}

ggml_backend_t tavrin_backend_cpu_init() {
    ensure_backends_loaded();
    return ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr);
}

bool tavrin_backend_cpu_set_n_threads(ggml_backend_t backend, int n_threads) {
    if (!tavrin_backend_is_cpu(backend)) {
        return false;
    }
    ggml_backend_reg_t reg = ggml_backend_dev_backend_reg(backend_device(backend));
    if (reg == nullptr) {
        return false;
    }
    // Looked up by name at run time, so the code needs no link to the CPU backend, which ggml may
    // load as a separate library.
    auto fn = reinterpret_cast<ggml_backend_set_n_threads_t>(
        ggml_backend_reg_get_proc_address(reg, "ggml_backend_set_n_threads"));
    if (fn == nullptr) {
        return false;
    }
    fn(backend, n_threads);
    return true;
}

bool tavrin_backend_supports_cuda_mma(ggml_backend_t) {
    return false;
}

bool tavrin_backend_supports_hip_mma(ggml_backend_t) {
    return false;
}

bool tavrin_backend_supports_conv_implicit_gemm(ggml_backend_t backend, bool conv3d) {
    if (backend == nullptr) {
        return false;
    }
    // Vulkan and MUSA qualify for every convolution, CUDA and ROCm only for 3D ones; other devices
    // get false.
    if (backend_name_contains(backend, "Vulkan") || backend_name_contains(backend, "MUSA")) {
        return true;
    }
    return conv3d && (backend_name_contains(backend, "CUDA") || backend_name_contains(backend, "ROCm"));
}

// The Metal backend can hand back a buffer whose mapping failed; there is no Metal device on this
// platform, so the tensor library's answer is passed through.
ggml_backend_buffer_t tavrin_backend_dev_buffer_from_host_ptr(ggml_backend_dev_t device, void* ptr, size_t size,
                                                              size_t max_tensor_size) {
    if (device == nullptr || ptr == nullptr) {
        return nullptr;
    }
    return ggml_backend_dev_buffer_from_host_ptr(device, ptr, size, max_tensor_size);
}

// The callback is asked about each node in order (second argument true) before that node runs. For
// a node it wants, it is called again with false once the result is ready, and returning false
// then stops the run with GGML_STATUS_ABORTED. Without a callback the graph runs in one go.
ggml_status tavrin_backend_graph_compute_with_eval_callback(ggml_backend_t backend, ggml_cgraph* graph,
                                                            bool (*callback)(ggml_tensor*, bool, void*),
                                                            void* user_data) {
    if (callback == nullptr) {
        return ggml_backend_graph_compute(backend, graph);
    }
    const int n = ggml_graph_n_nodes(graph);
    if (n < 1) {
        ggml_backend_synchronize(backend);
        return GGML_STATUS_SUCCESS;
    }
    // One reusable graph holds the run of nodes up to the next requested node (nodes only, no
    // leafs: every source is already placed).
    ggml_init_params params = {ggml_graph_overhead_custom(static_cast<size_t>(n), false), nullptr, true};
    // The last parameter, no_alloc, keeps tensor data out of the context, which is sized for just
    // one graph of n nodes. The smart pointer frees it on every return, and the chunk graph with
    // it.
    ggml_context_ptr ctx(ggml_init(params));
    if (ctx == nullptr) {
        return GGML_STATUS_ALLOC_FAILED;
    }
    ggml_cgraph* chunk = ggml_new_graph_custom(ctx.get(), static_cast<size_t>(n), false);
    // Each pass runs nodes j0 to j1. With 5 nodes and interest only in node 2, the first pass runs
    // 0 to 2 and reports node 2; the second runs 3 and 4 and reports nothing.
    for (int j0 = 0; j0 < n;) {
        int j1 = j0;
        bool asked = false;
        for (; j1 < n; ++j1) {
            asked = callback(ggml_graph_node(graph, j1), true, user_data);
            // The last node closes the run even when not wanted; asked then stays false and no
            // result is reported for it.
            if (asked || j1 == n - 1) {
                break;
            }
        }
        ggml_graph_clear(chunk);
        for (int j = j0; j <= j1; ++j) {
            ggml_graph_add_node(chunk, ggml_graph_node(graph, j));
        }
        const ggml_status status = ggml_backend_graph_compute_async(backend, chunk);
        if (status != GGML_STATUS_SUCCESS) {
            // Even after a failure the backend may still be working on nodes already submitted, so
            // it is drained before the chunk graph is freed.
            ggml_backend_synchronize(backend);
            return status;
        }
        // The wait must come before the callback reads the node, since the compute call above may
        // return early. It also lets the next pass clear and refill the same chunk.
        ggml_backend_synchronize(backend);
        if (asked && !callback(ggml_graph_node(graph, j1), false, user_data)) {
            return GGML_STATUS_ABORTED;
        }
        j0 = j1 + 1;
    }
    return GGML_STATUS_SUCCESS;
}

// ---- single elements -----------------------------------------------------------------------

void ggml_ext_backend_tensor_get_and_sync(ggml_backend_t backend, const ggml_tensor* tensor, void* data, size_t offset,
                                          size_t size) {
    const bool async_device = (backend_name_contains(backend, "ROCm") || backend_name_contains(backend, "CUDA") ||
                               backend_name_contains(backend, "SYCL")) &&
                              !tavrin_backend_is_cpu(backend);
    // On these devices the copy goes through the given backend, and the synchronize makes data
    // valid on return. The other branch blocks by itself and needs no backend, so a null backend
    // works there.
    if (async_device) {
        ggml_backend_tensor_get_async(backend, tensor, data, offset, size);
        ggml_backend_synchronize(backend);
    } else {
        ggml_backend_tensor_get(tensor, data, offset, size);
    }
}

// Reads only the first element and converts it to float. I32 values beyond 2^24 may be rounded:
// 16777217 comes back as 16777216.
float ggml_ext_backend_tensor_get_f32(ggml_tensor* tensor) {
    GGML_ASSERT(tensor->type == GGML_TYPE_F32 || tensor->type == GGML_TYPE_F16 || tensor->type == GGML_TYPE_I32 ||
                tensor->type == GGML_TYPE_BF16);
    switch (tensor->type) {
        case GGML_TYPE_F32: {
            float v = 0.0f;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return v;
        }
        case GGML_TYPE_I32: {
            int32_t v = 0;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return static_cast<float>(v);
        }
        case GGML_TYPE_F16: {
            ggml_fp16_t v = 0;
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return ggml_fp16_to_fp32(v);
        }
        // The assertion above leaves BF16 as the one type that can get here; a type added to it
        // needs its own case.
        default: {
            ggml_bf16_t v{};
            ggml_backend_tensor_get(tensor, &v, 0, sizeof(v));
            return ggml_bf16_to_fp32(v);
        }
    }
}

// Writes one element by its flat index, converted to the tensor's type. The index is not checked,
// so the caller must keep it from 0 to below the element count.
void ggml_ext_im_set_f32_1d(const ggml_tensor* tensor, int i, float value) {
    size_t offset = 0;
    if (ggml_is_contiguous(tensor)) {
        offset = static_cast<size_t>(i) * tensor->nb[0];
    } else {
        // With gaps or swapped axes the flat index must be split into coordinates first. For a 4
        // by 3 tensor, index 6 is i0 = 2, i1 = 1, so the offset is 2 * nb[0] + nb[1].
        int64_t i0 = 0, i1 = 0, i2 = 0, i3 = 0;
        ggml_unravel_index(tensor, i, &i0, &i1, &i2, &i3);
        offset = static_cast<size_t>(i0) * tensor->nb[0] + static_cast<size_t>(i1) * tensor->nb[1] +
                 static_cast<size_t>(i2) * tensor->nb[2] + static_cast<size_t>(i3) * tensor->nb[3];
    }
    unsigned char bytes[4] = {};
    size_t size = 0;
    switch (tensor->type) {
        case GGML_TYPE_F32:
            std::memcpy(bytes, &value, 4);
            size = 4;
            break;
        case GGML_TYPE_F16: {
            const ggml_fp16_t v = ggml_fp32_to_fp16(value);
            std::memcpy(bytes, &v, 2);
            size = 2;
            break;
        }
        case GGML_TYPE_BF16: {
            const ggml_bf16_t v = ggml_fp32_to_bf16(value);
            std::memcpy(bytes, &v, 2);
            size = 2;
            break;
        }
        case GGML_TYPE_I8:
        case GGML_TYPE_I16:
        case GGML_TYPE_I32: {
            // Truncation toward zero; the narrow types keep the low bits.
            const auto v = static_cast<uint32_t>(static_cast<int32_t>(value));
            // For example 300 is 0x12C, so I8 stores 0x2C, which is 44, and -1.5 becomes -1 in all
            // three types. The value must fit in int32 after truncation, as converting a larger
            // float is undefined.
            const auto v8 = static_cast<uint8_t>(v);
            const auto v16 = static_cast<uint16_t>(v);
            size = tensor->type == GGML_TYPE_I8 ? 1 : tensor->type == GGML_TYPE_I16 ? 2 : 4;
            if (size == 1) {
                std::memcpy(bytes, &v8, 1);
            } else if (size == 2) {
                std::memcpy(bytes, &v16, 2);
            } else {
                std::memcpy(bytes, &v, 4);
            }
            break;
        }
        default:
            GGML_ABORT("fatal error");
    }
    // A view lies in the memory of its source, so the source's buffer tells whether the bytes can
    // be reached directly. Host memory, or data without a buffer, is written in place; anything
    // else goes through the backend.
    ggml_backend_buffer_t buffer = tensor->view_src != nullptr ? tensor->view_src->buffer : tensor->buffer;
    if (tensor->data != nullptr && (buffer == nullptr || ggml_backend_buffer_is_host(buffer))) {
        std::memcpy(static_cast<char*>(tensor->data) + offset, bytes, size);
    } else {
        ggml_backend_tensor_set(const_cast<ggml_tensor*>(tensor), bytes, offset, size);
    }
}

// ---- listing, system information, RPC ------------------------------------------------------

const char* tavrin_get_system_info(void) {
    // Built on the first call and kept, so the returned pointer stays valid and must not be freed.
    // If the CPU features cannot be read, the bare heading is what later calls return too.
    static const std::string info = [] {
        ensure_backends_loaded();
        std::string text = "System Info: \n";
        ggml_backend_dev_t cpu = ggml_backend_dev_by_type(GGML_BACKEND_DEVICE_TYPE_CPU);
        ggml_backend_reg_t reg = cpu != nullptr ? ggml_backend_dev_backend_reg(cpu) : nullptr;
        auto get_features = reg != nullptr ? reinterpret_cast<ggml_backend_get_features_t>(
                                                 ggml_backend_reg_get_proc_address(reg, "ggml_backend_get_features"))
                                           : nullptr;
        if (get_features == nullptr) {
            LOG_WARN("unable to get CPU features");
            return text;
        }
        // The array carries no length; an entry with a null name or value ends it.
        for (ggml_backend_feature* f = get_features(reg); f->name != nullptr && f->value != nullptr; ++f) {
            text += "   ";
            text += f->name;
            text += " = ";
            text += f->value;
            text += " | ";
        }
        return text;
    }();
    return info.c_str();
}

// Returns the length of the full text without the terminator, whatever fits. A caller can pass
// null to learn the length and then supply that many bytes plus one. With a text of 20 bytes and a
// size of 8, 7 bytes and a terminator are written and 20 is returned.
size_t tavrin_list_devices(char* buffer, size_t size) {
    if (ggml_backend_dev_count() == 0) {
        ggml_backend_load_all();
    }
    std::string text;
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        text += safe_str(ggml_backend_dev_name(dev));
        text += '\t';
        text += safe_str(ggml_backend_dev_description(dev));
        text += '\n';
    }
    if (buffer != nullptr && size > 0) {
        const size_t n = std::min(size - 1, text.size());
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return text.size();
}

// Blank text is a success and loads nothing. One unreachable server makes the result false but
// does not stop the others, so after a false return some servers may be registered.
bool add_rpc_servers(const std::string& servers) {
    if (tavrin::trim(servers).empty()) {
        return true;
    }
    ensure_backends_loaded();
    ggml_backend_reg_t rpc = ggml_backend_reg_by_name("RPC");
    if (rpc == nullptr) {
        LOG_ERROR("RPC backend not found, cannot add RPC servers");
        return false;
    }
    using add_server_fn = ggml_backend_reg_t (*)(const char*);
    auto add_server =
        reinterpret_cast<add_server_fn>(ggml_backend_reg_get_proc_address(rpc, "ggml_backend_rpc_add_server"));
    if (add_server == nullptr) {
        LOG_ERROR("RPC backend does not have ggml_backend_rpc_add_server function, cannot add RPC servers");
        return false;
    }
    // ggml registers one registry per endpoint and hands the same one back for a repeated name, so
    // a server is registered once however often it is listed.
    static std::mutex registered_mutex;
    // Shared by all calls in the process, so repeats are recognized across calls as well as within
    // one list.
    static std::vector<ggml_backend_reg_t> registered;
    bool ok = true;
    for (const std::string& piece : tavrin::split_string(servers, ',')) {
        const std::string endpoint = tavrin::trim(piece);
        if (endpoint.empty()) {
            continue;
        }
        LOG_INFO("Adding RPC server: %s", endpoint.c_str());
        ggml_backend_reg_t reg = add_server(endpoint.c_str());
        if (reg == nullptr) {
            LOG_ERROR("RPC server %s cannot be reached; its devices are not available", endpoint.c_str());
            ok = false;
            continue;
        }
        // One lock covers both the search and the insertion; otherwise two threads could each find
        // the registry absent and register it twice.
        std::lock_guard<std::mutex> lock(registered_mutex);
        if (std::find(registered.begin(), registered.end(), reg) == registered.end()) {
            registered.push_back(reg);
            // This adds the server's devices to ggml's global list, where the name lookups above
            // can find them.
            ggml_backend_register(reg);
        }
    }
    return ok;
}
