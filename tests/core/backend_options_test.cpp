/*
 * These tests feed small option strings to the parsers for backend placement, attention and
 * convolution modes, and VRAM budgets, and compare the resulting defaults, per-module or
 * per-device entries and error texts. Most are tables: a loop starts from a fresh object for each
 * row, often preloaded with stale values, so a row also shows what parsing clears and what it
 * leaves behind. Further checks follow a parsed value onwards, into the manager's device lookup or
 * into the byte budget of a real CPU backend.
 */
#include "core/backend/backend_options.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "backend_test_support.h"
#include "core/backend/max_vram.h"

using tavrin::ggml_graph_cut::MaxVramAssignment;
using M = TavrinBackendModule;

namespace {

// Rekeys the module specs by printable module name, so the tables compare plain string maps and a
// mismatch prints readably. Aliases have already been resolved by then: text such as clip=cpu
// shows up here under "te". The default spec is not part of the result and has to be checked
// separately.
std::map<std::string, std::string> entries(const TavrinBackendAssignment& a) {
    std::map<std::string, std::string> out;
    for (const auto& [module, spec] : a.module_specs) {
        out[tavrin_backend_module_name(module)] = spec;
    }
    return out;
}

}  // namespace

TEST(BackendAssignment, GrammarTable) {
    struct Case {
        const char* text;
        bool ok;
        const char* default_spec;
        std::map<std::string, std::string> modules;
        const char* error;
    };
    // Entries apply from left to right and the last one wins, also across aliases: "unet=a,dit=b"
    // names the diffusion module twice and ends with "b", and "cpu,gpu" leaves "gpu" as default.
    // Blank items between commas are skipped. A bad entry stops the parse but keeps what came
    // before it, so "vae=cpu,Bogus_Module=cpu" fails with vae still set.
    const Case cases[] = {
        {"cpu", true, "cpu", {}, ""},
        {"clip=cpu,vae=cuda0,diffusion=vulkan0",
         true,
         "",
         {{"te", "cpu"}, {"vae", "cuda0"}, {"diffusion", "vulkan0"}},
         ""},
        {"diffusion=disk,clip=cpu", true, "", {{"diffusion", "disk"}, {"te", "cpu"}}, ""},
        {" TEXT-Encoder = cuda0&cuda1 ", true, "", {{"te", "cuda0&cuda1"}}, ""},
        {"Clip_Vision=a,AUDIO-encoder=b,pm_id=c,yolo=d,hires=e,first_stage=f,t5xxl=g",
         true,
         "",
         {{"clip_vision", "a"},
          {"audio_encoder", "b"},
          {"photomaker", "c"},
          {"detector", "d"},
          {"upscaler", "e"},
          {"vae", "f"},
          {"te", "g"}},
         ""},
        {"all=cuda0,vae=cpu", true, "cuda0", {{"vae", "cpu"}}, ""},
        {"* = x", true, "x", {}, ""},
        {"DEFAULT=y", true, "y", {}, ""},
        {"cpu,gpu", true, "gpu", {}, ""},
        {"unet=a,dit=b", true, "", {{"diffusion", "b"}}, ""},
        {" , ,vae=cpu,, ", true, "", {{"vae", "cpu"}}, ""},
        {"   ", true, "", {}, ""},
        {"vae=", false, "", {}, "invalid backend assignment 'vae='"},
        {"cpu, =cuda0 ", false, "cpu", {}, "invalid backend assignment '=cuda0'"},
        {"vae=cpu,Bogus_Module=cpu", false, "", {{"vae", "cpu"}}, "unknown backend module 'Bogus_Module'"},
    };
    for (const Case& c : cases) {
        TavrinBackendAssignment a;
        // The parser must clear its output first; otherwise rows that name no default, such as
        // "vae=", would still report "stale".
        a.set_default("stale");
        std::string error = "unchanged";
        EXPECT_EQ(tavrin_parse_backend_assignment(c.text, &a, &error), c.ok) << c.text;
        EXPECT_EQ(a.default_spec, c.default_spec) << c.text;
        EXPECT_EQ(entries(a), c.modules) << c.text;
        // On success the error string is left alone rather than emptied, so a caller has to go by
        // the return value and not by the text.
        EXPECT_EQ(error, c.ok ? "unchanged" : c.error) << c.text;
    }
    EXPECT_FALSE(tavrin_parse_backend_assignment("cpu", nullptr, nullptr));
    TavrinBackendAssignment a;
    EXPECT_FALSE(tavrin_parse_backend_assignment("x=1", &a, nullptr));  // no error string: no crash
}

