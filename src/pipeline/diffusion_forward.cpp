/*
 * Gathers what a diffusion network needs for one evaluation into a DiffusionParams record and runs
 * the network on it, either for one condition or for a conditional and unconditional pair joined
 * into a batch of two. A single pass sets the common members first, picks the family record from
 * the engine's version, fills it from the condition and the run, lets the engine's extensions
 * change the result and then calls the runner. The record mostly holds borrowed pointers, so the
 * context, the condition and the local tables have to outlive the compute call. An absent input
 * travels as null, and an empty tensor as result means that no output was produced.
 */
#include "pipeline/diffusion_forward.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <type_traits>
#include <variant>

#include "core/base/log.h"
#include "core/tensor/tensor_shape_ops.h"
#include "pipeline/diffusion_engine.h"

namespace {

// The trait rows name the family records in the variant's order.
template <DiffusionRecord R, typename Extra>
constexpr bool record_is() {
    // The enumerator's numeric value serves as the index into the variant, so a reordered enum or
    // variant stops the build here instead of selecting another family's record at run time.
    return std::is_same_v<std::variant_alternative_t<static_cast<size_t>(R), DiffusionExtra>, Extra>;
}
// The last term ties the variant's size to ming_image being the final enumerator. A family
// appended after it needs a new row here, a new last term and a case in make_extra.
static_assert(record_is<DiffusionRecord::none, std::monostate>() && record_is<DiffusionRecord::unet, UNetExtra>() &&
              record_is<DiffusionRecord::mmdit, MMDiTExtra>() && record_is<DiffusionRecord::flux, FluxExtra>() &&
              record_is<DiffusionRecord::flux3, Flux3Extra>() && record_is<DiffusionRecord::anima, AnimaExtra>() &&
              record_is<DiffusionRecord::qwen_image_2_1, QwenImage21Extra>() &&
              record_is<DiffusionRecord::wan, WanExtra>() && record_is<DiffusionRecord::hidream_o1, HiDreamO1Extra>() &&
              record_is<DiffusionRecord::ltxav, LTXAVExtra>() &&
              record_is<DiffusionRecord::minimax_h3, MiniMaxH3Extra>() &&
              record_is<DiffusionRecord::minit2i, MiniT2IExtra>() &&
              record_is<DiffusionRecord::sensenova_u1, SenseNovaU1Extra>() &&
              record_is<DiffusionRecord::hunyuan_video, HunyuanVideoExtra>() &&
              record_is<DiffusionRecord::llada_image, LLaDAImageExtra>() &&
              record_is<DiffusionRecord::ming_image, MingImageExtra>() &&
              std::variant_size_v<DiffusionExtra> == static_cast<size_t>(DiffusionRecord::ming_image) + 1);

// A default family record of the given kind.
DiffusionExtra make_extra(DiffusionRecord record) {
    // There is no default label, so a compiler that warns about unhandled enumerators can point at
    // a family missing from this list.
    switch (record) {
        case DiffusionRecord::unet:
            return UNetExtra{};
        case DiffusionRecord::mmdit:
            return MMDiTExtra{};
        case DiffusionRecord::flux:
            return FluxExtra{};
        case DiffusionRecord::flux3:
            return Flux3Extra{};
        case DiffusionRecord::anima:
            return AnimaExtra{};
        case DiffusionRecord::qwen_image_2_1:
            return QwenImage21Extra{};
        case DiffusionRecord::wan:
            return WanExtra{};
        case DiffusionRecord::hidream_o1:
            return HiDreamO1Extra{};
        case DiffusionRecord::ltxav:
            return LTXAVExtra{};
        case DiffusionRecord::minimax_h3:
            return MiniMaxH3Extra{};
        case DiffusionRecord::minit2i:
            return MiniT2IExtra{};
        case DiffusionRecord::sensenova_u1:
            return SenseNovaU1Extra{};
        case DiffusionRecord::hunyuan_video:
            return HunyuanVideoExtra{};
        case DiffusionRecord::llada_image:
            return LLaDAImageExtra{};
        case DiffusionRecord::ming_image:
            return MingImageExtra{};
        case DiffusionRecord::none:
            break;
    }
    // With monostate every std::get_if on params.extra yields null, and the network gets just the
    // common members.
    return std::monostate{};
}

// Hands out the address of its argument, so the tensor has to live until the network call has
// finished; a temporary would leave a dangling pointer.
const tavrin::Tensor<float>* or_null(const tavrin::Tensor<float>& t) {
    return t.empty() ? nullptr : &t;
}

// {sigmas[|step|]}: the level step |step| goes to, whichever of its evaluations asks.
tavrin::Tensor<float> step_target_sigma(const std::vector<float>& sigmas, int step, const char* what,
                                        std::string* error) {
    // Widened to 64 bits before the sign is flipped, because negating the smallest int would
    // overflow. Steps 3 and -3 both give index 3.
    const int64_t index = step < 0 ? -static_cast<int64_t>(step) : static_cast<int64_t>(step);
    // Index 0 is refused because sigmas[0] is the level the schedule starts from and no step goes
    // to it. With 21 sigmas the indices 1 to 20 pass; an empty schedule refuses every step.
    if (index <= 0 || index >= static_cast<int64_t>(sigmas.size())) {
        // The message is optional: a caller that passes null learns of the failure from the empty
        // tensor alone.
        if (error != nullptr) {
            *error = std::string(what) + " index " + std::to_string(index) + " of step " + std::to_string(step) +
                     " is outside the schedule of " + std::to_string(sigmas.size()) + " sigmas";
        }
        return {};
    }
    // Cleared on success, so a string reused over several steps does not keep an earlier message.
    if (error != nullptr) {
        error->clear();
    }
    // For sigmas {1.0, 0.6, 0.0}, steps 1 and -1 give {0.6} and steps 2 and -2 give {0.0}.
    return tavrin::Tensor<float>({1}, {sigmas[static_cast<size_t>(index)]});
}

}  // namespace

