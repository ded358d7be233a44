/*
 * Tests the record of model and backend settings on its way from the command line to the library's
 * parameter struct. Flags are parsed through an option group built from a record; resolve then
 * fills in the thread count and the embeddings, validate checks the fields that the chosen mode
 * needs, and the text dump and the conversion read the result. The larger tests are tables whose
 * cases each start from a fresh record, so no setting leaks into the next. Messages are matched as
 * parts of the captured output, so rewording one in the program means changing it here.
 */
#include "common/context_params.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <functional>

#include "test_support.h"

namespace {

// Values land in p because the option group is built from that same record. The result is the
// parser's own verdict on the words.
bool parse(TavrinContextParams& p, const std::vector<std::string>& words) {
    Args args(words);
    return parse_options(args.argc(), args.argv(), {p.get_options()});
}

// The exact dump of an untouched record, compared as a whole, so spaces, field order and default
// values count. A new line in the dump or a changed default must be entered here too. The wtype
// line reads NONE while the field holds TAVRIN_TYPE_COUNT.
const char* const kDefaultDump = R"(TavrinContextParams {
  n_threads: -1,
  conditioning_cache_size: 4,
  model_path: "",
  clip_l_path: "",
  clip_g_path: "",
  clip_vision_path: "",
  t5xxl_path: "",
  llm_path: "",
  llm_vision_path: "",
  tokenizer: "",
  diffusion_model_path: "",
  high_noise_diffusion_model_path: "",
  uncond_diffusion_model_path: "",
  embeddings_connectors_path: "",
  vae_path: "",
  vae_format: "auto",
  audio_vae_path: "",
  audio_encoder_path: "",
  taesd_path: "",
  esrgan_path: "",
  control_net_path: "",
  embedding_dir: "",
  embeddings: {
  }
  wtype: NONE,
  tensor_type_rules: "",
  lora_model_dir: "",
  hires_upscalers_dir: "",
  photo_maker_path: "",
  rng_type: cuda,
  sampler_rng_type: NONE,
  offload_params_to_cpu: false,
  max_vram: "0",
  disable_prefetch: false,
  disable_segmented_compute: false,
  batched_cfg: true,
  eager_load: false,
  backend: "",
  params_backend: "",
  split_mode: "",
  model_args: "",
  auto_fit: true,
  enable_mmap: false,
  control_net_cpu: false,
  clip_on_cpu: false,
  vae_on_cpu: false,
  flash_attn_mode: auto,
  conv_direct_mode: auto (legacy flags honored),
  sage_attn: false,
  linear_scale: 0,
  attn_scale: 0,
  diffusion_conv_direct: false,
  vae_conv_direct: false,
  prediction: NONE,
  lora_apply_mode: auto,
  force_sdxl_vae_conv_scale: false
})";

}  // namespace

TEST(ContextOptions, GroupShape) {
    TavrinContextParams p;
    const ArgOptions group = p.get_options();
    // These counts change whenever a flag is added, removed or moved to another kind, so a flag
    // cannot vanish unnoticed.
    EXPECT_EQ(group.string_options.size(), 36u);
    EXPECT_EQ(group.int_options.size(), 2u);
    EXPECT_EQ(group.float_options.size(), 0u);
    EXPECT_EQ(group.bool_options.size(), 10u);
    EXPECT_EQ(group.manual_options.size(), 17u);
    // The help text shows the record's value at the time the group is built.
    p.conditioning_cache_size = 9;
    // The group is built again because the description text is fixed at build time; the group from
    // above would still show the old default of 4. Index 1 relies on the order of the integer
    // options.
    EXPECT_TRUE(contains(p.get_options().int_options[1].desc, "(default: 9, 0 disables caching)"));
}

