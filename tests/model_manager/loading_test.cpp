// Loading registered weights into params storage: buffers and mappings hold the same values,
// parts from several files are joined, buffers are packed by the chunk rules, and a failed load
// leaves nothing behind.
#include <functional>

#include "fake_device.h"
#include "ggml-tavrin-types.h"
#include "model_manager_test_util.h"

namespace {

// A tiny model over three files: single weights in the first, and one weight stored as three
// parts, one per file.
struct TinyModel {
    // The directory comes first because the paths in files are built from it, and it is destroyed
    // last.
    TempDir dir;
    std::vector<std::string> files{dir.file("a.safetensors"), dir.file("b.safetensors"), dir.file("c.safetensors")};

    // The third number of each record is the seed of its values. The parts of fused have 2, 3 and
    // 1 rows of 16, which join to the {16, 6} weight the params ask for.
    TinyModel() {
        write_safetensors(
            files[0], {{"emb", {8, 4}, 1, GGML_TYPE_F16}, {"w1", {16, 8}, 2}, {"b1", {8}, 3}, {"fused", {16, 2}, 10}});
        write_safetensors(files[1], {{"fused.1", {16, 3}, 11}});
        write_safetensors(files[2], {{"fused.2", {16, 1}, 12}});
    }

    bool add_to(ModelManager& m) const {
        for (const std::string& f : files) {
            if (!m.add_file(f, "", nullptr, false)) {
                return false;
            }
        }
        return true;
    }

    static std::map<std::string, std::vector<float>> expected() {
        // The rows are ggml's slowest dimension, so joining the parts is plain appending in file
        // order: 32 + 48 + 16 = 96 values, or 16 x 6.
        std::vector<float> fused = expected_values(10, 32);
        for (auto [seed, n] : {std::pair{11, 48}, std::pair{12, 16}}) {
            const std::vector<float> part = expected_values(seed, n);
            fused.insert(fused.end(), part.begin(), part.end());
        }
        return {{"emb", expected_values(1, 32, GGML_TYPE_F16)},
                {"w1", expected_values(2, 128)},
                {"b1", expected_values(3, 8)},
                {"fused", fused}};
    }
};

void add_tiny_params(ParamSet& p) {
    p.add("emb", {8, 4}, GGML_TYPE_F16);
    p.add("w1", {16, 8});
    p.add("b1", {8});
    p.add("fused", {16, 6});
}

// Whether the tensor's weights lie in a block over a file mapping.
bool is_mapped(const ModelManager& m, const ggml_tensor* t) {
    // A block counts as mapped only if it holds mappings and owns no buffer. A tensor found in no
    // block gives false, so the answer is meaningful only after a load.
    for (const auto& block : m.params_blocks) {
        for (const auto* s : block->tensors) {
            if (s->tensor == t) {
                return !block->mappings.empty() && !block->buffer;
            }
        }
    }
    return false;
}

TEST(Loading, BuffersAndMappingsHoldTheSameValues) {
    const TinyModel model;
    // The devices are declared before their backends because backend_free reaches back into the
    // device through the backend.
    FakeDevice mapping_device({.name = "FAKE0", .buffer_from_host_ptr = true});
    FakeDevice plain_device({.name = "FAKE1"});
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr fake_mapping = mapping_device.make_backend();
    ggml_backend_ptr fake_plain = plain_device.make_backend();
    struct Case {
        const char* what;
        ggml_backend_t compute;
        ggml_backend_t params;
        bool mmap;
        bool singles_mapped;  // the single-record weights; parts are never mapped
    };
    // Mapping needs both the mmap switch and a params backend that can use host memory. FAKE1
    // cannot wrap it, so its weights fall back to buffers there, but they can be mapped when the
    // CPU is the params backend.
    const Case cases[] = {
        {"RAM buffers", cpu.get(), cpu.get(), false, false},
        {"RAM mappings", cpu.get(), cpu.get(), true, true},
        {"device buffers", fake_plain.get(), fake_plain.get(), false, false},
        {"a device that cannot wrap host memory", fake_plain.get(), fake_plain.get(), true, false},
        {"device mappings", fake_mapping.get(), fake_mapping.get(), true, true},
        {"host mappings of a device's weights", fake_plain.get(), cpu.get(), true, true},
    };
    const auto expected = TinyModel::expected();
    for (const Case& c : cases) {
        ParamSet p;
        add_tiny_params(p);
        ModelManager m;
        m.enable_mmap = c.mmap;
        ASSERT_TRUE(model.add_to(m));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, p.tensors, ModelManager::RESIDENCY_RESIDENT,
                                             c.compute, c.params));
        ASSERT_TRUE(m.validate_registered_tensors()) << c.what;
        RunnerLogCapture log;
        ASSERT_TRUE(m.load_all_params_eagerly()) << c.what << "\n" << log.dump();
        for (const auto& [name, values] : expected) {
            ggml_tensor* t = p.tensors.at(name);
            EXPECT_TRUE(same_floats(tensor_values(t), values)) << c.what << ": " << name;
            EXPECT_TRUE(m.state_of(t)->loaded) << c.what << ": " << name;
            // A mapping serves a weight only where a file holds it in one piece; fused lies in
            // three files and so must be in a buffer in every case.
            EXPECT_EQ(is_mapped(m, t), c.singles_mapped && name != "fused") << c.what << ": " << name;
        }
        // A second call finds everything loaded and does nothing.
        RunnerLogCapture again;
        const size_t blocks = m.params_blocks.size();
        EXPECT_TRUE(m.load_all_params_eagerly());
        EXPECT_EQ(m.params_blocks.size(), blocks);
        EXPECT_FALSE(again.has_fragment("prepared params")) << c.what;
    }
}

