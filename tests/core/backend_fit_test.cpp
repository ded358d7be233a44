/*
 * Checks the planner that chooses a compute device and a place for the weights of the diffusion,
 * conditioner and autoencoder modules. The table tests need no GPU: small helpers build a catalog
 * of tensor records and a made-up set of devices and free memory, plan() runs the planner on them,
 * and the tests compare the strings it rewrote and the log lines it wrote after a mark. The last
 * two tests instead let derive_backend_specs look at the devices of the running process. Device
 * registration is shared by the process, so the CPU-only test skips itself once another device is
 * present. Retry tiling for the autoencoder and the parsing of meminfo text are covered as well.
 */
#include "core/backend/backend_fit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_test_support.h"
#include "core/backend/ggml_extend_backend.h"
#include "core/backend/host_memory.h"
#include "core/base/util.h"
#include "model_io/ordered_map.h"
#include "model_io/tensor_storage.h"

using tavrin::backend_fit::FitDevice;
using tavrin::backend_fit::FitEnvironment;
using tavrin::backend_fit::plan_backend_specs;
using tavrin::backend_fit::prepare_vae_decode_retry_tiling;
using tavrin::ggml_graph_cut::MaxVramAssignment;

namespace {

constexpr int64_t MiB = 1048576;
constexpr int64_t GiB = 1073741824;

using Catalog = OrderedMap<std::string, TensorStorage>;

// Biases never convert; everything else does (the loader's rule, reduced to what these tests use).
bool convert_rule(const TensorStorage& ts, ggml_type) {
    return !tavrin::ends_with(ts.name, ".bias");
}

// The name is also the catalog key, so adding a name twice replaces the first tensor. A ne0 of 0
// gives an empty tensor.
void add(Catalog& catalog, const std::string& name, ggml_type type, int64_t ne0, int64_t ne1 = 1) {
    TensorStorage ts;
    ts.name = name;
    ts.type = type;
    ts.ne[0] = ne0;
    ts.ne[1] = ne1;
    catalog[name] = ts;
}

// `count` F32 tensors of `each` bytes apiece (with the 64 bytes the planner adds per tensor).
void add_module(Catalog& catalog, const std::string& prefix, int count, int64_t each) {
    for (int i = 0; i < count; ++i) {
        // Takes off the planner's 64 bytes, then divides by 4 bytes per F32. For 1 GiB that is
        // 268435440 elements, which the planner counts as exactly 1 GiB again; sizes that do not
        // divide evenly come out a few bytes short.
        add(catalog, prefix + std::to_string(i) + ".weight", GGML_TYPE_F32, (each - 64) / 4);
    }
}

// Diffusion 12 GiB, conditioner 9 GiB, autoencoder 0.3 GiB, in 1 GiB (0.1 GiB) tensors.
Catalog worked_example_catalog() {
    Catalog catalog;
    add_module(catalog, "model.diffusion_model.blocks.", 12, GiB);
    add_module(catalog, "cond_stage_model.layers.", 9, GiB);
    add_module(catalog, "first_stage_model.decoder.", 3, GiB / 10);
    return catalog;
}

// Stands in for the machine: the devices with their free memory, the available RAM and the lookup
// of device names.
FitEnvironment environment(std::vector<FitDevice> devices, int64_t ram) {
    FitEnvironment env;
    env.devices = std::move(devices);
    env.ram_available = ram;
    // The lambda captures its own copy of the list, so it does not depend on this function's local
    // environment after the return.
    const std::vector<FitDevice> list = env.devices;
    // Matches without regard to case or surrounding blanks and returns the device's own spelling,
    // so " gpu0" gives "GPU0". An empty result means that there is no such device.
    env.resolve_name = [list](const std::string& word) -> std::string {
        for (const FitDevice& d : list) {
            if (tavrin::to_lower_ascii(d.name) == tavrin::to_lower_ascii(tavrin::trim(word))) {
                return d.name;
            }
        }
        return {};
    };
    return env;
}

// The 64 GiB here do not set the RAM budget. That comes from ram_available, which is how a test
// can have this device and still run short of RAM.
FitDevice cpu_device() {
    return {"CPU", "host", GGML_BACKEND_DEVICE_TYPE_CPU, 64 * GiB};
}
FitDevice gpu(const std::string& name, int64_t free) {
    return {name, "test GPU", GGML_BACKEND_DEVICE_TYPE_GPU, free};
}

// Holds what the planner returned and the three values it may rewrite. The budgets it settles on
// are written into max_vram under lower-case device names.
struct PlanResult {
    bool ok;
    std::string backend;
    std::string params;
    MaxVramAssignment max_vram;
};

// Runs the planner once. The backend string is input and output: it carries the user's assignment
// in and the completed one out.
PlanResult plan(const Catalog& catalog, const FitEnvironment& env, std::string backend = "",
                const std::string& max_vram_text = "", ggml_type wtype = TAVRIN_GGML_TYPE_NONE) {
    PlanResult r;
    std::string error;
    EXPECT_TRUE(r.max_vram.parse(max_vram_text, &error)) << error;
    r.backend = std::move(backend);
    // A marker that no plan produces. A test that finds it afterwards knows that the planner
    // returned without touching the params string.
    r.params = "stale";
    r.ok = plan_backend_specs(catalog, wtype, convert_rule, env, r.max_vram, r.backend, r.params);
    return r;
}

}  // namespace

