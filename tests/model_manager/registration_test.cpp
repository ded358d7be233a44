// Registration, validation against the model-file records, and unregistration of whole blocks.
#include <functional>

#include "model_manager_test_util.h"

namespace {

// Returns a set so that comparisons do not depend on registration order. A set also hides
// duplicates, so callers check the size of tensor_index as well.
std::set<std::string> registered_names(const ModelManager& m) {
    std::set<std::string> names;
    for (const auto& s : m.tensor_states) {
        names.insert(s->name);
    }
    return names;
}

// Each case runs one refused call on a new manager, then compares the log, the names left
// registered and the byte total. Names from an earlier successful call must survive; names from
// the refused call must not, even those that were valid.
TEST(Registration, RefusalsRegisterNothingOfTheCall) {
    ggml_backend_ptr cpu = cpu_backend();
    struct Case {
        const char* what;
        // Makes the refused call (after any earlier registration); returns its result.
        std::function<bool(ModelManager&, ParamSet&, size_t*)> call;
        std::string message;
        std::set<std::string> registered;
        size_t counted_bytes;
    };
    // The map is ordered by name, which fixes the entry that gets reported: with a and b on one
    // tensor, a is taken first and b is the one refused.
    const auto reg = [&](ModelManager& m, const std::map<std::string, ggml_tensor*>& map, size_t* total,
                         ModelComponent c = COMPONENT_DIFFUSION) {
        return m.register_param_tensors(c, map, ModelManager::RESIDENCY_RESIDENT, cpu.get(), cpu.get(), total);
    };
    const Case cases[] = {
        {"two names for one tensor",
         [&](ModelManager& m, ParamSet& p, size_t* total) {
             // Four floats make 16 bytes. The tensor appears under two names but is counted once,
             // so the expected total is 16 and not 32.
             ggml_tensor* t = p.add("x", {4});
             return reg(m, {{"a", t}, {"b", t}}, total);
         },
         "model manager tensor name 'b' is already registered",
         {},
         16},
        {"a tensor registered by an earlier call",
         [&](ModelManager& m, ParamSet& p, size_t* total) {
             ggml_tensor* t = p.add("x", {4});
             EXPECT_TRUE(reg(m, {{"a", t}}, nullptr));
             // c is valid and sorts before z, so it is handled before the refusal and has to be
             // undone. Both tensors are counted, 16 + 16 = 32, while the earlier call passed a
             // null total and adds nothing.
             return reg(m, {{"c", p.add("y", {4})}, {"z", t}}, total);
         },
         "model manager tensor name 'z' is already registered",
         {"a"},
         32},
        {"the component count",
         [&](ModelManager& m, ParamSet& p, size_t* total) {
             // COMPONENT_COUNT is not a component. This check comes ahead of the byte count, so
             // the total stays 0.
             return reg(m, {{"a", p.add("x", {4})}}, total, COMPONENT_COUNT);
         },
         "model manager tensor component is invalid",
         {},
         0},
    };
    for (const Case& c : cases) {
        ParamSet p;
        ModelManager m;
        size_t total = 0;
        RunnerLogCapture log;
        EXPECT_FALSE(c.call(m, p, &total)) << c.what;
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.what << "\n" << log.dump();
        EXPECT_EQ(registered_names(m), c.registered) << c.what;
        // The index from tensor to state must shrink together with the list of states; a leftover
        // entry would make a later registration of that tensor fail.
        EXPECT_EQ(m.tensor_index.size(), c.registered.size()) << c.what;
        EXPECT_EQ(total, c.counted_bytes) << c.what << ": the estimate is counted before anything is examined";
    }

    // A null entry is skipped; names are given to the tensors.
    ParamSet p;
    ModelManager m;
    ggml_tensor* t = p.add("x", {4});
    // The tensor was created as x and is renamed to its key, w. The null entry neither fails the
    // call nor leaves a state behind.
    EXPECT_TRUE(reg(m, {{"n", nullptr}, {"w", t}}, nullptr));
    EXPECT_EQ(registered_names(m), std::set<std::string>{"w"});
    EXPECT_STREQ(t->name, "w");
    // A new state starts at the largest value and not at 0, so it cannot be mistaken for one that
    // already matches generation 0.
    EXPECT_EQ(m.state_of(t)->lora_generation, UINT64_MAX);
}

// Each case registers one tensor and validates it against the records of its files. Validation
// needs shapes only, so the backends are null and no weight is loaded.
TEST(Validation, RecordsAgainstTensorShapes) {
    struct Case {
        const char* what;
        std::string name;
        std::vector<int64_t> shape;
        std::vector<std::vector<FileTensor>> files;  // one list of records per model file
        ModelComponent component;
        std::string message;  // empty: validates
    };
    // Parts are joined along the second dimension in the order w, w.1, w.2. Rows 2 + 2 + 4 fill
    // the 8 of {16, 8}, so a w.3 would start at row 8, past the end. Two parts of 2 rows give the
    // reported [16, 4]. For the LoRA case 2 + 6 would fit, but the parts are not joined, so the
    // shape reported is that of w alone, [16, 2].
    const Case cases[] = {
        {"no record",
         "w",
         {4, 8},
         {{{"other", {4}, 1}}},
         COMPONENT_DIFFUSION,
         "Diffusion model tensor 'w' not in model metadata"},
        {"transposed record",
         "w",
         {4, 8},
         {{{"w", {8, 4}, 1}}},
         COMPONENT_VAE,
         "VAE tensor 'w' has wrong shape in model metadata: got [8, 4, 1, 1], expected [4, 8, 1, 1]"},
        {"three parts from three files",
         "w",
         {16, 8},
         {{{"w", {16, 2}, 1}}, {{"w.1", {16, 2}, 2}}, {{"w.2", {16, 4}, 3}}},
         COMPONENT_DIFFUSION,
         ""},
        {"a fourth part past the end",
         "w",
         {16, 8},
         {{{"w", {16, 2}, 1}}, {{"w.1", {16, 2}, 2}}, {{"w.2", {16, 4}, 3}, {"w.3", {16, 1}, 4}}},
         COMPONENT_DIFFUSION,
         "invalid tensor part 'w.3' for 'w'"},
        {"a part of another width",
         "w",
         {16, 8},
         {{{"w", {16, 2}, 1}, {"w.1", {8, 4}, 2}}},
         COMPONENT_DIFFUSION,
         "incompatible tensor part 'w.1' for 'w'"},
        {"parts short of the whole",
         "w",
         {16, 8},
         {{{"w", {16, 2}, 1}, {"w.1", {16, 2}, 2}}},
         COMPONENT_DIFFUSION,
         "Diffusion model tensor 'w' has wrong shape in model metadata: got [16, 4, 1, 1], expected [16, 8, 1, 1]"},
        {"a LoRA tensor is never assembled",
         "w",
         {16, 8},
         {{{"w", {16, 2}, 1}, {"w.1", {16, 6}, 2}}},
         COMPONENT_LORA,
         "LoRA tensor 'w' has wrong shape in model metadata: got [16, 2, 1, 1]"},
        {"the schedule may be missing", "model.alphas_cumprod", {1000}, {{{"other", {4}, 1}}}, COMPONENT_DIFFUSION, ""},
        {"so may the last CLIP layer",
         "cond_stage_model.transformer.text_model.encoder.layers.23.mlp.fc1.weight",
         {8},
         {{{"other", {4}, 1}}},
         COMPONENT_CONDITIONER,
         ""},
        {"an ignored prefix",
         "text_encoders.llm.lm_head.weight",
         {8},
         {{{"other", {4}, 1}}},
         COMPONENT_CONDITIONER,
         ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        ParamSet p;
        ModelManager m;
        // One add_file call per inner list, in order, so the parts of a weight can come from
        // different files of the same manager.
        for (size_t i = 0; i < c.files.size(); ++i) {
            const std::string path = dir.file("part" + std::to_string(i) + ".safetensors");
            write_safetensors(path, c.files[i]);
            ASSERT_TRUE(m.add_file(path, "", nullptr, false)) << c.what;
        }
        // Set for every case, but only the lm_head weight starts with this prefix; the others are
        // validated as usual.
        m.set_common_ignore_tensors({"text_encoders.llm.lm_head."});
        ggml_tensor* t = p.add(c.name, c.shape);
        ASSERT_TRUE(
            m.register_param_tensors(c.component, {{c.name, t}}, ModelManager::RESIDENCY_RESIDENT, nullptr, nullptr));
        // Capture begins after registration, so the messages searched are those of the validation.
        RunnerLogCapture log;
        EXPECT_EQ(m.validate_registered_tensors(), c.message.empty()) << c.what;
        // The flag also turns true for tensors that are allowed to have no record, so validated
        // does not mean that the files contain the weight.
        EXPECT_EQ(m.state_of(t)->validated, c.message.empty()) << c.what;
        if (!c.message.empty()) {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << c.what << "\n" << log.dump();
        }
    }
}

TEST(Validation, EveryFailureIsReportedInOneWalk) {
    TempDir dir;
    // The file has no a, and its b has 2 elements where 4 are registered. That gives two kinds of
    // failure, and the message for b shows that the walk went on after a.
    write_safetensors(dir.file("m.safetensors"), {{"b", {2}, 1}});
    ParamSet p;
    ModelManager m;
    ASSERT_TRUE(m.add_file(dir.file("m.safetensors"), "", nullptr, false));
    ASSERT_TRUE(m.register_param_tensors(COMPONENT_VAE, {{"a", p.add("a", {4})}, {"b", p.add("b", {4})}},
                                         ModelManager::RESIDENCY_RESIDENT, nullptr, nullptr));
    RunnerLogCapture log;
    EXPECT_FALSE(m.validate_registered_tensors());
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "VAE tensor 'a' not in model metadata"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "VAE tensor 'b' has wrong shape"));
}

