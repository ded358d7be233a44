// Keeping the registered tensors' records in step with the catalog: only what changed is dropped.
#include "model_manager_test_util.h"

namespace {

// Two model files: "a" and "b" in the first; "c" and the three records of "q" in the second.
struct Sources {
    // Members are destroyed in reverse order, so the manager goes before the tensors and the
    // backend it was registered with. The two paths are built from dir, which therefore has to
    // come first.
    TempDir dir;
    std::string first = dir.file("first.safetensors");
    std::string second = dir.file("second.safetensors");
    ggml_backend_ptr cpu = cpu_backend();
    ParamSet p;
    ModelManager m;
    std::map<std::string, ggml_tensor*>& t = p.tensors;
    uint64_t first_id = 0;
    uint64_t second_id = 0;

    Sources() {
        write_safetensors(first, {{"a", {64}, 1}, {"b", {64}, 2}});
        write_second({{"c", {64}, 3}, {"q", {16, 1}, 4}, {"q.1", {16, 1}, 5}, {"q.2", {16, 1}, 6}});
        EXPECT_TRUE(m.add_file(first, "", &first_id, false));
        EXPECT_TRUE(m.add_file(second, "", &second_id, false));
        for (const char* n : {"a", "b", "c"}) {
            p.add(n, {64});
        }
        // One tensor of 16x3 stands against three file records of 16x1, so its state collects
        // three sources.
        p.add("q", {16, 3});
        EXPECT_TRUE(m.register_param_tensors(COMPONENT_DIFFUSION, p.tensors, ModelManager::RESIDENCY_RESIDENT,
                                             cpu.get(), cpu.get()));
        // One params block per file, so the files' weights can be dropped apart.
        EXPECT_TRUE(m.prepare_params({t.at("a"), t.at("b")}));
        EXPECT_TRUE(m.prepare_params({t.at("c"), t.at("q")}));
        // prepare_params pins what it loads. Without this release the manager would count as
        // executing and refuse the catalog updates that the tests make.
        m.release_compute_backend_params({t.at("a"), t.at("b"), t.at("c"), t.at("q")});
    }
    // Rewrites the second file with a new modification time.
    void write_second(const std::vector<FileTensor>& tensors) {
        write_safetensors(second, tensors);
        std::filesystem::last_write_time(second, std::filesystem::last_write_time(second) + std::chrono::seconds(2));
    }
    // Valid only for names registered by the constructor: at() throws on an unknown name, and the
    // state is dereferenced unchecked.
    ModelManager::TensorState& s(const char* n) { return *m.state_of(t.at(n)); }
};

// Hands the manager its own catalog and then rescans files nobody touched. The data address is
// compared too, because loaded alone would also be true after a drop and a reload.
TEST(Sources, UnchangedCatalogKeepsEveryWeight) {
    Sources f;
    void* data = f.t.at("q")->data;
    ASSERT_TRUE(f.m.set_loader(f.m.loader));
    ASSERT_TRUE(f.m.refresh_files());
    for (const char* n : {"a", "b", "c", "q"}) {
        EXPECT_TRUE(f.s(n).loaded) << n;
    }
    EXPECT_EQ(f.t.at("q")->data, data);
    EXPECT_EQ(f.s("q").sources.size(), 3u);
}

TEST(Sources, ARewrittenFileDropsOnlyItsWeights) {
    Sources f;
    void* first_data = f.t.at("a")->data;
    // Only the values of "c" change. "q" is written with the same seeds, yet it is dropped below
    // as well, since staleness is judged per file and not per tensor.
    f.write_second({{"c", {64}, 7}, {"q", {16, 1}, 4}, {"q.1", {16, 1}, 5}, {"q.2", {16, 1}, 6}});
    ASSERT_TRUE(f.m.refresh_files());
    for (const char* n : {"a", "b"}) {
        EXPECT_TRUE(f.s(n).loaded) << n;
        EXPECT_TRUE(f.s(n).validated) << n;
    }
    EXPECT_EQ(f.t.at("a")->data, first_data);
    for (const char* n : {"c", "q"}) {
        EXPECT_FALSE(f.s(n).loaded) << n;
        EXPECT_FALSE(f.s(n).validated) << n;
    }
    // Loading again has to read the rewritten file: seed 7 gives the new values of "c", where seed
    // 3 would mean stale data.
    ASSERT_TRUE(f.m.prepare_params({f.t.at("c"), f.t.at("q")}));
    EXPECT_TRUE(same_floats(tensor_values(f.t.at("c")), expected_values(7, 64)));
    f.m.release_compute_backend_params({f.t.at("c"), f.t.at("q")});
    // The record that "c" was reloaded from must carry the same revision that the catalog reports
    // for its file.
    EXPECT_EQ(f.m.source_versions({COMPONENT_DIFFUSION}, f.m.loader).at(f.second_id),
              f.s("c").sources.front().file_revision);
}

// Parts are taken in sequence from the base name. Without "q.1" the sequence stops after "q", so
// "q.2" is not used and 16x1 is left against the expected 16x3. Without "q" itself nothing is
// collected, although two parts remain in the file.
TEST(Sources, PartsFollowTheRecordsThatRemain) {
    Sources f;
    struct Case {
        std::vector<FileTensor> second;
        size_t sources;
        std::string message;
    };
    const Case cases[] = {
        {{{"c", {64}, 3}, {"q", {16, 1}, 4}, {"q.2", {16, 1}, 6}},
         1,
         "Diffusion model tensor 'q' has wrong shape in model metadata: got [16, 1, 1, 1], expected [16, 3, 1, 1]"},
        {{{"c", {64}, 3}, {"q.1", {16, 1}, 5}, {"q.2", {16, 1}, 6}},
         0,
         "Diffusion model tensor 'q' not in model metadata"},
    };
    for (const Case& c : cases) {
        f.write_second(c.second);
        // The refresh succeeds even though "q" can no longer be satisfied; the mismatch is
        // reported only when the tensor is prepared.
        ASSERT_TRUE(f.m.refresh_files());
        EXPECT_EQ(f.s("q").sources.size(), c.sources);
        RunnerLogCapture log;
        EXPECT_FALSE(f.m.prepare_params({f.t.at("q")}));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, c.message)) << log.dump();
    }
}

