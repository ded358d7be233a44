// Loading weight data: every stored type into F32, F16 and Q8_0 tensors through positioned reads,
// mappings and zip entries, checked against what torch, numpy and the gguf package make of the
// same files; the refusals that keep a bad destination from being written; mapping tensors in
// place; the single-tensor and tensor-map entry points; and weights whose file order differs from
// the tensor's.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "ggml-cpp.h"
#include "ggml-cpu.h"
#include "ggml-tavrin-types.h"
#include "../core/backend_test_support.h"
#include "core/backend/ggml_extend_backend.h"
#include "core/base/mmap_file.h"
#include "model_io/gguf_io.h"
#include "model_io/model_loader.h"
#include "model_io/tensor_layout.h"
#include "model_io_test_util.h"
#include "runtime/imatrix.h"

using mio_test::Bytes;
using mio_test::fixture;
namespace fs = std::filesystem;
using mio_test::hex;
using mio_test::load_expected;
using mio_test::safetensors_bytes;
using mio_test::TempDir;
using mio_test::write_file;

namespace {

// Host tensors in one context, freed with the object.
class Tensors {
public:
    Tensors() : ctx_(ggml_init({64 * ggml_tensor_overhead() + (16u << 20), nullptr, false})) {}
    ggml_tensor* make(ggml_type type, std::initializer_list<int64_t> ne) {
        const std::vector<int64_t> shape(ne);
        return ggml_new_tensor(ctx_.get(), type, static_cast<int>(shape.size()), shape.data());
    }

private:
    ggml_context_ptr ctx_;
};

Bytes tensor_bytes(const ggml_tensor* t) {
    const unsigned char* p = static_cast<const unsigned char*>(t->data);
    return Bytes(p, p + ggml_nbytes(t));
}

Bytes from_hex(const std::string& h) {
    Bytes b(h.size() / 2);
    for (size_t i = 0; i < b.size(); ++i)
        b[i] = static_cast<unsigned char>(std::stoi(h.substr(2 * i, 2), nullptr, 16));
    return b;
}

// Loads every named record of the loader into the tensor given for it; true when the load succeeded.
bool load_into(ModelLoader& loader, const std::map<std::string, ggml_tensor*>& dst, bool use_mmap) {
    std::set<std::string> names;
    for (const auto& [name, t] : dst)
        names.insert(name);
    return loader.load_tensors(
        [&](const TensorStorage& ts, ggml_tensor** slot) {
            auto it = dst.find(ts.name);
            *slot = it == dst.end() ? nullptr : it->second;
            return true;
        },
        use_mmap, &names);
}

struct F32Record {
    std::string name;
    int64_t out, in;  // torch shape [out, in]; in == 0: a bias of `out` values
};

// A safetensors file of F32 records whose values count 0, 1, 2, ... through the file.
void write_counting_f32(const std::string& path, const std::vector<F32Record>& records) {
    std::string header = "{";
    Bytes data;
    float next = 0.0f;
    for (const F32Record& r : records) {
        const int64_t n = r.out * std::max<int64_t>(r.in, 1);
        const std::string shape =
            r.in == 0 ? std::to_string(r.out) : std::to_string(r.out) + "," + std::to_string(r.in);
        header += (header.size() > 1 ? "," : "") + std::string("\"") + r.name + R"(":{"dtype":"F32","shape":[)" +
                  shape + R"(],"data_offsets":[)" + std::to_string(data.size()) + "," +
                  std::to_string(data.size() + n * 4) + "]}";
        for (int64_t i = 0; i < n; ++i, next += 1.0f) {
            const unsigned char* b = reinterpret_cast<const unsigned char*>(&next);
            data.insert(data.end(), b, b + 4);
        }
    }
    header += "}";
    Bytes file = safetensors_bytes(header, 0);
    file.insert(file.end(), data.begin(), data.end());
    write_file(path, file);
}

}  // namespace

TEST(ModelLoaderLoad, EveryStoredTypeConvertsLikeTheReferences) {
    const nlohmann::json expected = load_expected("load_types");
    const int64_t cols = expected["shape"][0], rows = expected["shape"][1];
    struct Source {
        const char* file;
        bool mmap;
    };
    const Source sources[] = {
        {"load_types.safetensors", true}, {"load_types.safetensors", false}, {"load_types.gguf", true},
        {"load_types.gguf", false},       {"load_types_zip.pt", true},       {"load_types_legacy.pt", false},
        {"load_types_legacy.pt", true},   {"load_types_deflated.pt", false},
    };
    for (const Source& src : sources) {
        SCOPED_TRACE(std::string(src.file) + (src.mmap ? " (mmap)" : " (pread)"));
        ModelLoader loader;
        loader.set_n_threads(3);
        ASSERT_TRUE(loader.init_from_file(fixture(src.file), ""));
        size_t checked = 0;
        for (const auto& [name, ts] : loader.catalog()) {
            if (!expected["tensors"].contains(name)) {
                continue;
            }
            SCOPED_TRACE(name);
            const auto& want = expected["tensors"][name];
            Tensors t;
            std::map<std::string, ggml_tensor*> dst;
            if (want.contains("i32")) {
                dst[name] = t.make(GGML_TYPE_I32, {cols, rows});
                ASSERT_TRUE(load_into(loader, dst, src.mmap));
                EXPECT_EQ(hex(tensor_bytes(dst[name])), want["i32"].get<std::string>());
                ++checked;
                continue;
            }
            for (const auto& [type, key] : {std::pair{GGML_TYPE_F32, "f32"}, std::pair{GGML_TYPE_F16, "f16"},
                                            std::pair{GGML_TYPE_Q8_0, "q8_0"}}) {
                if (!want.contains(key)) {
                    continue;
                }
                SCOPED_TRACE(key);
                dst[name] = t.make(type, {cols, rows});
                ASSERT_TRUE(load_into(loader, dst, src.mmap));
                EXPECT_EQ(hex(tensor_bytes(dst[name])), want[key].get<std::string>());
            }
            ++checked;
        }
        EXPECT_GE(checked, 4u);
        // A zero-sized weight loads (and converts) to nothing.
        if (loader.catalog().contains("empty")) {
            Tensors t;
            for (ggml_type type : {GGML_TYPE_F32, GGML_TYPE_F16}) {
                std::map<std::string, ggml_tensor*> dst = {{"empty", t.make(type, {cols, 0})}};
                EXPECT_TRUE(load_into(loader, dst, src.mmap));
            }
        }
    }
}

TEST(ModelLoaderLoad, QuantisingUsesTheCollectedImportanceWeights) {
    const int64_t cols = 64, rows = 6;
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture("load_types.safetensors"), ""));
    Tensors t;
    ggml_tensor* f32 = t.make(GGML_TYPE_F32, {cols, rows});
    ASSERT_TRUE(load_into(loader, {{"f32", f32}}, false));
    std::vector<float> weights(cols);
    for (int64_t i = 0; i < cols; ++i)
        weights[i] = i < 8 ? 100.0f : 0.01f;
    // What ggml makes of the same floats with these weights, and with none (all ones).
    auto reference = [&](const std::vector<float>& w) {
        Bytes out(ggml_row_size(GGML_TYPE_Q4_0, cols) * rows);
        ggml_quantize_chunk(GGML_TYPE_Q4_0, static_cast<const float*>(f32->data), out.data(), 0, rows, cols, w.data());
        return out;
    };
    ggml_tensor* q = t.make(GGML_TYPE_Q4_0, {cols, rows});
    ASSERT_TRUE(load_into(loader, {{"f32", q}}, false));
    EXPECT_EQ(tensor_bytes(q), reference(std::vector<float>(cols, 1.0f)));
    // The weights reach the collector through an importance-matrix file: one entry, "f32".
    TempDir dir;
    Bytes file;
    auto put_i32 = [&file](int32_t v) { mio_test::put_u32(file, static_cast<uint32_t>(v)); };
    put_i32(1);
    put_i32(3);
    mio_test::put_str(file, "f32");
    put_i32(1);
    put_i32(static_cast<int32_t>(cols));
    for (float w : weights)
        mio_test::put_str(file, std::string(reinterpret_cast<const char*>(&w), 4));
    put_i32(0);
    write_file(dir.file("imatrix.dat"), file);
    get_imatrix_collector()->clear();
    ASSERT_TRUE(get_imatrix_collector()->load_imatrix(dir.file("imatrix.dat").c_str()));
    ASSERT_TRUE(load_into(loader, {{"f32", q}}, false));
    get_imatrix_collector()->clear();
    EXPECT_EQ(tensor_bytes(q), reference(weights));
    EXPECT_NE(reference(weights), reference(std::vector<float>(cols, 1.0f)));
}