// One GPU with a 10 GiB budget: the diffusion weights do not fit beside its working memory and go
// to RAM; the conditioner then needs room for all diffusion weights while it computes there, and
// so does the autoencoder; with little RAM the two large modules go to disk.
TEST(BackendFit, WorkedExamplesOnOneGpu) {
    const Catalog catalog = worked_example_catalog();
    const int64_t free = 10 * GiB + 512 * MiB;  // budget 10 GiB without --max-vram
    // All weights together are about 21.3 GiB, which fits in RAM when 32 GiB are available. With 4
    // GiB the budget is 2 GiB, so the 12 GiB and 9 GiB modules go to disk and only the 0.3 GiB
    // autoencoder stays in RAM.
    struct Case {
        int64_t ram;
        const char* params;
    };
    const Case cases[] = {
        {32 * GiB, "diffusion=cpu,te=cpu,vae=cpu"}, {4 * GiB, "diffusion=disk,te=disk,vae=cpu"},  // RAM budget 2 GiB
    };
    for (const Case& c : cases) {
        // The log capture is shared and keeps earlier messages, so the mark limits the search to
        // what this round wrote.
        const size_t mark = LogCapture::instance().mark();
        PlanResult r = plan(catalog, environment({cpu_device(), gpu("GPU0", free)}, c.ram));
        ASSERT_TRUE(r.ok);
        EXPECT_EQ(r.backend, "diffusion=GPU0,te=GPU0,vae=GPU0");
        EXPECT_EQ(r.params, c.params);
        // 10.5 GiB free less 512 MiB of headroom. The planner records the budget even though no
        // --max-vram was given.
        EXPECT_EQ(r.max_vram.gib_by_key.at("gpu0"), 10.0f);
        auto& log = LogCapture::instance();
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO,
                            "    DiT          params  12288 MiB, compute reserve  2048 MiB -> compute GPU0, params " +
                                std::string(c.ram > 8 * GiB ? "cpu" : "disk"),
                            mark));
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO,
                            "auto-fit: --backend \"diffusion=GPU0,te=GPU0,vae=GPU0\" --params-backend \"" +
                                std::string(c.params) + "\"",
                            mark));
    }
}