// Shares the lookup with hunyuan_timestep_r; the two differ just in the words that open the error
// message.
tavrin::Tensor<float> flux3_target_timestep(const std::vector<float>& sigmas, int step, std::string* error) {
    return step_target_sigma(sigmas, step, "the Flux.3 target", error);
}

// A failed lookup gives an empty tensor. Stored as the context's timestep_r, that becomes a null
// pointer in the Hunyuan record.
tavrin::Tensor<float> hunyuan_timestep_r(const std::vector<float>& sigmas, int step, std::string* error) {
    return step_target_sigma(sigmas, step, "the Hunyuan Video second-timestep", error);
}

// Numbers the distinct prefixes in the order they first appear, by a linear search through the
// keys. Slots start at 1 because diffusion_forward uses 0 for a run that numbers no prefixes. With
// keys {A, B}, asking for B gives 2 and asking for C appends it and gives 3. A slot stays valid as
// long as nobody reorders or clears the vector.
uint64_t qwen_image_21_prefix_slot(std::vector<QwenImage21PrefixKey>& keys, const QwenImage21PrefixKey& key) {
    const auto it = std::find(keys.begin(), keys.end(), key);
    if (it != keys.end()) {
        return static_cast<uint64_t>(it - keys.begin()) + 1;
    }
    keys.push_back(key);
    // The size after the append is already the 1-based position of the new key.
    return keys.size();
}

// This is also the index() of the variant that make_extra builds for the version, which the
// static_assert above guarantees.
size_t diffusion_extra_index(TavrinVersion v) {
    return static_cast<size_t>(version_traits(v).record);
}