TEST(Sources, CatalogStaysWhileAnythingRuns) {
    Sources f;
    f.write_second({{"c", {64}, 7}});
    // A copy is refreshed, so the manager's own catalog stays as it was until set_loader accepts
    // the new one.
    ModelLoader changed = f.m.loader;
    ASSERT_TRUE(tavrin::loader_access::refresh_files(changed, true));
    const size_t records = tavrin::loader_access::catalog(f.m.loader).size();
    // A refusal has to change nothing: the record count stays the same and "c" stays loaded,
    // although its file has already been rewritten.
    const auto refused = [&]() {
        RunnerLogCapture log;
        EXPECT_FALSE(f.m.set_loader(changed));
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "cannot update model sources during execution"));
        EXPECT_EQ(tavrin::loader_access::catalog(f.m.loader).size(), records);
        EXPECT_TRUE(f.s("c").loaded);
    };
    // Two things block an update, each tried alone: a registered workspace reclaimer, even one
    // that frees nothing, and a pinned tensor. Each is removed before the next attempt, so that
    // each refusal has a single cause.
    f.m.set_workspace_reclaimer(1, [] { return false; });
    refused();
    f.m.remove_runtime_owner(1);
    ASSERT_TRUE(f.m.prepare_params({f.t.at("a")}));
    refused();
    f.m.release_compute_backend_params({f.t.at("a")});
    EXPECT_TRUE(f.m.set_loader(changed));
    // The records of "a", "b" and "c" are left, as the rewritten second file no longer holds "q"
    // or its parts.
    EXPECT_EQ(tavrin::loader_access::catalog(f.m.loader).size(), 3u);
}

