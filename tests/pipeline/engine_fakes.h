// Stand-ins for the network families in engine tests: a diffusion runner whose output is a
// function of its inputs (and which records every call), and an autoencoder with scripted results.
// Both sit on a CPU backend only because GGMLRunner needs one; they never build a graph.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/tensor/tensor_arith.h"
#include "ggml-cpu.h"
#include "runtime/rng.h"
#include "model/diffusion/anima.h"
#include "model/diffusion/flux.h"
#include "model/diffusion/flux3.h"
#include "model/diffusion/hidream_o1.h"
#include "model/diffusion/hunyuan.h"
#include "model/diffusion/llada_image.h"
#include "model/diffusion/ltxv.h"
#include "model/diffusion/ming_image.h"
#include "model/diffusion/minimax_h3.h"
#include "model/diffusion/minit2i.h"
#include "model/diffusion/mmdit.h"
#include "model/diffusion/model.h"
#include "model/diffusion/qwen_image_2_1.h"
#include "model/diffusion/sensenova_u1.h"
#include "model/diffusion/unet.h"
#include "model/diffusion/wan.h"
#include "model/vae/vae.h"
#include "pipeline/diffusion_engine.h"

inline ggml_backend_t test_cpu_backend() {
    static ggml_backend_t backend = ggml_backend_cpu_init();
    return backend;
}

// What one call received.
struct FakeCall {
    tavrin::Shape x_shape;
    tavrin::Tensor<float> x;  // a copy of the network's input
    std::vector<float> timesteps;
    tavrin::Shape context_shape;  // empty without a context
    float context_value = 0.0f;   // the context's first element
    bool has_concat = false;
    bool has_y = false;
    DiffusionExtra extra;                           // a copy of the call's family record (not to be followed)
    int num_video_frames = 0;                       // of a UNet record
    const std::vector<int>* skip_layers = nullptr;  // of an MMDiT or Flux record
    std::vector<int> skip_layer_values;             // the list a Flux record pointed to
    std::vector<float> guidance;                    // of a Flux record; empty when it carries none
    bool pulid_id = false;                          // a Flux record's PuLID identity is set
    float pulid_weight = 0.0f;
    const std::vector<tavrin::Tensor<float>>* ref_latents = nullptr;
    bool ref_latents_enabled = false;
    bool force_ref_timestep_zero = false;
    std::vector<float> target_timestep;  // of a Flux.3 record; empty when it carries none
    // Of a Hunyuan Video record (empty when it carries none): the second timestep, the ByT5
    // features, the image-encoder tokens.
    std::vector<float> timestep_r;
    tavrin::Tensor<float> byt5, vision;
    tavrin::Tensor<float> concat;  // copies of the call's inputs (empty when absent)
    tavrin::Tensor<float> y;
    tavrin::Tensor<float> vace_context;  // of a Wan record
    tavrin::Tensor<float> audio_embed;
    tavrin::Shape wan_ref_latent_shape;  // of a Wan record's reference frame; empty when absent
    uint64_t prefix_slot = 0;            // of a Qwen Image 2.1 record
    // Of an LTX audio-video record: the audio frames, frame rate, audio timesteps (empty when it
    // carries none), video positions and whether an explicit audio latent came.
    int audio_frames = -1;
    float frame_rate = 0.0f;
    std::vector<float> audio_timesteps;
    tavrin::Tensor<float> video_positions;
    bool audio_latent = false;
    // Of a MiniMax-H3 record: the end flags, the condition audios' shapes, the reference table and
    // the audio frames (audio_frames above); and copies of every call's reference latents.
    std::vector<int> end_frame_flags;
    std::vector<tavrin::Shape> condition_audio_shapes;
    std::vector<std::array<int32_t, 3>> reference_blocks;
    std::vector<tavrin::Tensor<float>> ref_latent_copies;
};