TEST(ModelLoaderLoad, BadDestinationsAreRefusedBeforeAnythingIsWritten) {
    TempDir dir;
    // A weight of 48 columns cannot become Q8_0 (32 per block); an I4 weight has no decoder.
    const std::string path = dir.file("odd.safetensors");
    write_file(path, safetensors_bytes(R"({"odd":{"dtype":"F32","shape":[2,48],"data_offsets":[0,384]},)"
                                       R"("w":{"dtype":"F32","shape":[2,64],"data_offsets":[384,896]}})",
                                       896));
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    ModelLoader comfy;
    ASSERT_TRUE(comfy.init_from_file(fixture("st_comfy.safetensors"), ""));
    std::string int4;
    for (const auto& [name, ts] : comfy.catalog())
        if (ts.type == GGML_TYPE_I4)
            int4 = name;
    ASSERT_FALSE(int4.empty());
    const TensorStorage& i4 = comfy.catalog().at(int4);

    struct Case {
        const char* what;
        ModelLoader* loader;
        std::string name;
        ggml_type type;
        std::vector<int64_t> ne;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"row not whole blocks",
         &loader,
         "odd",
         GGML_TYPE_Q8_0,
         {48, 2},
         "load tensor failed: 'odd': row of 48 values is not a whole number of q8_0 blocks (32)"},
        {"type without a quantiser",
         &loader,
         "w",
         GGML_TYPE_F8_E4M3,
         {64, 2},
         "load tensor failed: 'w': no conversion into type f8_e4m3"},
        {"element count",
         &loader,
         "w",
         GGML_TYPE_F32,
         {64, 3},
         "load tensor failed: 'w' has 128 elements in the model file, its tensor 192"},
        {"no decoder",
         &comfy,
         int4,
         GGML_TYPE_F16,
         {i4.ne[0], i4.ne[1]},
         "load tensor failed: '" + int4 +
             "': type i4 unsupported for integer quantization: no dequantization available"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        mio_test::LogCapture log;
        Tensors t;
        // Made as F32 and retyped: ggml makes neither the program's own types nor partial blocks.
        ggml_tensor* dst = t.make(GGML_TYPE_F32, {c.ne[0], c.ne[1]});
        std::memset(dst->data, 0x5A, ggml_nbytes(dst));
        dst->type = c.type;
        EXPECT_FALSE(load_into(*c.loader, {{c.name, dst}}, false));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, c.error));
        dst->type = GGML_TYPE_F32;
        EXPECT_EQ(tensor_bytes(dst), Bytes(ggml_nbytes(dst), 0x5A));
    }

    // The callback refusing, a destination without data, and a source changed on disk.
    mio_test::LogCapture log;
    EXPECT_FALSE(loader.load_tensors([](const TensorStorage&, ggml_tensor**) { return false; }));
    EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "process tensor failed: 'odd'") ||
                log.has(TAVRIN_LOG_WARN, "process tensor failed: 'w'"));
    ggml_tensor no_data = {};
    no_data.type = GGML_TYPE_F32;
    for (int64_t& n : no_data.ne)
        n = 1;
    EXPECT_FALSE(loader.load_tensors([&](const TensorStorage&, ggml_tensor** slot) {
        *slot = &no_data;
        return true;
    }));
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "process tensor data failed: 'odd'") ||
                log.has(TAVRIN_LOG_ERROR, "process tensor data failed: 'w'"));
    fs::last_write_time(path, fs::last_write_time(path) + std::chrono::seconds(3));
    EXPECT_FALSE(loader.load_tensors([](const TensorStorage&, ggml_tensor**) { return true; }));
    EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "model source changed; refresh it before execution: '" + path + "'"));
}

