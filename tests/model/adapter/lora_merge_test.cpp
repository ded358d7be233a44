// Merged LoRAs: every kind and scale rule against NumPy, PEFT's own merge_and_unload of LoRAs in
// the kohya and PEFT layouts, fused weights, multipliers, several LoRAs, and the configuration
// rules of the residency manager (unchanged lists, changes, refused changes, unreadable files).
#include <limits>

#include "lora_test_util.h"

namespace {

using lora_test::fixture;
using lora_test::max_rel_error;
using lora_test::ModelUnderLora;

// Every weight of the expected file against the merged one.
void expect_merged(const std::map<std::string, std::vector<float>>& got, const std::string& expected_file,
                   double tolerance) {
    // The expected file decides what is compared: a merged weight it does not list goes unchecked.
    test::FixtureFile expected(expected_file);
    const std::vector<std::string> names = expected.names();
    // Without this a file with no tensors would pass with nothing compared. A failed ASSERT here
    // leaves only this helper, and the calling test goes on.
    ASSERT_FALSE(names.empty());
    for (const std::string& name : names) {
        ASSERT_TRUE(got.count(name)) << name;
        EXPECT_LT(max_rel_error(got.at(name), expected.get(name).values), tolerance) << name;
    }
}

// Setting the list only records the configuration; the merge happens when the weights are
// prepared. Values are therefore read first, and the log and the report are checked after that.
TEST(LoraMerge, EveryKindAndScaleRuleMatchesNumpy) {
    RunnerLogCapture log;
    ModelUnderLora model(fixture("kinds_base.safetensors"));
    ASSERT_TRUE(model.manager->set_loras({model.spec(fixture("kinds_lora.safetensors"))}, VERSION_SD1));
    const auto merged = model.prepared_values();
    expect_merged(merged, "lora/kinds_expected.safetensors", 1e-5);

    // Six of eight output rows: padded with zeros. Four inputs for five: skipped, reported once.
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "pad for net.lin8.weight"));
    // The refused LoRA does not fail the preparation. Both of its factors must show up as skipped
    // in the report, while the other weights are merged as usual.
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "skip incompatible LoRA tensor |net.lin9.weight|"));
    const auto reports = model.manager->report_lora_application();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].skipped,
              (std::set<std::string>{"lora.net.lin9.weight.lora_down", "lora.net.lin9.weight.lora_up"}));
    // Unused: the alpha of net.lin2, whose ".scale" wins.
    EXPECT_EQ(reports[0].applied.size() + reports[0].skipped.size() + 1, reports[0].tensors);
    EXPECT_EQ(reports[0].applied.count("lora.net.lin2.weight.alpha"), 0u);
    // The counts add up as 39 applied + 2 skipped + 1 unused = 42. A tensor that was read but not
    // needed is in neither set, so applied and skipped alone need not reach the total.
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_INFO, "kinds_lora.safetensors': 39 of 42 tensors applied, 2 incompatible"))
        << log.dump();
}

// Weights loaded in RAM and staged on another device (a loopback RPC server): the merge runs
// there, and a staged copy that is dropped and staged again gets the LoRA again.
TEST(LoraMerge, StagedWeightsOnAnotherDeviceAreMergedAgainAfterEviction) {
    // The model gets only a raw pointer to the device. Declaring the device first makes it outlive
    // the model, since locals are destroyed in reverse order.
    ggml_backend_ptr device = rpc_backend(0);
    ASSERT_NE(device, nullptr);
    ModelUnderLora model(fixture("kinds_base.safetensors"), COMPONENT_DIFFUSION, device.get());
    ASSERT_TRUE(model.manager->set_loras({model.spec(fixture("kinds_lora.safetensors"))}, VERSION_SD1));
    expect_merged(model.prepared_values(), "lora/kinds_expected.safetensors", 1e-5);
    std::vector<ggml_tensor*> list;
    for (const auto& [name, t] : model.params.tensors) {
        list.push_back(t);
    }
    // The staged copy outlives the preparation that made it, so it takes an explicit eviction to
    // drop it.
    EXPECT_TRUE(model.manager->state_of(list[0])->staged);
    model.manager->evict_compute_backend_params(list);
    EXPECT_FALSE(model.manager->state_of(list[0])->staged);
    // UINT64_MAX means that no configuration is merged into the weight. If eviction kept the old
    // generation, the next preparation would take the freshly staged file values for merged ones
    // and leave the LoRA out.
    EXPECT_EQ(model.manager->state_of(list[0])->lora_generation, UINT64_MAX);
    expect_merged(model.prepared_values(), "lora/kinds_expected.safetensors", 1e-5);
}