TEST(BackendFit, PlacementTable) {
    const Catalog catalog = worked_example_catalog();
    // No conditioner tensors here, so plans for this catalog must not mention "te" unless the
    // user's text does.
    Catalog small;
    add_module(small, "model.diffusion_model.b.", 2, GiB);
    add_module(small, "first_stage_model.d.", 1, GiB / 10);
    struct Case {
        const char* label;
        const Catalog* catalog;
        std::vector<FitDevice> devices;
        int64_t ram;
        const char* backend_in;
        const char* backend_out;
        const char* params_out;
    };
    // In the "other GPU" row GPU1 has a 20 GiB budget and takes the 12 GiB of diffusion weights.
    // The conditioner's 9 GiB would bring it to 21 GiB and are also more than the 2 GiB RAM
    // budget, so they go to disk. An empty params string means that the weights stay on their
    // compute device. In the "partial" row the user's own spelling "gpu0" is kept and only the
    // missing module is appended.
    const Case cases[] = {
        // Everything fits on the one GPU: no --params-backend.
        {"fits", &small, {gpu("GPU0", 24 * GiB)}, 32 * GiB, "", "diffusion=GPU0,vae=GPU0", ""},
        // The larger GPU is the best device; a user plan keeps its choice and spills to the other GPU.
        {"best device",
         &small,
         {gpu("GPU0", 8 * GiB), gpu("GPU1", 12 * GiB)},
         32 * GiB,
         "",
         "diffusion=GPU1,vae=GPU1",
         ""},
        {"other GPU",
         &catalog,
         {gpu("GPU0", 10 * GiB + 512 * MiB), gpu("GPU1", 20 * GiB + 512 * MiB)},
         4 * GiB,
         "diffusion=GPU0,te=GPU0,vae=GPU0",
         "diffusion=GPU0,te=GPU0,vae=GPU0",
         "diffusion=GPU1,te=disk,vae=cpu"},
        // Only the diffusion module assigned: the others get the best device appended.
        {"partial", &small, {gpu("GPU0", 24 * GiB)}, 32 * GiB, "diffusion=gpu0", "diffusion=gpu0,vae=GPU0", ""},
        // A CPU plan keeps weights in RAM.
        {"cpu plan", &small, {cpu_device(), gpu("GPU0", 24 * GiB)}, 32 * GiB, "cpu", "cpu", "diffusion=cpu,vae=cpu"},
        // No GPU at all; GPUs without budget.
        {"no GPU", &small, {cpu_device()}, 32 * GiB, "", "", "stale"},
        {"no budget", &small, {gpu("GPU0", 400 * MiB)}, 32 * GiB, "", "cpu", "stale"},
    };
    // The two rows that expect "stale" are fallbacks: the planner reports success but leaves the
    // params string alone. Without a GPU the backend text also stays as it was, while a GPU
    // without budget turns it into "cpu".
    for (const Case& c : cases) {
        PlanResult r = plan(*c.catalog, environment(c.devices, c.ram), c.backend_in);
        EXPECT_TRUE(r.ok) << c.label;
        EXPECT_EQ(r.backend, c.backend_out) << c.label;
        EXPECT_EQ(r.params, c.params_out) << c.label;
    }

    // Repeats the two fallbacks to see their warnings. One mark serves both plans because the
    // messages differ.
    const size_t mark = LogCapture::instance().mark();
    plan(small, environment({cpu_device()}, 32 * GiB));
    plan(small, environment({gpu("GPU0", 400 * MiB)}, 32 * GiB));
    EXPECT_TRUE(
        LogCapture::instance().has(TAVRIN_LOG_WARN, "auto-fit: no GPU devices; using the default backend", mark));
    EXPECT_TRUE(
        LogCapture::instance().has(TAVRIN_LOG_WARN, "auto-fit: no GPU memory budget available; using CPU", mark));

    const size_t mark2 = LogCapture::instance().mark();
    // A device name that cannot be resolved makes the plan fail instead of falling back to another
    // device, and so does an empty name after the equals sign.
    PlanResult bad = plan(small, environment({gpu("GPU0", 24 * GiB)}, 32 * GiB), "diffusion=nonsense");
    EXPECT_FALSE(bad.ok);
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_ERROR, "backend 'nonsense' was not found", mark2));
    EXPECT_FALSE(plan(small, environment({gpu("GPU0", 24 * GiB)}, 32 * GiB), "vae=").ok);
}

