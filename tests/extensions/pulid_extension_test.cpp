// PuLIDExtension on GGUF files written by the Python gguf package
// (tools/fixtures/make_pulid_fixtures.py): the identity tensor in each accepted type against the
// values the script drew, every refused file with its one warning and no identity, the hand-over to
// the Flux record only, two requests in a row, and a large file without the tensor refused without
// its data being read.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "common/log_capture.h"
#include "common/temp_dir.h"
#include "extensions/pulid_extension.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/unet.h"

using tavrin_test::LogCapture;
using tavrin_test::TempDir;

namespace {

std::string fixture(const std::string& name) {
    return std::string(TAVRIN_FIXTURE_DIR) + "/extensions/" + name;
}

// An extension as the engine builds it with PuLID weights configured (or not).
std::shared_ptr<PuLIDExtension> make_extension(bool configured) {
    tavrin_ctx_params_t params{};
    params.pulid_weights_path = configured ? "pulid.safetensors" : nullptr;
    GenerationExtensionInitContext ctx;
    ctx.model_config = &params;
    auto ext = std::dynamic_pointer_cast<PuLIDExtension>(create_pulid_extension());
    EXPECT_NE(ext, nullptr);
    EXPECT_TRUE(ext->init(ctx));
    EXPECT_EQ(ext->enabled(), configured);
    EXPECT_EQ(ext->model_component(), COMPONENT_PULID);
    return ext;
}

bool prepare(PuLIDExtension& ext, const char* path, float weight) {
    tavrin_pulid_params_t pulid{path, weight};
    tavrin_pm_params_t pm{};
    ConditionerParams cp;
    GenerationExtensionPrepareContext ctx;
    ctx.condition_params = &cp;
    ctx.pm_params = &pm;
    ctx.pulid_params = &pulid;
    ctx.sample_steps = 20;
    return ext.prepare(ctx);
}

// The Flux record of one call after the extension has seen it.
FluxExtra flux_record_after(PuLIDExtension& ext) {
    DiffusionParams params;
    params.extra = FluxExtra{};
    ext.apply_to_diffusion_params(params, 1);
    return *params.extra.get<FluxExtra>();
}

// A GGUF v3 head for one F32 tensor [ne0, ne1] named `name`, the file then sized to hold its data
// (sparse: no data is written).
void write_large_gguf(const std::string& path, const std::string& name, uint64_t ne0, uint64_t ne1) {
    std::string head = "GGUF";
    auto put = [&head](const void* p, size_t n) { head.append(static_cast<const char*>(p), n); };
    const uint32_t version = 3, n_dims = 2, type = 0;
    const uint64_t n_tensors = 1, n_kv = 0, name_len = name.size(), offset = 0;
    put(&version, 4);
    put(&n_tensors, 8);
    put(&n_kv, 8);
    put(&name_len, 8);
    put(name.data(), name.size());
    put(&n_dims, 4);
    put(&ne0, 8);
    put(&ne1, 8);
    put(&type, 4);
    put(&offset, 8);
    head.resize((head.size() + 31) / 32 * 32, '\0');
    {
        std::ofstream out(path, std::ios::binary);
        out << head;
    }
    std::filesystem::resize_file(path, head.size() + ne0 * ne1 * 4);
}

// The process's resident-set peak in KiB after resetting it to the current size (Linux).
int64_t status_kib(const std::string& key) {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(key + ":", 0) == 0) {
            return std::stoll(line.substr(key.size() + 1));
        }
    }
    return -1;
}

}  // namespace