// The records of the families that read only the condition's own tensors (and the step's
// guidance); the other families' records are filled above.
void fill_condition_record(DiffusionParams& params, const TavrinCondition& condition,
                           const DiffusionForwardContext& ctx) {
    // params.extra must already hold the family's alternative, since this chain tests for it and
    // does not create it. A variant holds one alternative at a time, so at most one branch runs,
    // and a family without a branch keeps its record as it was.
    if (auto* anima = std::get_if<AnimaExtra>(&params.extra)) {
        anima->target_input_ids = condition.t5_ids.empty() ? nullptr : &condition.t5_ids;
        // Ids and weights are tested separately, so the weights can be null while the ids are
        // present.
        anima->target_weights = or_null(condition.t5_weights);
    } else if (auto* minit2i = std::get_if<MiniT2IExtra>(&params.extra)) {
        // The same tensor also goes out as params.y in diffusion_forward.
        minit2i->mask = or_null(condition.c_vector);  // the text mask the conditioner made
    } else if (auto* hidream = std::get_if<HiDreamO1Extra>(&params.extra)) {
        // The per-prompt layout of the conditioner; the image-token mask is its aux_ids.
        auto ints = [](const tavrin::Tensor<int>& t) { return t.empty() ? nullptr : &t; };
        // Each part of the layout is tested by itself, so a prompt without images can have ids and
        // positions while the image members stay null.
        hidream->input_ids = ints(condition.input_ids);
        hidream->input_pos = ints(condition.input_pos);
        hidream->token_types = ints(condition.token_types);
        hidream->image_token_mask = ints(condition.aux_ids);
        hidream->image_embeds = condition.image_embeds.empty() ? nullptr : &condition.image_embeds;
        // The pixel copies of the references belong to this condition's layout.
        params.ref_latents = condition.ref_latents.empty() ? nullptr : &condition.ref_latents;
    } else if (auto* sensenova = std::get_if<SenseNovaU1Extra>(&params.extra)) {
        // The prompt's chat-template ids, which the network's backbone reads itself.
        sensenova->input_ids = condition.input_ids.empty() ? nullptr : &condition.input_ids;
    } else if (auto* hunyuan = std::get_if<HunyuanVideoExtra>(&params.extra)) {
        // Guidance belongs to the run and not to the condition, so the conditional and
        // unconditional passes read the same value; it is null when the context holds none.
        hunyuan->guidance = or_null(ctx.guidance);
        // The ByT5 glyph features are the condition's first extra context; the image-encoder
        // tokens its pooled member.
        hunyuan->byt5_hidden_states =
            condition.extra_c_crossattns.empty() ? nullptr : or_null(condition.extra_c_crossattns.front());
        // One tensor serves two members here, as params.y points to it as well.
        hunyuan->vision_states = or_null(condition.c_vector);
        hunyuan->timestep_r = or_null(ctx.timestep_r);
    } else if (auto* llada = std::get_if<LLaDAImageExtra>(&params.extra)) {
        // The SigVQ tokens of an edit reference are the condition's first extra context.
        llada->sigvq_features =
            condition.extra_c_crossattns.empty() ? nullptr : or_null(condition.extra_c_crossattns.front());
    } else if (auto* ming = std::get_if<MingImageExtra>(&params.extra)) {
        // The direct condition is the first extra context (it may hold no tokens).
        ming->direct_context = condition.extra_c_crossattns.empty() ? nullptr : &condition.extra_c_crossattns.front();
    }
}