// A graph segment merges the LoRA into its own weights only, each weight once per configuration.
TEST(LoraMerge, OnlyTheWeightsAGraphPreparesAreMergedOnce) {
    ModelUnderLora model(fixture("kinds_base.safetensors"));
    ModelManager& mm = *model.manager;
    ASSERT_TRUE(mm.set_loras({model.spec(fixture("kinds_lora.safetensors"))}, VERSION_SD1));
    // Only this one weight is prepared, as a graph segment that uses nothing else would do.
    ggml_tensor* lin1 = model.params.tensors.at("net.lin1.weight");
    ASSERT_TRUE(mm.prepare_params({lin1}));
    // Each successful preparation pins its tensors and needs a matching release; while one is
    // pinned, a change of the LoRA list is refused.
    mm.release_compute_backend_params({lin1});
    auto reports = mm.report_lora_application();
    EXPECT_EQ(reports[0].applied, (std::set<std::string>{"lora.net.lin1.weight.alpha", "lora.net.lin1.weight.lora_down",
                                                         "lora.net.lin1.weight.lora_up"}));
    // The total counts the tensors of the whole LoRA file, not just those for the prepared weight.
    EXPECT_EQ(reports[0].tensors, 42u);
    // A merged weight carries the manager's current generation, which is how a later preparation
    // can tell that it needs no second merge. The weight below was not prepared and still has the
    // unmerged mark.
    EXPECT_EQ(mm.state_of(lin1)->lora_generation, mm.lora_generation);
    EXPECT_EQ(mm.state_of(model.params.tensors.at("net.lin2.weight"))->lora_generation, UINT64_MAX);
    // Preparing everything merges the rest; lin1 keeps its single difference.
    expect_merged(model.prepared_values(), "lora/kinds_expected.safetensors", 1e-5);
    // The report adds up over preparations: the 3 tensors of lin1 from the first call and 36 more
    // from the second.
    EXPECT_EQ(mm.report_lora_application()[0].applied.size(), 39u);
}

// Weights split by rows over devices cannot be patched in place: they keep their file values, and
// the warning comes once however many configurations pass. (The CPU's own buffer type stands in
// for the split buffer type here.)
TEST(LoraMerge, RowSplitWeightsKeepTheirFileValuesWithOneWarning) {
    TempDir dir;
    RunnerLogCapture log;
    std::vector<float> w(256 * 256);
    // The weights are multiples of 0.125 from 0 to 2, which floats hold exactly, so the comparison
    // with the file values can be exact.
    for (size_t i = 0; i < w.size(); ++i) {
        w[i] = static_cast<float>(i % 17) * 0.125f;
    }
    lora_test::write_tensors(dir.file("model.safetensors"), {{"net.big.weight", {{256, 256}, w}}});
    // The factors have rank 1, and their product is 0.5 * 0.5 = 0.25 in every element. A merge
    // that did take place would therefore change every weight and could not go unnoticed.
    lora_test::write_tensors(dir.file("lora.safetensors"),
                             {{"net.big.lora_down.weight", {{256, 1}, std::vector<float>(256, 0.5f)}},
                              {"net.big.lora_up.weight", {{1, 256}, std::vector<float>(256, 0.5f)}}});
    ggml_backend_ptr cpu(ggml_backend_cpu_init());
    auto mm = std::make_shared<ModelManager>();
    mm->n_threads = 2;
    ASSERT_TRUE(mm->add_file(dir.file("model.safetensors"), "", nullptr, false));
    mm->set_split_buffer_type(cpu.get(), ggml_backend_cpu_buffer_type(), {{cpu.get(), 1}});
    ParamSet params;
    ggml_tensor* big = params.add("net.big.weight", {256, 256});
    // The tensor is registered with the split flag set, after the split buffer type was given to
    // the manager for this same backend.
    ASSERT_TRUE(mm->register_param_tensors(COMPONENT_DIFFUSION, params.tensors, ModelManager::RESIDENCY_RESIDENT,
                                           cpu.get(), cpu.get(), nullptr, /*use_split_buffer=*/true));
    ASSERT_TRUE(mm->validate_registered_tensors());
    // Two multipliers make two different configurations, so the second round is not taken for an
    // unchanged list and the weight comes up for merging again.
    for (float multiplier : {1.0f, 0.5f}) {
        ModelManager::LoraSpec spec;
        spec.path = dir.file("lora.safetensors");
        spec.multiplier = multiplier;
        ASSERT_TRUE(mm->set_loras({spec}, VERSION_SD1));
        ASSERT_TRUE(mm->prepare_params({big}));
        EXPECT_TRUE(same_floats(tensor_values(big), w));
        // The release has to come before the next round, because a pinned tensor would make the
        // next set_loras fail.
        mm->release_compute_backend_params({big});
    }
    size_t warnings = 0;
    for (const auto& r : log.records) {
        // The comparison yields 0 or 1, so each record with the text adds one to the count.
        warnings += r.text.find("skipping direct lora application to row-split tensors") != std::string::npos;
    }
    EXPECT_EQ(warnings, 1u);
    // `params` is declared after the manager and destroyed before it. Unregistering here makes the
    // manager let go of the tensors while they still exist.
    EXPECT_TRUE(mm->unregister_param_tensors(COMPONENT_DIFFUSION, nullptr));
}