// "pulid_id" in BF16 [2048, 32], and F16 and F32 [2048, 8] holding its first 8 tokens: loaded as
// F32 [ne0, ne1, 1] with the values the script drew (exact in all three types).
TEST(PuLIDExtension, LoadsTheIdentityInEachAcceptedType) {
    std::ifstream in(fixture("pulid_id.json"));
    ASSERT_TRUE(in.good());
    const nlohmann::json want = nlohmann::json::parse(in);
    const std::vector<float> first = want["first"].get<std::vector<float>>();
    const std::vector<double> sums = want["token_sums"].get<std::vector<double>>();
    struct Case {
        const char* file;
        const char* type;
        int64_t tokens;
    };
    for (const Case& c : {Case{"pulid_id_bf16.gguf", "bf16", 32}, Case{"pulid_id_f16.gguf", "f16", 8},
                          Case{"pulid_id_f32.gguf", "f32", 8}}) {
        SCOPED_TRACE(c.file);
        auto ext = make_extension(true);
        const std::string path = fixture(c.file);
        LogCapture log;
        EXPECT_TRUE(prepare(*ext, path.c_str(), 0.7f));
        const tavrin::Tensor<float>& id = ext->id_embedding();
        ASSERT_EQ(id.shape(), (tavrin::Shape{2048, c.tokens, 1}));
        for (size_t i = 0; i < first.size(); ++i) {
            EXPECT_EQ(id.values()[i], first[i]) << i;
        }
        for (int64_t t = 0; t < c.tokens; ++t) {
            double sum = 0.0;
            for (int64_t k = 0; k < 2048; ++k) {
                sum += id.values()[static_cast<size_t>(t * 2048 + k)];
            }
            EXPECT_NEAR(sum, sums[static_cast<size_t>(t)], 1e-9) << "token " << t;
        }
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "PuLID id-embedding: loaded [2048, " + std::to_string(c.tokens) +
                                                 "] type=" + c.type + " from '" + path + "'"))
            << log.dump();
        EXPECT_EQ(log.count(TAVRIN_LOG_WARN), 0u);
        const FluxExtra flux = flux_record_after(*ext);
        EXPECT_EQ(flux.pulid_id_embedding, &id);
        EXPECT_EQ(flux.pulid_weight, 0.7f);
    }
}