TEST(Loading, WritableMappingsAreHostCopiesOnly) {
    const TinyModel model;
    FakeDevice device({.name = "FAKE0", .buffer_from_host_ptr = true});
    ggml_backend_ptr fake = device.make_backend();
    ggml_backend_ptr cpu = cpu_backend();
    const std::vector<float> w1 = TinyModel::expected().at("w1");
    // The CPU backend is expected to use a writable private mapping and the fake device an
    // allocated buffer, although the device could wrap host memory.
    for (ggml_backend_t backend : {cpu.get(), fake.get()}) {
        ParamSet p;
        add_tiny_params(p);
        ModelManager m;
        m.enable_mmap = true;
        m.mmap_writable = true;
        ASSERT_TRUE(model.add_to(m));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, p.tensors, ModelManager::RESIDENCY_RESIDENT, backend,
                                             backend));
        ASSERT_TRUE(m.load_all_params_eagerly());
        ggml_tensor* t = p.tensors.at("w1");
        const bool host = backend == cpu.get();
        EXPECT_EQ(is_mapped(m, t), host) << "device weights are allocated when LoRAs will change them";
        std::vector<float> changed = w1;
        // Changing one value proves that the storage takes writes; a read-only mapping would crash
        // on the copy below.
        changed[0] += 1.0f;
        ggml_backend_tensor_set(t, changed.data(), 0, ggml_nbytes(t));
        EXPECT_TRUE(same_floats(tensor_values(t), changed));
    }
    // The private copies never reach the file.
    ParamSet p;
    ggml_tensor* t = p.add("w1", {16, 8});
    // The managers of the loop are gone by now, so a write that went through to the file would
    // show up in this new read.
    ModelManager fresh;
    ASSERT_TRUE(fresh.add_file(model.files[0], "", nullptr, false));
    ASSERT_TRUE(fresh.register_param_tensors(COMPONENT_DIFFUSION, {{"w1", t}}, ModelManager::RESIDENCY_RESIDENT,
                                             cpu.get(), cpu.get()));
    ASSERT_TRUE(fresh.load_all_params_eagerly());
    EXPECT_TRUE(same_floats(tensor_values(t), w1));
}