TEST(Sources, AChangedLoraFileRedoesOnlyMergedWeights) {
    Sources f;
    const std::string lora = f.dir.file("lora.safetensors");
    write_safetensors(lora, {{"lora.a.lora_up", {4}, 9}});
    ModelLoader with_lora = f.m.loader;
    uint64_t lora_id = 0;
    ASSERT_TRUE(tavrin::loader_access::add_file(with_lora, lora, "", &lora_id, false, ModelLoader::FILE_SCOPE_LORA));
    ASSERT_TRUE(f.m.set_loader(with_lora));
    EXPECT_TRUE(f.s("a").loaded) << "adding a LoRA file changes no model record";
    // No merge is run. The spec goes straight into the manager with the file's current revision,
    // so that only the rewrite below makes it out of date.
    ModelManager::LoraSpec spec;
    spec.path = lora;
    spec.file_id = lora_id;
    spec.revision = tavrin::loader_access::file_revision(f.m.loader, lora_id);
    f.m.loras.push_back(spec);
    f.s("a").lora_generation = f.m.lora_generation;  // as if a LoRA had been merged into "a"

    write_safetensors(lora, {{"lora.a.lora_up", {4}, 10}});
    // The new file has the same size as the old one, and a coarse filesystem clock could give both
    // the same time; the added seconds make the times differ.
    std::filesystem::last_write_time(lora, std::filesystem::last_write_time(lora) + std::chrono::seconds(2));
    const uint64_t generation = f.m.lora_generation;
    ASSERT_TRUE(f.m.refresh_files());
    EXPECT_FALSE(f.s("a").loaded) << "its merged difference is stale";
    EXPECT_FALSE(f.s("b").loaded) << "it shares a's buffer, which is dropped whole";
    // "c" was loaded into the other params block, so dropping the block of "a" and "b" does not
    // reach it.
    EXPECT_TRUE(f.s("c").loaded);
    EXPECT_EQ(f.m.lora_generation, generation + 1);
    EXPECT_EQ(f.m.loras.front().revision, tavrin::loader_access::file_revision(f.m.loader, lora_id));
}

TEST(Sources, SizesOfComponents) {
    Sources f;
    ParamSet more;
    ggml_tensor* v = more.add("v", {10});
    // "v" is in neither file; registration and the size queries work without a record. The last
    // argument ties it to the first file, which is why source_versions reports that file alone.
    ASSERT_TRUE(f.m.register_param_tensors(COMPONENT_VAE, {{"v", v}}, ModelManager::RESIDENCY_RESIDENT, f.cpu.get(),
                                           f.cpu.get(), nullptr, false, false, nullptr, f.first_id));
    // Plain tensor bytes without alignment: "a", "b" and "c" have 64 floats or 256 bytes each and
    // "q" has 192, which makes 960. The ten floats of "v" bring it to 1000.
    EXPECT_EQ(f.m.registered_params_size({COMPONENT_DIFFUSION}), 3 * 256u + 16 * 3 * 4u);
    EXPECT_EQ(f.m.registered_params_size({COMPONENT_DIFFUSION, COMPONENT_VAE}), 3 * 256u + 16 * 3 * 4u + 40u);
    const std::map<uint64_t, uint64_t> versions = f.m.source_versions({COMPONENT_VAE}, f.m.loader);
    EXPECT_EQ(
        versions,
        (std::map<uint64_t, uint64_t>{{f.first_id, tavrin::loader_access::file_revision(f.m.loader, f.first_id)}}));
    // "more" owns "v" and is destroyed before the fixture, so the manager has to let go of the
    // tensor first.
    f.m.unregister_param_tensors(COMPONENT_VAE, nullptr);
}

}  // namespace