TEST(BackendAssignment, GetFallsBackToDefault) {
    TavrinBackendAssignment a;
    EXPECT_TRUE(a.empty());
    // Surrounding blanks are trimmed by the setter itself, so direct callers get the same form as
    // parsed text.
    a.set_default("  cpu ");
    a.set_module(M::vae, " gpu ");
    a.set_module(M::vae, "cuda1");
    EXPECT_EQ(a.get(M::vae), "cuda1");
    EXPECT_EQ(a.get(M::te), "cpu");
    EXPECT_FALSE(a.empty());
}

// Both mode parsers share one signature, so a row carries the parser it exercises. They reuse the
// module=value grammar, but restrict the values to on, off and auto and limit which modules may be
// named.
TEST(BackendAssignment, FeatureModesTable) {
    using Parser = bool (*)(const std::string&, TavrinBackendAssignment*, std::string*);
    struct Case {
        Parser parse;
        const char* text;
        bool ok;
        const char* default_spec;
        std::map<std::string, std::string> modules;
        const char* error;
    };
    const Parser fa = tavrin_parse_flash_attention_assignment;
    const Parser cd = tavrin_parse_conv_direct_assignment;
    // With no default in the text the result is "auto", as for the empty string and "vae=off"
    // style lists. Values are matched with case, unlike module names: "On" is rejected. In
    // "vae=on,vae=off,on" the bare "on" sets the default without touching the earlier vae entry,
    // which ends as "off".
    const Case cases[] = {
        {fa, "", true, "auto", {}, ""},
        {fa, "off,diffusion=on", true, "off", {{"diffusion", "on"}}, ""},
        {fa, "auto,vae=off", true, "auto", {{"vae", "off"}}, ""},
        {fa, "auto,te=off,vae=on", true, "auto", {{"te", "off"}, {"vae", "on"}}, ""},
        {fa, "vae=on,vae=off,on", true, "on", {{"vae", "off"}}, ""},
        {fa,
         "audio=off,clip_vision=on,controlnet=auto",
         true,
         "auto",
         {{"audio_encoder", "off"}, {"clip_vision", "on"}, {"controlnet", "auto"}},
         ""},
        {fa, "On", false, "", {}, "invalid flash attention mode 'On': expected on, off, or auto"},
        {fa, "upscaler=on", false, "", {}, "flash attention is not configurable for module 'upscaler'"},
        {fa, "vae=", false, "", {}, "invalid backend assignment 'vae='"},
        {cd, "te=on", false, "", {}, "direct convolution is not configurable for module 'te'"},
        {cd,
         "diffusion=on,vae=off,controlnet=auto",
         true,
         "auto",
         {{"diffusion", "on"}, {"vae", "off"}, {"controlnet", "auto"}},
         ""},
        {cd, "vae=yes", false, "", {}, "invalid direct convolution mode 'yes': expected on, off, or auto"},
    };
    for (const Case& c : cases) {
        TavrinBackendAssignment out;
        // A preset value tells the two outcomes apart: success overwrites it even when the text is
        // empty, while failure has to leave it in place. The plain backend parser differs here,
        // since it keeps partial results on failure.
        out.set_default("previous");
        std::string error;
        EXPECT_EQ(c.parse(c.text, &out, &error), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(out.default_spec, c.default_spec) << c.text;
            EXPECT_EQ(entries(out), c.modules) << c.text;
        } else {
            EXPECT_EQ(out.default_spec, "previous") << c.text;  // replaced only on success
            EXPECT_EQ(error, c.error) << c.text;
        }
    }
}

