/*
 * Turns weight sizes, device memory and user settings into backend texts that say where each
 * module computes and where its weights stay. The planner sums bytes per module, gives each device
 * a budget, settles the compute devices, then places modules in priority order while charging
 * device and RAM budgets that later modules share. Its string and budget arguments are both input
 * and output: they are read first and rewritten at the end. The entry for the real machine
 * canonicalises the budget keys and takes a snapshot of devices and RAM before it calls the
 * planner. A separate helper adjusts tiling settings after a decode that ran out of memory.
 */
#include "core/backend/backend_fit.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/backend/backend_options.h"
#include "core/backend/ggml_extend_backend.h"
#include "core/backend/host_memory.h"
#include "core/base/log.h"
#include "core/base/util.h"

namespace tavrin::backend_fit {

namespace {

constexpr int64_t kMiB = 1048576;
constexpr int64_t kGiB = 1073741824;
constexpr int64_t kInt64Max = std::numeric_limits<int64_t>::max();

// Adds byte counts and stops at the int64 maximum instead of overflowing. `b` must not be
// negative, or the subtraction in the test would itself overflow.
int64_t sat_add(int64_t a, int64_t b) {
    return a > kInt64Max - b ? kInt64Max : a + b;
}

// Running totals of one module. `id` equals both its index in the planner's list and the number
// `component_of` returns; a lower id means a higher placement priority. `params` is the sum of its
// weights and `largest` its biggest single weight.
struct Component {
    int32_t id;
    const char* label;
    TavrinBackendModule module;
    int64_t params = 0;
    int64_t compute_reserve;
    int64_t largest = 0;
};

struct DeviceRecord {
    std::string name;
    std::string description;
    int64_t free = 0;
    int64_t budget = 0;
};

// Where one module computes. `spec` is the text of resolved names joined with '&'; `devices` holds
// indexes into the planner's device list and is empty when no name matches a counted device, as
// with the CPU.
struct ComputePlan {
    std::string spec;
    std::vector<int> devices;
};

enum PlacementKind : int32_t { ON_COMPUTE = 0, IN_RAM = 1, OTHER_GPU = 2, ON_DISK = 3 };

// The default is disk, so a module that fits nowhere needs no explicit assignment. `device` is an
// index into the planner's device list, or -1 for RAM and disk.
struct Placement {
    int32_t kind = ON_DISK;
    int device = -1;
};

// Which module a weight counts for: 0 diffusion, 1 conditioner, 2 autoencoder, -1 none.
int component_of(const std::string& name) {
    // The tests run in order and the first match wins, so a name that contains "unet." counts as
    // diffusion even if a later pattern would match too.
    if (contains(name, "model.diffusion_model.") || contains(name, "unet.")) {
        return 0;
    }
    if (contains(name, "first_stage_model.") || starts_with(name, "vae.") || starts_with(name, "tae.")) {
        return 2;
    }
    if (contains(name, "text_encoders") || contains(name, "cond_stage_model") || contains(name, "te.text_model.") ||
        contains(name, "conditioner") || starts_with(name, "text_encoder.") ||
        starts_with(name, "text_embedding_projection.") || contains(name, ".aggregate_embed.")) {
        return 1;
    }
    return -1;
}

// Elements x type size / block size + 64, saturating.
int64_t estimated_bytes(const FitWeight& w) {
    const ggml_type type = w.type;
    unsigned __int128 elements = 1;
    for (int64_t ne : w.ne) {
        // A negative size counts as zero. The running product is checked after each factor, so
        // both operands stay below 2^63 and the 128-bit product cannot wrap.
        elements *= static_cast<unsigned __int128>(std::max<int64_t>(ne, 0));
        if (elements > static_cast<unsigned __int128>(kInt64Max)) {
            return kInt64Max;
        }
    }
    const int64_t block = tavrin_ggml_blck_size(type);
    // A type without a valid block size contributes just the fixed 64 bytes, which also avoids a
    // division by zero.
    if (block <= 0) {
        return 64;
    }
    // Multiplies before dividing, so block types lose no precision: 10240 elements in blocks of 32
    // that take 34 bytes give 10240 * 34 / 32 = 10880, plus 64 = 10944 bytes.
    const unsigned __int128 bytes = elements * tavrin_ggml_type_size(type) / static_cast<unsigned __int128>(block);
    return bytes > static_cast<unsigned __int128>(kInt64Max - 64) ? kInt64Max : static_cast<int64_t>(bytes) + 64;
}

// Budget in bytes from the free memory and a GiB setting. A positive setting is a cap, zero keeps
// 512 MiB free, and a negative one keeps its absolute value free. With 8 GiB free, 6 gives 6 GiB,
// 10 gives 8 GiB, 0 gives 7.5 GiB and -1 gives 7 GiB. A device with less free memory than the
// reserve gets 0.
int64_t device_budget(int64_t free, float gib) {
    if (gib > 0.0f) {
        const double limit = static_cast<double>(gib) * 1024.0 * 1048576.0;
        return static_cast<int64_t>(std::min(limit, static_cast<double>(free)));
    }
    if (gib == 0.0f) {
        return free > 512 * kMiB ? free - 512 * kMiB : 0;
    }
    const double reserve = std::fabs(static_cast<double>(gib)) * static_cast<double>(kGiB);
    return static_cast<double>(free) > reserve ? static_cast<int64_t>(static_cast<double>(free) - reserve) : 0;
}

void append_item(std::string& text, const std::string& item) {
    if (!text.empty()) {
        text += ",";
    }
    text += item;
}

long long mib(int64_t bytes) {
    return static_cast<long long>(bytes / kMiB);
}

}  // namespace

bool plan_backend_specs(const std::vector<FitWeight>& weights, const FitEnvironment& env,
                        tavrin::ggml_graph_cut::MaxVramAssignment& max_vram, std::string& backend_spec,
                        std::string& params_backend_spec) {
    // The list order is the placement priority, and `component_of` results index straight into it.
    // The fourth value is the working memory assumed while the module computes.
    std::vector<Component> components = {
        {0, "DiT", TavrinBackendModule::diffusion, 0, 2 * kGiB, 0},
        {1, "Conditioner", TavrinBackendModule::te, 0, 2 * kGiB, 0},
        {2, "VAE", TavrinBackendModule::vae, 0, 1 * kGiB, 0},
    };

    // Weight bytes per component, in the type each weight will have once loaded.
    for (const FitWeight& w : weights) {
        const int c = component_of(w.name);
        if (c < 0) {
            continue;
        }
        const int64_t size = estimated_bytes(w);
        components[c].params = sat_add(components[c].params, size);
        components[c].largest = std::max(components[c].largest, size);
    }

    // Usable devices and their budgets.
    std::vector<DeviceRecord> devices;
    for (const FitDevice& d : env.devices) {
        // Without a user text just devices of the GPU type are candidates. With one, every type
        // but CPU is recorded, since the user may have named such a device.
        const bool counted =
            backend_spec.empty() ? d.type == GGML_BACKEND_DEVICE_TYPE_GPU : d.type != GGML_BACKEND_DEVICE_TYPE_CPU;
        if (!counted) {
            continue;
        }
        float gib = max_vram.default_gib;
        // An entry for the device overrides the default. The lookup uses the lower-cased name,
        // which is why the keys must be canonical beforehand.
        auto it = max_vram.gib_by_key.find(to_lower_ascii(d.name));
        if (it != max_vram.gib_by_key.end()) {
            gib = it->second;
        }
        devices.push_back({d.name, d.description, d.free, device_budget(d.free, gib)});
    }
    int best = -1;
    for (size_t i = 0; i < devices.size(); ++i) {
        // Picks the largest budget; on a tie the earlier device stays. `best` remains -1 when no
        // device has a budget of at least one byte.
        if (devices[i].budget >= 1 && (best < 0 || devices[i].budget > devices[best].budget)) {
            best = static_cast<int>(i);
        }
    }

    // Without a resolver every word yields an empty name, so any user text that reaches the lookup
    // is reported as not found.
    auto resolve = [&](const std::string& word) { return env.resolve_name ? env.resolve_name(word) : std::string(); };

    // Compute plans from the user's --backend text; missing modules get the best device.
    std::vector<ComputePlan> plans;
    bool plans_from_user = false;
    if (!backend_spec.empty()) {
        std::string error;
        TavrinBackendAssignment assignment;
        bool ok = tavrin_parse_backend_assignment(backend_spec, &assignment, &error);
        for (size_t c = 0; ok && c < components.size(); ++c) {
            std::string s = assignment.get(components[c].module);
            if (s.empty()) {
                s = best < 0 ? "cpu" : devices[best].name;
                // The filled-in choice is added to the user's text just for modules that have
                // weights, but a plan is built for every module because plans are indexed like
                // `components`.
                if (components[c].params >= 1) {
                    append_item(backend_spec, std::string(tavrin_backend_module_name(components[c].module)) + "=" + s);
                }
            }
            ComputePlan plan;
            for (const std::string& raw : split_string(s, '&')) {
                const std::string item = trim(raw);
                if (item.empty()) {
                    continue;
                }
                const std::string resolved = resolve(item);
                if (resolved.empty()) {
                    error = "backend '" + item + "' was not found";
                    ok = false;
                    break;
                }
                if (!plan.spec.empty()) {
                    plan.spec += "&";
                }
                plan.spec += resolved;
                // Records a device once even if the user lists it twice, so its budget is not
                // charged twice for the same module.
                for (size_t d = 0; d < devices.size(); ++d) {
                    if (devices[d].name == resolved && std::find(plan.devices.begin(), plan.devices.end(),
                                                                 static_cast<int>(d)) == plan.devices.end()) {
                        plan.devices.push_back(static_cast<int>(d));
                    }
                }
            }
            plans.push_back(std::move(plan));
        }
        if (!ok) {
            LOG_ERROR("%s", error.c_str());
            return false;
        }
        plans_from_user = true;
    }

    // RAM: a tenth of what is available stays free, at least 2 GiB.
    const int64_t ram_available = env.ram_available;
    // With 64 GiB available, 6.4 GiB stay free and 57.6 GiB can be used; with 16 GiB the 2 GiB
    // minimum applies and 14 GiB remain. Unknown RAM (-1) ends as a budget of 0, so no weights are
    // placed in RAM.
    const int64_t ram_reserve = std::max<int64_t>(ram_available / 10, 2 * kGiB);
    int64_t ram_budget = std::max<int64_t>(ram_available - ram_reserve, 0);
    const int64_t ram_budget_initial = ram_budget;

    if (!plans_from_user) {
        // Nothing can be placed on a GPU, so planning ends here successfully.
        // `params_backend_spec` and `max_vram` stay as the caller passed them, and `backend_spec`
        // stays empty when there are no devices at all.
        if (best < 0) {
            if (devices.empty()) {
                LOG_WARN("auto-fit: no GPU devices; using the default backend");
            } else {
                LOG_WARN("auto-fit: no GPU memory budget available; using CPU");
                backend_spec = "cpu";
            }
            return true;
        }
        plans.assign(components.size(), ComputePlan{devices[best].name, {best}});
    }

    // Placement, highest priority first. Working room on a device is its budget minus the largest
    // compute need of the modules that compute there (a maximum, not a sum: they run one at a time).
    std::vector<Placement> placements(components.size());
    // Remaining bytes, reduced as modules are placed. The budgets in `devices` stay unchanged
    // because the log and the final `max_vram` values use them.
    std::vector<int64_t> budget(devices.size());
    for (size_t d = 0; d < devices.size(); ++d) {
        budget[d] = devices[d].budget;
    }
    // Room to keep free on `device` while placing module `current`. Each module with weights that
    // computes there needs its reserve; one whose weights are not on the compute device also needs
    // space to bring them in: all of them if it ranks before `current`, else its largest weight.
    // Modules not yet placed still carry the disk default and so count the second way. A 12 GiB
    // diffusion network already put in RAM thus asks for 2 + 12 = 14 GiB when the conditioner is
    // placed.
    auto need = [&](int device, size_t current) {
        int64_t n = 0;
        for (size_t c = 0; c < components.size(); ++c) {
            const auto& listed = plans[c].devices;
            if (components[c].params == 0 || std::find(listed.begin(), listed.end(), device) == listed.end()) {
                continue;
            }
            int64_t v = components[c].compute_reserve;
            if (c != current && placements[c].kind != ON_COMPUTE) {
                v = sat_add(v,
                            components[c].id < components[current].id ? components[c].params : components[c].largest);
            }
            n = std::max(n, v);
        }
        return n;
    };
    for (size_t c = 0; c < components.size(); ++c) {
        const int64_t params = components[c].params;
        if (params == 0) {
            continue;
        }
        const std::vector<int>& listed = plans[c].devices;
        // The module computes on no counted device, so its weights go to RAM if they fit and
        // otherwise keep the disk default. Other GPUs are not tried.
        if (listed.empty()) {
            if (ram_budget >= params) {
                placements[c] = {IN_RAM, -1};
                ram_budget -= params;
            }
            continue;
        }
        bool fits = true;
        for (int d : listed) {
            // With several devices, each must have room for the whole module rather than a share,
            // and each is charged the full size below.
            fits = fits && budget[d] - need(d, c) >= params;
        }
        if (fits) {
            placements[c] = {ON_COMPUTE, listed.front()};
            for (int d : listed) {
                budget[d] -= params;
            }
            continue;
        }
        // Example with one GPU of 10 GiB budget and 14 GiB of RAM budget: 12 GiB of diffusion
        // weights do not fit the GPU and go to RAM, leaving 2 GiB. A 5 GiB conditioner then finds
        // 10 - 14 GiB on the GPU, too little RAM and no other GPU, so it stays on disk.
        if (ram_budget >= params) {
            placements[c] = {IN_RAM, -1};
            ram_budget -= params;
            continue;
        }
        int other = -1;
        for (size_t d = 0; d < devices.size(); ++d) {
            const int di = static_cast<int>(d);
            // A candidate must also keep the room needed by modules that compute on it. Among
            // those that pass, the one with the most budget left is taken.
            if (std::find(listed.begin(), listed.end(), di) != listed.end() || budget[d] - need(di, c) < params) {
                continue;
            }
            if (other < 0 || budget[d] > budget[other]) {
                other = di;
            }
        }
        if (other >= 0) {
            placements[c] = {OTHER_GPU, other};
            budget[other] -= params;
        }
    }
    // Any text the caller passed is discarded here; the plan alone decides where weights are kept.
    params_backend_spec.clear();

    auto placement_name = [&](size_t c) -> std::string {
        switch (placements[c].kind) {
            case ON_COMPUTE:
                return plans[c].spec;
            case IN_RAM:
                return "cpu";
            case OTHER_GPU:
                return devices[placements[c].device].name;
            default:
                return "disk";
        }
    };

    LOG_INFO("auto-fit plan:");
    LOG_INFO("  devices:");
    for (const DeviceRecord& d : devices) {
        LOG_INFO("    %-12s %-32s free %6lld MiB, budget %6lld MiB", d.name.c_str(), d.description.c_str(), mib(d.free),
                 mib(d.budget));
    }
    if (ram_available == -1) {
        LOG_WARN("auto-fit: available RAM is unknown; skipping CPU parameter residency");
    } else {
        LOG_INFO("    RAM          free %6lld MiB, params budget %6lld MiB", mib(ram_available),
                 mib(ram_budget_initial));
    }
    LOG_INFO("  compute-device weight cache priority: diffusion > te > vae");
    LOG_INFO("  components (params: compute device -> RAM -> other GPU -> disk):");
    for (size_t c = 0; c < components.size(); ++c) {
        if (components[c].params == 0) {
            continue;
        }
        LOG_INFO("    %-12s params %6lld MiB, compute reserve %5lld MiB -> compute %s, params %s", components[c].label,
                 mib(components[c].params), mib(components[c].compute_reserve), plans[c].spec.c_str(),
                 placement_name(c).c_str());
    }

    for (size_t c = 0; c < components.size(); ++c) {
        if (components[c].params == 0) {
            continue;
        }
        const std::string module = tavrin_backend_module_name(components[c].module);
        // A user text already names a device for each module with weights, because gaps were
        // filled while the plans were built. Appending again would duplicate the entries.
        if (!plans_from_user) {
            append_item(backend_spec, module + "=" + plans[c].spec);
        }
        // Modules whose weights stay on their compute device get no entry, so an empty result
        // means that every module with weights fits there.
        if (placements[c].kind != ON_COMPUTE) {
            append_item(params_backend_spec, module + "=" + placement_name(c));
        }
    }

    // Replaces relative settings with the absolute budget the plan was based on: 8 GiB free with a
    // setting of 0 is stored as 7.5. This is the starting budget, not what placement left over.
    // Devices without a budget keep their previous entry.
    for (const DeviceRecord& d : devices) {
        if (d.budget >= 1) {
            max_vram.gib_by_key[to_lower_ascii(d.name)] = static_cast<float>(static_cast<double>(d.budget) / kGiB);
        }
    }
    // These entries predate the budgets just written, so none is kept.
    max_vram.bytes_by_key.clear();

    const bool has_params = !params_backend_spec.empty();
    LOG_INFO("auto-fit: --backend \"%s\"%s%s%s", backend_spec.empty() ? "(default)" : backend_spec.c_str(),
             has_params ? " --params-backend \"" : "", has_params ? params_backend_spec.c_str() : "",
             has_params ? "\"" : "");
    return true;
}

FitEnvironment current_environment() {
    FitEnvironment env;
    // Must come before the loop, since the registry lists just the devices of backends that are
    // loaded.
    ensure_backends_loaded();
    for (size_t i = 0; i < ggml_backend_dev_count(); ++i) {
        ggml_backend_dev_t dev = ggml_backend_dev_get(i);
        size_t free = 0;
        size_t total = 0;
        ggml_backend_dev_memory(dev, &free, &total);
        const char* name = ggml_backend_dev_name(dev);
        const char* description = ggml_backend_dev_description(dev);
        // Null texts become empty strings, as a std::string cannot be built from null. Free memory
        // is clamped to the signed range the planner calculates in.
        env.devices.push_back({name != nullptr ? name : "", description != nullptr ? description : "",
                               ggml_backend_dev_type(dev),
                               free > static_cast<size_t>(kInt64Max) ? kInt64Max : static_cast<int64_t>(free)});
    }
    env.ram_available = tavrin::host_memory::available_bytes();
    env.resolve_name = tavrin_backend_resolve_name;
    return env;
}

bool derive_backend_specs(const std::vector<FitWeight>& weights, tavrin::ggml_graph_cut::MaxVramAssignment& max_vram,
                          std::string& backend_spec, std::string& params_backend_spec) {
    std::string error;
    // The planner looks budgets up by lower-cased device name, so the keys have to be brought into
    // that form first.
    if (!max_vram.canonicalize_backend_keys(&error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    tavrin_backend_resolve_name("");  // loads the backends
    return plan_backend_specs(weights, current_environment(), max_vram, backend_spec, params_backend_spec);
}

bool prepare_vae_decode_retry_tiling(tavrin_tiling_params_t& tiling, bool temporal_possible, ggml_status status,
                                     int tile_w, int tile_h, int scale) {
    if (status != GGML_STATUS_ALLOC_FAILED) {
        return false;
    }
    // Temporal tiling is tried first and leaves the spatial settings alone. A further failure then
    // finds it switched on and goes on to smaller tiles.
    if (temporal_possible && !tiling.temporal_tiling) {
        tiling.temporal_tiling = true;
        LOG_WARN("VAE decode ran out of memory; retrying with %s tiling",
                 tiling.enabled ? "spatial+temporal" : "temporal");
        return true;
    }
    if (tile_w < 1 || tile_h < 1 || scale < 1) {
        return false;
    }
    // Halves each side but not below 4: 64 becomes 32, 10 becomes 5, and 9 or less becomes 4.
    const int new_w = tile_w > 9 ? tile_w / 2 : 4;
    const int new_h = tile_h > 9 ? tile_h / 2 : 4;
    // Gives up when neither side would shrink, which ends a chain of retries. One side that can
    // still shrink is enough to go on.
    if (new_w >= tile_w && new_h >= tile_h) {
        return false;
    }
    tiling.enabled = true;
    tiling.rel_size_w = 0.0f;
    tiling.rel_size_h = 0.0f;
    // The minimum keeps a side that is already below 4 from growing: 3 stays 3. Sizes are stored
    // in image pixels, so a latent side of 32 at scale 8 becomes 256. The relative sizes are
    // zeroed above, leaving just these absolute ones.
    tiling.tile_size_w = std::min(new_w, tile_w) * scale;
    tiling.tile_size_h = std::min(new_h, tile_h) * scale;
    LOG_WARN("Reducing VAE decode tiles from %dx%d to %dx%d image pixels", tile_w * scale, tile_h * scale,
             tiling.tile_size_w, tiling.tile_size_h);
    LOG_WARN("VAE decode ran out of memory; retrying with %s tiling",
             tiling.temporal_tiling ? "spatial+temporal" : "spatial");
    return true;
}

}  // namespace tavrin::backend_fit