// The factors have no alpha tensor of their own, so their scale has to come from the file's
// metadata. The next test traces such a scale with numbers.
TEST(LoraMerge, MetadataAlphaScalesFactorsWithoutTensorAlpha) {
    ModelUnderLora model(fixture("kinds_meta_base.safetensors"));
    ASSERT_TRUE(model.manager->set_loras({model.spec(fixture("kinds_meta.safetensors"))}, VERSION_SD1));
    expect_merged(model.prepared_values(), "lora/kinds_meta_expected.safetensors", 1e-5);
}

// The alpha is not judged when the list is set, which succeeds in every case here. An unusable one
// shows up only when the weights are prepared.
TEST(LoraMerge, UnusableMetadataAlphaFailsTheLoad) {
    TempDir dir;
    // The first extent varies fastest: the down factor has 5 inputs and rank 4, the up factor rank
    // 4 and 6 outputs. Constant factors give the same difference in every element of the weight.
    const std::map<std::string, lora_test::Values> factors = {
        {"net.lin1.lora_down.weight", {{5, 4}, std::vector<float>(20, 0.25f)}},
        {"net.lin1.lora_up.weight", {{4, 6}, std::vector<float>(24, 0.5f)}},
    };
    struct Case {
        std::string alpha;
        bool ok;
    };
    // The refused texts cover trailing characters, a negative number, values that are not finite,
    // an empty text, and 1e40, which a double can hold but a float, ending near 3.4e38, cannot.
    for (const Case& c : std::vector<Case>{
             {"4", true}, {"4x", false}, {"-1", false}, {"inf", false}, {"nan", false}, {"1e40", false}, {"", false}}) {
        SCOPED_TRACE("alpha '" + c.alpha + "'");
        RunnerLogCapture log;
        const std::string path = dir.file("meta.safetensors");
        lora_test::write_tensors(path, factors, {{"alpha", c.alpha}});
        ModelUnderLora model(fixture("kinds_meta_base.safetensors"));
        ModelManager::LoraSpec spec = model.spec(path);
        // The required flag turns an unusable LoRA into a failed preparation instead of a warning.
        spec.required = true;
        ASSERT_TRUE(model.manager->set_loras({spec}, VERSION_SD1));
        std::vector<ggml_tensor*> list;
        for (const auto& [name, t] : model.params.tensors) {
            list.push_back(t);
        }
        const bool prepared = model.manager->prepare_params(list);
        EXPECT_EQ(prepared, c.ok);
        // Only a preparation that succeeded is released.
        if (prepared) {
            model.manager->release_compute_backend_params(list);
            // 0.25 * 0.5 * 4 inputs, times 4 / rank 4 = 0.5 added to every element.
            const std::vector<float> base =
                test::FixtureFile("lora/kinds_meta_base.safetensors").get("net.lin1.weight").values;
            const std::vector<float> got = tensor_values(model.params.tensors.at("net.lin1.weight"));
            for (size_t i = 0; i < got.size(); ++i) {
                // The comparison allows 4 units in the last place, which leaves room for the
                // rounding of a single addition.
                EXPECT_FLOAT_EQ(got[i], base[i] + 0.5f);
            }
        } else {
            EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "invalid LoRA alpha metadata '" + c.alpha + "'"))
                << log.dump();
        }
    }
}

