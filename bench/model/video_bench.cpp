// Seconds per video through the C entry points (new_tavrin_ctx + generate_video), on random-weight
// files written by bench/model/torch_video_reference.py, with a fixed text context in place of the
// text encoder (the family's row is installed with a conditioner that returns it). Prints where the
// time goes (the sampling, the autoencoder decode and the audio decode, from the pipeline's own log
// lines) and the process's peak resident memory beside the weights on disk.
// bench/model/compare_video.sh runs it beside the diffusers pipeline on the same files.
//
//   TAVRIN_BENCH_MODEL=wan (default): Wan2.1-T2V-1.3B text-to-video, 320 x 512, 17 frames, 10 flow
//     Euler steps, no classifier-free guidance (the transformer in F16, the published Wan 2.1
//     autoencoder, a fixed [512, 4096] context in place of UMT5, which needs a vocabulary no
//     registry ships); files in $TAVRIN_REFMODELS/full/wan_video.
//   TAVRIN_BENCH_MODEL=ltxav: LTX-2 audio-video text-to-video, 512 x 768, 25 frames at 24 fps (about
//     1 s of audio), 10 Euler steps, no guidance: the transformer at its released widths cut to 2
//     blocks (F16, the LTX-2 single file's names), the released LTX-2 video autoencoder, the
//     released LTX-2 audio decoder and vocoder (with bandwidth extension), and a fixed context
//     [1024, 2 x 3840] (the video and audio connectors' outputs side by side) in place of Gemma;
//     files in $TAVRIN_REFMODELS/full/ltxav_video.
//
//   bench_video [dir]
// TAVRIN_BENCH_THREADS (default 4), TAVRIN_BENCH_STEPS (default 10), TAVRIN_BENCH_FRAMES (default 17,
// 25 for ltxav), TAVRIN_BENCH_WIDTH / TAVRIN_BENCH_HEIGHT (default the model's size above),
// TAVRIN_BENCH_CPU_PRODUCT ("bf16": the BF16 product; default f32). TAVRIN_BENCH_PROFILE=1 prints the
// time by operation and the slowest node shapes of the sampling and of the decode (every node then
// runs alone, so the stages take a little longer than in a plain run).

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "common/bench_isa.h"
#include "common/peak_rss.h"
#include "conditioning/conditioner.h"
#include "model/diffusion/ltxv.h"
#include "node_profile.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_builders.h"
#include "pipeline/model_rows.h"
#include "pipeline/model_rows_wan.h"
#include "tavrin.h"