// The per-call record of the network the built-in row of `inputs.version` builds: the fake stands
// in for that network, so the engine's inputs reach the record the real one would read.
inline std::string fill_builtin_family_call(const DiffusionCallInputs& inputs, DiffusionParams& params) {
    using Fill = std::string (*)(const DiffusionCallInputs&, DiffusionParams&);
    struct Entry {
        std::string_view core_family;
        Fill fill;
    };
    static constexpr Entry kFills[] = {
        {"unet", fill_unet_call},
        {"sd3_mmdit", fill_mmdit_call},
        {"moss_image", fill_mmdit_call},
        {"flux", fill_flux_call},
        {"flux3", fill_flux3_call},
        {"wan", fill_wan_call},
        {"qwen_image_2_1", fill_qwen_image_21_call},
        {"hunyuan_video", fill_hunyuan_video_call},
        {"anima", fill_anima_call},
        {"ltxav", fill_ltxav_call},
        {"minimax_h3", fill_minimax_h3_call},
        {"hidream_o1", fill_hidream_o1_call},
        {"minit2i", fill_minit2i_call},
        {"sensenova_u1_5", fill_sensenova_u1_call},
        {"llada_image", fill_llada_image_call},
        {"ming_image", fill_ming_image_call},
    };
    if (inputs.version < 0 || inputs.version >= VERSION_COUNT) {
        return {};
    }
    const std::string_view key = version_traits(inputs.version).core.key;
    for (const Entry& entry : kFills) {
        if (entry.core_family == key) {
            return entry.fill(inputs, params);
        }
    }
    return {};
}

class FakeDiffusionRunner : public DiffusionModelRunner {
public:
    // By default the output is, per batch element b (the last dimension of x), filled with the
    // first value of that element's context: a condition "predicts" its own constant.
    explicit FakeDiffusionRunner(std::shared_ptr<DeviceResidencyManager> manager = nullptr)
        : DiffusionModelRunner(test_cpu_backend(), "model.diffusion_model", std::move(manager)) {}

    using GGMLRunner::owner_id;  // tests park workspaces under it
    std::string get_desc() override { return desc; }
    VideoForm video_form() const override { return form; }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&, const std::string&) override {}

    std::string prepare_call(const DiffusionCallInputs& inputs, DiffusionParams& params) const override {
        return fill_builtin_family_call(inputs, params);
    }

    tavrin::Tensor<float> compute(int, const DiffusionParams& p) override {
        FakeCall call;
        call.x_shape = p.x->shape();
        call.x = *p.x;
        call.timesteps = p.timesteps->values();
        if (p.context != nullptr) {
            call.context_shape = p.context->shape();
            call.context_value = p.context->values().front();
        }
        call.has_concat = p.c_concat != nullptr;
        call.has_y = p.y != nullptr;
        call.extra = p.extra;
        if (const auto* u = p.extra.get<UNetExtra>()) {
            call.num_video_frames = u->num_video_frames;
        }
        if (const auto* m = p.extra.get<MMDiTExtra>()) {
            call.skip_layers = m->skip_layers;
        }
        if (const auto* f = p.extra.get<FluxExtra>()) {
            call.skip_layers = f->skip_layers;
            if (f->skip_layers != nullptr) {
                call.skip_layer_values = *f->skip_layers;
            }
            if (f->guidance != nullptr) {
                call.guidance = f->guidance->values();
            }
            call.pulid_id = f->pulid_id_embedding != nullptr;
            call.pulid_weight = f->pulid_weight;
        }
        if (const auto* f3 = p.extra.get<Flux3Extra>(); f3 != nullptr && f3->target_timestep != nullptr) {
            call.target_timestep = f3->target_timestep->values();
        }
        if (const auto* hy = p.extra.get<HunyuanVideoExtra>()) {
            call.timestep_r = tensor_or_empty(hy->timestep_r).values();
            call.byt5 = tensor_or_empty(hy->byt5_hidden_states);
            call.vision = tensor_or_empty(hy->vision_states);
        }
        if (const auto* wan = p.extra.get<WanExtra>()) {
            call.vace_context = tensor_or_empty(wan->vace_context);
            call.audio_embed = tensor_or_empty(wan->audio_embed);
            if (wan->ref_latent != nullptr) {
                call.wan_ref_latent_shape = wan->ref_latent->shape();
            }
        }
        if (const auto* ltx = p.extra.get<LTXAVExtra>()) {
            call.audio_frames = ltx->audio_frames;
            call.frame_rate = ltx->frame_rate;
            call.audio_timesteps = tensor_or_empty(ltx->audio_timesteps).values();
            call.video_positions = tensor_or_empty(ltx->video_positions);
            call.audio_latent = ltx->audio_latent != nullptr;
        }
        if (const auto* mm = p.extra.get<MiniMaxH3Extra>()) {
            call.audio_frames = mm->audio_frames;
            if (mm->end_frame_flags != nullptr) {
                call.end_frame_flags = mm->end_frame_flags->values();
            }
            if (mm->condition_audios != nullptr) {
                for (const auto& a : *mm->condition_audios) {
                    call.condition_audio_shapes.push_back(a.shape());
                }
            }
            if (mm->reference_blocks != nullptr) {
                for (const auto& b : *mm->reference_blocks) {
                    call.reference_blocks.push_back({b.kind, b.video_index, b.audio_index});
                }
            }
        }
        if (p.ref_latents != nullptr) {
            call.ref_latent_copies = *p.ref_latents;
        }
        if (const auto* q = p.extra.get<QwenImage21Extra>()) {
            call.prefix_slot = q->prefix_slot;
        }
        call.concat = tensor_or_empty(p.c_concat);
        call.y = tensor_or_empty(p.y);
        call.ref_latents = p.ref_latents;
        call.ref_latents_enabled = p.ref_latents_enabled;
        call.force_ref_timestep_zero = p.force_ref_timestep_zero;
        calls.push_back(call);
        if (on_call) {
            on_call(static_cast<int>(calls.size()));
        }
        if (output) {
            return output(p);
        }
        tavrin::Tensor<float> out(p.x->shape());
        const int64_t batch = p.x->shape().back();
        const int64_t per = out.numel() / batch;
        for (int64_t b = 0; b < batch; ++b) {
            float v = 0.0f;
            if (p.context != nullptr) {
                const int64_t ctx_per = p.context->numel() / (p.context->shape().back() == batch ? batch : 1);
                v = p.context->values()[static_cast<size_t>(p.context->shape().back() == batch ? b * ctx_per : 0)];
            }
            std::fill(out.data() + b * per, out.data() + (b + 1) * per, v);
        }
        return out;
    }

    std::string latent_size_problem(int64_t width, int64_t height) const override {
        return size_problem ? size_problem(width, height) : std::string();
    }

    std::string desc = "fake";
    VideoForm form = VideoForm::none;
    std::vector<FakeCall> calls;
    std::function<tavrin::Tensor<float>(const DiffusionParams&)> output;  // replaces the default
    std::function<void(int)> on_call;                                     // after recording call n (1-based)
    std::function<std::string(int64_t, int64_t)> size_problem;            // the latent sizes it refuses
};