TEST(ModelLoaderLoad, MappedTensorsPointIntoTheFile) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture("load_types.safetensors"), ""));
    const nlohmann::json expected = load_expected("load_types");
    Tensors t;
    std::map<std::string, ggml_tensor*> tensors = {
        {"f32", t.make(GGML_TYPE_F32, {64, 6})},
        {"f16", t.make(GGML_TYPE_F16, {64, 6})},
        {"f64", t.make(GGML_TYPE_F32, {64, 6})},   // needs narrowing: loaded, not mapped
        {"bf16", t.make(GGML_TYPE_F32, {64, 6})},  // needs conversion: loaded, not mapped
    };
    ggml_tensor* const own_f32 = tensors["f32"];
    void* const own_f32_data = own_f32->data;

    // Writable placements need a writable mapping: a read-only one places nothing.
    loader.process_model_files(true, false);
    {
        mio_test::LogCapture log;
        EXPECT_TRUE(loader.mmap_tensors(tensors, {}, true, nullptr).empty());
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, "mmap: '" + fixture("load_types.safetensors") +
                                                 "' is mapped read-only, loading it instead"));
        EXPECT_EQ(own_f32->data, own_f32_data);
    }
    mio_test::LogCapture log;
    auto mapped = loader.mmap_tensors(tensors, {}, false, nullptr);
    ASSERT_EQ(mapped.size(), 1u);
    EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "memory-mapped 2 tensors in 1 files (0.00 MB), taking 0.00s"));
    const char* base = static_cast<const char*>(mapped[0].first->data());
    for (const char* name : {"f32", "f16"}) {
        const char* p = static_cast<const char*>(tensors[name]->data);
        EXPECT_TRUE(p >= base && p < base + mapped[0].first->size()) << name;
        EXPECT_EQ(tensors[name]->buffer, mapped[0].second.get());
    }
    EXPECT_EQ(tensors["f64"]->buffer, nullptr);
    // The load skips mapped destinations and fills the others.
    ASSERT_TRUE(load_into(loader, tensors, true));
    EXPECT_EQ(hex(tensor_bytes(tensors["f32"])), expected["tensors"]["f32"]["f32"].get<std::string>());
    EXPECT_EQ(hex(tensor_bytes(tensors["f64"])), expected["tensors"]["f64"]["f32"].get<std::string>());
    EXPECT_EQ(hex(tensor_bytes(tensors["bf16"])), expected["tensors"]["bf16"]["f32"].get<std::string>());
    EXPECT_TRUE(loader.get_device_mmap_buffers().empty());

    // A PyTorch zip checkpoint is never mapped.
    ModelLoader zip;
    ASSERT_TRUE(zip.init_from_file(fixture("load_types_zip.pt"), ""));
    zip.process_model_files(true, false);
    ASSERT_EQ(zip.file_data().size(), 1u);
    EXPECT_TRUE(zip.file_data()[0].has_zip_entries);
    EXPECT_FALSE(zip.file_data()[0].mmap);
}