namespace {

using tavrin_bench::peak_rss_mib;

namespace mb = tavrin::model_builders;

int env_int(const char* name, int fallback, int lo, int hi) {
    const char* env = std::getenv(name);
    const int n = env != nullptr ? std::atoi(env) : 0;
    return n >= lo && n <= hi ? n : fallback;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class FixedContext : public Conditioner {
public:
    explicit FixedContext(tavrin::Tensor<float> context) : context_(std::move(context)) {}
    TavrinCondition get_learned_condition(int, const ConditionerParams&) override {
        TavrinCondition c;
        c.c_crossattn = context_;
        return c;
    }

private:
    tavrin::Tensor<float> context_;
};

// The seconds of the stages the pipeline logs, and (with TAVRIN_BENCH_PROFILE=1) the per-node
// times of each: the sampling's until the pipeline logs its end, the decode's after.
struct Stages {
    double sampling = 0.0;
    double decode = 0.0;
    double audio = 0.0;
    bool decoding = false;
    tavrin_bench::NodeProfile sampling_nodes, decode_nodes;

    static bool profile(ggml_tensor* t, bool ask, void* data) {
        auto* self = static_cast<Stages*>(data);
        return tavrin_bench::NodeProfile::callback(t, ask,
                                                   self->decoding ? &self->decode_nodes : &self->sampling_nodes);
    }
};

void stage_log(tavrin_log_level_t level, const char* text, void* data) {
    auto* stages = static_cast<Stages*>(data);
    double s = 0.0;
    if (const char* at = std::strstr(text, "sampling completed, taking "); at != nullptr) {
        if (std::sscanf(at, "sampling completed, taking %lfs", &s) == 1) {
            stages->sampling += s;
        }
        stages->decoding = true;
    } else if (const char* d = std::strstr(text, "decode_first_stage completed, taking "); d != nullptr) {
        if (std::sscanf(d, "decode_first_stage completed, taking %lfs", &s) == 1) {
            stages->decode += s;
        }
    } else if (const char* a = std::strstr(text, "audio vae decode completed, taking "); a != nullptr) {
        if (std::sscanf(a, "audio vae decode completed, taking %lfs", &s) == 1) {
            stages->audio += s;
        }
    }
    if (level >= TAVRIN_LOG_WARN || std::getenv("TAVRIN_BENCH_VERBOSE") != nullptr) {
        std::fputs(text, stderr);
    }
}

// One benchmarked family: its files, the fixed context and the row that returns it.
struct Model {
    const char* name;
    std::string transformer, vae, audio_vae;  // audio_vae empty: none
    tavrin::Shape context;                    // [width, tokens, 1]
    TavrinVersion version;
    int width, height, frames, fps;
};

Model wan_model(const std::string& dir) {
    return {"Wan2.1-T2V-1.3B",
            dir + "/wan_t2v_1_3b.safetensors",
            dir + "/wan21_vae.safetensors",
            "",
            {4096, 512, 1},
            VERSION_WAN2,
            512,
            320,
            17,
            16};
}

Model ltxav_model(const std::string& dir) {
    return {"LTX-2 audio-video (2 blocks)",
            dir + "/ltxav_2blocks.safetensors",
            dir + "/ltx2_vae.safetensors",
            dir + "/ltx_audio_vae.safetensors",
            {2 * 3840, 1024, 1},
            VERSION_LTXAV,
            768,
            512,
            25,
            24};
}

// The family's row with the fixed context as its conditioner.
mb::CoreBuilder install_row(const Model& m, const tavrin::Tensor<float>* fixed) {
    if (m.version == VERSION_LTXAV) {
        return mb::set_core_builder(
            VERSION_LTXAV, [fixed](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
                auto runner = std::make_shared<tavrin::ltxv::LTXAVRunner>(
                    c.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion),
                    *c.tensor_storage_map, "model.diffusion_model", c.model_manager);
                if (!runner->init_ok()) {
                    throw std::runtime_error(runner->init_error());
                }
                out.diffusion = std::move(runner);
                out.conditioner = std::make_shared<FixedContext>(*fixed);
            });
    }
    return mb::set_core_builder(VERSION_WAN2, [fixed](const mb::Context& c, TokenizerConfig&, mb::CoreRunners& out) {
        mb::build_wan_networks(c, out);
        out.conditioner = std::make_shared<FixedContext>(*fixed);
    });
}

}  // namespace