// Device budgets from free memory and --max-vram, and the RAM budget, as the plan logs them.
TEST(BackendFit, BudgetsTable) {
    Catalog small;
    add_module(small, "model.diffusion_model.b.", 1, GiB);
    struct Case {
        int64_t free;
        const char* max_vram;
        float budget_gib;  // 0: no budget recorded
    };
    // Without a setting, 512 MiB are held back: 24 gives 23.5. A positive number is a cap, a
    // negative one is the amount to leave free (24 - 4 = 20), and a cap above the free memory is
    // cut to it (30 becomes 24). An entry for the device wins over the general number, so
    // "2,gpu0=6" gives 6. With 400 MiB free, or 3 GiB less 4, nothing remains and no budget is
    // recorded.
    const Case cases[] = {
        {24 * GiB, "", 23.5f},        {24 * GiB, "8", 8.0f}, {24 * GiB, "-4", 20.0f}, {24 * GiB, "gpu0=30", 24.0f},
        {24 * GiB, "2,gpu0=6", 6.0f}, {400 * MiB, "", 0.0f}, {3 * GiB, "-4", 0.0f},
    };
    for (const Case& c : cases) {
        PlanResult r = plan(small, environment({gpu("GPU0", c.free)}, 32 * GiB), "", c.max_vram);
        auto it = r.max_vram.gib_by_key.find("gpu0");
        // Exact comparison works because each expected value, 23.5 included, has an exact float
        // form.
        EXPECT_EQ(it == r.max_vram.gib_by_key.end() ? 0.0f : it->second, c.budget_gib) << c.max_vram;
    }
    struct Ram {
        int64_t available;
        const char* line;
    };
    // A tenth of 16 GiB would be 1.6 GiB, yet 2 GiB are held back: 16384 - 2048 = 14336. For 64
    // GiB the tenth is larger: 65536 - 6553.6 gives 58982 after rounding down.
    const Ram rams[] = {
        {16 * GiB, "    RAM          free  16384 MiB, params budget  14336 MiB"},
        {64 * GiB, "    RAM          free  65536 MiB, params budget  58982 MiB"},  // reserve 6.4 GiB
    };
    for (const Ram& ram : rams) {
        const size_t mark = LogCapture::instance().mark();
        plan(small, environment({gpu("GPU0", 24 * GiB)}, ram.available));
        EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_INFO, ram.line, mark)) << ram.line;
    }
    const size_t mark = LogCapture::instance().mark();
    // The value -1 means unknown RAM. The GPU budget is 512 MiB, too little for 1 GiB of weights,
    // and RAM is ruled out, which leaves the disk.
    PlanResult unknown = plan(small, environment({gpu("GPU0", 1 * GiB)}, -1));
    EXPECT_EQ(unknown.params, "diffusion=disk");  // no RAM budget when RAM cannot be read
    EXPECT_TRUE(LogCapture::instance().has(
        TAVRIN_LOG_WARN, "auto-fit: available RAM is unknown; skipping CPU parameter residency", mark));
}

