// Seconds per image of a whole full-size SD 1.x text-to-image generation through the C entry points
// (new_tavrin_ctx + generate_image): 512x512, 20 Euler steps, classifier-free guidance 7, and the
// process's peak resident memory (after each image and at the end) beside the size of the weights on
// disk. The same request in PyTorch: bench/model/torch_sd1_image_reference.py;
// bench/model/compare_sd1_image.sh runs both.
//
//   bench_sd1_image [model file (default $TAVRIN_REFMODELS/full/sd1/sd1.safetensors)]
// TAVRIN_BENCH_THREADS (default 4), TAVRIN_BENCH_SIZE (default 512), TAVRIN_BENCH_STEPS (default 20),
// TAVRIN_BENCH_IMAGES (default 1; later images alternate between two prompts), TAVRIN_BENCH_PARAMS_BACKEND
// (the --params-backend text, e.g. "diffusion=disk"; default: none), TAVRIN_BENCH_ISA (the CPU kernels'
// instruction family, e.g. "avx2"), TAVRIN_BENCH_CPU_PRODUCT (the cpu_product option, "bf16"; default
// f32), TAVRIN_BENCH_SAVE (writes the first image there as a binary PPM, for tools/models/psnr.py).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/peak_rss.h"
#include "tavrin.h"

namespace {

using tavrin_bench::peak_rss_mib;

int env_int(const char* name, int fallback, int lo, int hi) {
    const char* env = std::getenv(name);
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n >= lo && n <= hi ? n : fallback;
}

// The image as a binary PPM (RGB); false when it cannot be written.
bool write_ppm(const char* path, const tavrin_image_t& image) {
    if (image.channel != 3) {
        return false;
    }
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        return false;
    }
    std::fprintf(f, "P6\n%u %u\n255\n", image.width, image.height);
    const size_t bytes = static_cast<size_t>(image.width) * image.height * 3;
    const bool ok = std::fwrite(image.data, 1, bytes, f) == bytes;
    return std::fclose(f) == 0 && ok;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void quiet_log(tavrin_log_level_t level, const char* text, void*) {
    if (level >= TAVRIN_LOG_WARN || std::getenv("TAVRIN_BENCH_VERBOSE") != nullptr) {
        std::fputs(text, stderr);
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::string model;
    if (argc > 1) {
        model = argv[1];
    } else {
        const char* env = std::getenv("TAVRIN_REFMODELS");
        model = std::string(env != nullptr ? env : "/tmp/tavrin-models") + "/full/sd1/sd1.safetensors";
    }
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(model, ec);
    if (ec) {
        std::fprintf(stderr, "bench_sd1_image: no model at %s (tools/models/make_slow_reference.sh makes it)\n",
                     model.c_str());
        return 1;
    }
    const int threads = env_int("TAVRIN_BENCH_THREADS", 4, 1, 1024);
    const int size = env_int("TAVRIN_BENCH_SIZE", 512, 64, 2048);
    const int steps = env_int("TAVRIN_BENCH_STEPS", 20, 1, 1000);
    const int images_wanted = env_int("TAVRIN_BENCH_IMAGES", 1, 1, 100);

    tavrin_set_log_callback(quiet_log, nullptr);
    const auto load_start = std::chrono::steady_clock::now();
    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.model_path = model.c_str();
    cp.n_threads = threads;
    const char* params_backend = std::getenv("TAVRIN_BENCH_PARAMS_BACKEND");
    cp.params_backend = params_backend;
    const char* cpu_product = std::getenv("TAVRIN_BENCH_CPU_PRODUCT");  // "bf16": the BF16 product
    cp.cpu_product = cpu_product;
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    if (ctx == nullptr) {
        std::fprintf(stderr, "bench_sd1_image: cannot load %s\n", model.c_str());
        return 1;
    }
    const double load_s = seconds_since(load_start);
    const double rss_after_load = peak_rss_mib();

    tavrin_img_gen_params_t p;
    tavrin_img_gen_params_init(&p);
    p.prompt = "a photo of a cat";
    p.negative_prompt = "blurry";
    p.width = size;
    p.height = size;
    p.seed = 42;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.scheduler = DISCRETE_SCHEDULER;
    p.sample_params.sample_steps = steps;
    p.sample_params.guidance.txt_cfg = 7.0f;
    // Later images show the steady state (weights kept on disk are read again for every image).
    std::vector<double> seconds;
    std::vector<double> peaks;  // the peak resident size at the end of each image
    for (int i = 0; i < images_wanted; ++i) {
        tavrin_image_t* images = nullptr;
        int count = 0;
        p.prompt = i % 2 == 0 ? "a photo of a cat" : "a photo of a dog";
        const auto gen_start = std::chrono::steady_clock::now();
        const bool ok = generate_image(ctx, &p, &images, &count);
        seconds.push_back(seconds_since(gen_start));
        peaks.push_back(peak_rss_mib());
        const char* save = std::getenv("TAVRIN_BENCH_SAVE");
        if (i == 0 && save != nullptr && *save != '\0' && count == 1 && !write_ppm(save, images[0])) {
            std::fprintf(stderr, "bench_sd1_image: cannot write %s\n", save);
        }
        free_tavrin_images(images, count);
        if (!ok || count != 1) {
            std::fprintf(stderr, "bench_sd1_image: generation failed\n");
            free_tavrin_ctx(ctx);
            return 1;
        }
    }
    free_tavrin_ctx(ctx);
    const double weights_mib = static_cast<double>(file_size) / (1024.0 * 1024.0);
    const double peak = peak_rss_mib();
    std::printf("tavrin F16, %d threads, %dx%d, %d steps euler, CFG 7, params backend \"%s\", kernels %s\n", threads,
                size, size, steps, params_backend != nullptr ? params_backend : "",
                tavrin_cpu_isa_name(tavrin_cpu_active_isa()));
    for (size_t i = 0; i < seconds.size(); ++i) {
        std::printf("  image %zu: %.1f s (%.2f s per step), peak RSS so far %.0f MiB (%.2fx the weights)%s\n", i + 1,
                    seconds[i], seconds[i] / steps, peaks[i], peaks[i] / weights_mib,
                    i == 0 ? " (weights are read on first use)" : "");
    }
    std::printf("  load %.1f s\n", load_s);
    std::printf("  peak RSS %.0f MiB (after loading %.0f MiB), weights on disk %.0f MiB, ratio %.2f\n", peak,
                rss_after_load, weights_mib, peak / weights_mib);
    return 0;
}
