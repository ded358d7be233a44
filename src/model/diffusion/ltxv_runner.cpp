// The LTX audio-video runner: the checks of a call, the joint latent's unpacking, the graph (the six
// rotary tables, the network forward of ltxv.cpp) and the packing of both predictions.
#include <algorithm>
#include <cmath>
#include <string>
#include <variant>

#include "core/base/log.h"
#include "model/common/graph_prelude.h"
#include "model/diffusion/ltxv.h"

namespace tavrin::ltxv {

namespace {

using tavrin::graph_prelude::n;

// A null pointer and an empty tensor both count as absent, so callers can pass either for an
// optional input. The null test comes first because empty() is called through the pointer.
bool present(const tavrin::Tensor<float>* t) {
    return t != nullptr && !t->empty();
}

// NaN and both infinities fail the test. An empty tensor passes, since all_of over nothing is
// true, so where an input is required its presence has to be tested as well.
bool all_finite(const tavrin::Tensor<float>& t) {
    return std::all_of(t.values().begin(), t.values().end(), [](float v) { return std::isfinite(v); });
}

// Names of diffusers' LTX2VideoTransformer3DModel that the single file does not have.
constexpr const char* kDiffusersNames[] = {"proj_in.weight",
                                           "audio_proj_in.weight",
                                           "time_embed.linear.weight",
                                           "audio_time_embed.linear.weight",
                                           "av_cross_attn_video_scale_shift.linear.weight",
                                           "transformer_blocks.0.attn1.norm_q.weight"};

}  // namespace

// Returns an empty string when the checkpoint can be built, otherwise the reason it cannot. The
// name test runs before config_problem so that a file in the diffusers layout is reported as such,
// rather than as a configuration that happens not to fit.
std::string checkpoint_problem(const TensorStorageMap& map, const std::string& prefix, const LTXAVConfig& config) {
    // The dot is added just for a non-empty prefix. With prefix "a.b" the first name looked up is
    // "a.b.proj_in.weight"; with no prefix it is "proj_in.weight".
    const std::string p = prefix.empty() ? "" : prefix + ".";
    for (const char* name : kDiffusersNames) {
        if (map.contains(p + name)) {
            return "ltxav: " + p + name +
                   " is a weight of diffusers' LTX2VideoTransformer3DModel layout, which this build does not "
                   "convert: the network's text connectors are not in that transformer but in the pipeline's "
                   "separate \"connectors\" component (LTX2TextConnectors); use the LTX-2 single file";
        }
    }
    return config_problem(config);
}

// Reads the configuration from the stored tensors and pairs it with the verdict on it. The error
// travels inside the result instead of being thrown, so a constructor can delegate with it
// directly in its initializer list.
LTXAVRunner::Probed LTXAVRunner::probe(const TensorStorageMap& map, const std::string& prefix) {
    Probed p;
    p.config = probe_ltxav_config(map, prefix);
    p.error = checkpoint_problem(map, prefix, p.config);
    return p;
}

// Takes the configuration from the checkpoint itself. The manager is moved on because this
// constructor has no further use for it.
LTXAVRunner::LTXAVRunner(ggml_backend_t backend, const TensorStorageMap& map, const std::string& prefix,
                         std::shared_ptr<DeviceResidencyManager> manager)
    : LTXAVRunner(backend, map, prefix, probe(map, prefix), std::move(manager)) {}

// Takes the caller's configuration instead of probing for one, but still runs checkpoint_problem,
// so a diffusers-layout file is refused on this path too.
LTXAVRunner::LTXAVRunner(ggml_backend_t backend, const TensorStorageMap& map, const std::string& prefix,
                         const LTXAVConfig& config, std::shared_ptr<DeviceResidencyManager> manager)
    : LTXAVRunner(backend, map, prefix, Probed{config, checkpoint_problem(map, prefix, config)}, std::move(manager)) {}

// Both other constructors end here, so building and logging happen in one place. A probe error is
// handed to the base class along with the configuration.
LTXAVRunner::LTXAVRunner(ggml_backend_t backend, const TensorStorageMap& map, const std::string& prefix,
                         const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager)
    : NetworkRunner(backend, prefix, probed, std::move(manager)) {
    build_network(map, prefix, config_problem);
    // A failed build does not throw. The object stays alive, and check_inputs later refuses its
    // calls through not_built_problem, so nothing after this point may assume that the network
    // exists.
    if (!init_ok()) {
        return;
    }
    // The optional parts show up as suffixes, each an empty string when the feature is off. The
    // casts to long long match %lld on platforms where the 64-bit type is plain long.
    LOG_INFO(
        "%s: %lld blocks, video %lld (%lld heads of %lld), audio %lld (%lld heads of %lld)%s%s%s%s", get_desc().c_str(),
        (long long)config.num_layers, (long long)config.hidden_size, (long long)config.num_attention_heads,
        (long long)config.attention_head_dim, (long long)config.audio_hidden_size,
        (long long)config.audio_num_attention_heads, (long long)config.audio_attention_head_dim,
        config.gated_self_attention || config.gated_cross_attention ? ", gated attention" : "",
        config.has_prompt_adaln ? (config.has_prompt_adaln_single ? ", prompt AdaLN" : ", static prompt tables") : "",
        config.has_video_embeddings_connector || config.has_audio_embeddings_connector ? ", text connectors" : "",
        !config.caption_projection_before_connector ? ", caption projections" : "");
}

// Adapts the generic parameter record to the explicit overload below. Every pointer is checked or
// replaced by tensor_or_empty before it turns into a reference.
tavrin::Tensor<float> LTXAVRunner::compute(int n_threads, const DiffusionParams& params) {
    std::string error = missing_diffusion_inputs(params);
    const LTXAVExtra* extra = diffusion_extra<LTXAVExtra>(params);
    // No record at all is accepted and means default settings. A record of a different type is an
    // error, because running on defaults would silently drop what the caller had set. An earlier
    // error about missing inputs takes precedence.
    if (error.empty() && extra == nullptr && !params.extra.empty()) {
        error = "the call carries another family's record";
    }
    if (refused(error)) {
        return {};
    }
    // The default record is a named local because e may be bound to it and is read until the inner
    // compute has its arguments.
    const LTXAVExtra none;
    const LTXAVExtra& e = extra != nullptr ? *extra : none;
    return compute(n_threads, *params.x, *params.timesteps, tensor_or_empty(params.context),
                   tensor_or_empty(e.audio_latent), tensor_or_empty(e.audio_timesteps), e.audio_frames, e.frame_rate,
                   tensor_or_empty(e.video_positions));
}

// Gathers the arguments into one LTXAVCall that check_inputs and build_graph share. The call
// stores pointers to the caller's tensors and copies none of them, so it must not outlive this
// function.
tavrin::Tensor<float> LTXAVRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                           const tavrin::Tensor<float>& timesteps, const tavrin::Tensor<float>& context,
                                           const tavrin::Tensor<float>& audio_latent,
                                           const tavrin::Tensor<float>& audio_timesteps, int audio_frames,
                                           float frame_rate, const tavrin::Tensor<float>& video_positions) {
    LTXAVCall call;
    call.x = &x;
    call.timesteps = &timesteps;
    call.context = &context;
    call.audio_latent = &audio_latent;
    call.audio_timesteps = &audio_timesteps;
    call.audio_frames = audio_frames;
    call.frame_rate = frame_rate;
    call.video_positions = &video_positions;
    // Written as a negated conjunction so that NaN lands here together with zero, negative and
    // infinite rates. The rate is replaced rather than refused, and the run goes on with 24.
    if (!(std::isfinite(frame_rate) && frame_rate > 0.0f)) {
        // Just the last value warned about is remembered, so a caller that alternates between 0
        // and -1 gets a warning at every switch.
        if (!(warned_frame_rate_ == frame_rate)) {  // once per value (NaN compares unequal: once per call)
            LOG_WARN("%s: the frame rate %g is not a positive number; the video positions use 24 frames per second",
                     get_desc().c_str(), (double)frame_rate);
            warned_frame_rate_ = frame_rate;
        }
        call.frame_rate = 24.0f;
    }
    // check_inputs is an argument, so it has finished before run_checked starts. It sees the
    // corrected frame rate, as does the graph lambda, which captures the call by reference.
    return run_checked(n_threads, check_inputs(call), (size_t)x.dim(), [&]() { return build_graph(call); });
}