TEST(ContextOptions, Handlers) {
    // An empty message means that nothing may be printed; otherwise the output must contain it.
    // The check also runs after a refused parse, which is how the --type cases show that the field
    // keeps its default.
    struct Case {
        std::vector<std::string> args;
        bool ok;
        std::string message;
        std::function<void(const TavrinContextParams&)> check;
    };
    // Options act in the order given. Repeated --tokenizer values are joined with commas, while
    // --flash-attn replaces the mode that the deprecated --fa set just before it. The deprecated
    // attention flags still work by writing the new mode and printing a hint.
    const std::vector<Case> cases = {
        {{"--tokenizer", "a.json", "--tokenizer", "clip-l=b.json"},
         true,
         "",
         [](const auto& p) { EXPECT_EQ(p.tokenizer, "a.json,clip-l=b.json"); }},
        {{"--llm", "a", "--qwen2vl", "b", "--tae", "t"},
         true,
         "",
         [](const auto& p) {
             // --llm and --qwen2vl write the same field, so the later one wins.
             EXPECT_EQ(p.llm_path, "b");
             EXPECT_EQ(p.taesd_path, "t");
         }},
        {{"--fa", "--flash-attn", "auto"},
         true,
         "--fa is deprecated; use --flash-attn on instead.",
         [](const auto& p) { EXPECT_EQ(p.flash_attn_mode, "auto"); }},
        {{"--diffusion-fa"},
         true,
         "--diffusion-fa is deprecated; use --flash-attn off,diffusion=on instead.",
         [](const auto& p) { EXPECT_EQ(p.flash_attn_mode, "off,diffusion=on"); }},
        {{"--flash-attn", ""}, false, "--flash-attn requires a nonempty value", nullptr},
        {{"--flash-attn"}, false, "--flash-attn requires on, off, or auto", nullptr},
        {{"--conv-direct", ""}, false, "--conv-direct requires on, off, auto, or module assignments", nullptr},
        {{"--conv-direct", "auto,vae=off"},
         true,
         "",
         [](const auto& p) { EXPECT_EQ(p.conv_direct_mode, "auto,vae=off"); }},
        {{"--cpu-product", "bf16"}, true, "", [](const auto& p) { EXPECT_EQ(p.cpu_product, "bf16"); }},
        {{"--cpu-product", "int8"}, true, "", [](const auto& p) { EXPECT_EQ(p.cpu_product, "int8"); }},
        {{"--cpu-product", "fp16"}, false, "--cpu-product requires f32, bf16 or int8", nullptr},
        {{"--cpu-product"}, false, "--cpu-product requires f32, bf16 or int8", nullptr},
        {{"--vae-conv-direct"},
         true,
         "--vae-conv-direct is deprecated",
         [](const auto& p) { EXPECT_TRUE(p.vae_conv_direct); }},
        {{"--type", "q8_0"}, true, "", [](const auto& p) { EXPECT_EQ(p.wtype, TAVRIN_TYPE_Q8_0); }},
        {{"--type", "F16"},
         false,
         "error: invalid weight format F16 (choose one of f32, f16, q4_0",
         [](const auto& p) { EXPECT_EQ(p.wtype, TAVRIN_TYPE_COUNT); }},
        // Storage types nothing converts into are refused here, not when the model loads.
        {{"--type", "f8_e4m3"},
         false,
         "error: invalid weight format f8_e4m3 (choose one of f32, f16,",
         [](const auto& p) { EXPECT_EQ(p.wtype, TAVRIN_TYPE_COUNT); }},
        {{"--type", "f8_e5m2"}, false, "error: invalid weight format f8_e5m2 (choose one of", nullptr},
        {{"--type", "i4"}, false, "error: invalid weight format i4 (choose one of", nullptr},
        {{"--type", "q2_0"}, false, "error: invalid weight format q2_0 (choose one of", nullptr},
        {{"--rng", "cpu", "--sampler-rng", "std_default"},
         true,
         "",
         [](const auto& p) {
             // The two generators have separate fields. Their names are matched with case, which
             // is why Cuda is refused below.
             EXPECT_EQ(p.rng_type, CPU_RNG);
             EXPECT_EQ(p.sampler_rng_type, STD_DEFAULT_RNG);
         }},
        {{"--rng", "gpu"}, false, "error: invalid rng type gpu", nullptr},
        {{"--sampler-rng", "Cuda"}, false, "error: invalid sampler rng type Cuda", nullptr},
        {{"--prediction", "sensenova_u1_flow"},
         true,
         "",
         [](const auto& p) { EXPECT_EQ(p.prediction, SENSENOVA_U1_FLOW_PRED); }},
        {{"--prediction", "x"}, false, "error: invalid prediction type x", nullptr},
        {{"--lora-apply-mode", "at_runtime"},
         true,
         "",
         [](const auto& p) { EXPECT_EQ(p.lora_apply_mode, LORA_APPLY_AT_RUNTIME); }},
        {{"--lora-apply-mode", "later"}, false, "error: invalid lora apply model later", nullptr},
        {{"--linear-scale", "1.25", "--attn-scale", "0"},
         true,
         "",
         [](const auto& p) {
             // A scale must be finite and not negative. The cases below also refuse 1e-39, which
             // is under the smallest normal float of about 1.18e-38, and accept -0, which compares
             // equal to 0.
             EXPECT_FLOAT_EQ(p.linear_scale, 1.25f);
             EXPECT_EQ(p.attn_scale, 0.0f);
         }},
        {{"--attn-scale", "-0"}, true, "", [](const auto& p) { EXPECT_EQ(p.attn_scale, 0.0f); }},
        {{"--linear-scale", "-1"}, false, "invalid parameter for argument \"--linear-scale\"", nullptr},
        {{"--linear-scale", "1.5x"}, false, "invalid parameter", nullptr},
        {{"--linear-scale", "nan"}, false, "invalid parameter", nullptr},
        {{"--linear-scale", "inf"}, false, "invalid parameter", nullptr},
        {{"--linear-scale", "1e-39"}, false, "invalid parameter", nullptr},
        {{"--auto-fit", "ON"}, false, "invalid --auto-fit value 'ON'; expected 'on' or 'off'", nullptr},
        {{"--auto-fit"}, false, "--auto-fit requires 'on' or 'off'", nullptr},
        {{"--batched-cfg", "off", "--auto-fit", "off"},
         true,
         "",
         [](const auto& p) {
             // Both switches are on by default, so only a value that was really read can turn them
             // off.
             EXPECT_FALSE(p.batched_cfg);
             EXPECT_FALSE(p.auto_fit);
         }},
        {{"--offload-to-cpu", "--clip-on-cpu", "--mmap", "-t", "3"},
         true,
         "",
         [](const auto& p) {
             // These flags are false by default and take no value, so the parser must not swallow
             // the word after them; -t still gets its 3.
             EXPECT_TRUE(p.offload_params_to_cpu);
             EXPECT_TRUE(p.clip_on_cpu);
             EXPECT_TRUE(p.enable_mmap);
             EXPECT_EQ(p.n_threads, 3);
         }},
    };
    for (const Case& c : cases) {
        TavrinContextParams p;
        // The capture has to exist before parsing starts, or the messages would be missed.
        OutputCapture capture;
        EXPECT_EQ(parse(p, c.args), c.ok) << c.args[0];
        const std::string all = capture.all();
        if (!c.message.empty()) {
            EXPECT_TRUE(contains(all, c.message)) << c.args[0] << ": " << all;
        } else {
            EXPECT_EQ(all, "") << c.args[0];
        }
        // A case with nullptr gives an empty std::function, which tests as false; calling it would
        // throw.
        if (c.check) {
            c.check(p);
        }
    }
}