// Every unusable file: one warning that names the file and the reason, no identity, and the Flux
// record left as the engine filled it.
TEST(PuLIDExtension, RefusedFilesLeaveTheRequestWithoutIdentity) {
    TempDir dir("pulid");
    std::vector<char> good;
    {
        std::ifstream in(fixture("pulid_id_bf16.gguf"), std::ios::binary);
        good.assign(std::istreambuf_iterator<char>(in), {});
        ASSERT_GT(good.size(), 100000u);
    }
    auto cut = [&](const std::string& name, size_t size) {
        std::ofstream(dir.file(name), std::ios::binary).write(good.data(), static_cast<std::streamsize>(size));
        return dir.file(name);
    };
    struct Case {
        std::string path;
        std::string warning;  // the message up to the path
        std::string reason;   // what follows the path ("" when the message ends with it)
    };
    const Case cases[] = {
        {fixture("pulid_id_q8_0.gguf"), "PuLID id-embedding: unsupported tensor type q8_0 in", ""},
        {fixture("pulid_id_ne1_1025.gguf"), "PuLID id-embedding: implausible shape [1, 1025] in", ""},
        {fixture("pulid_id_ne2_2.gguf"), "PuLID id-embedding: implausible shape [4, 4] in", ""},
        {fixture("pulid_id_missing.gguf"), "PuLID id-embedding: no 'pulid_id' tensor in", ""},
        {fixture("pulid_id_nan.gguf"), "PuLID id-embedding: non-finite value at element 11 in", ""},
        // The tensor's bytes end past the end of the file; the head alone is cut.
        {cut("data_cut.gguf", good.size() - 1000), "PuLID id-embedding: cannot read gguf", "beyond"},
        {cut("head_cut.gguf", 40), "PuLID id-embedding: cannot read gguf", ""},
        {dir.write("text.gguf", "pulid_id = [1, 2, 3]\n"), "PuLID id-embedding: cannot read gguf", ": not a GGUF file"},
        {dir.file("absent.gguf"), "PuLID id-embedding: cannot read gguf", ": the file cannot be opened"},
        {dir.path().string(), "PuLID id-embedding: cannot read gguf", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        auto ext = make_extension(true);
        LogCapture log;
        EXPECT_FALSE(prepare(*ext, c.path.c_str(), 0.7f));
        EXPECT_TRUE(ext->id_embedding().empty());
        const std::vector<std::string> warnings = log.messages(TAVRIN_LOG_WARN);
        ASSERT_EQ(warnings.size(), 1u) << log.dump();
        EXPECT_EQ(warnings[0].rfind(c.warning + " '" + c.path + "'", 0), 0u) << warnings[0];
        EXPECT_NE(warnings[0].find(c.reason), std::string::npos) << warnings[0];
        const FluxExtra flux = flux_record_after(*ext);
        EXPECT_EQ(flux.pulid_id_embedding, nullptr);
        EXPECT_EQ(flux.pulid_weight, 1.0f);
    }
}

// Only the Flux record takes the identity; the second of two requests, without a file, has none;
// an engine without PuLID weights reads no file at all.
TEST(PuLIDExtension, HandsTheIdentityToFluxCallsOfItsRequestOnly) {
    auto ext = make_extension(true);
    const std::string path = fixture("pulid_id_f32.gguf");
    ASSERT_TRUE(prepare(*ext, path.c_str(), 0.5f));
    {
        DiffusionParams params;
        UNetExtra unet;
        unet.num_video_frames = 3;
        unet.control_strength = 0.25f;
        params.extra = unet;
        ext->apply_to_diffusion_params(params, 4);
        ASSERT_NE(params.extra.get<UNetExtra>(), nullptr);
        EXPECT_EQ(params.extra.get<UNetExtra>()->num_video_frames, 3);
        EXPECT_EQ(params.extra.get<UNetExtra>()->control_strength, 0.25f);
        EXPECT_EQ(params.context, nullptr);
        params.extra = std::monostate{};
        ext->apply_to_diffusion_params(params, 4);
        EXPECT_TRUE(params.extra.empty());
    }
    EXPECT_NE(flux_record_after(*ext).pulid_id_embedding, nullptr);

    for (const char* none : {static_cast<const char*>(nullptr), ""}) {
        LogCapture log;
        EXPECT_FALSE(prepare(*ext, none, 0.9f));
        EXPECT_TRUE(ext->id_embedding().empty());
        EXPECT_EQ(ext->weight(), 0.9f);
        EXPECT_EQ(flux_record_after(*ext).pulid_id_embedding, nullptr);
        EXPECT_EQ(log.text(), "");  // nothing read, nothing said
    }

    // A non-finite strength would make every Flux output NaN: the file is not used.
    for (float weight : {std::nanf(""), INFINITY}) {
        LogCapture log;
        EXPECT_FALSE(prepare(*ext, path.c_str(), weight));
        EXPECT_TRUE(ext->id_embedding().empty());
        EXPECT_EQ(flux_record_after(*ext).pulid_id_embedding, nullptr);
        ASSERT_EQ(log.count(TAVRIN_LOG_WARN), 1u);
        EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "is not finite; '" + path + "' is not used"));
    }

    auto off = make_extension(false);
    LogCapture log;
    EXPECT_FALSE(prepare(*off, path.c_str(), 0.5f));
    EXPECT_TRUE(off->id_embedding().empty());
    EXPECT_EQ(flux_record_after(*off).pulid_id_embedding, nullptr);
    EXPECT_EQ(log.text(), "");
}

// A 2 GiB GGUF (sparse) whose only tensor is not "pulid_id": refused from its head, the resident
// set growing by far less than the tensor's size.
TEST(PuLIDExtension, LargeFileWithoutTheIdentityIsRefusedFromItsHead) {
    TempDir dir("pulid_large");
    const std::string path = dir.file("flux_model.gguf");
    write_large_gguf(path, "model.diffusion_model.img_in.weight", 65536, 8192);
    ASSERT_GT(std::filesystem::file_size(path), 2ull << 30);
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the peak resident set starts again from the current one
    }
    const int64_t before = status_kib("VmRSS");
    const int64_t peak_before = status_kib("VmHWM");
    if (before < 0 || peak_before < 0 || peak_before > before + 1024) {
        GTEST_SKIP() << "the resident-set peak cannot be reset here";
    }
    auto ext = make_extension(true);
    LogCapture log;
    EXPECT_FALSE(prepare(*ext, path.c_str(), 1.0f));
    EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "PuLID id-embedding: no 'pulid_id' tensor in '" + path + "'")) << log.dump();
    const int64_t grown = status_kib("VmHWM") - before;
    EXPECT_LT(grown, 64 * 1024) << "KiB";
}