// Returns the first problem found, or an empty string. The order matters: the number of dimensions
// is settled before the shape is indexed, and a tensor is known to be present before it is read.
// build_graph repeats none of these tests and relies on them.
std::string LTXAVRunner::check_inputs(const LTXAVCall& k) const {
    if (const std::string problem = not_built_problem(); !problem.empty()) {
        return problem;
    }
    if (!present(k.x) || (k.x->dim() != 4 && k.x->dim() != 5)) {
        return "the latent must be [W, H, F, C] or [W, H, F, C, 1], got " +
               (present(k.x) ? tavrin::shape_to_string(k.x->shape()) : std::string("none"));
    }
    const tavrin::Shape& s = k.x->shape();
    if (k.x->dim() == 5 && s[4] != 1) {
        return "the latent holds a batch of " + n(s[4]) + "; the network takes one latent per call";
    }
    // One latent cell is one video token, so the cells of a channel plane and the video tokens are
    // the same number. A 4 x 4 latent of 3 frames has 48 of each.
    const int64_t plane = s[0] * s[1] * s[2], tokens = plane;
    // More planes than in_channels are allowed: the surplus carries the audio, in the input as
    // well as in the packed result. Fewer would leave the video incomplete.
    if (s[3] < config.in_channels) {
        return "the latent has " + n(s[3]) + " channel planes; the network needs at least " + n(config.in_channels);
    }
    if (k.audio_frames < 0) {
        return "the audio frame count " + n(k.audio_frames) + " is negative";
    }
    // The audio is packed as a flat run of values, so its capacity is counted in values, not
    // frames. With 16 bins and 8 channels a frame takes 128 values; an 8 x 8 x 2 latent has planes
    // of 128 cells, so each surplus plane there holds one audio frame.
    const int64_t room = plane * (s[3] - config.in_channels);
    const int64_t per_frame = config.audio_latent_channels * config.audio_latent_bins;
    int64_t audio_frames = 0;
    if (present(k.audio_latent)) {
        const tavrin::Shape& a = k.audio_latent->shape();
        // The size tests stand first so that a[3] is read just for four dimensions and a[0] to
        // a[2] just when they exist. A trailing axis of 1 is tolerated, and build_graph adds it
        // where it is absent.
        if (!((a.size() == 3 || (a.size() == 4 && a[3] == 1)) && a[0] == config.audio_latent_bins &&
              a[2] == config.audio_latent_channels && a[1] >= 1)) {
            return "the audio latent " + tavrin::shape_to_string(a) + " is not [" + n(config.audio_latent_bins) +
                   ", frames, " + n(config.audio_latent_channels) + "]";
        }
        audio_frames = a[1];
        // An audio latent passed separately still needs surplus planes in x, because the audio
        // prediction is returned in them and the result has as many planes as x.
        if (audio_frames * per_frame > room) {
            return "the latent's " + n(s[3] - config.in_channels) + " planes after the video have no room for the " +
                   n(audio_frames * per_frame) + " predicted audio values";
        }
    } else if (k.audio_frames >= 1) {
        // Without a separate latent the frame count says how much of the surplus is audio. A count
        // of 0 leaves audio_frames at 0 and makes this a video-only call, even when surplus planes
        // exist.
        audio_frames = k.audio_frames;
        if (audio_frames * per_frame > room) {
            return "the latent's " + n(s[3] - config.in_channels) + " planes after the video hold " + n(room) +
                   " values; " + n(audio_frames) + " audio frames need " + n(audio_frames * per_frame);
        }
    }
    // Besides being meaningless to the network, a NaN would break the grouping in build_graph: it
    // equals nothing, itself included, so every occurrence would become a new distinct value.
    if (!present(k.timesteps) || !all_finite(*k.timesteps)) {
        return "finite timesteps are required";
    }
    const int64_t n_t = k.timesteps->numel();
    // A 4 x 4 latent of 3 frames takes either 1 timestep or 48. In between there is no rule for
    // assigning values to tokens.
    if (n_t != 1 && n_t != tokens) {
        return "the timesteps hold " + n(n_t) + " values; the network takes one or one per video token (" + n(tokens) +
               ")";
    }
    if (present(k.audio_timesteps) && (k.audio_timesteps->numel() != 1 || !all_finite(*k.audio_timesteps))) {
        return "the audio timesteps hold " + n(k.audio_timesteps->numel()) +
               " values; the network takes one finite value";
    }
    // With one value per video token there is no single step that could stand for the audio stream
    // or the prompt modulation, so the caller has to name it. fill_ltxav_call does so whenever it
    // installs token timesteps.
    if (n_t > 1 && !present(k.audio_timesteps) && (audio_frames >= 1 || config.has_prompt_adaln)) {
        return "per-token video timesteps need the audio stream's own timestep";
    }
    if (!present(k.context)) {
        return "a text context is required";
    }
    const tavrin::Shape& c = k.context->shape();
    if (!(c.size() == 2 || (c.size() == 3 && c[2] == 1)) || c[1] < 1) {
        return "the context " + tavrin::shape_to_string(c) + " is not [width, tokens] of one prompt";
    }
    // Whether a context width fits depends on the configuration and on whether audio runs, which
    // is why this waits until audio_frames is known.
    const std::string context_error = context_problem(config, c[0], c[1], audio_frames >= 1);
    if (!context_error.empty()) {
        return context_error;
    }
    if (!all_finite(*k.context)) {
        return "the context holds values that are not finite";
    }
    // Explicit positions are optional. When given, they replace the computed grid for the video
    // table and also supply the video times of the cross-attention table, so they are checked
    // against the token count.
    if (present(k.video_positions)) {
        std::string e = video_positions_problem(*k.video_positions, tokens);
        if (e.empty() && !all_finite(*k.video_positions)) {
            e = "the video positions hold values that are not finite";
        }
        return e;
    }
    return "";
}