// Validation of the three manager options against this machine's devices (the CPU is always one).
TEST(BackendAssignment, ManagerValidationTable) {
    struct Case {
        const char* backend;
        const char* params;
        const char* split;
        const char* error;  // "" when valid
    };
    // The columns are checked by different rules. A device list joined with & is accepted for the
    // backend, even when both names mean the same device, but not for params; "disk" is accepted
    // for params but not for the backend. An entry splits at its first equals sign, so "vae=x=y"
    // looks for a device called "x=y".
    const Case cases[] = {
        {"cpu", "diffusion=disk,te=cpu", "ROW", ""},
        {nullptr, nullptr, nullptr, ""},
        {"diffusion=cpu&CPU", "auto", "vae=layer", ""},
        {"disk", nullptr, nullptr, "backend 'disk' is only supported by params_backend"},
        {"vae=Disk", nullptr, nullptr, "backend 'disk' is only supported by params_backend"},
        {"diffusion=auto&cpu", nullptr, nullptr, "default backend token is not allowed in a device list 'auto&cpu'"},
        {"&", nullptr, nullptr, "invalid backend device list '&'"},
        {"te=cpu&nonsense", nullptr, nullptr, "backend 'nonsense' was not found"},
        {"cpu", "cpu&cpu", nullptr, "params_backend does not accept device lists ('cpu&cpu')"},
        {"cpu", "vae=nowhere", nullptr, "backend 'nowhere' was not found"},
        {"cpu", nullptr, "diffusion=rows", "invalid split mode 'rows' (expected layer or row)"},
        {"vae=x=y", nullptr, nullptr, "backend 'x=y' was not found"},
        {"bogus=cpu", nullptr, nullptr, "unknown backend module 'bogus'"},
    };
    for (const Case& c : cases) {
        TavrinBackendManager manager;
        std::string error;
        const bool ok = manager.init(c.backend, c.params, c.split, &error);
        EXPECT_EQ(ok, c.error[0] == '\0') << (c.backend ? c.backend : "(null)") << " / " << error;
        EXPECT_EQ(error, c.error);
        // A failure in a later option must not leave earlier ones applied: with backend "cpu" and
        // params "vae=nowhere", the valid backend part is not kept either.
        if (!ok) {
            EXPECT_TRUE(manager.runtime.empty() && manager.params.empty() && manager.split.empty());
        }
    }
}