// PEFT made both LoRAs on a tiny CLIP text model; its merge_and_unload is the reference.
TEST(LoraMerge, PeftLorasInUserLayoutsMergeLikePeft) {
    struct Case {
        const char* lora;
        const char* expected;
    };
    // Each layout gets a model of its own, so nothing merged for the first can carry over into the
    // second.
    for (const Case& c : {Case{"clip_lora_kohya.safetensors", "lora/clip_expected_kohya.safetensors"},
                          Case{"clip_lora_peft.safetensors", "lora/clip_expected_peft.safetensors"}}) {
        SCOPED_TRACE(c.lora);
        ModelUnderLora model(fixture("clip_base.safetensors"), COMPONENT_CONDITIONER);
        ASSERT_TRUE(model.manager->set_loras({model.spec(fixture(c.lora))}, VERSION_SD1));
        const auto merged = model.prepared_values();
        expect_merged(merged, c.expected, 2e-6);
        const auto reports = model.manager->report_lora_application();
        ASSERT_EQ(reports.size(), 1u);
        // Nothing skipped and as many applied as the file holds: together these show that every
        // tensor name of the layout was recognised and led to a weight.
        EXPECT_TRUE(reports[0].skipped.empty());
        EXPECT_EQ(reports[0].applied.size(), reports[0].tensors);
    }
}

// The reference files hold the weights merged at multiplier 1, so subtracting the base weight
// gives the pure difference of each LoRA. Any mix of multipliers can then be predicted from three
// files.
TEST(LoraMerge, MultipliersAndSeveralLorasAddTheirDifferences) {
    const std::vector<float> none = {};
    test::FixtureFile base("lora/clip_base.safetensors");
    test::FixtureFile a("lora/clip_expected_kohya.safetensors");
    test::FixtureFile b("lora/clip_expected_peft.safetensors");
    ModelUnderLora model(fixture("clip_base.safetensors"), COMPONENT_CONDITIONER);
    ModelManager& mm = *model.manager;

    struct Case {
        float ma, mb;  // multiplier of LoRA A and B; NaN leaves it out
    };
    // One model goes through all the cases without being rebuilt, so each case also shows that the
    // differences of the one before are gone. The second case must return to the file's weights
    // right after both LoRAs were merged in full.
    for (const Case& c : {Case{1.0f, 1.0f}, Case{0.0f, NAN}, Case{-0.5f, NAN}, Case{0.75f, 2.0f}}) {
        SCOPED_TRACE(std::to_string(c.ma) + " / " + std::to_string(c.mb));
        std::vector<ModelManager::LoraSpec> specs = {model.spec(fixture("clip_lora_kohya.safetensors"), c.ma)};
        if (!std::isnan(c.mb)) {
            specs.push_back(model.spec(fixture("clip_lora_peft.safetensors"), c.mb));
        }
        ASSERT_TRUE(mm.set_loras(specs, VERSION_SD1));
        const auto merged = model.prepared_values();
        // The names come from the first reference file, so the base file and the second reference
        // must hold the same ones.
        for (const std::string& name : a.names()) {
            const std::vector<float> w = base.get(name).values, da = a.get(name).values, db = b.get(name).values;
            std::vector<float> want(w.size());
            for (size_t i = 0; i < w.size(); ++i) {
                // Both differences are taken from the base weight, not one on top of the other.
                // With w = 1, da = 1.2, db = 0.9 and multipliers 0.75 and 2, the result is 1 +
                // 0.15 - 0.2 = 0.95.
                want[i] = w[i] + c.ma * (da[i] - w[i]) + (std::isnan(c.mb) ? 0.0f : c.mb * (db[i] - w[i]));
            }
            // This holds because the case with multiplier 0 for A leaves B out. A new case with A
            // at 0 and B present would need a different condition.
            if (c.ma == 0.0f) {
                EXPECT_TRUE(same_floats(merged.at(name), w)) << name;  // multiplier 0: the file's weights
            }
            EXPECT_LT(max_rel_error(merged.at(name), want), 1e-5) << name;
        }
    }
    // An empty configuration restores the file weights.
    ASSERT_TRUE(mm.set_loras({}, VERSION_SD1));
    const auto restored = model.prepared_values();
    for (const std::string& name : a.names()) {
        // Equality to the bit means the original values are back; adding a difference and taking
        // it off again in floats could leave rounding errors.
        EXPECT_TRUE(same_floats(restored.at(name), base.get(name).values)) << name;
    }
}