// Two components whose weights share one params buffer.
struct SharedBlock {
    TempDir dir;
    // Serves as both compute and params backend, so weights are used where they were loaded and no
    // staging copy is involved.
    ggml_backend_ptr cpu = cpu_backend();
    ParamSet p;  // outlives the manager, as a runner's weights outlive their registration
    ModelManager m;
    ggml_tensor *a = nullptr, *b = nullptr, *c = nullptr;

    SharedBlock() {
        // As floats these take 256 bytes for a, 64 for b and 512 for c. The seeds 1, 2 and 3 are
        // what the value checks after a reload refer to.
        write_safetensors(dir.file("model.safetensors"), {{"a", {16, 4}, 1}, {"b", {16}, 2}, {"c", {16, 8}, 3}});
        EXPECT_TRUE(m.add_file(dir.file("model.safetensors"), "", nullptr, false));
        a = p.add("a", {16, 4});
        b = p.add("b", {16});
        c = p.add("c", {16, 8});
        EXPECT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, {{"a", a}, {"b", b}},
                                             ModelManager::RESIDENCY_RESIDENT, cpu.get(), cpu.get()));
        EXPECT_TRUE(m.register_param_tensors(COMPONENT_VAE, {{"c", c}}, ModelManager::RESIDENCY_RESIDENT, cpu.get(),
                                             cpu.get()));
        EXPECT_TRUE(m.validate_registered_tensors());
        EXPECT_TRUE(m.load_all_params_eagerly());
        EXPECT_EQ(m.params_blocks.size(), 1u) << "one buffer type, one residency: one buffer";
    }
};