// Splits the packed latent into its video and audio parts. The channel axis is the last and
// slowest one, so whole planes lie one after another and both parts are plain contiguous copies.
JointLatent LTXAVRunner::unpack_latents(const tavrin::Tensor<float>& x, int audio_frames) const {
    JointLatent out;
    if (x.empty()) {
        return out;
    }
    const tavrin::Shape& s = x.shape();
    const int64_t plane = s[0] * s[1] * s[2];
    out.video = tavrin::Tensor<float>({s[0], s[1], s[2], config.in_channels});
    std::copy(x.data(), x.data() + plane * config.in_channels, out.video.data());
    // No audio is unpacked when none was asked for or when x has no surplus planes; out.audio then
    // stays empty, which build_graph reads as a video-only call.
    if (audio_frames >= 1 && s[3] != config.in_channels) {
        const int64_t needed = (int64_t)audio_frames * config.audio_latent_channels * config.audio_latent_bins;
        out.audio = tavrin::Tensor<float>({config.audio_latent_bins, audio_frames, config.audio_latent_channels, 1});
        // The audio begins right after the last video plane and ignores plane borders. Its values
        // are read in the order bins, frames, channels; values beyond the needed count are padding
        // and are not read.
        const float* from = x.data() + plane * config.in_channels;
        std::copy(from, from + needed, out.audio.data());
    }
    return out;
}