TEST(ModelLoaderLoad, SingleTensorsMapsAndSizes) {
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture("load_types.safetensors"), ""));
    const nlohmann::json expected = load_expected("load_types");
    const TensorStorage f16 = loader.catalog().at("f16");

    // One record into a given tensor, checked against the record the loader holds.
    {
        Tensors t;
        ggml_tensor* dst = t.make(GGML_TYPE_F16, {64, 6});
        EXPECT_TRUE(loader.load_tensor(f16, dst));
        EXPECT_EQ(hex(tensor_bytes(dst)), expected["tensors"]["f16"]["f16"].get<std::string>());
        struct Case {
            const char* what;
            TensorStorage ts;
            ggml_tensor* dst;
            std::string error;
        };
        TensorStorage stale = f16;
        stale.file_revision += 1;
        TensorStorage reshaped = f16;
        reshaped.n_dims = 3;
        TensorStorage absent = f16;
        absent.name = "absent";
        const std::vector<Case> cases = {
            {"stale revision", stale, dst, "load tensor failed: storage mismatch for 'f16'"},
            {"other dimension count", reshaped, dst, "load tensor failed: metadata changed for 'f16'"},
            {"other shape", f16, t.make(GGML_TYPE_F16, {32, 12}), "load tensor failed: shape mismatch for 'f16'"},
            {"absent", absent, dst, "load tensor failed: tensor 'absent' not found"},
            {"null destination", f16, nullptr, "load tensor failed: null destination for 'f16'"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            mio_test::LogCapture log;
            EXPECT_FALSE(loader.load_tensor(c.ts, c.dst));
            EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, c.error));
        }
        // Trailing dimensions of 1 beyond the record's count pass.
        EXPECT_TRUE(loader.load_tensor(f16, t.make(GGML_TYPE_F16, {64, 6, 1, 1})));
    }

    // One weight as floats.
    std::vector<float> values = {1.0f};
    ASSERT_TRUE(loader.load_float_tensor("bf16", values));
    const Bytes want = from_hex(expected["tensors"]["bf16"]["f32"].get<std::string>());
    ASSERT_EQ(values.size() * 4, want.size());
    EXPECT_EQ(std::memcmp(values.data(), want.data(), want.size()), 0);
    EXPECT_FALSE(loader.load_float_tensor("absent", values));
    EXPECT_TRUE(values.empty());

    // A whole map: missing and misshapen names are reported; the exempt and ignored ones are not.
    {
        Tensors t;
        std::map<std::string, ggml_tensor*> map = {{"f32", t.make(GGML_TYPE_F32, {64, 6})},
                                                   {"alphas_cumprod", t.make(GGML_TYPE_F32, {4})}};
        mio_test::LogCapture log;
        EXPECT_TRUE(loader.load_tensors(map, {"f", "b", "e", "i"}));
        for (const auto& r : log.records) {
            EXPECT_EQ(r.text.find("unknown tensor"), std::string::npos) << r.text;
            EXPECT_LT(r.level, TAVRIN_LOG_WARN) << r.text;
        }
        map["nope"] = t.make(GGML_TYPE_F32, {1});
        EXPECT_FALSE(loader.load_tensors(map, {"f", "b", "e", "i"}));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR, "tensor 'nope' not in model file"));
        std::map<std::string, ggml_tensor*> wrong = {{"f32", t.make(GGML_TYPE_F32, {6, 64})}};
        EXPECT_FALSE(loader.load_tensors(wrong));
        EXPECT_TRUE(log.has(TAVRIN_LOG_ERROR,
                            "tensor 'f32' has wrong shape in model file: got [64, 6, 1, 1], expected [6, 64, 1, 1]"));
        EXPECT_TRUE(log.has(TAVRIN_LOG_INFO, "unknown tensor 'f16 | f16 | 2 [64, 6, 1, 1, 1]' in model file"));
    }

    // Sizes at a requested type: alignment added whole per record.
    ModelLoader two;
    TempDir dir;
    write_file(dir.file("two.safetensors"),
               safetensors_bytes(R"({"a":{"dtype":"F32","shape":[10],"data_offsets":[0,40]},)"
                                 R"("b":{"dtype":"F32","shape":[10],"data_offsets":[40,80]}})",
                                 80));
    ASSERT_TRUE(two.init_from_file(dir.file("two.safetensors"), ""));
    EXPECT_EQ(two.get_params_mem_size(nullptr), 2u * (128 + 40));
    // Seven records, six of 64 x 6 values that Q8_0 holds in 68 bytes a row, one empty.
    EXPECT_EQ(loader.get_params_mem_size(nullptr, GGML_TYPE_Q8_0), 7u * 128 + 6u * 68 * 6);
}

// A device destination (ggml's RPC backend on the loopback interface, standing in for a second
// device): read, narrowed and converted in the worker's buffers, then uploaded. Such a device
// cannot wrap a mapping, so mapping tensors for it places nothing.
TEST(ModelLoaderLoad, DeviceDestinationsAreUploaded) {
    const std::string endpoint = start_loopback_rpc_server();
    ASSERT_FALSE(endpoint.empty());
    ASSERT_TRUE(add_rpc_servers(endpoint));
    ggml_backend_dev_t device = rpc_device_for(endpoint);
    ASSERT_NE(device, nullptr);
    ggml_backend_ptr backend(ggml_backend_dev_init(device, nullptr));
    ASSERT_TRUE(backend);
    ggml_context_ptr ctx(ggml_init({8 * ggml_tensor_overhead(), nullptr, true}));
    std::map<std::string, ggml_tensor*> tensors = {
        {"f32", ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F16, 64, 6)},  // converted
        {"f64", ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 64, 6)},  // narrowed
        {"bf16", ggml_new_tensor_2d(ctx.get(), GGML_TYPE_BF16, 64, 6)},
    };
    ggml_backend_buffer_ptr buffer(ggml_backend_alloc_ctx_tensors(ctx.get(), backend.get()));
    ASSERT_TRUE(buffer);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(fixture("load_types.safetensors"), ""));
    {
        mio_test::LogCapture log;
        EXPECT_TRUE(loader.mmap_tensors(tensors, {}, false, device).empty());
        EXPECT_TRUE(log.has(TAVRIN_LOG_WARN, std::string("mmap: ") + ggml_backend_dev_name(device) + " cannot map '" +
                                                 fixture("load_types.safetensors") + "', loading it instead"));
    }
    ASSERT_TRUE(load_into(loader, tensors, true));
    const nlohmann::json expected = load_expected("load_types");
    auto device_bytes = [](const ggml_tensor* t) {
        Bytes b(ggml_nbytes(t));
        ggml_backend_tensor_get(t, b.data(), 0, b.size());
        return b;
    };
    EXPECT_EQ(hex(device_bytes(tensors["f32"])), expected["tensors"]["f32"]["f16"].get<std::string>());
    EXPECT_EQ(hex(device_bytes(tensors["f64"])), expected["tensors"]["f64"]["f32"].get<std::string>());
    // bf16 to bf16: the stored bytes, as the file holds them.
    ModelLoader same;
    ASSERT_TRUE(same.init_from_file(fixture("load_types.safetensors"), ""));
    Tensors host;
    ggml_tensor* bf16 = host.make(GGML_TYPE_BF16, {64, 6});
    ASSERT_TRUE(load_into(same, {{"bf16", bf16}}, false));
    EXPECT_EQ(device_bytes(tensors["bf16"]), tensor_bytes(bf16));
}

