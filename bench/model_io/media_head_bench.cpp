// Reading and checking media-head rows: a MOSS-Image manifest of 32,768 rows (512 MiB of rows;
// TAVRIN_BENCH_MEDIA_HEAD_ROWS overrides) written to a temporary directory on first use, read by
// read_media_head_rows (manifest parse, every rule, the read of the rows with the finiteness check)
// on a warm cache, beside `cat` of the rows file to /dev/null, in interleaved rounds
// (TAVRIN_BENCH_MEDIA_HEAD_ROUNDS, 5 by default). The rate is the rows' size over the wall time of
// the whole call. A first read goes to fresh memory; a repeated read to the array the previous read
// gave back. Prints each round, the medians, their ratios to cat of the same round (goal: at least
// 80 %), the minor page faults of a read and the peak resident size beside the rows' size (goal: at
// most 1.2x).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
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

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_minflt;
}

// cat of the rows file to /dev/null, started without a shell; the time includes cat's start.
double cat_seconds(const std::string& path) {
    return seconds_of([&] {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        const char* argv[] = {"cat", path.c_str(), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawnp(&pid, "cat", &actions, nullptr, const_cast<char* const*>(argv), environ) == 0) {
            waitpid(pid, &status, 0);
        }
        posix_spawn_file_actions_destroy(&actions);
    });
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t m = v.size() / 2;
    return v.size() % 2 == 1 ? v[m] : 0.5 * (v[m - 1] + v[m]);
}

// Interleaved rounds: a first read (the pool of row arrays emptied, so into fresh memory), cat, a
// repeated read (into the array the previous read gave back, as a server's next request does), cat.
void BM_MediaHeadRead(benchmark::State& state) {
    BenchRows& b = BenchRows::get();
    const auto& profile = tavrin::media_head::moss_media_head_profile();
    const char* env = std::getenv("TAVRIN_BENCH_MEDIA_HEAD_ROUNDS");
    const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 5;
    auto read = [&] {
        auto rows = tavrin::media_head::read_media_head_rows(b.manifest(), kPrompt, "positive", profile);
        benchmark::DoNotOptimize(rows.condition.c_crossattn.data());
        tavrin::media_head::recycle_media_head_rows(std::move(rows.condition.c_crossattn));
    };
    read();  // warms the cache
    cat_seconds(b.rows());
    std::vector<double> first, repeated, cat_first, cat_repeated, r_first, r_repeated;
    long faults_first = 0, faults_repeated = 0;
    for (auto _ : state) {
        for (int r = 0; r < rounds; ++r) {
            tavrin::media_head::release_pooled_media_head_rows();
            long f0 = minor_faults();
            first.push_back(b.mib() / seconds_of(read));
            faults_first = minor_faults() - f0;
            cat_first.push_back(b.mib() / cat_seconds(b.rows()));
            f0 = minor_faults();
            repeated.push_back(b.mib() / seconds_of(read));
            faults_repeated = minor_faults() - f0;
            cat_repeated.push_back(b.mib() / cat_seconds(b.rows()));
            r_first.push_back(first.back() / cat_first.back());
            r_repeated.push_back(repeated.back() / cat_repeated.back());
            std::printf(
                "round %d: first %6.0f MiB/s, cat %6.0f (%3.0f %%); repeated %6.0f MiB/s, cat %6.0f (%3.0f %%)\n",
                r + 1, first.back(), cat_first.back(), 100.0 * r_first.back(), repeated.back(), cat_repeated.back(),
                100.0 * r_repeated.back());
        }
    }
    const double peak = tavrin_bench::peak_rss_mib();
    const int threads = tavrin::media_head::media_head_read_threads();
    state.counters["first_MiB_per_s"] = median(first);
    state.counters["repeated_MiB_per_s"] = median(repeated);
    state.counters["cat_MiB_per_s"] = median(cat_repeated);
    state.counters["peak_RSS_MiB"] = peak;
    std::printf(
        "== media-head rows: %lld rows (%.0f MiB) read and checked on %d threads; medians of %d rounds:\n"
        "   first read  %6.0f MiB/s, %3.0f %% of cat (%ld minor faults)\n"
        "   repeated    %6.0f MiB/s, %3.0f %% of cat (%ld minor faults)\n"
        "   peak resident %.0f MiB, %.2fx the rows\n",
        (long long)b.n(), b.mib(), threads, rounds, median(first), 100.0 * median(r_first), faults_first,
        median(repeated), 100.0 * median(r_repeated), faults_repeated, peak, peak / b.mib());
}

}  // namespace

BENCHMARK(BM_MediaHeadRead)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