// Which tensors count for which module, and in which type, seen through the plan's byte counts.
TEST(BackendFit, WeightEstimates) {
    // A tensor has the type it is stored in and may have a target type of its own; requested is
    // the type asked for the whole model.
    struct Case {
        const char* name;
        ggml_type type;
        ggml_type target;
        ggml_type requested;
        const char* component;  // "" when not counted
        int64_t bytes;
    };
    const ggml_type none = TAVRIN_GGML_TYPE_NONE;
    // Each tensor has 64 x 1024 = 65536 elements. A target type wins over the requested one, and
    // the requested one applies only where the convert rule allows it, so the bias stays F32. Q8_0
    // packs 32 elements into 34 bytes, giving 69632 bytes. A name such as "unet_vae.x" belongs to
    // no module and is left out.
    const Case cases[] = {
        {"model.diffusion_model.w", GGML_TYPE_F32, none, none, "DiT", 64 * 1024 * 4 + 64},
        {"lora_unet.w", GGML_TYPE_F32, none, none, "DiT", 64 * 1024 * 4 + 64},
        {"first_stage_model.w", GGML_TYPE_F16, none, none, "VAE", 64 * 1024 * 2 + 64},
        {"vae.decoder.x", GGML_TYPE_F16, none, none, "VAE", 64 * 1024 * 2 + 64},
        {"tae.x", GGML_TYPE_F16, none, none, "VAE", 64 * 1024 * 2 + 64},
        {"cond_stage_model.w", GGML_TYPE_F32, none, none, "Conditioner", 64 * 1024 * 4 + 64},
        {"text_encoders.t5xxl.w", GGML_TYPE_F32, none, none, "Conditioner", 64 * 1024 * 4 + 64},
        {"x.aggregate_embed.w", GGML_TYPE_F32, none, none, "Conditioner", 64 * 1024 * 4 + 64},
        {"unet_vae.x", GGML_TYPE_F32, none, none, "", 0},
        {"model.diffusion_model.w", GGML_TYPE_F32, none, GGML_TYPE_Q8_0, "DiT", 64 * 1024 / 32 * 34 + 64},
        {"model.diffusion_model.bias", GGML_TYPE_F32, none, GGML_TYPE_Q8_0, "DiT", 64 * 1024 * 4 + 64},
        {"model.diffusion_model.w", GGML_TYPE_F32, GGML_TYPE_F16, GGML_TYPE_Q8_0, "DiT", 64 * 1024 * 2 + 64},
        {"model.diffusion_model.w", GGML_TYPE_F8_E4M3, none, none, "DiT", 64 * 1024 + 64},
    };
    // 1024 copies of the tensor make the log's MiB figure show the per-tensor size.
    for (const Case& c : cases) {
        Catalog catalog;
        for (int i = 0; i < 1024; ++i) {
            TensorStorage ts;
            const std::string name = c.name;  // the copy number goes before the last part
            const size_t dot = name.rfind('.');
            // The number goes in the middle so that the prefix still picks the module and the
            // ending still decides the bias rule: copy 5 of "model.diffusion_model.w" is
            // "model.diffusion_model.5.w". The names must differ because they are the catalog's
            // keys.
            ts.name = name.substr(0, dot + 1) + std::to_string(i) + name.substr(dot);
            ts.type = c.type;
            ts.target_type = c.target;
            ts.ne[0] = 64;
            ts.ne[1] = 1024;
            catalog[ts.name] = ts;
        }
        MaxVramAssignment mv;
        // Asking for the CPU keeps the planner from stopping at its fallback for machines without
        // a GPU, so it goes on to count the weights and log them.
        std::string backend = "cpu";
        std::string params;
        const size_t mark = LogCapture::instance().mark();
        ASSERT_TRUE(plan_backend_specs(catalog, c.requested, convert_rule, environment({cpu_device()}, 32 * GiB), mv,
                                       backend, params));
        if (c.component[0] == '\0') {
            EXPECT_EQ(params, "") << c.name;  // nothing counted, nothing placed
            continue;
        }
        char line[160];
        // The division drops the fraction: an F32 case is 262208 x 1024 bytes, or 256.06 MiB, and
        // prints as 256. The 64 extra bytes per tensor do not show here, so the empty tensors
        // further down test them.
        std::snprintf(line, sizeof(line), "    %-12s params %6lld MiB, compute reserve", c.component,
                      static_cast<long long>(c.bytes * 1024 / MiB));
        bool found = false;
        for (const auto& r : LogCapture::instance().since(mark)) {
            // Only the start of the line is compared, since the reserve that follows the weights
            // is not under test here.
            found = found || r.text.rfind(line, 0) == 0;
        }
        EXPECT_TRUE(found) << c.name << ": expected " << line;
    }
    // Empty tensors still count 64 bytes each: 16384 of them are exactly 1 MiB.
    Catalog empties;
    for (int i = 0; i < 16384; ++i) {
        add(empties, "model.diffusion_model.e" + std::to_string(i), GGML_TYPE_F32, 0);
    }
    MaxVramAssignment mv;
    std::string backend = "cpu";
    std::string params;
    const size_t mark = LogCapture::instance().mark();
    ASSERT_TRUE(plan_backend_specs(empties, TAVRIN_GGML_TYPE_NONE, convert_rule, environment({cpu_device()}, 32 * GiB),
                                   mv, backend, params));
    EXPECT_TRUE(LogCapture::instance().has(
        TAVRIN_LOG_INFO, "    DiT          params      1 MiB, compute reserve  2048 MiB -> compute CPU, params cpu",
        mark));
}