TEST(Loading, PackingFollowsTheChunkRules) {
    constexpr size_t MiB = 1 << 20;
    constexpr size_t GiB = size_t(1) << 30;
    struct Case {
        std::vector<size_t> sizes;
        size_t limit;
        // Each pair is a half-open range of indices into sizes, so {0, 3} covers items 0, 1 and 2.
        std::vector<std::pair<size_t, size_t>> chunks;
    };
    // A chunk grows while its sum stays within the limit: 300 + 300 + 300 = 900 MiB fits 1024, 600
    // + 600 = 1200 does not. A sum equal to the limit fits, so zero sizes join a full chunk. An
    // item over the limit gets a chunk of its own, and a limit of 0 means none. In the wrapping
    // case, SIZE_MAX - 10 + 100 would come out as 89.
    const Case cases[] = {
        {{600 * MiB, 600 * MiB}, GiB, {{0, 1}, {1, 2}}},
        {{300 * MiB, 300 * MiB, 300 * MiB}, GiB, {{0, 3}}},
        {{1536 * MiB}, GiB, {{0, 1}}},
        {{300 * MiB, 1536 * MiB, 300 * MiB}, GiB, {{0, 1}, {1, 2}, {2, 3}}},
        {{GiB, 0, 0}, GiB, {{0, 3}}},
        {{600 * MiB, 600 * MiB}, 0, {{0, 2}}},
        {{SIZE_MAX - 10, 100}, GiB, {{0, 1}, {1, 2}}},  // a wrapping sum would put both in one
        {{}, GiB, {}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ModelManager::plan_chunks(c.sizes, c.limit), c.chunks) << c.sizes.size() << " sizes";
    }

    // The limit is the smaller of 1 GiB and the type's maximum: 4 GiB becomes 1 GiB, 1024 stays. A
    // maximum of 0 counts as not stated. The CPU type keeps its own maximum without the 1 GiB cap.
    FakeDevice four_gib({.name = "FAKE0", .max_buffer_size = 4 * GiB});
    FakeDevice small({.name = "FAKE1", .max_buffer_size = 1024});
    FakeDevice unbounded({.name = "FAKE2", .max_buffer_size = 0});
    EXPECT_EQ(ModelManager::chunk_limit(four_gib.buffer_type()), GiB);
    EXPECT_EQ(ModelManager::chunk_limit(small.buffer_type()), 1024u);
    EXPECT_EQ(ModelManager::chunk_limit(unbounded.buffer_type()), GiB);
    EXPECT_EQ(ModelManager::chunk_limit(ggml_backend_cpu_buffer_type()),
              ggml_backend_buft_get_max_size(ggml_backend_cpu_buffer_type()));

    // Buffers as they are allocated on a device whose buffers hold at most 1024 bytes.
    ggml_backend_ptr fake = small.make_backend();
    struct Layout {
        std::vector<int64_t> floats;
        std::vector<size_t> buffer_sizes;
    };
    // Floats take 4 bytes. Two weights of 160 floats need 640 + 640 = 1280 bytes, too many for one
    // buffer of 1024; three of 64 need 768 and share one. The 512 floats are 2048 bytes and get
    // their own buffer over the limit, which succeeds because the fake device reports its maximum
    // but does not enforce it. All sizes are multiples of 64, so padding up to that alignment adds
    // nothing.
    const Layout layouts[] = {
        {{160, 160}, {640, 640}},
        {{64, 64, 64}, {768}},
        {{512, 64}, {2048, 256}},
    };
    for (const Layout& l : layouts) {
        TempDir dir;
        std::vector<FileTensor> records;
        for (size_t i = 0; i < l.floats.size(); ++i) {
            records.push_back({"t" + std::to_string(i), {l.floats[i]}, static_cast<int>(i)});
        }
        write_safetensors(dir.file("m.safetensors"), records);
        ParamSet p;
        for (const FileTensor& r : records) {
            p.add(r.name, r.ne);
        }
        ModelManager m;
        ASSERT_TRUE(m.add_file(dir.file("m.safetensors"), "", nullptr, false));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, p.tensors, ModelManager::RESIDENCY_RESIDENT, fake.get(),
                                             fake.get()));
        ASSERT_TRUE(m.load_all_params_eagerly());
        std::vector<size_t> sizes;
        for (const auto& block : m.params_blocks) {
            sizes.push_back(ggml_backend_buffer_get_size(block->buffer.get()));
        }
        EXPECT_EQ(sizes, l.buffer_sizes);
        for (const FileTensor& r : records) {
            EXPECT_TRUE(same_floats(tensor_values(p.tensors.at(r.name)), expected_values(r.seed, r.numel())));
        }
    }
}