int main(int argc, char** argv) {
    const char* models = std::getenv("TAVRIN_REFMODELS");
    const char* which = std::getenv("TAVRIN_BENCH_MODEL");
    const bool ltxav = which != nullptr && std::strcmp(which, "ltxav") == 0;
    const std::string dir = argc > 1 ? argv[1]
                                     : std::string(models != nullptr ? models : "/tmp/tavrin-models") +
                                           (ltxav ? "/full/ltxav_video" : "/full/wan_video");
    const Model m = ltxav ? ltxav_model(dir) : wan_model(dir);
    std::vector<float> context(static_cast<size_t>(m.context[0] * m.context[1]));
    {
        std::ifstream in(dir + "/context.f32", std::ios::binary);
        if (!in.read(reinterpret_cast<char*>(context.data()), static_cast<std::streamsize>(context.size() * 4))) {
            std::fprintf(stderr, "bench_video: no files in %s (bench/model/torch_video_reference.py make%s)\n",
                         dir.c_str(), ltxav ? "-ltxav" : "");
            return 1;
        }
    }
    std::error_code ec;
    double weights_mib = 0.0;
    for (const std::string* f : {&m.transformer, &m.vae, &m.audio_vae}) {
        weights_mib += f->empty() ? 0.0 : static_cast<double>(std::filesystem::file_size(*f, ec)) / (1024.0 * 1024.0);
    }
    const int threads = env_int("TAVRIN_BENCH_THREADS", 4, 1, 1024);
    const int steps = env_int("TAVRIN_BENCH_STEPS", 10, 1, 1000);
    const int frames = env_int("TAVRIN_BENCH_FRAMES", m.frames, 1, 1024);
    const int width = env_int("TAVRIN_BENCH_WIDTH", m.width, 32, 4096);
    const int height = env_int("TAVRIN_BENCH_HEIGHT", m.height, 32, 4096);

    Stages stages;
    tavrin_set_log_callback(stage_log, &stages);
    const tavrin::Tensor<float> fixed(m.context, context);
    const mb::CoreBuilder previous = install_row(m, &fixed);
    const auto load_start = std::chrono::steady_clock::now();
    tavrin_ctx_params_t cp;
    tavrin_ctx_params_init(&cp);
    cp.diffusion_model_path = m.transformer.c_str();
    cp.vae_path = m.vae.c_str();
    cp.audio_vae_path = m.audio_vae.empty() ? nullptr : m.audio_vae.c_str();
    cp.n_threads = threads;
    cp.cpu_product = std::getenv("TAVRIN_BENCH_CPU_PRODUCT");
    tavrin_ctx_t* ctx = new_tavrin_ctx(&cp);
    mb::set_core_builder(m.version, previous);
    if (ctx == nullptr) {
        std::fprintf(stderr, "bench_video: cannot load %s\n", dir.c_str());
        return 1;
    }
    const double load_s = seconds_since(load_start);
    const double rss_after_load = peak_rss_mib();

    tavrin_vid_gen_params_t p;
    tavrin_vid_gen_params_init(&p);
    p.prompt = "a cat walking in the snow";
    p.width = width;
    p.height = height;
    p.video_frames = frames;
    p.fps = m.fps;
    p.seed = 42;
    p.sample_params.sample_method = EULER_SAMPLE_METHOD;
    p.sample_params.sample_steps = steps;
    p.sample_params.guidance.txt_cfg = 1.0f;
    tavrin_image_t* images = nullptr;
    tavrin_audio_t* audio = nullptr;
    int count = 0;
    int fps = 0;
    if (tavrin_bench::bench_profile()) {
        tavrin_set_backend_eval_callback(&Stages::profile, &stages);
    }
    const auto gen_start = std::chrono::steady_clock::now();
    const bool ok = generate_video(ctx, &p, &images, &count, &audio, &fps);
    const double gen_s = seconds_since(gen_start);
    tavrin_set_backend_eval_callback(nullptr, nullptr);
    const bool with_audio = audio != nullptr && audio->sample_count > 0;
    free_tavrin_images(images, count);
    free_tavrin_audio(audio);
    free_tavrin_ctx(ctx);
    if (!ok) {
        std::fprintf(stderr, "bench_video: generation failed: %s\n", tavrin_last_error());
        return 1;
    }
    const double peak = peak_rss_mib();
    std::printf(
        "tavrin %s F16, %d threads, %dx%d, %d frames, %d steps euler, no guidance (%d frames out, %s), "
        "kernels %s\n",
        m.name, threads, width, height, frames, steps, count, with_audio ? "with audio" : "silent",
        tavrin_cpu_isa_name(tavrin_cpu_active_isa()));
    std::printf(
        "  seconds per video %.1f: sampling %.1f (%.2f s per step), autoencoder decode %.1f, audio decode %.1f, "
        "other %.1f\n",
        gen_s, stages.sampling, stages.sampling / steps, stages.decode, stages.audio,
        gen_s - stages.sampling - stages.decode - stages.audio);
    std::printf("  load %.1f s\n", load_s);
    std::printf("  peak RSS %.0f MiB (after loading %.0f MiB), weights on disk %.0f MiB, ratio %.2f\n", peak,
                rss_after_load, weights_mib, peak / weights_mib);
    if (tavrin_bench::bench_profile()) {
        stages.sampling_nodes.print("sampling (the transformer's steps)");
        stages.decode_nodes.print("autoencoder decode");
    }
    return 0;
}
