// Loading what a reader accepted: every weight of a source the dispatch read is loaded into an F32
// host tensor of its shape (conversion and narrowing included) and into one of its own type, with
// the mapping and with positioned reads. A file that reads must load or fail with a reason.
#include <map>
#include <vector>

#include "core/base/log.h"
#include "fuzz_input.h"
#include "ggml-cpp.h"
#include "model_io/model_loader.h"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::quiet_ggml();
    tavrin_set_log_callback([](tavrin_log_level_t, const char*, void*) {}, nullptr);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = fuzz::input_file(data, size, "model.bin");
    ModelLoader loader;
    loader.set_n_threads(2);
    if (!loader.init_from_file(path, "")) {
        return 0;
    }
    constexpr int64_t kMaxElements = 1 << 20;
    for (bool use_mmap : {true, false}) {
        for (bool own_type : {false, true}) {
            std::vector<std::vector<unsigned char>> buffers;
            ggml_context_ptr ctx(ggml_init({loader.catalog().size() * ggml_tensor_overhead() + 1024, nullptr, true}));
            std::map<std::string, ggml_tensor*> dst;
            for (const auto& [name, ts] : loader.catalog()) {
                const int64_t n = ts.ne[0] * ts.ne[1] * ts.ne[2] * ts.ne[3] * ts.ne[4];
                const ggml_type type = own_type ? ts.type : GGML_TYPE_F32;
                if (n > kMaxElements || static_cast<uint32_t>(type) >= GGML_TYPE_COUNT || ts.ne[4] != 1) {
                    continue;
                }
                ggml_tensor* t = ggml_new_tensor_4d(ctx.get(), GGML_TYPE_F32, ts.ne[0], ts.ne[1], ts.ne[2], ts.ne[3]);
                buffers.emplace_back(static_cast<size_t>(n) * 4 + 64);
                t->data = buffers.back().data();
                t->type = type;  // F32 room holds any type of the same element count
                dst[name] = t;
            }
            loader.load_tensors(
                [&](const TensorStorage& ts, ggml_tensor** slot) {
                    auto it = dst.find(ts.name);
                    *slot = it == dst.end() ? nullptr : it->second;
                    return true;
                },
                use_mmap);
        }
    }
    return 0;
}