// The order of the steps matters. The reference latents are settled before the family record
// because the Qwen prefix key and the Wan reference frame are derived from them, and the
// extensions come last so that they see the complete record.
tavrin::Tensor<float> diffusion_forward(const DiffusionForwardContext& ctx, const TavrinCondition& condition,
                                        const tavrin::Tensor<float>* concat_override,
                                        const std::vector<int>* skip_layers,
                                        const std::vector<tavrin::Tensor<float>>* ref_override, bool negative) {
    const TavrinGGML& engine = *ctx.engine;
    DiffusionParams params;
    params.x = ctx.model_input;
    params.timesteps = ctx.timesteps;
    params.context = or_null(condition.c_crossattn);
    // An override wins even if its tensor is empty, in which case the network gets a pointer to an
    // empty tensor; the condition's own empty latent becomes null instead.
    params.c_concat = concat_override != nullptr ? concat_override : or_null(condition.c_concat);
    params.y = or_null(condition.c_vector);
    // The override is tested for null and not for emptiness, so a caller can run a pass without
    // references by handing in an empty list. Next come the condition's own references, then the
    // request's. For the HiDream record, fill_condition_record later replaces this choice with the
    // condition's list.
    if (ref_override != nullptr) {
        params.ref_latents = ref_override;
    } else if (!condition.ref_latents.empty()) {
        params.ref_latents = &condition.ref_latents;
    } else {
        params.ref_latents = ctx.request_ref_latents;
    }
    params.ref_latents_enabled = ctx.ref_image_params.pass_to_dit;
    params.ref_index_mode = static_cast<tavrin::rope::RefIndexMode>(ctx.ref_image_params.ref_index_mode);
    params.force_ref_timestep_zero = ctx.ref_image_params.force_ref_timestep_zero;
    // Has to precede the std::get_if chain below, which finds its branch by the alternative stored
    // here.
    params.extra = make_extra(version_traits(engine.version()).record);
    std::vector<MiniMaxH3ReferenceBlock> minimax_blocks;  // lives through the network call
    if (auto* unet = std::get_if<UNetExtra>(&params.extra)) {
        const tavrin::Tensor<float>& x = *ctx.model_input;
        const bool motion = engine.model_config() != nullptr && engine.model_config()->motion_module_loaded;
        // The last dimension counts as frames only with a motion module loaded. A latent of [64,
        // 64, 4, 16] then gives 16, while without the module, or with a single entry, the result
        // is -1. The rank test comes before shape()[3] is read.
        unet->num_video_frames = motion && x.dim() >= 4 && x.shape()[3] >= 2 ? static_cast<int>(x.shape()[3]) : -1;
        // The controls are computed from this pass's own context and pooled vector, into a vector
        // the passes of the evaluation share. The network therefore has to run before another pass
        // fills it again.
        if (ctx.controls != nullptr && ctx.control_hint != nullptr) {
            ctx.engine->compute_sample_controls(*ctx.control_hint, *ctx.model_input, *ctx.timesteps,
                                                condition.c_crossattn, condition.c_vector, *ctx.controls);
        }
        unet->controls = ctx.controls;
        unet->control_strength = ctx.control_strength;
        // The unconditional and image-conditional passes take the uncond tokens, so the adapter's
        // image has its own counterpart on the negative side.
        unet->ip_adapter_tokens =
            or_null(negative ? engine.ip_adapter_tokens().uncond : engine.ip_adapter_tokens().cond);
        // Without tokens for this side the strength falls back to 1.0, whatever the engine has
        // stored.
        unet->ip_adapter_strength = unet->ip_adapter_tokens != nullptr ? engine.ip_adapter_tokens().strength : 1.0f;
    } else if (auto* mmdit = std::get_if<MMDiTExtra>(&params.extra)) {
        // The skip list reaches just the MMDiT and Flux records; for other families the argument
        // has no effect in this function.
        mmdit->skip_layers = skip_layers;
    } else if (auto* flux = std::get_if<FluxExtra>(&params.extra)) {
        flux->guidance = or_null(ctx.guidance);
        flux->skip_layers = skip_layers;
        // PuLID's identity and weight: none unless an extension sets them below.
        flux->pulid_id_embedding = nullptr;
        flux->pulid_weight = 1.0f;
    } else if (auto* flux3 = std::get_if<Flux3Extra>(&params.extra)) {
        flux3->target_timestep = or_null(ctx.target_timestep);
    } else if (auto* qwen21 = std::get_if<QwenImage21Extra>(&params.extra)) {
        // The condition's slot tags (empty for text-only rows) and its compact layout when it has one.
        qwen21->image_slots = &condition.token_types;
        // Points into the optional held by the condition, so the layout is borrowed and not
        // copied.
        qwen21->compact_layout = condition.image_layout.has_value() ? &*condition.image_layout : nullptr;
        qwen21->prefix_slot = 0;
        if (ctx.prefix_keys != nullptr) {
            // References that the network will not be shown are left out of the key; otherwise two
            // passes that differ only in an ignored list would get different slots.
            const void* refs = params.ref_latents_enabled ? params.ref_latents : nullptr;
            // The key is built from addresses, so the context, slot tags, layout and reference
            // list must stay where they are for as long as the run uses its keys.
            qwen21->prefix_slot = qwen_image_21_prefix_slot(
                *ctx.prefix_keys, {params.context, qwen21->image_slots, qwen21->compact_layout, refs});
        }
    } else if (auto* wan = std::get_if<WanExtra>(&params.extra)) {
        // Null in two cases: the run has no VACE context at all, or it has one whose tensor is
        // empty.
        wan->vace_context = ctx.vace_context != nullptr ? or_null(*ctx.vace_context) : nullptr;
        wan->vace_strength = ctx.vace_strength;
        // The condition's audio inputs: speech-to-video features of the first track.
        wan->audio_embed = condition.conditions.empty() ? nullptr : or_null(condition.conditions.front());
        // Speech-to-video: the reference frame is the first reference latent of the pass.
        wan->ref_latent = params.ref_latents == nullptr || params.ref_latents->empty()
                              ? nullptr
                              : or_null(params.ref_latents->front());
    } else if (auto* ltx = std::get_if<LTXAVExtra>(&params.extra)) {
        // The audio is packed behind the video planes of model_input, so no separate tensor is
        // passed; audio_frames tells the network how much of the input is audio.
        ltx->audio_latent = nullptr;
        ltx->audio_frames = ctx.audio_latent_frames;
        ltx->frame_rate = ctx.fps;
        ltx->video_positions = ctx.video_positions != nullptr ? or_null(*ctx.video_positions) : nullptr;
        // Tokens kept by a denoise mask carry their own timesteps; the audio stream keeps the step's.
        ltx->audio_timesteps = nullptr;
        // Without a denoise mask this list is empty, params.timesteps keeps the step's value and
        // audio_timesteps stays null.
        if (!ctx.token_timesteps.empty()) {
            params.timesteps = &ctx.token_timesteps;
            ltx->audio_timesteps = ctx.timesteps;
        }
    } else if (auto* minimax = std::get_if<MiniMaxH3Extra>(&params.extra)) {
        // The condition's text-token types and keyframe frames (a keyframe away from frame 0 sits at
        // the last frame), its reference audio latents and reference table; the shifts of the run.
        minimax->text_token_types = condition.token_types.empty() ? nullptr : &condition.token_types;
        minimax->end_frame_flags = condition.frame_indices.empty() ? nullptr : &condition.frame_indices;
        minimax->condition_audios = condition.conditions.empty() ? nullptr : &condition.conditions;
        // The rows are converted into the record's own block type, which needs storage of its own.
        // The vector is declared outside this branch because the record keeps a pointer to it
        // until the network has run.
        for (const auto& slot : condition.reference_blocks) {
            minimax_blocks.push_back({slot[0], slot[1], slot[2]});
        }
        minimax->reference_blocks = minimax_blocks.empty() ? nullptr : &minimax_blocks;
        minimax->audio_frames = ctx.audio_latent_frames;
        // A flow shift that is not finite counts as not set and gives 12.0. The audio shift below
        // is fixed and does not follow the engine's value.
        minimax->video_shift = std::isfinite(engine.flow_shift()) ? engine.flow_shift() : 12.0f;
        minimax->audio_shift = 3.0f;
    }
    // The families handled here have no branch in the chain above, so neither function overwrites
    // the other's record members.
    fill_condition_record(params, condition, ctx);
    // Runs after every member is set, so an extension can replace defaults such as the PuLID
    // embedding and weight of the Flux record.
    engine.apply_extensions_to_diffusion_params(params, ctx.step);
    // A missing runner looks the same to the caller as a failed network: an empty tensor.
    if (ctx.runner == nullptr) {
        return {};
    }
    return ctx.runner->compute(engine.n_threads(), params);
}