class ScriptedVAE : public VAE {
public:
    explicit ScriptedVAE(int version) : VAE(version, test_cpu_backend(), "first_stage_model", nullptr) {}

    std::string get_desc() override { return "scripted_vae"; }
    tavrin::Tensor<float> _compute(int, const tavrin::Tensor<float>& z, bool) override { return z; }
    int get_encoder_output_channels(int c) override { return c; }
    tavrin::Tensor<float> encode(int, const tavrin::Tensor<float>& x, tavrin_tiling_params_t, bool, bool) override {
        return x;
    }
    tavrin::Tensor<float> decode(int, const tavrin::Tensor<float>& z, tavrin_tiling_params_t params, bool, bool, bool,
                                 bool) override {
        decodes.push_back(params);
        if (decode_result) {
            return decode_result(z, params, this);
        }
        return z;
    }
    tavrin::Tensor<float> encoder_output_to_latents(const tavrin::Tensor<float>& moments,
                                                    std::shared_ptr<RNG>) override {
        tavrin::Tensor<float> out = moments;
        out *= 2.0f;
        return out;
    }
    tavrin::Tensor<float> diffusion_to_vae_latents(const tavrin::Tensor<float>& l) override {
        tavrin::Tensor<float> out = l;
        out *= 4.0f;
        return out;
    }
    tavrin::Tensor<float> vae_to_diffusion_latents(const tavrin::Tensor<float>& l) override {
        tavrin::Tensor<float> out = l;
        out *= 0.25f;
        return out;
    }
    void get_param_tensors(std::map<std::string, ggml_tensor*>&) override {}
    using GGMLRunner::set_last_error;  // a scripted decode reports its failure

    std::vector<tavrin_tiling_params_t> decodes;
    std::function<tavrin::Tensor<float>(const tavrin::Tensor<float>&, const tavrin_tiling_params_t&, ScriptedVAE*)>
        decode_result;
};