TEST(ModelLoaderLoad, TransformersGptOssExpertsAreTransposedOnLoad) {
    // transformers' GPT-OSS expert matrices are [E, in, out]; the catalog describes them as the
    // expert layers read them, [E, out, in] (ggml [in, out, E]), and loading moves the elements:
    // element (i, o, e) of the tensor is stored value e * in * out + i * out + o. The LLaDA2 files
    // use the same bare name without "_bias" companions and are read as stored.
    constexpr int64_t E = 2, in = 3, out = 4, n = E * in * out;
    TempDir dir;
    Bytes data;
    for (int64_t v = 0; v < n; ++v) {  // F32 values v
        float f = static_cast<float>(v);
        data.insert(data.end(), reinterpret_cast<unsigned char*>(&f), reinterpret_cast<unsigned char*>(&f) + 4);
    }
    for (int64_t v = 0; v < n; ++v) {  // F64 values 1000 + v
        double d = 1000.0 + static_cast<double>(v);
        data.insert(data.end(), reinterpret_cast<unsigned char*>(&d), reinterpret_cast<unsigned char*>(&d) + 8);
    }
    data.resize(data.size() + 2 * E * out * 4, 0);  // two biases
    const std::string layer = "model.layers.0.mlp.experts.";
    const std::string header = "{\"" + layer + R"(down_proj":{"dtype":"F32","shape":[2,3,4],"data_offsets":[0,96]},")" +
                               layer + R"(gate_up_proj":{"dtype":"F64","shape":[2,3,4],"data_offsets":[96,288]},")" +
                               layer + R"(down_proj_bias":{"dtype":"F32","shape":[2,4],"data_offsets":[288,320]},")" +
                               layer + R"(gate_up_proj_bias":{"dtype":"F32","shape":[2,4],"data_offsets":[320,352]}})";
    const std::string hf = dir.file("hf.safetensors");
    Bytes file = safetensors_bytes(header, 0);
    file.insert(file.end(), data.begin(), data.end());
    write_file(hf, file);
    // Without the biases: the LLaDA2 layout, read as stored.
    const std::string bare = "{\"" + layer + R"(down_proj":{"dtype":"F32","shape":[2,3,4],"data_offsets":[0,96]}})";
    const std::string plain = dir.file("plain.safetensors");
    Bytes plain_file = safetensors_bytes(bare, 0);
    plain_file.insert(plain_file.end(), data.begin(), data.begin() + 96);
    write_file(plain, plain_file);

    const std::string prefix = "text_encoders.llm.";
    struct Case {
        const char* what;
        std::string file, name;
        bool moved;
        float offset;  // of the stored values
        ggml_type dst_type;
        bool mmap;
    };
    const Case cases[] = {
        {"F32 into F32, read", hf, prefix + layer + "down_proj.weight", true, 0.0f, GGML_TYPE_F32, false},
        {"F32 into F32, never mapped", hf, prefix + layer + "down_proj.weight", true, 0.0f, GGML_TYPE_F32, true},
        {"F32 into F16", hf, prefix + layer + "down_proj.weight", true, 0.0f, GGML_TYPE_F16, false},
        {"F64 narrowed first", hf, prefix + layer + "gate_up_proj.weight", true, 1000.0f, GGML_TYPE_F32, false},
        {"no biases: as stored", plain, prefix + layer + "down_proj.weight", false, 0.0f, GGML_TYPE_F32, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file_and_convert_name(c.file, prefix, VERSION_LENS));
        ASSERT_TRUE(loader.catalog().contains(c.name));
        const TensorStorage& ts = loader.catalog().at(c.name);
        const std::vector<int64_t> want_ne =
            c.moved ? std::vector<int64_t>{in, out, E} : std::vector<int64_t>{out, in, E};
        EXPECT_EQ((std::vector<int64_t>{ts.ne[0], ts.ne[1], ts.ne[2]}), want_ne);
        if (c.moved) {
            EXPECT_TRUE(loader.catalog().contains(prefix + layer + "down_proj.bias"));
        }
        Tensors t;
        ggml_tensor* dst = t.make(c.dst_type, {want_ne[0], want_ne[1], want_ne[2]});
        if (c.mmap) {
            std::map<std::string, ggml_tensor*> tensors = {{c.name, dst}};
            loader.process_model_files(true, false);
            const auto mapped = loader.mmap_tensors(tensors, {}, false, nullptr);
            EXPECT_EQ(dst->data != nullptr && mapped.empty(), c.moved);
        }
        ASSERT_TRUE(load_into(loader, {{c.name, dst}}, c.mmap));
        for (int64_t e = 0; e < E; ++e) {
            for (int64_t j = 0; j < want_ne[1]; ++j) {
                for (int64_t i = 0; i < want_ne[0]; ++i) {
                    const int64_t at = (e * want_ne[1] + j) * want_ne[0] + i;
                    // Moved: tensor (i, o, e) is stored at [e][i][o]; as stored: the same index.
                    const float want = c.offset + static_cast<float>(c.moved ? e * in * out + i * out + j : at);
                    // A mapped tensor points into the file, which need not be aligned for floats.
                    const size_t size = c.dst_type == GGML_TYPE_F16 ? sizeof(ggml_fp16_t) : sizeof(float);
                    const char* src = static_cast<const char*>(dst->data) + at * size;
                    float got = 0.0f;
                    if (c.dst_type == GGML_TYPE_F16) {
                        ggml_fp16_t half;
                        std::memcpy(&half, src, sizeof(half));
                        got = ggml_fp16_to_fp32(half);
                    } else {
                        std::memcpy(&got, src, sizeof(got));
                    }
                    ASSERT_EQ(got, want) << "at " << i << ", " << j << ", " << e;
                }
            }
        }
    }
}