// The second text encoder of SDXL keeps q/k/v in one "in_proj" weight: the kohya q/k/v factors
// land on its parts 0, 1, 2.
TEST(LoraMerge, SplitProjectionsMergeIntoTheFusedWeight) {
    TempDir dir;
    test::FixtureFile base("lora/clip_base.safetensors");
    test::FixtureFile expected("lora/clip_expected_kohya.safetensors");
    const std::string from = "cond_stage_model.transformer.text_model.encoder.layers.";
    const std::string to = "cond_stage_model.1.transformer.text_model.encoder.layers.";
    std::map<std::string, lora_test::Values> model_file, want;
    for (int layer = 0; layer < 2; ++layer) {
        const std::string l = std::to_string(layer) + ".self_attn.";
        // Each projection has 32 inputs and 32 outputs, so the fused weight keeps 32 inputs and
        // has 3 * 32 = 96 outputs.
        lora_test::Values fused{{32, 96}, {}}, fused_want{{32, 96}, {}};
        // The order of this list is the layout of the fused weight: q takes rows 0 to 31, k rows
        // 32 to 63 and v rows 64 to 95. Rows lie one after another in memory, so appending the
        // data stacks the parts.
        for (const char* p : {"q_proj", "k_proj", "v_proj"}) {
            const auto w = base.get(from + l + p + ".weight").values;
            const auto e = expected.get(from + l + p + ".weight").values;
            fused.data.insert(fused.data.end(), w.begin(), w.end());
            fused_want.data.insert(fused_want.data.end(), e.begin(), e.end());
        }
        model_file[to + l + "in_proj.weight"] = fused;
        want[to + l + "in_proj.weight"] = fused_want;
        // The output projection stays a weight of its own, so an ordinary merge is checked next to
        // the fused one.
        const auto out = base.get(from + l + "out_proj.weight");
        model_file[to + l + "out_proj.weight"] = {out.ne, out.values};
        want[to + l + "out_proj.weight"] = {out.ne, expected.get(from + l + "out_proj.weight").values};
    }
    lora_test::write_tensors(dir.file("model.safetensors"), model_file);
    ModelUnderLora model(dir.file("model.safetensors"), COMPONENT_CONDITIONER);
    // The expected values come from the merge of the split projections, so this LoRA must carry
    // the same factors as the one behind that reference.
    ASSERT_TRUE(model.manager->set_loras({model.spec(fixture("fused_lora.safetensors"))}, VERSION_SDXL));
    const auto merged = model.prepared_values();
    for (const auto& [name, v] : want) {
        EXPECT_LT(max_rel_error(merged.at(name), v.data), 2e-6) << name;
    }
}

