// Loading a 2 GiB F16 safetensors file into CPU tensors through the model loader: from a mapping,
// with positioned reads, and converting F16 to Q8_0 on the way, beside `cat file > /dev/null` on
// a warm cache (the goal for the plain loads: 80 % of that rate or better). The loader's summary
// line ("loading tensors completed, ...") is printed for each kind of load. The file (64 tensors of
// 4096 x 4096; TAVRIN_BENCH_LOADER_TENSORS changes the count) is written to a temporary folder on
// first use and removed at exit. bench/model_io/load_reference.py times the same load with the
// safetensors package and PyTorch.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "core/base/log.h"
#include "ggml-cpp.h"
#include "model_io/model_loader.h"

namespace {

namespace fs = std::filesystem;

constexpr int64_t kCols = 4096, kRows = 4096;

class BenchFile {
public:
    static BenchFile& get() {
        static BenchFile file;
        return file;
    }
    ~BenchFile() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    const std::string& path() const { return path_; }
    uint64_t size() const { return size_; }
    int tensors() const { return n_; }

private:
    BenchFile() {
        if (const char* env = std::getenv("TAVRIN_BENCH_LOADER_TENSORS")) {
            n_ = std::max(1, std::atoi(env));
        }
        dir_ = fs::temp_directory_path() / ("tavrin_loader_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = (dir_ / "f16.safetensors").string();
        const uint64_t per = static_cast<uint64_t>(kCols * kRows * 2);
        std::string header = "{";
        for (int i = 0; i < n_; ++i) {
            header += std::string(i ? "," : "") + "\"model.diffusion_model.blocks." + std::to_string(i) +
                      ".weight\":{\"dtype\":\"F16\",\"shape\":[" + std::to_string(kRows) + "," + std::to_string(kCols) +
                      "],\"data_offsets\":[" + std::to_string(per * i) + "," + std::to_string(per * (i + 1)) + "]}";
        }
        header += "}";
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        const uint64_t n = header.size();
        out.write(reinterpret_cast<const char*>(&n), 8);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        // Half values of moderate size (no infinities or NaNs), varied so quantising does real work.
        std::vector<uint16_t> chunk(8 << 20);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<uint16_t>(0x3000 + (i * 2654435761u >> 20) % 0x1800) | ((i & 1) << 15);
        for (uint64_t done = 0; done < per * n_;) {
            const uint64_t len = std::min<uint64_t>(chunk.size() * 2, per * n_ - done);
            out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(len));
            done += len;
        }
        out.close();
        size_ = fs::file_size(path_);
    }
    fs::path dir_;
    std::string path_;
    uint64_t size_ = 0;
    int n_ = 64;
};

// Destination tensors of one type for every weight of the file, allocated once.
class Destinations {
public:
    explicit Destinations(ggml_type type) {
        const int n = BenchFile::get().tensors();
        const size_t bytes = ggml_row_size(type, kCols) * kRows;
        ctx_.reset(ggml_init({n * ggml_tensor_overhead(), nullptr, true}));
        data_.resize(static_cast<size_t>(n));
        for (int i = 0; i < n; ++i) {
            ggml_tensor* t = ggml_new_tensor_2d(ctx_.get(), type, kCols, kRows);
            data_[static_cast<size_t>(i)].resize(bytes);
            t->data = data_[static_cast<size_t>(i)].data();
            map_["model.diffusion_model.blocks." + std::to_string(i) + ".weight"] = t;
        }
    }
    const std::map<std::string, ggml_tensor*>& map() const { return map_; }

private:
    ggml_context_ptr ctx_;
    std::vector<std::vector<unsigned char>> data_;
    std::map<std::string, ggml_tensor*> map_;
};

// The loader's summary line goes to standard error once per kind of load.
void print_summary(tavrin_log_level_t level, const char* text, void*) {
    if (std::string(text).rfind("loading tensors completed", 0) == 0) {
        std::fprintf(stderr, "    %s", text);
    }
}

void load(benchmark::State& state, ggml_type type, bool use_mmap) {
    BenchFile& file = BenchFile::get();
    Destinations dst(type);
    bool first = true;
    for (auto _ : state) {
        ModelLoader loader;
        if (!loader.init_from_file(file.path(), "")) {
            state.SkipWithError("cannot read the bench file");
            return;
        }
        tavrin_set_log_callback(first ? print_summary : nullptr, nullptr);
        const bool ok = loader.load_tensors(
            [&](const TensorStorage& ts, ggml_tensor** slot) {
                *slot = dst.map().at(ts.name);
                return true;
            },
            use_mmap, nullptr, first);
        tavrin_set_log_callback(nullptr, nullptr);
        if (!ok) {
            state.SkipWithError("load failed");
            return;
        }
        first = false;
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_CatToDevNull(benchmark::State& state) {
    BenchFile& file = BenchFile::get();
    const std::string command = "cat '" + file.path() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {  // warms the page cache
        state.SkipWithError("cat failed");
        return;
    }
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::system(command.c_str()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

void BM_LoadF16Mmap(benchmark::State& state) {
    load(state, GGML_TYPE_F16, true);
}
void BM_LoadF16Pread(benchmark::State& state) {
    load(state, GGML_TYPE_F16, false);
}
void BM_LoadF16ToQ8_0(benchmark::State& state) {
    load(state, GGML_TYPE_Q8_0, true);
}

}  // namespace

BENCHMARK(BM_CatToDevNull)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LoadF16Mmap)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LoadF16Pread)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();
BENCHMARK(BM_LoadF16ToQ8_0)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