// diffusers' continuous adaptive norms store (scale, shift) where the original Flux and SD3 layouts
// read (shift, scale): the final modulation and SD3's two-chunk context modulation of its last
// joint block swap their halves on load; six-chunk modulations and the records of a family whose
// runner reads the diffusers order (Qwen Image) stay as stored.
TEST(ModelLoaderLoad, DiffusersScaleShiftHalvesAreSwappedOnLoad) {
    TempDir dir;
    const std::string path = dir.file("diffusion_pytorch_model.safetensors");
    write_counting_f32(path, {{"norm_out.linear.weight", 4, 3},
                              {"norm_out.linear.bias", 4, 0},
                              {"transformer_blocks.0.norm1_context.linear.weight", 12, 2},
                              {"transformer_blocks.1.norm1_context.linear.weight", 4, 2},
                              {"transformer_blocks.1.norm1_context.linear.bias", 4, 0}});

    struct Case {
        const char* what;
        TavrinVersion version;
        std::string name;  // converted, under "model.diffusion_model."
        int64_t first;     // the first stored value of the record
        int64_t n;
        bool swapped;
    };
    const Case cases[] = {
        {"Flux final modulation", VERSION_FLUX, "final_layer.adaLN_modulation.1.weight", 0, 12, true},
        {"Flux final modulation bias", VERSION_FLUX, "final_layer.adaLN_modulation.1.bias", 12, 4, true},
        {"SD3 final modulation", VERSION_SD3, "final_layer.adaLN_modulation.1.weight", 0, 12, true},
        {"SD3 six-chunk context modulation", VERSION_SD3, "joint_blocks.0.context_block.adaLN_modulation.1.weight", 16,
         24, false},
        {"SD3 last context modulation", VERSION_SD3, "joint_blocks.1.context_block.adaLN_modulation.1.weight", 40, 8,
         true},
        {"SD3 last context modulation bias", VERSION_SD3, "joint_blocks.1.context_block.adaLN_modulation.1.bias", 48, 4,
         true},
        {"Qwen Image reads the diffusers order", VERSION_QWEN_IMAGE, "norm_out.linear.weight", 0, 12, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string prefix = "model.diffusion_model.";
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file_and_convert_name(path, prefix, c.version));
        const std::string name = prefix + c.name;
        ASSERT_TRUE(loader.catalog().contains(name)) << name;
        Tensors t;
        ggml_tensor* dst = t.make(GGML_TYPE_F32, {c.n});
        ASSERT_TRUE(load_into(loader, {{name, dst}}, false));
        const float* got = static_cast<const float*>(dst->data);
        for (int64_t i = 0; i < c.n; ++i) {
            const int64_t stored = c.swapped ? (i + c.n / 2) % c.n : i;
            ASSERT_EQ(got[i], static_cast<float>(c.first + stored)) << "at " << i;
        }
    }
}

// Query/key rows of 128-wide heads whose rotary pairs the file holds in the other order than the
// version's LLM encoder reads: transformers' Mistral 3 save (half-split pairs, "language_model.")
// for Flux.2's Mistral Small 3.2 (adjacent pairs), and a GGUF file (adjacent pairs) for Ernie Image's
// Ministral 3 (half-split); every other record loads as stored. Each stored row holds its index
// (one value per row), so the loaded row r shows which stored row it came from.
TEST(ModelLoaderLoad, RotaryRowsAreReorderedForTheirEncoder) {
    TempDir dir;
    const std::string saved = dir.file("model.safetensors");
    write_counting_f32(saved, {{"language_model.model.layers.0.self_attn.q_proj.weight", 256, 1},
                               {"language_model.model.layers.0.self_attn.k_proj.weight", 128, 1},
                               {"language_model.model.layers.0.self_attn.v_proj.weight", 128, 1},
                               {"model.layers.1.self_attn.q_proj.weight", 128, 1}});
    const std::string gguf = dir.file("model.gguf");
    {
        ggml_init_params params = {2 * ggml_tensor_overhead() + 2 * 256 * sizeof(float) + 1024, nullptr, false};
        ggml_context_ptr ctx(ggml_init(params));
        std::vector<TensorWriteInfo> infos;
        for (const char* name : {"blk.0.attn_q.weight", "blk.0.attn_v.weight"}) {
            ggml_tensor* t = ggml_new_tensor_2d(ctx.get(), GGML_TYPE_F32, 1, 128);
            ggml_set_name(t, name);
            for (int64_t i = 0; i < 128; ++i) {
                static_cast<float*>(t->data)[i] = static_cast<float>(i);
            }
            TensorWriteInfo info;
            info.ne[0] = 1;
            info.ne[1] = 128;
            info.n_dims = 2;
            info.tensor = t;
            infos.push_back(info);
        }
        std::string error;
        ASSERT_TRUE(write_gguf_file(gguf, infos, &error)) << error;
    }

    enum Order { as_stored, to_pairs, to_halves };
    struct Case {
        const char* what;
        const std::string* file;
        TavrinVersion version;
        std::string name;  // converted, under "text_encoders.llm."
        int64_t first;     // the first stored value of the record
        int64_t rows;
        Order order;
    };
    const Case cases[] = {
        {"Flux.2, saved query", &saved, VERSION_FLUX2, "model.layers.0.self_attn.q_proj.weight", 0, 256, to_pairs},
        {"Flux.2, saved key", &saved, VERSION_FLUX2, "model.layers.0.self_attn.k_proj.weight", 256, 128, to_pairs},
        {"Flux.2, saved value", &saved, VERSION_FLUX2, "model.layers.0.self_attn.v_proj.weight", 384, 128, as_stored},
        {"Flux.2, its own layout", &saved, VERSION_FLUX2, "model.layers.1.self_attn.q_proj.weight", 512, 128,
         as_stored},
        {"Ernie Image reads the saved order", &saved, VERSION_ERNIE_IMAGE, "model.layers.0.self_attn.q_proj.weight", 0,
         256, as_stored},
        {"Flux.2 klein rotates halves of its own", &saved, VERSION_FLUX2_KLEIN,
         "model.layers.0.self_attn.q_proj.weight", 0, 256, as_stored},
        {"Ernie Image, GGUF query", &gguf, VERSION_ERNIE_IMAGE, "model.layers.0.self_attn.q_proj.weight", 0, 128,
         to_halves},
        {"Ernie Image, GGUF value", &gguf, VERSION_ERNIE_IMAGE, "model.layers.0.self_attn.v_proj.weight", 0, 128,
         as_stored},
        {"Flux.2 reads the GGUF order", &gguf, VERSION_FLUX2, "model.layers.0.self_attn.q_proj.weight", 0, 128,
         as_stored},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string prefix = "text_encoders.llm.";
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file_and_convert_name(*c.file, prefix, c.version));
        const std::string name = prefix + c.name;
        ASSERT_TRUE(loader.catalog().contains(name)) << name;
        Tensors t;
        ggml_tensor* dst = t.make(GGML_TYPE_F32, {1, c.rows});
        ASSERT_TRUE(load_into(loader, {{name, dst}}, false));
        const float* got = static_cast<const float*>(dst->data);
        for (int64_t r = 0; r < c.rows; ++r) {
            const int64_t head = r / 128 * 128, i = r % 128;
            int64_t stored = r;
            if (c.order == to_pairs) {  // row 2k + j of a head came from its row k + 64 j
                stored = head + i / 2 + (i % 2) * 64;
            } else if (c.order == to_halves) {  // row k + 64 j came from row 2k + j
                stored = head + (i % 64) * 2 + i / 64;
            }
            ASSERT_EQ(got[r], static_cast<float>(c.first + stored)) << "row " << r;
        }
    }
}