// Reads through the loader but can leave one weight out, or count the file-specific reads.
class InjectingManager : public ModelManager {
public:
    std::string withhold;
    std::vector<uint64_t> file_ids_read;

protected:
    // The override sits between the manager's load and the real reader: it notes the file id,
    // wraps the callback and hands everything else on unchanged.
    bool read_tensors(uint64_t file_id, TavrinVersion version, const TensorLoadCallback& callback,
                      const std::set<std::string>& names, bool report_progress) override {
        file_ids_read.push_back(file_id);
        const TensorLoadCallback filtered = [&](const TensorStorage& ts, ggml_tensor** dst) {
            // Returning true without setting dst tells the loader that all is well while the
            // weight gets no destination, so the manager itself has to notice the loss.
            return ts.name == withhold ? true : callback(ts, dst);
        };
        return ModelManager::read_tensors(file_id, version, filtered, names, report_progress);
    }
};

// A load is made to fail, the state is checked for leftovers, then the cause is removed and the
// same manager must succeed. The second half would catch stale state that the first checks do not
// look at.
TEST(Loading, FailedLoadFreesEveryNewBlock) {
    ggml_backend_ptr cpu = cpu_backend();
    struct Case {
        const char* what;
        std::function<void(InjectingManager&, const TinyModel&)> inject;
        std::function<void(InjectingManager&, const TinyModel&)> mend;
        std::string message;
    };
    const Case cases[] = {
        {"the loader delivers all weights but one", [](InjectingManager& m, const TinyModel&) { m.withhold = "b1"; },
         [](InjectingManager& m, const TinyModel&) { m.withhold.clear(); }, ""},
        {"a file changed since it was read",
         [](InjectingManager&, const TinyModel& model) {
             // The part fused.1 keeps its shape and seed and only a new record is added, so the
             // expected values still hold once the files are refreshed.
             write_safetensors(model.files[1], {{"fused.1", {16, 3}, 11}, {"extra", {4}, 99}});
         },
         [](InjectingManager& m, const TinyModel&) { EXPECT_TRUE(m.refresh_files()); },
         "model source changed; refresh it before execution"},
    };
    for (const Case& c : cases) {
        // The model is written anew for each case because one of them rewrites a file.
        const TinyModel model;
        ParamSet p;
        add_tiny_params(p);
        InjectingManager m;
        m.enable_mmap = true;  // mapped blocks are new blocks too
        ASSERT_TRUE(model.add_to(m));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, p.tensors, ModelManager::RESIDENCY_RESIDENT,
                                             cpu.get(), cpu.get()));
        c.inject(m, model);
        std::vector<ggml_tensor*> all;
        for (const auto& [name, t] : p.tensors) {
            all.push_back(t);
        }
        {
            RunnerLogCapture log;
            EXPECT_FALSE(m.prepare_params(all)) << c.what;
            if (!c.message.empty()) {
                EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.what << "\n" << log.dump();
            }
        }
        EXPECT_TRUE(m.params_blocks.empty()) << c.what;
        for (const auto& [name, t] : p.tensors) {
            EXPECT_EQ(t->data, nullptr) << c.what << ": " << name;
            EXPECT_EQ(t->buffer, nullptr) << c.what << ": " << name;
            EXPECT_FALSE(m.state_of(t)->loaded) << c.what << ": " << name;
            EXPECT_EQ(m.state_of(t)->active_count, 0) << c.what << ": " << name;
        }
        // Mended, the same manager loads and pins everything.
        c.mend(m, model);
        ASSERT_TRUE(m.prepare_params(all)) << c.what;
        for (const auto& [name, values] : TinyModel::expected()) {
            EXPECT_TRUE(same_floats(tensor_values(p.tensors.at(name)), values)) << c.what << ": " << name;
            EXPECT_EQ(m.state_of(p.tensors.at(name))->active_count, 1) << c.what << ": " << name;
        }
        m.release_compute_backend_params(all);
    }
}