TEST(BackendFit, VaeDecodeRetryTiling) {
    tavrin_tiling_params_t t{};
    t.tile_size_w = t.tile_size_h = 512;
    t.rel_size_w = t.rel_size_h = 0.5f;
    const size_t mark = LogCapture::instance().mark();
    // A video autoencoder first only switches temporal tiling on.
    EXPECT_TRUE(prepare_vae_decode_retry_tiling(t, true, GGML_STATUS_ALLOC_FAILED, 64, 64, 8));
    EXPECT_TRUE(t.temporal_tiling);
    // Spatial tiling stays off and the tile sizes keep their values after the first retry. The
    // second call has the same arguments, so it is the temporal flag, now set, that moves it on to
    // smaller tiles.
    EXPECT_FALSE(t.enabled);
    EXPECT_EQ(t.tile_size_w, 512);
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_WARN,
                                           "VAE decode ran out of memory; retrying with temporal tiling", mark));
    // Then halves the tiles: 64 latent elements -> 32, at scale 8.
    EXPECT_TRUE(prepare_vae_decode_retry_tiling(t, true, GGML_STATUS_ALLOC_FAILED, 64, 64, 8));
    EXPECT_TRUE(t.enabled);
    EXPECT_EQ(t.tile_size_w, 256);
    EXPECT_EQ(t.tile_size_h, 256);
    // The relative size of 0.5 from the start is cleared when the new absolute size is written.
    EXPECT_EQ(t.rel_size_w, 0.0f);
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_WARN,
                                           "Reducing VAE decode tiles from 512x512 to 256x256 image pixels", mark));
    EXPECT_TRUE(LogCapture::instance().has(
        TAVRIN_LOG_WARN, "VAE decode ran out of memory; retrying with spatial+temporal tiling", mark));

    struct Case {
        ggml_status status;
        int tile_w, tile_h, scale;
        bool changed;
        int out_w, out_h;
    };
    // Tile arguments are latent elements and the results are image pixels. Halving rounds down and
    // stops at 4: 9 becomes 4, times 8 is 32, while 5 would become 2 and is raised to 4. In the 4
    // x 20 row the width stays at 4 and the height drops to 10, giving 64 x 160 at scale 16.
    const Case cases[] = {
        {GGML_STATUS_ALLOC_FAILED, 9, 9, 8, true, 32, 32},     // 9 -> 4
        {GGML_STATUS_ALLOC_FAILED, 4, 4, 8, false, 0, 0},      // at the minimum
        {GGML_STATUS_ALLOC_FAILED, 4, 20, 16, true, 64, 160},  // one side still shrinks
        {GGML_STATUS_ALLOC_FAILED, 5, 5, 1, true, 4, 4},
        {GGML_STATUS_FAILED, 64, 64, 8, false, 0, 0},        // not out of memory
        {GGML_STATUS_ALLOC_FAILED, 64, 64, 0, false, 0, 0},  // no scale
    };
    for (const Case& c : cases) {
        // Starting from zeros, a refused retry must leave the sizes at 0 and tiling off, which
        // shows that the parameters were not changed.
        tavrin_tiling_params_t s{};
        EXPECT_EQ(prepare_vae_decode_retry_tiling(s, false, c.status, c.tile_w, c.tile_h, c.scale), c.changed)
            << c.tile_w << "x" << c.tile_h;
        EXPECT_EQ(s.tile_size_w, c.out_w);
        EXPECT_EQ(s.tile_size_h, c.out_h);
        EXPECT_EQ(s.enabled, c.changed);
        EXPECT_FALSE(s.temporal_tiling);
    }
}