// Ovis's diffusers folders store each double-block SwiGLU input as one (value, gate) weight; the
// network reads up_proj and gate_proj. The value rows load under up_proj, the gate rows under
// gate_proj, straight from the file. A weight of odd rows stays whole (and the network then names
// the missing gate_proj); Flux, whose MLP is not gated, keeps the stored weight.
TEST(ModelLoaderLoad, OvisValueGateWeightsAreSplitOnLoad) {
    TempDir dir;
    const std::string path = dir.file("diffusion_pytorch_model.safetensors");
    write_counting_f32(path, {{"transformer_blocks.0.ff.net.0.proj.weight", 4, 3},
                              {"transformer_blocks.0.ff.net.0.proj.bias", 4, 0},
                              {"transformer_blocks.1.ff_context.net.0.proj.weight", 2, 2},
                              {"transformer_blocks.1.ff.net.0.proj.weight", 3, 2}});
    struct Case {
        const char* what;
        TavrinVersion version;
        std::string name;  // converted, under "model.diffusion_model."
        int64_t first;     // the first stored value of the record
        std::vector<int64_t> ne;
    };
    const Case cases[] = {
        {"value rows", VERSION_OVIS_IMAGE, "double_blocks.0.img_mlp.up_proj.weight", 0, {3, 2}},
        {"gate rows", VERSION_OVIS_IMAGE, "double_blocks.0.img_mlp.gate_proj.weight", 6, {3, 2}},
        {"value bias", VERSION_OVIS_IMAGE, "double_blocks.0.img_mlp.up_proj.bias", 12, {2}},
        {"gate bias", VERSION_OVIS_IMAGE, "double_blocks.0.img_mlp.gate_proj.bias", 14, {2}},
        {"text stream gate", VERSION_OVIS_IMAGE, "double_blocks.1.txt_mlp.gate_proj.weight", 18, {2, 1}},
        {"odd rows stay whole", VERSION_OVIS_IMAGE, "double_blocks.1.img_mlp.up_proj.weight", 20, {2, 3}},
        {"Flux keeps the fused input", VERSION_FLUX, "double_blocks.0.img_mlp.0.weight", 0, {3, 4}},
    };
    const std::string prefix = "model.diffusion_model.";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ModelLoader loader;
        ASSERT_TRUE(loader.init_from_file_and_convert_name(path, prefix, c.version));
        const std::string name = prefix + c.name;
        ASSERT_TRUE(loader.catalog().contains(name)) << name;
        const TensorStorage& ts = loader.catalog().find(name)->second;
        ASSERT_EQ(ts.n_dims, static_cast<int>(c.ne.size()));
        EXPECT_TRUE(std::equal(c.ne.begin(), c.ne.end(), ts.ne));
        Tensors t;
        ggml_tensor* dst =
            c.ne.size() == 1 ? t.make(GGML_TYPE_F32, {c.ne[0]}) : t.make(GGML_TYPE_F32, {c.ne[0], c.ne[1]});
        ASSERT_TRUE(load_into(loader, {{name, dst}}, false));
        const float* got = static_cast<const float*>(dst->data);
        for (int64_t i = 0; i < ggml_nelements(dst); ++i) {
            ASSERT_EQ(got[i], static_cast<float>(c.first + i)) << "at " << i;
        }
    }
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file_and_convert_name(path, prefix, VERSION_OVIS_IMAGE));
    EXPECT_FALSE(loader.catalog().contains(prefix + "double_blocks.1.img_mlp.gate_proj.weight"));
}

