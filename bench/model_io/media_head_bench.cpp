// Reading and checking media-head rows: a MOSS-Image manifest of 32,768 rows (512 MiB of rows;
// TAVRIN_BENCH_MEDIA_HEAD_ROWS overrides) written to a temporary directory on first use, read by
// read_media_head_rows (manifest parse, every rule, one read of the rows, the finiteness scan) on a
// warm cache, beside `cat` of the rows file to /dev/null. Prints the rates, their ratio (goal: at
// least 80 % of cat) and the peak resident size beside the rows' size (goal: at most 1.2x).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/peak_rss.h"
#include "conditioning/media_head_rows.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kPrompt = "a lighthouse on a cliff at dusk";

class BenchRows {
public:
    static BenchRows& get() {
        static BenchRows rows;
        return rows;
    }
    ~BenchRows() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    std::string manifest() const { return (dir_ / "manifest.json").string(); }
    std::string rows() const { return (dir_ / "rows.f32").string(); }
    int64_t n() const { return n_; }
    double mib() const { return (double)n_ * 16384.0 / (1024.0 * 1024.0); }

private:
    BenchRows() {
        if (const char* env = std::getenv("TAVRIN_BENCH_MEDIA_HEAD_ROWS")) {
            n_ = std::max<int64_t>(1, std::atoll(env));
        }
        dir_ = fs::temp_directory_path() / ("tavrin_media_head_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir_);
        const std::string target = "moss_qwen35_9b_last";
        const std::string render = "<|im_start|>user\n" + kPrompt + "<|im_end|>\n<|im_start|>assistant\n<think>\n";
        std::vector<int64_t> teacher_rows((size_t)n_);
        for (int64_t r = 0; r < n_; ++r) {
            teacher_rows[(size_t)r] = r;
        }
        const json m = {
            {"schema", "quorla.media-head-native-rows.v1"},
            {"target", target},
            {"prompt",
             {{"polarity", "positive"},
              {"utf8", kPrompt},
              {"bytes", kPrompt.size()},
              {"id", "bench"},
              {"answers", nullptr}}},
            {"output",
             {{"rows", n_}, {"width", 4096}, {"dtype", "f32le"}, {"bytes", n_ * 16384}, {"file", "rows.f32"}}},
            {"teacher",
             {{"width", 4096},
              {"tap", "post-final-norm"},
              {"template", "moss_image_thinking"},
              {"postFinalNorm", true},
              {"rows", n_},
              {"droppedRows", 0},
              {"paddedRows", 0}}},
            {"rowmap", {{"teacherRows", teacher_rows}, {"pairs", n_}}},
            {"selection",
             {{"servedRequests", 1}, {"requestComplete", true}, {"requestedRows", n_}, {"servedRows", n_}}},
            {"grid", {{"request", "bench"}, {"target", target}}},
            {"head", {{"target", target}, {"targetWidth", 4096}}},
            {"render", {{"utf8", render}, {"bytes", render.size()}}},
        };
        std::ofstream(manifest()) << m.dump();
        std::ofstream out(rows(), std::ios::binary | std::ios::trunc);
        std::vector<float> chunk((size_t)4096 * 256);
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = (float)((i * 2654435761u) % 1000) / 500.0f - 1.0f;
        }
        for (int64_t r = 0; r < n_; r += 256) {
            const int64_t rows_here = std::min<int64_t>(256, n_ - r);
            out.write(reinterpret_cast<const char*>(chunk.data()), (std::streamsize)(rows_here * 16384));
        }
    }
    fs::path dir_;
    int64_t n_ = 32768;
};

double seconds_of(const std::function<void()>& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double g_cat_mib_s = 0.0;

void BM_CatRows(benchmark::State& state) {
    BenchRows& b = BenchRows::get();
    const std::string command = "cat '" + b.rows() + "' > /dev/null";
    if (std::system(command.c_str()) != 0) {  // warms the cache
        state.SkipWithError("cat failed");
        return;
    }
    double total = 0.0;
    for (auto _ : state) {
        total += seconds_of([&] { benchmark::DoNotOptimize(std::system(command.c_str())); });
    }
    g_cat_mib_s = b.mib() * (double)state.iterations() / total;
    state.counters["MiB_per_s"] = g_cat_mib_s;
}

void BM_MediaHeadRead(benchmark::State& state) {
    BenchRows& b = BenchRows::get();
    const auto& profile = tavrin::media_head::moss_media_head_profile();
    tavrin::media_head::read_media_head_rows(b.manifest(), kPrompt, "positive", profile);  // warm cache
    double total = 0.0;
    for (auto _ : state) {
        total += seconds_of([&] {
            auto rows = tavrin::media_head::read_media_head_rows(b.manifest(), kPrompt, "positive", profile);
            benchmark::DoNotOptimize(rows.condition.c_crossattn.data());
        });
    }
    const double rate = b.mib() * (double)state.iterations() / total;
    const double peak = tavrin_bench::peak_rss_mib();
    state.counters["MiB_per_s"] = rate;
    state.counters["peak_RSS_MiB"] = peak;
    std::printf(
        "== media-head rows: %lld rows (%.0f MiB) read and checked at %.0f MiB/s%s; peak resident %.0f MiB, "
        "%.2fx the rows\n",
        (long long)b.n(), b.mib(), rate,
        g_cat_mib_s > 0.0 ? (", " + std::to_string((int)(100.0 * rate / g_cat_mib_s)) + " % of cat").c_str() : "", peak,
        peak / b.mib());
}

}  // namespace

BENCHMARK(BM_CatRows)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_MediaHeadRead)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();