// Joins two tensors [768, 77, 1] into [768, 77, 2], and two vectors of length 1280 into [1280, 2].
tavrin::Tensor<float> concat_batch_outputs(const tavrin::Tensor<float>& a, const tavrin::Tensor<float>& b) {
    if (a.empty() || b.empty() || a.dim() != b.dim()) {
        return {};
    }
    try {
        if (a.dim() == 1) {
            // The reshape below needs two columns of one length, so vectors of unequal length
            // cannot be paired.
            if (a.numel() != b.numel()) {
                return {};
            }
            tavrin::Tensor<float> joined = tavrin::ops::concat(a, b, 0);
            // Joining along dimension 0 gives one vector of 2n values; the reshape turns it into
            // two columns of n, with a in the first and b in the second.
            joined.reshape({a.numel(), 2});
            return joined;
        }
        const size_t last = static_cast<size_t>(a.dim() - 1);
        // The last dimension is left out of the comparison because it is the one that grows.
        // Contexts of 77 and 154 tokens differ in dimension 1 and give an empty result.
        for (size_t d = 0; d < last; ++d) {
            if (a.shape()[d] != b.shape()[d]) {
                return {};
            }
        }
        return tavrin::ops::concat(a, b, last);
    } catch (const std::exception&) {
        // An exception from the tensor operations is reported like a shape mismatch, so callers
        // have one failure to test for.
        return {};
    }
}