TEST(ModelLoaderLoad, StoredLayoutRefusals) {
    // Block types cannot move single elements; buffers must hold exactly the matrices and not
    // overlap. Nothing is written on a refusal.
    TensorStorage quantised;
    quantised.name = "experts.down_proj.weight";
    quantised.type = GGML_TYPE_Q8_0;
    quantised.n_dims = 3;
    quantised.layout = LAYOUT_SWAP_INNER_AXES;
    std::string reason;
    EXPECT_FALSE(can_restore_layout(quantised, &reason));
    EXPECT_EQ(reason, "it is stored transposed in type q8_0, whose elements cannot be moved one by one");

    std::vector<float> src(24, 1.0f), dst(24, 0.0f);
    struct Case {
        const char* what;
        size_t src_bytes, dst_bytes;
        int64_t inner, outer, batches;
        void* dst;
        std::string error;
    };
    const Case cases[] = {
        {"short destination", 96, 92, 3, 4, 2, dst.data(),
         "transpose of 3 x 4 x 2 elements of 4 bytes needs 96 bytes, the buffers hold 96 and 92"},
        {"extents past the source", 96, 96, 3, 4, 3, dst.data(),
         "transpose of 3 x 4 x 3 elements of 4 bytes needs 144 bytes, the buffers hold 96 and 96"},
        {"negative extent", 96, 96, -3, 4, 2, dst.data(), "invalid transpose extents"},
        {"overflowing extents", 96, 96, int64_t(1) << 40, int64_t(1) << 40, 2, dst.data(), "invalid transpose extents"},
        {"in place", 96, 96, 3, 4, 2, src.data(), "transpose buffers overlap"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        reason.clear();
        EXPECT_FALSE(
            swap_inner_axes(src.data(), c.src_bytes, c.dst, c.dst_bytes, c.inner, c.outer, c.batches, 4, &reason));
        EXPECT_EQ(reason, c.error);
        EXPECT_EQ(dst, std::vector<float>(24, 0.0f));
    }
}

// One-byte float weights: into an I8 tensor marked with the kind (the CPU product's one byte a
// value) the bytes are copied as they are; into BF16 they widen exactly. The older scaled layout
// (".scale_weight" per layer and a "scaled_fp8" marker) reads its scale as ".weight_scale". A
// record whose bytes do not cover its shape is refused with its name when the file is read.
TEST(ModelLoaderLoad, Fp8WeightsKeepTheirBytesOrWiden) {
    TempDir dir;
    Bytes data(128 + 4);
    for (size_t i = 0; i < 128; ++i)
        data[i] = static_cast<unsigned char>(i * 7 + 3);
    const float scale = 0.25f;
    std::memcpy(data.data() + 128, &scale, 4);
    const std::string header = R"({"l.weight":{"dtype":"F8_E4M3","shape":[2,64],"data_offsets":[0,128]},)"
                               R"("l.scale_weight":{"dtype":"F32","shape":[1],"data_offsets":[128,132]},)"
                               R"("scaled_fp8":{"dtype":"F8_E4M3","shape":[0],"data_offsets":[132,132]}})";
    Bytes file = safetensors_bytes(header, 0);
    file.insert(file.end(), data.begin(), data.end());
    const std::string path = dir.file("scaled.safetensors");
    write_file(path, file);
    ModelLoader loader;
    ASSERT_TRUE(loader.init_from_file(path, ""));
    ASSERT_TRUE(loader.catalog().find("l.weight") != loader.catalog().end());
    EXPECT_EQ(loader.catalog().at("l.weight").type, GGML_TYPE_F8_E4M3);

    Tensors t;
    ggml_tensor* bytes = t.make(GGML_TYPE_I8, {64, 2});
    ASSERT_TRUE(tavrin_tensor_mark_fp8(bytes, GGML_TYPE_F8_E4M3));
    ggml_tensor* widened = t.make(GGML_TYPE_BF16, {64, 2});
    for (bool use_mmap : {false, true}) {
        std::memset(bytes->data, 0, 128);
        ASSERT_TRUE(load_into(loader, {{"l.weight", bytes}}, use_mmap));
        EXPECT_EQ(tensor_bytes(bytes), Bytes(data.begin(), data.begin() + 128));
    }
    ASSERT_TRUE(load_into(loader, {{"l.weight", widened}}, false));
    for (int i = 0; i < 128; ++i) {
        const float v = ggml_bf16_to_fp32(static_cast<const ggml_bf16_t*>(widened->data)[i]);
        const float want = ggml_fp8_e4m3_to_fp32(data[i]);
        EXPECT_TRUE(v == want || (std::isnan(v) && std::isnan(want))) << i;
    }
    // An unmarked I8 tensor is no FP8 destination: the bytes are not copied as integers.
    ggml_tensor* plain = t.make(GGML_TYPE_I8, {64, 2});
    {
        mio_test::LogCapture log;
        EXPECT_FALSE(load_into(loader, {{"l.weight", plain}}, false));
    }

    // The bytes of a record must cover its shape.
    const std::string short_path = dir.file("short.safetensors");
    Bytes short_file =
        safetensors_bytes(R"({"s.weight":{"dtype":"F8_E5M2","shape":[2,64],"data_offsets":[0,100]}})", 100);
    write_file(short_path, short_file);
    mio_test::LogCapture log;
    ModelLoader bad;
    EXPECT_FALSE(bad.init_from_file(short_path, ""));
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "s.weight")) << "the refusal names the tensor";
}