TEST(ContextParams, Validation) {
    struct Case {
        TavrinMode mode;
        std::function<void(TavrinContextParams&)> set;
        std::string message;  // empty: valid
    };
    // METADATA accepts a record without a model path, so it isolates the checks of other fields.
    // CONVERT takes a VAE as input but not an LLM path alone, and UPSCALE is not satisfied by
    // model_path. A tensor rule without an equals sign is passed over, while a bad type is
    // reported with the whole rule quoted.
    const std::vector<Case> cases = {
        {IMG_GEN, [](auto&) {}, "the following arguments are required: model_path/diffusion_model"},
        {IMG_GEN, [](auto& p) { p.diffusion_model_path = "d"; }, ""},
        {VID_GEN, [](auto& p) { p.model_path = "m"; }, ""},
        {METADATA, [](auto&) {}, ""},
        {CONVERT, [](auto& p) { p.vae_path = "v"; }, ""},
        {CONVERT, [](auto& p) { p.llm_path = "l"; }, "convert mode needs at least one model input path"},
        {UPSCALE, [](auto& p) { p.model_path = "m"; }, "upscale mode needs an upscaler model (--upscale-model)"},
        {UPSCALE, [](auto& p) { p.esrgan_path = "e"; }, ""},
        {METADATA, [](auto& p) { p.conditioning_cache_size = -1; }, "conditioning-cache-size must be non-negative"},
        {METADATA, [](auto& p) { p.vae_format = "Flux"; },
         "vae_format must be 'auto', 'flux', 'sd3', 'flux2', or 'wan'"},
        {METADATA, [](auto& p) { p.vae_format = ""; }, "vae_format must be"},
        {METADATA, [](auto& p) { p.vae_format = "wan"; }, ""},
        {METADATA, [](auto& p) { p.tensor_type_rules = "^vae\\.=f16,model\\.=q8_0,noequals"; }, ""},
        {METADATA, [](auto& p) { p.tensor_type_rules = "^vae\\.=f16,model\\.=f8_e4m3"; },
         "error: invalid weight format f8_e4m3 in tensor type rule \"model\\.=f8_e4m3\" (choose one of f32, f16,"},
        {METADATA, [](auto& p) { p.tensor_type_rules = "x=i4"; }, "invalid weight format i4 in tensor type rule"},
        {METADATA, [](auto& p) { p.tensor_type_rules = "x=fp16"; }, "invalid weight format fp16 in tensor type rule"},
    };
    for (const Case& c : cases) {
        TavrinContextParams p;
        // Changes a default record directly, without parsing or resolve, so that validate is
        // tested alone.
        c.set(p);
        OutputCapture capture;
        EXPECT_EQ(p.validate(c.mode), c.message.empty()) << c.message;
        const std::string err = capture.err();
        if (c.message.empty()) {
            EXPECT_EQ(err, "");
        } else {
            EXPECT_TRUE(contains(err, c.message)) << err;
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << "one line, trailing breaks removed: " << err;
        }
    }
}