// The buffer is freed as one piece, so removing c also takes the storage of a and b. Those two
// keep their registration and return to the unloaded state.
TEST(Unregistration, SharedBlockIsFreedWholeAndItsNeighboursReloadLater) {
    SharedBlock f;
    // c takes 16 * 8 * 4 = 512 bytes, so the total starts at 412. Subtracting 512 from an unsigned
    // value would wrap around, so the manager has to stop at 0.
    size_t total = ggml_nbytes(f.c) - 100;  // less than the component holds: ends at 0, never wraps
    ASSERT_TRUE(f.m.unregister_param_tensors(COMPONENT_VAE, &total));
    EXPECT_EQ(total, 0u);
    EXPECT_TRUE(f.m.params_blocks.empty());
    EXPECT_EQ(f.m.state_of(f.c), nullptr);
    EXPECT_EQ(registered_names(f.m), (std::set<std::string>{"a", "b"}));
    // data and buffer must be cleared as well as the loaded flag, otherwise the tensors would
    // point into the freed buffer.
    for (ggml_tensor* t : {f.a, f.b}) {
        EXPECT_FALSE(f.m.state_of(t)->loaded) << t->name;
        EXPECT_EQ(t->data, nullptr) << t->name;
        EXPECT_EQ(t->buffer, nullptr) << t->name;
    }
    // The neighbours come back on their next use.
    ASSERT_TRUE(f.m.prepare_params({f.a, f.b}));
    // a has 16 * 4 = 64 elements. Matching values show that the weights were read again from the
    // file, since their earlier buffer is gone.
    EXPECT_TRUE(same_floats(tensor_values(f.a), expected_values(1, 64)));
    EXPECT_TRUE(same_floats(tensor_values(f.b), expected_values(2, 16)));
}