// The inverse of unpack_latents, expressed as graph operations: the result has the given number of
// planes, video first, then the audio values, then zeros. The caller can therefore treat it like
// the latent it passed in.
ggml_tensor* LTXAVRunner::pack_outputs(ggml_context* c, ggml_tensor* video_out, ggml_tensor* audio_out,
                                       int64_t planes) {
    const int64_t W = video_out->ne[0], H = video_out->ne[1], F = video_out->ne[2], C = video_out->ne[3];
    const int64_t extra = planes - C;
    if (extra <= 0) {
        return video_out;
    }
    if (audio_out == nullptr || ggml_nelements(audio_out) == 0) {
        return ggml_pad(c, video_out, 0, 0, 0, (int)extra);  // zero planes
    }
    // For W = H = 4, F = 3 a plane has 48 cells. Two audio frames of 128 values make n = 256; with
    // 6 surplus planes room is 288, so 32 zeros are appended before the reshape, which needs
    // exactly W * H * F * extra elements.
    const int64_t n = ggml_nelements(audio_out), room = W * H * F * extra;
    // ggml_cont lays the values out contiguously first, since a ggml reshape does not accept a
    // tensor whose memory is permuted.
    ggml_tensor* flat = ggml_reshape_1d(c, ggml_cont(c, audio_out), n);
    if (room > n) {
        flat = ggml_pad(c, flat, (int)(room - n), 0, 0, 0);
    }
    return ggml_concat(c, video_out, ggml_reshape_4d(c, flat, W, H, F, extra), 3);
}