// Both weights come from the same file with mapping switched on; the file id given at registration
// is what sets them apart.
TEST(Loading, TensorsOfOneFileAreReadThroughThatFileAndNeverMapped) {
    const TinyModel model;
    ggml_backend_ptr cpu = cpu_backend();
    ParamSet p;
    ggml_tensor* w = p.add("w1", {16, 8});
    ggml_tensor* b = p.add("b1", {8});
    InjectingManager m;
    m.enable_mmap = true;
    uint64_t id = 0;
    ASSERT_TRUE(m.add_file(model.files[0], "", &id, false));
    // An id of 0 stands for a read not tied to one file, so a file's own id has to differ from it.
    ASSERT_NE(id, 0u);
    // The id passed near the end binds w1 to that file, while b1 below is registered without one.
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_LORA, {{"w1", w}}, ModelManager::RESIDENCY_RESIDENT, cpu.get(),
                                         cpu.get(), nullptr, false, false, nullptr, id, VERSION_SD1));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, {{"b1", b}}, ModelManager::RESIDENCY_RESIDENT, cpu.get(),
                                         cpu.get()));
    ASSERT_TRUE(m.validate_registered_tensors());
    ASSERT_TRUE(m.load_all_params_eagerly());
    EXPECT_FALSE(is_mapped(m, w));
    EXPECT_TRUE(is_mapped(m, b));
    // One read per file id is expected, the general one with 0 first and then that of the file.
    // The general read takes place although b1 itself is mapped.
    EXPECT_EQ(m.file_ids_read, (std::vector<uint64_t>{0, id}));
    EXPECT_TRUE(same_floats(tensor_values(w), expected_values(2, 128)));
}

// Before a decode in RAM the engine frees the text encoders' idle weights: only whole RAM buffers
// of that component whose weights the files give back unchanged go, and the next use reads the same
// values again into resident storage.
TEST(Loading, IdleHostWeightsOfAComponentAreFreedAndReadAgain) {
    const TinyModel model;
    ggml_backend_ptr cpu = cpu_backend();
    const auto expected = TinyModel::expected();
    struct Case {
        const char* what;
        bool mmap;
        // An eager load puts the weights of both components into one block; otherwise each
        // component is loaded by its own call and gets its own.
        bool eager;                                           // one block for both components
        std::function<void(ModelManager&, ParamSet&)> setup;  // after loading
        bool freed;
    };
    // Each refusal breaks one condition: w1 stays pinned because its prepare_params is not
    // followed by a release, a lora_generation of 0 marks b1 as changed by a LoRA so the file no
    // longer gives its value back, a mapping is not a RAM buffer, and the shared block also holds
    // fused.
    const Case cases[] = {
        {"idle weights in their own buffer", false, false, [](ModelManager&, ParamSet&) {}, true},
        {"a weight in use keeps the buffer", false, false,
         [](ModelManager& m, ParamSet& p) { EXPECT_TRUE(m.prepare_params({p.tensors.at("w1")})); }, false},
        {"a merged LoRA keeps the buffer", false, false,
         [](ModelManager& m, ParamSet& p) { m.state_of(p.tensors.at("b1"))->lora_generation = 0; }, false},
        {"mappings stay", true, false, [](ModelManager&, ParamSet&) {}, false},
        {"a buffer shared with the diffusion weights stays", false, true, [](ModelManager&, ParamSet&) {}, false},
    };
    for (const Case& c : cases) {
        ParamSet p;
        add_tiny_params(p);
        ModelManager m;
        m.enable_mmap = c.mmap;
        ASSERT_TRUE(model.add_to(m));
        const std::map<std::string, ggml_tensor*> text{
            {"emb", p.tensors.at("emb")}, {"w1", p.tensors.at("w1")}, {"b1", p.tensors.at("b1")}};
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_CONDITIONER, text, ModelManager::RESIDENCY_RESIDENT, cpu.get(),
                                             cpu.get()));
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, {{"fused", p.tensors.at("fused")}},
                                             ModelManager::RESIDENCY_RESIDENT, cpu.get(), cpu.get()));
        ASSERT_TRUE(m.validate_registered_tensors());
        if (c.eager) {
            ASSERT_TRUE(m.load_all_params_eagerly());
        } else {
            const DeviceResidencyManager::TensorList all{p.tensors.at("emb"), p.tensors.at("w1"), p.tensors.at("b1")};
            ASSERT_TRUE(m.prepare_params(all));
            // The release only drops the pins; the weights stay loaded, which makes them idle and
            // open to freeing.
            m.release_compute_backend_params(all);
            ASSERT_TRUE(m.prepare_params({p.tensors.at("fused")}));
            m.release_compute_backend_params({p.tensors.at("fused")});
        }
        c.setup(m, p);
        const size_t freed = m.release_idle_host_params(COMPONENT_CONDITIONER);
        EXPECT_EQ(freed != 0, c.freed) << c.what;
        for (const auto& [name, t] : p.tensors) {
            const bool text_weight = name != "fused";
            EXPECT_EQ(m.state_of(t)->loaded, !(c.freed && text_weight)) << c.what << ": " << name;
            // Residency must survive the freeing, so that the next use brings the weights back as
            // resident ones.
            EXPECT_EQ(m.state_of(t)->residency, ModelManager::RESIDENCY_RESIDENT) << c.what << ": " << name;
        }
        if (c.freed) {
            EXPECT_EQ(p.tensors.at("w1")->data, nullptr) << c.what;
            // The weight emb has 32 values of 2 bytes, w1 128 of 4 and b1 8 of 4: 64 + 512 + 32 =
            // 608 bytes. Padding may add to that, hence the lower bound.
            EXPECT_GE(freed, size_t(32 * 2 + 128 * 4 + 8 * 4)) << c.what;
            // Nothing of the diffusion component is freed by a request for it while it is in use.
            ASSERT_TRUE(m.prepare_params({p.tensors.at("fused")}));
            EXPECT_EQ(m.release_idle_host_params(COMPONENT_DIFFUSION), 0u) << c.what;
            m.release_compute_backend_params({p.tensors.at("fused")});
        }
        // Where the buffer was freed this reads the files again; in the other cases the weights
        // are still there, and the values must be the same either way.
        ASSERT_TRUE(m.prepare_params({p.tensors.at("emb"), p.tensors.at("w1"), p.tensors.at("b1")})) << c.what;
        for (const auto& [name, values] : expected) {
            EXPECT_TRUE(same_floats(tensor_values(p.tensors.at(name)), values)) << c.what << ": " << name;
        }
    }
}