TEST(MaxVram, ParseTable) {
    struct Case {
        const char* text;
        bool ok;
        float default_gib;
        std::map<std::string, float> keys;
        const char* error;
    };
    // A bare number sets the default and name=number sets one key, whose spelling is kept as
    // typed, so "Vulkan0" stays capitalised at this stage. The whole value must be a finite
    // number, which rules out "6GB", "inf" and "nan". Negative numbers are accepted.
    const Case cases[] = {
        {"6", true, 6.0f, {}, ""},
        {"cuda0=6, Vulkan0 = 4", true, 0.0f, {{"cuda0", 6.0f}, {"Vulkan0", 4.0f}}, ""},
        {"-2.5", true, -2.5f, {}, ""},
        {"ALL=3,cpu=1", true, 3.0f, {{"cpu", 1.0f}}, ""},
        {" , ", true, 0.0f, {}, ""},
        {"", true, 0.0f, {}, ""},
        {"6GB", false, 0.0f, {}, "invalid --max-vram value '6GB'"},
        {"inf", false, 0.0f, {}, "invalid --max-vram value 'inf'"},
        {"nan", false, 0.0f, {}, "invalid --max-vram value 'nan'"},
        {"cpu=1,=4", false, 0.0f, {{"cpu", 1.0f}}, "invalid --max-vram assignment '=4'"},
        {"cuda0=", false, 0.0f, {}, "invalid --max-vram assignment 'cuda0='"},
    };
    for (const Case& c : cases) {
        MaxVramAssignment mv;
        mv.reset(0.0f);
        // Plants a cached byte count so the check at the end of the loop can tell whether parsing
        // dropped it.
        mv.bytes_by_key["stale"] = 1;
        std::string error;
        EXPECT_EQ(mv.parse(c.text, &error), c.ok) << c.text;
        EXPECT_EQ(mv.default_gib, c.default_gib) << c.text;
        const std::map<std::string, float> keys(mv.gib_by_key.begin(), mv.gib_by_key.end());
        EXPECT_EQ(keys, c.keys) << c.text;
        EXPECT_EQ(error, c.error) << c.text;
        // The cache is emptied only by a successful parse of non-empty text. The row " , " clears
        // it although it sets nothing, while "" succeeds and leaves the stale entry, and failed
        // rows leave it too.
        EXPECT_EQ(mv.bytes_by_key.empty(), c.ok && c.text[0] != '\0') << c.text;
    }
}

TEST(MaxVram, KeysAndBytes) {
    // One GiB is 1073741824 bytes, so 1.5 gives 1610612736. Zero and negative budgets both convert
    // to 0 instead of wrapping around in the unsigned result.
    EXPECT_EQ(tavrin::ggml_graph_cut::max_vram_gib_to_bytes(1.5f), 1610612736u);
    EXPECT_EQ(tavrin::ggml_graph_cut::max_vram_gib_to_bytes(0.5f), 536870912u);
    EXPECT_EQ(tavrin::ggml_graph_cut::max_vram_gib_to_bytes(0.0f), 0u);
    EXPECT_EQ(tavrin::ggml_graph_cut::max_vram_gib_to_bytes(-1.0f), 0u);

    MaxVramAssignment mv;
    std::string error;
    ASSERT_TRUE(mv.parse("Cpu=0.5", &error));
    // Parsing keeps "Cpu" as typed; this step renames it to the registered device name.
    ASSERT_TRUE(mv.canonicalize_backend_keys(&error)) << error;
    EXPECT_EQ(mv.gib_by_key.count("cpu"), 1u);

    TavrinBackendHandle cpu(ggml_backend_init_by_type(GGML_BACKEND_DEVICE_TYPE_CPU, nullptr));
    EXPECT_EQ(mv.bytes_for_backend(cpu.get()), 536870912u);
    mv.gib_by_key["cpu"] = 2.0f;  // memoised: the first answer stands until the keys change
    EXPECT_EQ(mv.bytes_for_backend(cpu.get()), 536870912u);
    EXPECT_EQ(mv.bytes_for_backend(nullptr), 0u);  // default 0: no budget

    // A negative budget on the CPU means no graph splitting, with a warning.
    MaxVramAssignment negative;
    ASSERT_TRUE(negative.parse("-2", &error));
    const size_t mark = LogCapture::instance().mark();
    EXPECT_EQ(negative.bytes_for_backend(cpu.get()), 0u);
    EXPECT_TRUE(LogCapture::instance().has(
        TAVRIN_LOG_WARN, "--max-vram < 0 requested, but the main backend is CPU; disabling graph splitting", mark));

    MaxVramAssignment unknown;
    // Parsing does not check device names, so "quantum0" passes here and is refused only when the
    // keys are matched to devices.
    ASSERT_TRUE(unknown.parse("cpu=1,quantum0=2", &error));
    EXPECT_FALSE(unknown.canonicalize_backend_keys(&error));
    EXPECT_EQ(error, "unknown --max-vram backend 'quantum0'");
    EXPECT_EQ(unknown.gib_by_key.size(), 2u);  // unchanged
}