// Builds the graph for one checked call. Unpacked latents, timestep values and indices, and rotary
// tables are kept in members, so the host buffers whose pointers are handed over here still exist
// after the function returns; each call overwrites the previous contents.
ggml_cgraph* LTXAVRunner::build_graph(const LTXAVCall& call) {
    ggml_context* g = compute_ctx();
    const LTXAVConfig& cfg = config;
    latents_ = unpack_latents(*call.x, call.audio_frames);
    if (present(call.audio_latent)) {
        latents_.audio = *call.audio_latent;  // an explicit audio latent wins over packed values
        // Gives a three-dimensional latent the trailing axis of 1, so that both sources of audio
        // reach the network in the same shape.
        latents_.audio.reshape({cfg.audio_latent_bins, latents_.audio.shape()[1], cfg.audio_latent_channels, 1});
    }
    const tavrin::Shape& vs = latents_.video.shape();
    const int64_t W = vs[0], H = vs[1], F = vs[2], T = W * H * F;

    // Graph inputs.
    ggml_tensor* vx = make_input_tensor(latents_.video);  // F32 [W, H, F, in_channels]
    ggml_tensor* ax = latents_.audio.empty() ? nullptr : make_input_tensor(latents_.audio);  // F32 [16, A, 8, 1]
    // A = 0 marks a video-only call; the audio and cross tables are then skipped and the network
    // receives a null audio tensor.
    const int64_t A = ax != nullptr ? ax->ne[1] : 0;
    // Per-token timesteps take few distinct values: the AdaLN singles embed those, and each token
    // reads its own.
    LTXAVForwardInputs in;
    {
        const std::vector<float>& t = call.timesteps->values();
        timestep_values_.clear();
        timestep_index_.assign(t.size(), 0);
        // Collects distinct values in order of first appearance. Timesteps {0.7, 0, 0.7} give
        // values {0.7, 0} and indices {0, 1, 0}. The search is linear, which suits the few
        // distinct values a denoise mask produces.
        for (size_t i = 0; i < t.size(); ++i) {
            auto it = std::find(timestep_values_.begin(), timestep_values_.end(), t[i]);
            if (it == timestep_values_.end()) {
                timestep_values_.push_back(t[i]);
                it = timestep_values_.end() - 1;
            }
            timestep_index_[i] = (int)(it - timestep_values_.begin());
        }
        in.timesteps = ggml_new_tensor_1d(g, GGML_TYPE_F32, (int64_t)timestep_values_.size());
        set_backend_tensor_data(in.timesteps, timestep_values_.data());  // F32 [distinct values]
        // A single distinct value needs no index, even when it came as one value per token. More
        // than one implies per-token input, and check_inputs has made sure that its length is T,
        // the size of the index tensor.
        if (timestep_values_.size() > 1) {
            in.video_index = ggml_new_tensor_1d(g, GGML_TYPE_I32, T);
            set_backend_tensor_data(in.video_index, timestep_index_.data());  // I32 [T]
        }
    }
    in.audio_timesteps = present(call.audio_timesteps) ? make_input_tensor(*call.audio_timesteps) : nullptr;
    if (in.audio_timesteps != nullptr) {
        in.audio_timesteps = ggml_reshape_1d(g, in.audio_timesteps, 1);
    }
    ggml_tensor* context = make_input_tensor(*call.context);  // F32 [width, L]
    in.context = ggml_reshape_3d(g, context, context->ne[0], context->ne[1], 1);

    ggml_cgraph* gf = new_graph_custom(kGraphNodes);

    // The six rotary tables.
    for (auto& table : tables_) {
        table.clear();
    }
    // The row count follows from the data: each position has head_dim / 2 matrices of 2 x 2
    // floats. With a head width of 64 that is 128 floats per row, so 131072 floats give 1024 rows.
    // The head width passed must match the one the table was computed with.
    auto upload = [&](std::vector<float>& data, int64_t head_dim, const char* name) {
        const int64_t rows = (int64_t)data.size() / (head_dim / 2 * 4);
        ggml_tensor* t = ggml_new_tensor_4d(g, GGML_TYPE_F32, 2, 2, head_dim / 2, rows);
        ggml_set_name(t, name);
        set_backend_tensor_data(t, data.data());
        return t;
    };
    const float fps = call.frame_rate > 0.0f ? call.frame_rate : 24.0f;
    const bool explicit_positions = present(call.video_positions);
    // The grid is requested in the order F, H, W, while the latent's shape is W, H, F; swapping
    // them would give tokens the wrong positions without any size error.
    tables_[0] = video_positions_pe(explicit_positions
                                        ? explicit_video_positions(*call.video_positions, cfg.use_middle_indices_grid)
                                        : video_grid_positions(cfg, F, H, W, fps),
                                    cfg);
    in.video_pe = upload(tables_[0], cfg.attention_head_dim, "ltxav_video_pe");
    const bool audio = A >= 1;
    if (audio) {
        const int ad = (int)cfg.audio_cross_attention_dim, ah = (int)cfg.audio_num_attention_heads;
        tables_[1] = audio_positions_pe(A, (int)cfg.audio_hidden_size, ah, cfg.audio_positional_embedding_max_pos[0],
                                        cfg.use_middle_indices_grid, cfg.positional_embedding_theta);
        // This table and tables_[3] use the same width, head count and cross_max_pos, so video and
        // audio times are encoded on one scale and can be compared in cross-attention.
        tables_[2] = positions_1d_pe(explicit_positions ? explicit_video_cross_times(*call.video_positions)
                                                        : video_cross_times(cfg, F, W * H, fps),
                                     ad, ah, cfg.positional_embedding_theta, cross_max_pos(cfg));
        tables_[3] = audio_positions_pe(A, ad, ah, (int)cross_max_pos(cfg), true, cfg.positional_embedding_theta);
        in.audio_pe = upload(tables_[1], cfg.audio_attention_head_dim, "ltxav_audio_pe");
        in.video_cross_pe = upload(tables_[2], cfg.audio_attention_head_dim, "ltxav_video_cross_pe");
        in.audio_cross_pe = upload(tables_[3], cfg.audio_attention_head_dim, "ltxav_audio_cross_pe");
    }
    // The connector tables, under the very decision that runs the connectors.
    const ConnectorUse use = connector_use(cfg, context->ne[0], context->ne[1], audio);
    // The table is sized by connector_token_count, not by the raw context length, because the
    // connector's register setting also enters the count. Video and audio are decided separately
    // and may differ in width and heads.
    if (use.video) {
        tables_[4] = connector_pe(connector_token_count(context->ne[1], cfg.video_connector_num_registers),
                                  (int)cfg.video_connector_dim, (int)cfg.video_connector_num_heads);
        in.video_connector_pe = upload(tables_[4], cfg.video_connector_head_dim, "ltxav_video_connector_pe");
    }
    if (use.audio) {
        tables_[5] = connector_pe(connector_token_count(context->ne[1], cfg.audio_connector_num_registers),
                                  (int)cfg.audio_connector_dim, (int)cfg.audio_connector_num_heads);
        in.audio_connector_pe = upload(tables_[5], cfg.audio_connector_head_dim, "ltxav_audio_connector_pe");
    }

    GGMLRunnerContext rc = get_context(nullptr);
    auto [video_out, audio_out] = network_->forward(&rc, vx, ax, in);
    // Passing the plane count of x gives the result as many planes as the input. The joined tensor
    // is the graph's single output, so the audio prediction is computed because the concatenation
    // depends on it.
    ggml_tensor* out = pack_outputs(g, video_out, audio_out, call.x->shape()[3]);
    ggml_build_forward_expand(gf, out);
    return gf;
}

}  // namespace tavrin::ltxv

// Turns the generic call inputs into this family's record. emplace discards whatever record params
// held before. The empty string returned means success; nothing here can be refused.
std::string fill_ltxav_call(const DiffusionCallInputs& inputs, DiffusionParams& params) {
    LTXAVExtra& ltx = params.extra.emplace<LTXAVExtra>();
    // No separate audio latent is passed, so audio comes from the surplus planes of x, as many
    // frames as audio_frames says.
    ltx.audio_latent = nullptr;
    ltx.audio_frames = inputs.audio_latent_frames;
    ltx.frame_rate = inputs.fps;
    ltx.video_positions = inputs.video_positions;
    // Tokens kept by a denoise mask carry their own timesteps; the audio stream keeps the step's.
    ltx.audio_timesteps = nullptr;
    if (inputs.token_timesteps != nullptr) {
        // The order is essential: the step's own timestep must be saved for the audio before
        // params.timesteps is redirected to the per-token values.
        ltx.audio_timesteps = params.timesteps;
        params.timesteps = inputs.token_timesteps;
    }
    return {};
}