TEST(Unregistration, PinnedTensorsBlockIt) {
    SharedBlock f;
    // Pins a alone; b and c stay inactive.
    ASSERT_TRUE(f.m.prepare_params({f.a}));
    struct Case {
        ModelComponent component;
        std::string message;
    };
    // In the first case the pinned tensor belongs to the component being removed. In the second c
    // itself is idle, but freeing its buffer would pull the storage from under a, so the message
    // names a, a tensor of the other component.
    const Case cases[] = {
        {COMPONENT_DIFFUSION, "model manager cannot unregister active Diffusion model tensor 'a'"},
        {COMPONENT_VAE, "model manager cannot unregister VAE while tensor 'a' is active"},
    };
    for (const Case& c : cases) {
        RunnerLogCapture log;
        EXPECT_FALSE(f.m.unregister_param_tensors(c.component, nullptr));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
        // A refusal must change nothing: all three states and the shared block are still there, so
        // the second case starts from the same point as the first.
        EXPECT_EQ(f.m.tensor_states.size(), 3u);
        EXPECT_EQ(f.m.params_blocks.size(), 1u);
    }
    f.m.release_compute_backend_params({f.a});
    // This overload takes tensors instead of a component, so one call can cover weights of both
    // components. It succeeds now because the pin on a was released just before.
    EXPECT_TRUE(f.m.unregister_param_tensors({f.a, f.b, f.c}));
    EXPECT_TRUE(f.m.tensor_states.empty());
    EXPECT_TRUE(f.m.tensor_index.empty());
}

// release_all needs no matching release calls: it resets the pins itself and frees the blocks. The
// tensors stay registered, so their states can still be read afterwards.
TEST(Registration, ReleaseAllFreesEvenPinnedWeights) {
    SharedBlock f;
    ASSERT_TRUE(f.m.prepare_params({f.a, f.c}));
    f.m.release_all();
    EXPECT_TRUE(f.m.params_blocks.empty());
    for (ggml_tensor* t : {f.a, f.b, f.c}) {
        EXPECT_EQ(f.m.state_of(t)->active_count, 0) << t->name;
        EXPECT_FALSE(f.m.state_of(t)->loaded) << t->name;
    }
    // Releasing the weights leaves the switches for segmented compute and prefetch on.
    EXPECT_TRUE(f.m.segmented_compute_enabled());
    EXPECT_TRUE(f.m.prefetch_enabled());
}

TEST(SplitBuffers, TypesAndQualifyingShapes) {
    ggml_backend_ptr cpu = cpu_backend();
    ggml_backend_ptr other = cpu_backend();
    ggml_backend_buffer_type_t buft = ggml_backend_cpu_buffer_type();
    ModelManager m;
    m.set_split_buffer_type(cpu.get(), buft, {{cpu.get(), 0}, {other.get(), 1024}});
    // Layouts are keyed by buffer type, not by backend, so this one-entry layout replaces the
    // two-entry one stored just above. That is where the size of 1 checked below comes from.
    m.set_split_buffer_type(other.get(), buft, {{other.get(), 0}});
    // A null type removes the backend's entry from split_buffer_types. The layout stays because
    // the other backend still uses the same buffer type.
    m.set_split_buffer_type(cpu.get(), nullptr, {});
    EXPECT_EQ(m.split_buffer_types.count(cpu.get()), 0u);
    EXPECT_EQ(m.split_buffer_types.at(other.get()), buft);
    EXPECT_EQ(m.split_buffer_layouts.at(buft).size(), 1u) << "the layout table is left alone";

    ParamSet p;
    struct Case {
        std::vector<int64_t> ne;
        bool qualifies;
    };
    // At a width of 256, 255 rows are too few and 256 are enough. A third dimension of 2 or a
    // single dimension of 4096 rules a tensor out.
    const Case cases[] = {{{256, 255}, false}, {{256, 256}, true}, {{256, 256, 2}, false}, {{4096}, false}};
    for (const Case& c : cases) {
        EXPECT_EQ(ModelManager::tensor_shape_supports_split_buffer(p.add("t", c.ne)), c.qualifies) << c.ne.size();
    }
    // The view has the 256 by 256 shape accepted above but keeps the row stride of its base, 512 *
    // 4 = 2048 bytes, and shares the base's storage. Its shape alone does not make it qualify.
    ggml_tensor* base = p.add("base", {512, 512});
    EXPECT_FALSE(
        ModelManager::tensor_shape_supports_split_buffer(ggml_view_2d(p.ctx(), base, 256, 256, base->nb[1], 0)));
    EXPECT_FALSE(ModelManager::tensor_shape_supports_split_buffer(nullptr));
}

}  // namespace