TEST(Loading, ConsumingOperationChoosesTheBuffer) {
    const TinyModel model;
    FakeDevice device({.name = "FAKE0", .refuse_get_rows = true});
    ggml_backend_ptr fake = device.make_backend();
    struct Case {
        ggml_op op;
        ggml_backend_buffer_type_t expected;  // null: refused
    };
    // Without a named operation the weight goes to the params backend's buffer type. GET_ROWS is
    // refused there and falls back to the CPU's. For MUL_MAT the manager is expected to find none,
    // and the load must fail.
    const Case cases[] = {
        {GGML_OP_NONE, device.buffer_type()},
        {GGML_OP_GET_ROWS, ggml_backend_cpu_buffer_type()},
        {GGML_OP_MUL_MAT, nullptr},
    };
    for (const Case& c : cases) {
        ParamSet p;
        ggml_tensor* emb = p.add("emb", {8, 4}, GGML_TYPE_F16);
        ModelManager m;
        ASSERT_TRUE(model.add_to(m));
        const std::map<ggml_tensor*, ggml_op> ops{{emb, c.op}};
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_CONDITIONER, {{"emb", emb}}, ModelManager::RESIDENCY_RESIDENT,
                                             fake.get(), fake.get(), nullptr, false, false, &ops));
        RunnerLogCapture log;
        EXPECT_EQ(m.params_buffer_type_for(*m.state_of(emb)), c.expected) << ggml_op_name(c.op);
        EXPECT_EQ(m.load_all_params_eagerly(), c.expected != nullptr) << ggml_op_name(c.op);
        if (c.expected == nullptr) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR,
                                         "model manager has no compatible buffer for tensor 'emb' used by MUL_MAT"))
                << log.dump();
            EXPECT_TRUE(m.params_blocks.empty());
        } else {
            EXPECT_EQ(ggml_backend_buffer_get_type(emb->buffer), c.expected);
            EXPECT_TRUE(same_floats(tensor_values(emb), TinyModel::expected().at("emb")));
        }
    }
}

}  // namespace