tavrin::Tensor<float> batched_diffusion_forward(const DiffusionForwardContext& ctx, const TavrinCondition& cond,
                                                const tavrin::Tensor<float>* concat_override,
                                                const TavrinCondition& uncond) {
    const TavrinGGML& engine = *ctx.engine;
    // The override replaces the conditional half alone; the unconditional half keeps its own
    // concat latent. Binding a reference avoids copying the tensor.
    const tavrin::Tensor<float>& cond_concat = concat_override != nullptr ? *concat_override : cond.c_concat;
    // A context of [hidden, tokens] gets its batch dimension first, so the two join as a batch of
    // two rather than as one longer token sequence.
    auto batchable = [](tavrin::Tensor<float> t) {
        // The tensor arrives by value, so the condition itself keeps its rank. [768, 77] becomes
        // [768, 77, 1], and two of them join as [768, 77, 2]; without the extra dimension they
        // would join as [768, 154].
        if (t.dim() == 2) {
            t.unsqueeze(2);
        }
        return t;
    };
    const tavrin::Tensor<float> context =
        concat_batch_outputs(batchable(cond.c_crossattn), batchable(uncond.c_crossattn));
    const tavrin::Tensor<float> pooled = concat_batch_outputs(cond.c_vector, uncond.c_vector);
    const tavrin::Tensor<float> concat = concat_batch_outputs(cond_concat, uncond.c_concat);
    // An empty join is a failure only when there was something to join. A pooled vector or concat
    // latent missing on both sides is fine and is passed as null, while one present on a single
    // side ends the attempt.
    if ((!cond.c_crossattn.empty() && context.empty()) ||
        ((!cond.c_vector.empty() || !uncond.c_vector.empty()) && pooled.empty()) ||
        ((!cond_concat.empty() || !uncond.c_concat.empty()) && concat.empty())) {
        return {};
    }
    // Stays empty when the run has no control hint. It has to live until the compute call because
    // the record stores its address.
    std::vector<tavrin::Tensor<float>> batched_controls;
    const tavrin::Tensor<float>& x = *ctx.model_input;
    tavrin::Tensor<float> batched_x;
    try {
        // Both halves start from the same latent, so a [64, 64, 4, 1] input becomes [64, 64, 4,
        // 2].
        batched_x = tavrin::ops::concat(x, x, static_cast<size_t>(x.dim() - 1));
    } catch (const std::exception&) {
        return {};
    }
    // The ControlNet sees the same batch of two as the network: each half gets its own controls.
    if (ctx.control_hint != nullptr) {
        // Takes the joined context and pooled vector, so it has to come after they were built and
        // checked.
        ctx.engine->compute_sample_controls(*ctx.control_hint, batched_x, *ctx.timesteps, context, pooled,
                                            batched_controls);
    }
    DiffusionParams params;
    params.x = &batched_x;
    // The timesteps are not doubled: both halves are at the same noise level and share the one
    // tensor.
    params.timesteps = ctx.timesteps;
    params.context = or_null(context);
    params.c_concat = or_null(concat);
    params.y = or_null(pooled);
    params.ref_latents = nullptr;
    params.ref_latents_enabled = ctx.ref_image_params.pass_to_dit;
    params.ref_index_mode = static_cast<tavrin::rope::RefIndexMode>(ctx.ref_image_params.ref_index_mode);
    params.force_ref_timestep_zero = ctx.ref_image_params.force_ref_timestep_zero;
    // The record is a UNetExtra whatever the engine's version, so this path suits only networks
    // that read that record.
    UNetExtra extra;
    // The second entry along the last dimension is the unconditional half and not another frame,
    // so the count is fixed instead of being read from the shape.
    extra.num_video_frames = 1;
    extra.controls = &batched_controls;
    extra.control_strength = ctx.control_strength;
    extra.ip_adapter_tokens = nullptr;
    extra.ip_adapter_strength = 1.0f;
    // The variant receives a copy; later changes to the local record would not reach the network.
    params.extra = extra;
    engine.apply_extensions_to_diffusion_params(params, ctx.step);
    if (ctx.runner == nullptr) {
        return {};
    }
    tavrin::Tensor<float> out = ctx.runner->compute(engine.n_threads(), params);
    // Logged for a failed network run only. Inputs that cannot be batched and a missing runner
    // return empty without a message, which lets a caller fall back to two single passes.
    if (out.empty()) {
        LOG_ERROR("batched diffusion model compute failed");
    }
    return out;
}