// The generation number is the measure here: it stays the same for an equal list and goes up by
// one for each accepted change. A weight whose stored number is out of date gets merged again.
TEST(LoraMerge, ConfigurationChangesFollowTheRules) {
    RunnerLogCapture log;
    ModelUnderLora model(fixture("kinds_base.safetensors"));
    ModelManager& mm = *model.manager;
    const auto lora = model.spec(fixture("kinds_lora.safetensors"));
    ASSERT_TRUE(mm.set_loras({lora}, VERSION_SD1));
    // The weights have to be prepared first; until then they carry no generation that a change
    // could invalidate.
    model.prepared_values();
    const uint64_t generation = mm.lora_generation;
    ggml_tensor* lin1 = model.params.tensors.at("net.lin1.weight");
    EXPECT_EQ(mm.state_of(lin1)->lora_generation, generation);

    // The same list and version again: nothing changes, no tensor is invalidated.
    ASSERT_TRUE(mm.set_loras({lora}, VERSION_SD1));
    EXPECT_EQ(mm.lora_generation, generation);
    EXPECT_EQ(mm.state_of(lin1)->lora_generation, generation);

    // A changed multiplier, prefix, required flag or version is a change.
    auto changed = lora;
    // The changes build on each other: the multiplier stays at 0.5 when the prefix is set, and
    // both stay when the version changes. Each step thus differs from the one before in a single
    // point.
    changed.multiplier = 0.5f;
    ASSERT_TRUE(mm.set_loras({changed}, VERSION_SD1));
    EXPECT_EQ(mm.lora_generation, generation + 1);
    EXPECT_EQ(mm.state_of(lin1)->lora_generation, UINT64_MAX);  // reloaded before the next merge
    // The prefix is written with the leading "lora." that the LoRA tensor names have in the
    // reports, not as the bare name of the model weight.
    changed.tensor_prefix = "lora.net.lin1";
    ASSERT_TRUE(mm.set_loras({changed}, VERSION_SD1));
    EXPECT_EQ(mm.lora_generation, generation + 2);
    ASSERT_TRUE(mm.set_loras({changed}, VERSION_SD2));
    EXPECT_EQ(mm.lora_generation, generation + 3);

    // A prefix keeps the other weights as in their file.
    const auto merged = model.prepared_values();
    test::FixtureFile base("lora/kinds_base.safetensors");
    EXPECT_TRUE(same_floats(merged.at("net.lin2.weight"), base.get("net.lin2.weight").values));
    EXPECT_FALSE(same_floats(merged.at("net.lin1.weight"), base.get("net.lin1.weight").values));

    // Refused while a tensor is pinned; the configuration stays.
    ASSERT_TRUE(mm.prepare_params({lin1}));
    EXPECT_FALSE(mm.set_loras({lora}, VERSION_SD1));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "during execution")) << log.dump();
    EXPECT_EQ(mm.loras.size(), 1u);
    // The prefix tells the two lists apart: the refused one has none, so finding it here shows
    // that the earlier configuration is still in place.
    EXPECT_EQ(mm.loras[0].tensor_prefix, "lora.net.lin1");
    mm.release_compute_backend_params({lin1});
}

// Two outcomes are compared for a file that cannot be opened: an optional spec is dropped from the
// list, while a required one makes the call fail without side effects.
TEST(LoraMerge, UnreadableFilesAreDroppedOrFailTheRequiredSpec) {
    RunnerLogCapture log;
    ModelUnderLora model(fixture("kinds_base.safetensors"));
    ModelManager& mm = *model.manager;
    ASSERT_TRUE(mm.set_loras({model.spec(fixture("kinds_lora.safetensors"))}, VERSION_SD1));

    // Not required: skipped with a warning, the rest applied.
    std::vector<ModelManager::LoraSpec> specs = {model.spec("/nonexistent/lora.safetensors"),
                                                 model.spec(fixture("kinds_meta.safetensors"))};
    // The list is edited in place: the call succeeds, but the two specs shrink to the one that can
    // be read.
    ASSERT_TRUE(mm.prepare_lora_sources(specs));
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].path, fixture("kinds_meta.safetensors"));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "cannot register LoRA source '/nonexistent/lora.safetensors'"));

    // Required: fails with the loader, the file ids and the configuration as they were.
    ASSERT_TRUE(mm.set_loras({model.spec(fixture("kinds_lora.safetensors"))}, VERSION_SD1));
    // These are copies, taken after a working configuration was set, so the state after the
    // failure can be compared with them.
    const auto ids = mm.lora_file_ids;
    const auto loras = mm.loras;
    const uint64_t loader_files = mm.loader.file_entries().size();
    auto required = model.spec("/nonexistent/lora.safetensors");
    required.required = true;
    std::vector<ModelManager::LoraSpec> failing = {required};
    EXPECT_FALSE(mm.prepare_lora_sources(failing));
    // A failed call must leave no trace: a file registered halfway would show in the loader's
    // count, and a changed list would no longer match the copies.
    EXPECT_EQ(mm.loader.file_entries().size(), loader_files);
    EXPECT_EQ(mm.lora_file_ids, ids);
    EXPECT_EQ(mm.loras, loras);
}