// One-byte float weights kept one byte a value (I8 tensors marked with the kind): a whole record and
// one stored as three parts in three files come in as the files' bytes, from buffers and mappings.
TEST(Loading, Fp8WeightsKeptAsStoredBytesWholeAndInParts) {
    TempDir dir;
    const std::vector<std::string> files{dir.file("a.safetensors"), dir.file("b.safetensors"),
                                         dir.file("c.safetensors")};
    // Finite E4M3 bytes (0x7F / 0xFF are NaN).
    auto bytes_of = [](int seed, int64_t n) {
        std::vector<uint8_t> b(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) {
            // The mask clears bit 3, which both NaN patterns have set, so neither can occur. For
            // seed 1 and i 0, the sum 31 is 0x1F and becomes 0x17.
            b[static_cast<size_t>(i)] = static_cast<uint8_t>((seed * 31 + i * 7) & 0xF7);
        }
        return b;
    };
    auto write = [](const std::string& path, const std::vector<std::pair<std::string, std::vector<int64_t>>>& records,
                    const std::vector<std::vector<uint8_t>>& data) {
        nlohmann::json header = nlohmann::json::object();
        std::string body;
        for (size_t r = 0; r < records.size(); ++r) {
            // Offsets count from the start of the data, not of the file, and the end is exclusive:
            // in the first file w gets 0 to 128 and fused 128 to 160.
            const size_t begin = body.size();
            body.append(reinterpret_cast<const char*>(data[r].data()), data[r].size());
            const auto& ne = records[r].second;
            // ggml lists the fastest dimension first and safetensors the slowest, so {16, 8} is
            // written as [8, 16].
            header[records[r].first] = {{"dtype", "F8_E4M3"},
                                        {"shape", std::vector<int64_t>(ne.rbegin(), ne.rend())},
                                        {"data_offsets", {begin, body.size()}}};
        }
        std::string text = header.dump();
        // Trailing spaces are valid after JSON and bring the header to a multiple of 8, so with
        // the 8 length bytes the data starts on an 8-byte boundary.
        while (text.size() % 8 != 0) {
            text += ' ';
        }
        std::string file(8, '\0');
        const uint64_t n = text.size();
        std::memcpy(file.data(), &n, 8);
        file += text + body;
        // Binary mode keeps bytes such as 0x0A from being translated. The temporary stream closes
        // the file at the end of the statement, before the manager opens it.
        std::ofstream(path, std::ios::binary).write(file.data(), static_cast<std::streamsize>(file.size()));
    };
    write(files[0], {{"w", {16, 8}}, {"fused", {16, 2}}}, {bytes_of(1, 128), bytes_of(10, 32)});
    write(files[1], {{"fused.1", {16, 3}}}, {bytes_of(11, 48)});
    write(files[2], {{"fused.2", {16, 1}}}, {bytes_of(12, 16)});
    std::vector<uint8_t> fused = bytes_of(10, 32);
    for (auto [seed, n] : {std::pair{11, 48}, std::pair{12, 16}}) {
        const std::vector<uint8_t> part = bytes_of(seed, n);
        fused.insert(fused.end(), part.begin(), part.end());
    }
    ggml_backend_ptr cpu = cpu_backend();
    for (bool mmap : {false, true}) {
        ParamSet p;
        // The tensor's ggml type is I8, and the mark alone says that its bytes are E4M3 floats, so
        // it is set before registration.
        ASSERT_TRUE(tavrin_tensor_mark_fp8(p.add("w", {16, 8}, GGML_TYPE_I8), GGML_TYPE_F8_E4M3));
        ASSERT_TRUE(tavrin_tensor_mark_fp8(p.add("fused", {16, 6}, GGML_TYPE_I8), GGML_TYPE_F8_E4M3));
        ModelManager m;
        m.enable_mmap = mmap;
        for (const std::string& f : files) {
            ASSERT_TRUE(m.add_file(f, "", nullptr, false));
        }
        ASSERT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, p.tensors, ModelManager::RESIDENCY_RESIDENT,
                                             cpu.get(), cpu.get()));
        ASSERT_TRUE(m.validate_registered_tensors());
        RunnerLogCapture log;
        ASSERT_TRUE(m.load_all_params_eagerly()) << "mmap " << mmap << "\n" << log.dump();
        for (const auto& [name, want] :
             {std::pair{std::string("w"), bytes_of(1, 128)}, std::pair{std::string("fused"), fused}}) {
            const ggml_tensor* t = p.tensors.at(name);
            std::vector<uint8_t> got(ggml_nbytes(t));
            // The bytes are compared as stored, with no conversion to float in between: 128 of
            // them for w and 96 for fused.
            ggml_backend_tensor_get(t, got.data(), 0, got.size());
            EXPECT_EQ(got, want) << "mmap " << mmap << ": " << name;
        }
    }
}
