// Opening a large safetensors file: reading its header and mapping its data, against a plain
// read() of the same bytes. The file (2 GiB by default; TAVRIN_BENCH_SAFETENSORS_BYTES overrides)
// is written to a temporary directory on first use and removed at exit.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "core/base/mmap_file.h"
#include "model_io/safetensors_io.h"

namespace {

namespace fs = std::filesystem;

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

private:
    BenchFile() {
        uint64_t data = 2ull << 30;
        if (const char* env = std::getenv("TAVRIN_BENCH_SAFETENSORS_BYTES")) {
            data = std::strtoull(env, nullptr, 10) / 4 * 4;
        }
        dir_ = fs::temp_directory_path() / ("tavrin_st_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        path_ = (dir_ / "big.safetensors").string();
        // A handful of tensors, like a real checkpoint's layout, sharing the data section.
        const int n_tensors = 64;
        const uint64_t per = data / n_tensors / 4 * 4;
        std::string header = "{\"__metadata__\":{\"format\":\"pt\"}";
        for (int i = 0; i < n_tensors; ++i) {
            header += ",\"model.layer." + std::to_string(i) + ".weight\":{\"dtype\":\"F32\",\"shape\":[" +
                      std::to_string(per / 4) + "],\"data_offsets\":[" + std::to_string(per * i) + "," +
                      std::to_string(per * (i + 1)) + "]}";
        }
        header += "}";
        std::ofstream out(path_, std::ios::binary | std::ios::trunc);
        const uint64_t n = header.size();
        out.write(reinterpret_cast<const char*>(&n), 8);
        out.write(header.data(), static_cast<std::streamsize>(header.size()));
        std::vector<char> chunk(16 << 20);
        for (size_t i = 0; i < chunk.size(); ++i)
            chunk[i] = static_cast<char>(i * 31);
        for (uint64_t done = 0; done < per * n_tensors;) {
            const uint64_t len = std::min<uint64_t>(chunk.size(), per * n_tensors - done);
            out.write(chunk.data(), static_cast<std::streamsize>(len));
            done += len;
        }
        out.close();
        size_ = fs::file_size(path_);
    }
    fs::path dir_;
    std::string path_;
    uint64_t size_ = 0;
};

// Header, records and a mapping of the whole file; every page is then touched once, so the time
// includes bringing the data into the address space as the loader's readers would.
void BM_SafetensorsHeaderAndMap(benchmark::State& state) {
    BenchFile& file = BenchFile::get();
    const long page = sysconf(_SC_PAGESIZE);
    for (auto _ : state) {
        std::vector<TensorStorage> tensors;
        std::string error;
        if (!read_safetensors_file(file.path(), tensors, &error, nullptr, nullptr)) {
            state.SkipWithError(error.c_str());
            return;
        }
        std::unique_ptr<MmapWrapper> map = MmapWrapper::create(file.path(), false);
        const unsigned char* p = static_cast<const unsigned char*>(map->data());
        unsigned sum = 0;
        for (size_t off = 0; off < map->size(); off += static_cast<size_t>(page))
            sum += p[off];
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

// Header and mapping only: what indexing a model costs before any weight is used.
void BM_SafetensorsHeaderOnly(benchmark::State& state) {
    BenchFile& file = BenchFile::get();
    for (auto _ : state) {
        std::vector<TensorStorage> tensors;
        read_safetensors_file(file.path(), tensors, nullptr, nullptr, nullptr);
        std::unique_ptr<MmapWrapper> map = MmapWrapper::create(file.path(), false);
        benchmark::DoNotOptimize(map->data());
    }
}

// The same bytes with read() into a buffer allocated once.
void BM_PlainRead(benchmark::State& state) {
    BenchFile& file = BenchFile::get();
    std::vector<char> buffer(file.size());
    for (auto _ : state) {
        const int fd = ::open(file.path().c_str(), O_RDONLY);
        uint64_t done = 0;
        while (done < file.size()) {
            const ssize_t n = ::read(fd, buffer.data() + done, std::min<uint64_t>(1u << 30, file.size() - done));
            if (n <= 0)
                break;
            done += static_cast<uint64_t>(n);
        }
        ::close(fd);
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

}  // namespace

BENCHMARK(BM_SafetensorsHeaderAndMap)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SafetensorsHeaderOnly)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->Iterations(3);