TEST(ContextParams, ResolveThreadsAndBackendRules) {
    for (int threads : {0, -5}) {
        TavrinContextParams p;
        p.n_threads = threads;
        // Resolving succeeds although no model path is set, because that check belongs to
        // validate. Thread counts of 0 and -5 are replaced by the number of physical cores, while
        // the positive count below is kept.
        EXPECT_TRUE(p.resolve(IMG_GEN));
        EXPECT_EQ(p.n_threads, tavrin_get_num_physical_cores());
    }
    TavrinContextParams three;
    three.n_threads = 3;
    three.resolve(IMG_GEN);
    EXPECT_EQ(three.n_threads, 3);

    struct Case {
        bool offload, clip, vae, control;
        std::string backend, params_backend, effective, effective_params;
    };
    // The legacy switches become assignments in front of the user's own text. In the last row
    // clip, VAE and control net give controlnet=cpu,vae=cpu,te=cpu, followed by diffusion=cuda0.
    // Offloading affects the parameter backend instead: *=cpu comes first and diffusion=disk stays
    // behind it.
    const Case cases[] = {
        {true, false, false, false, "", "diffusion=disk", "", "*=cpu,diffusion=disk"},
        {true, false, false, false, "", "", "", "*=cpu"},
        {false, true, false, false, "", "", "te=cpu", ""},
        {false, true, true, true, "diffusion=cuda0", "", "controlnet=cpu,vae=cpu,te=cpu,diffusion=cuda0", ""},
    };
    for (const Case& c : cases) {
        TavrinContextParams p;
        p.offload_params_to_cpu = c.offload;
        p.clip_on_cpu = c.clip;
        p.vae_on_cpu = c.vae;
        p.control_net_cpu = c.control;
        p.backend = c.backend;
        p.params_backend = c.params_backend;
        // The results go into separate effective fields and the user's texts are left as the
        // input, so a repeated call does not add the prefixes twice.
        p.prepare_backend_assignments();
        EXPECT_EQ(p.effective_backend, c.effective);
        EXPECT_EQ(p.effective_params_backend, c.effective_params);
    }
}

TEST(ContextParams, DumpOfTheDefaultRecordAndEmbeddings) {
    TavrinContextParams p;
    EXPECT_EQ(p.to_string(), kDefaultDump);

    p.embedding_map = {{"a", "/e/a.pt"}, {"b", "/e/b.gguf"}};
    p.linear_scale = 1.25f;
    p.conv_direct_mode = "on";
    const std::string dump = p.to_string();
    EXPECT_TRUE(
        contains(dump, "  embeddings: {\n    \"a\": \"/e/a.pt\",\n    \"b\": \"/e/b.gguf\"\n  }\n  wtype: NONE,"))
        << dump;
    // Scales are printed in short form, without trailing zeros.
    EXPECT_TRUE(contains(dump, "  linear_scale: 1.25,\n"));
    // A chosen mode is printed alone; the remark about legacy flags appears in the default dump
    // after auto.
    EXPECT_TRUE(contains(dump, "  conv_direct_mode: on,\n"));
}