TEST(HostMemory, MeminfoTable) {
    using tavrin::host_memory::parse_meminfo_available;
    // The figure comes from the MemAvailable line, not from MemFree, and is turned from kB into
    // bytes. A missing line, a value that is not a number, another unit or a number too large for
    // 64 bits gives -1.
    EXPECT_EQ(parse_meminfo_available("MemTotal: 100 kB\nMemFree:  10 kB\nMemAvailable:   2048 kB\n"), 2048 * 1024);
    EXPECT_EQ(parse_meminfo_available("MemTotal: 100 kB\n"), -1);
    EXPECT_EQ(parse_meminfo_available("MemAvailable: lots kB\n"), -1);
    EXPECT_EQ(parse_meminfo_available("MemAvailable: 12 MB\n"), -1);
    EXPECT_EQ(parse_meminfo_available("MemAvailable: 99999999999999999999 kB\n"), -1);
    EXPECT_GT(tavrin::host_memory::available_bytes(), 0);
}

// On this machine, with only the CPU, the plan keeps the default backend.
TEST(BackendFit, CpuOnlyMachine) {
    // Backends have to be loaded first, because the check below looks at the devices registered so
    // far.
    ensure_backends_loaded();
    if (!only_cpu_devices()) {
        GTEST_SKIP() << "a non-CPU device is registered in this process";
    }
    const Catalog catalog = worked_example_catalog();
    MaxVramAssignment mv;
    std::string backend, params;
    const size_t mark = LogCapture::instance().mark();
    ASSERT_TRUE(
        tavrin::backend_fit::derive_backend_specs(catalog, TAVRIN_GGML_TYPE_NONE, convert_rule, mv, backend, params));
    EXPECT_EQ(backend, "");
    EXPECT_EQ(params, "");
    EXPECT_TRUE(
        LogCapture::instance().has(TAVRIN_LOG_WARN, "auto-fit: no GPU devices; using the default backend", mark));

    std::string error;
    // Parsing accepts the name because it does not know the devices. The planner rejects it later,
    // even on a machine where it would otherwise fall back to the default backend.
    ASSERT_TRUE(mv.parse("nowhere0=4", &error));
    EXPECT_FALSE(
        tavrin::backend_fit::derive_backend_specs(catalog, TAVRIN_GGML_TYPE_NONE, convert_rule, mv, backend, params));
    EXPECT_TRUE(LogCapture::instance().has(TAVRIN_LOG_ERROR, "unknown --max-vram backend 'nowhere0'", mark));
}

// With a loopback RPC server, its GPU-type device is planned like a GPU.
TEST(BackendFit, PlansOntoRpcDevice) {
    // The server must be running before its endpoint is registered, and its device can be looked
    // up only after that.
    const std::string endpoint = start_loopback_rpc_server();
    ASSERT_FALSE(endpoint.empty());
    ASSERT_TRUE(add_rpc_servers(endpoint));
    ggml_backend_dev_t rpc = rpc_device_for(endpoint);
    ASSERT_NE(rpc, nullptr);
    Catalog catalog;
    add_module(catalog, "model.diffusion_model.b.", 2, 4 * MiB);
    MaxVramAssignment mv;
    std::string backend, params;
    ASSERT_TRUE(
        tavrin::backend_fit::derive_backend_specs(catalog, TAVRIN_GGML_TYPE_NONE, convert_rule, mv, backend, params));
    const std::string name = ggml_backend_dev_name(rpc);
    // The catalog has only diffusion tensors, so the plan names that one module, with the device
    // name as ggml reports it. The budget is stored under the lower-case form.
    EXPECT_EQ(backend, "diffusion=" + name);
    EXPECT_EQ(params, "");  // 8 MiB of weights fit beside the 2 GiB compute reserve
    EXPECT_EQ(mv.gib_by_key.count(tavrin::to_lower_ascii(name)), 1u);
}