// A LoRA file whose factors are broken gets refused tensor by tensor, with the tensor named, never
// an abort: wrong ranks, wrong extents, a type without a float form, a core of the wrong rank.
TEST(LoraMerge, BrokenFactorShapesAreRefusedByName) {
    TempDir dir;
    // Each case names the defect, the tensors of the LoRA file and a part of the warning it must
    // cause.
    struct Case {
        const char* what;
        std::map<std::string, lora_test::Values> tensors;
        const char* message;
    };
    // The vectors are named by their element count and the shape is given where they are used, so
    // the same 12 values serve as {6, 2} and as {2, 6}.
    const std::vector<float> v30(30, 0.1f), v12(12, 0.1f), v10(10, 0.1f), v8(8, 0.1f), v6(6, 0.1f);
    // Each case breaks one rule and keeps the rest plausible. The transposed pair gives 6 by 5
    // where lin1 is 5 by 6, so a check of the 30 elements alone would accept it. The LoHa pairs
    // each chain, but to opposite shapes. In the last case the outputs add up correctly, 3 + 3 =
    // 6, and only the inputs differ.
    const std::vector<Case> cases = {
        {"ranks that do not chain",
         {{"net.lin1.lora_down.weight", {{5, 2}, v10}},
          {"net.lin1.lora_up.weight", {{3, 6}, std::vector<float>(18, 0.1f)}}},
         "skip incompatible LoRA tensor |net.lin1.weight|"},
        {"a transposed pair of the same size",
         {{"net.lin1.lora_down.weight", {{6, 2}, v12}}, {"net.lin1.lora_up.weight", {{2, 5}, v10}}},
         "skip incompatible LoRA tensor |net.lin1.weight|"},
        {"a three-dimensional core",
         {{"net.conv1.lora_down.weight", {{1, 1, 3, 2}, v6}},
          {"net.conv1.lora_mid.weight", {{3, 2, 2}, v12}},
          {"net.conv1.lora_up.weight", {{1, 1, 2, 4}, v8}}},
         "net.conv1.weight.lora_mid is not a 4-D core"},
        {"LoKr factors that do not chain",
         {{"net.lin6.lokr_w1_a", {{3, 2}, v6}},
          {"net.lin6.lokr_w1_b", {{3, 2}, v6}},
          {"net.lin6.lokr_w2", {{5, 4}, std::vector<float>(20, 0.1f)}}},
         "LoKr w1 factors do not chain"},
        {"LoHa factors of different shapes",
         {{"net.lin5.hada_w1_a", {{2, 6}, v12}},
          {"net.lin5.hada_w1_b", {{5, 2}, v10}},
          {"net.lin5.hada_w2_a", {{2, 5}, v10}},
          {"net.lin5.hada_w2_b", {{6, 2}, v12}}},
         "the two Hadamard factors differ in shape"},
        {"an infinite alpha",
         {{"net.lin1.lora_down.weight", {{5, 2}, v10}},
          {"net.lin1.lora_up.weight", {{2, 6}, v12}},
          {"net.lin1.alpha", {{1}, {std::numeric_limits<float>::infinity()}}}},
         "the scale of lora.net.lin1.weight is not finite"},
        {"parts with different inputs",
         {{"net.lin1.lora_down.weight", {{5, 2}, v10}},
          {"net.lin1.lora_up.weight", {{2, 3}, v6}},
          {"net.lin1.weight.1.lora_down", {{3, 2}, v6}},
          {"net.lin1.weight.1.lora_up", {{2, 3}, v6}}},
         "part 1 has 3 inputs, part 0 has 5"},
    };
    test::FixtureFile base("lora/kinds_base.safetensors");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // This log hides the outer one and starts empty for each case, so a warning from an
        // earlier case cannot satisfy the check.
        RunnerLogCapture log;
        const std::string path = dir.file("broken.safetensors");
        lora_test::write_tensors(path, c.tensors);
        // A new model for each case keeps earlier files and merges out of the comparison.
        ModelUnderLora model(fixture("kinds_base.safetensors"));
        ASSERT_TRUE(model.manager->set_loras({model.spec(path)}, VERSION_SD1));
        const auto merged = model.prepared_values();
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, c.message)) << log.dump();
        // Every weight is compared, not just the one named in the case, and to the bit: a refused
        // LoRA must not leave a partial difference anywhere.
        for (const std::string& name : base.names()) {
            EXPECT_TRUE(same_floats(merged.at(name), base.get(name).values)) << name;
        }
        const auto reports = model.manager->report_lora_application();
        ASSERT_EQ(reports.size(), 1u);
        // With nothing applied, the LoRA as a whole must also be reported as having had no effect,
        // in addition to the warning about the single tensor.
        EXPECT_TRUE(reports[0].applied.empty());
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "changed no weight of the model")) << log.dump();
    }
}

}  // namespace