TEST(ContextParams, EmbeddingDirectory) {
    TempDir dir;
    dir.write("a.pt", "x");
    dir.write("a.gguf", "x");
    dir.write("b.txt", "x");
    dir.write("c.safetensors", "x");
    dir.write("C.SAFETENSORS", "x");
    std::filesystem::create_directories(dir.path() / "d.pt");
    TavrinContextParams p;
    p.embedding_dir = dir.path().string();
    ASSERT_TRUE(p.build_embedding_map());
    // Six entries give two keys. The two files named a share one key, b.txt has the wrong
    // extension, the upper-case extension is not recognised, and d.pt is a directory.
    ASSERT_EQ(p.embedding_map.size(), 2u);
    const std::string a = p.embedding_map.at("a");
    // The key is the file name without its extension, and the order of a directory listing is not
    // specified, so either file may hold it.
    EXPECT_TRUE(a == dir.file("a.pt") || a == dir.file("a.gguf")) << a;
    EXPECT_EQ(p.embedding_map.at("c"), dir.file("c.safetensors"));

    // A missing directory is no error; one that cannot be listed fails resolution with a message.
    TavrinContextParams missing;
    missing.embedding_dir = dir.file("nowhere");
    EXPECT_TRUE(missing.resolve(IMG_GEN));
    EXPECT_TRUE(missing.embedding_map.empty());
    // Root can list a directory whatever its permission bits say, so the refusal cannot be
    // provoked there.
    if (geteuid() != 0) {
        const std::string locked = dir.file("locked");
        std::filesystem::create_directories(locked);
        chmod(locked.c_str(), 0);
        TavrinContextParams unreadable;
        unreadable.embedding_dir = locked;
        // With a model path set, validation has no missing model to complain about, and the
        // failure comes from the directory.
        unreadable.model_path = "m";
        OutputCapture capture;
        EXPECT_FALSE(unreadable.resolve_and_validate(IMG_GEN));
        EXPECT_TRUE(contains(capture.err(), "cannot list the embeddings directory")) << capture.err();
        // Gives access back, so that a recursive delete of the temporary tree can list the
        // directory.
        chmod(locked.c_str(), 0700);
    }
}

TEST(ContextParams, Conversion) {
    TavrinContextParams p;
    p.model_path = "m.safetensors";
    p.vae_format = "sd3";
    p.vae_on_cpu = true;
    p.backend = "cpu";
    p.max_vram = "";
    // Entered in reverse order on purpose: the converted array below must come out sorted by name.
    p.embedding_map = {{"z", "/z.pt"}, {"a", "/a.pt"}};
    p.esrgan_path = "e";
    // Neither resolve nor prepare_backend_assignments has been called, so the conversion must
    // build the effective backend text itself; otherwise the vae=cpu prefix below would be absent.
    tavrin_ctx_params_t c = p.to_tavrin_ctx_params_t(false);
    EXPECT_STREQ(c.model_path, "m.safetensors");
    EXPECT_STREQ(c.clip_l_path, "");  // empty texts are passed as empty, not null
    // An empty model_args becomes null, unlike the empty paths. Once it has a value, as further
    // down, the text itself is passed.
    EXPECT_EQ(c.model_args, nullptr);
    EXPECT_STREQ(c.max_vram, "");
    EXPECT_STREQ(c.backend, "vae=cpu,cpu");
    EXPECT_EQ(c.vae_format, TAVRIN_VAE_FORMAT_SD3);
    ASSERT_EQ(c.embedding_count, 2u);
    EXPECT_STREQ(c.embeddings[0].name, "a");
    EXPECT_STREQ(c.embeddings[1].path, "/z.pt");
    EXPECT_EQ(c.wtype, TAVRIN_TYPE_COUNT);
    EXPECT_EQ(c.conditioning_cache_size, 4);
    EXPECT_STREQ(c.flash_attn_mode, "auto");
    EXPECT_FALSE(c.flash_attn);
    EXPECT_TRUE(c.auto_fit);
    EXPECT_TRUE(c.batched_cfg);
    p.model_args = "k=v";
    // The argument arrives in the result as tae_preview_only. Converting the same record a second
    // time also tests that the derived texts are rebuilt.
    c = p.to_tavrin_ctx_params_t(true);
    EXPECT_STREQ(c.model_args, "k=v");
    EXPECT_TRUE(c.tae_preview_only);
    EXPECT_STREQ(c.backend, "vae=cpu,cpu");  // rebuilt, not prepended twice
}
