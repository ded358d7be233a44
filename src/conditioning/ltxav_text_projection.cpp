/*
 * Turns stacked text-encoder hidden states into context rows with one or two linear layers run as
 * a ggml graph. The constructor picks the layer set from the weight names it finds, checks the
 * expected shapes, and only then initialises the model; the outcome is kept in valid_. A weight
 * that does not fit is logged, not thrown: compute then answers with an empty tensor, so a caller
 * has to look at valid() or at the result. The aggregate flag steers the layers built, the weights
 * checked, the graph and the output width, so these four must change together.
 */
#include "conditioning/ltxav_text_projection.h"

#include <string>
#include <vector>

#include "core/base/log.h"

// The block names are part of the weight names: check_weights looks for the same words followed by
// .weight and .bias, so a renamed block has to be renamed there too. With the default sizes the
// input is 49 * 3840 = 188160 values wide.
LTXAVTextProjection::LTXAVTextProjection(bool aggregate, const LTXAVTextSizes& sizes) : aggregate(aggregate) {
    if (aggregate) {
        blocks["video_aggregate_embed"] = std::make_shared<Linear>(sizes.stacked(), sizes.video, true);
        blocks["audio_aggregate_embed"] = std::make_shared<Linear>(sizes.stacked(), sizes.audio, true);
    } else {
        blocks["projection"] = std::make_shared<Linear>(sizes.stacked(), sizes.projection, false);
    }
}

ggml_tensor* LTXAVTextProjection::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    if (!aggregate) {
        return std::static_pointer_cast<Linear>(blocks["projection"])->forward(ctx, x);
    }
    auto video = std::static_pointer_cast<Linear>(blocks["video_aggregate_embed"]);
    auto audio = std::static_pointer_cast<Linear>(blocks["audio_aggregate_embed"]);
    // The scale goes on the input, not on the result, because the layer adds a bias: scaling
    // afterwards would scale the bias as well and give different rows.
    ggml_tensor* v = video->forward(ctx, ggml_scale(ctx->ctx, x, LTXAVTextProjectionRunner::kVideoScale));
    ggml_set_name(v, "ltxav.video_context");
    ggml_tensor* a = audio->forward(ctx, ggml_scale(ctx->ctx, x, LTXAVTextProjectionRunner::kAudioScale));
    ggml_set_name(a, "ltxav.audio_context");
    return ggml_concat(ctx->ctx, v, a, 0);  // [video + audio, T]
}

namespace {

bool has_record(const TensorStorageMap& map, const std::string& name) {
    return map.find(name) != map.end();
}

}  // namespace

// The class declares model before sizes_ and prefix_, so it is initialised first and has to be
// built from the arguments, not from those members. The video weight alone decides the kind;
// without it the single projection is expected, even if an audio weight is present.
LTXAVTextProjectionRunner::LTXAVTextProjectionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                                     const std::string& prefix,
                                                     std::shared_ptr<DeviceResidencyManager> manager,
                                                     const LTXAVTextSizes& sizes)
    : GGMLRunner(backend, std::move(manager)),
      model(has_record(tensor_storage_map, prefix + ".video_aggregate_embed.weight"), sizes),
      sizes_(sizes),
      prefix_(prefix) {
    if (model.aggregate && has_record(tensor_storage_map, prefix + ".projection.weight")) {
        LOG_WARN("%s: the model files hold both the aggregate projections and a single one; using the aggregate ones",
                 prefix.c_str());
    }
    // On this path valid_ keeps its initial false, and init never sees weights of the wrong shape.
    if (!check_weights(tensor_storage_map)) {
        return;
    }
    valid_ = model.init(get_params_ctx(), tensor_storage_map, prefix_);
}

bool LTXAVTextProjectionRunner::check_weights(const TensorStorageMap& tensor_storage_map) const {
    struct Expected {
        const char* name;
        int64_t ne0;
        int64_t ne1;  // 0: a vector
    };
    std::vector<Expected> expected;
    if (model.aggregate) {
        expected = {{"video_aggregate_embed.weight", sizes_.stacked(), sizes_.video},
                    {"video_aggregate_embed.bias", sizes_.video, 0},
                    {"audio_aggregate_embed.weight", sizes_.stacked(), sizes_.audio},
                    {"audio_aggregate_embed.bias", sizes_.audio, 0}};
    } else {
        expected = {{"projection.weight", sizes_.stacked(), sizes_.projection}};
    }
    for (const Expected& e : expected) {
        const std::string name = prefix_ + "." + e.name;
        auto it = tensor_storage_map.find(name);
        if (it == tensor_storage_map.end()) {
            LOG_ERROR("%s: the model files hold no weight '%s'", "ltxav_text_projection", name.c_str());
            return false;
        }
        const TensorStorage& ts = it->second;
        // The 0 marker of a vector becomes 1 before the comparison, since unused dimensions hold
        // 1: the default video bias has to be [4096, 1, 1, 1, 1].
        const int64_t ne1 = e.ne1 > 0 ? e.ne1 : 1;
        if (ts.ne[0] != e.ne0 || ts.ne[1] != ne1 || ts.ne[2] != 1 || ts.ne[3] != 1 || ts.ne[4] != 1) {
            LOG_ERROR(
                "%s: weight '%s' is [%lld, %lld, %lld, %lld]; the text projection needs [%lld, %lld] (the "
                "input width is the %lld hidden states of %lld values the text encoder stacks)",
                "ltxav_text_projection", name.c_str(), (long long)ts.ne[0], (long long)ts.ne[1], (long long)ts.ne[2],
                (long long)ts.ne[3], (long long)e.ne0, (long long)ne1, (long long)sizes_.states,
                (long long)sizes_.width);
            return false;
        }
    }
    return true;
}

// Has to agree with what forward emits: 4096 + 2048 = 6144 values with the default aggregate
// sizes, 3840 with the single projection.
int64_t LTXAVTextProjectionRunner::output_width() const {
    return model.aggregate ? sizes_.video + sizes_.audio : sizes_.projection;
}

void LTXAVTextProjectionRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    model.get_param_tensors(tensors, prefix_);
}

tavrin::Tensor<float> LTXAVTextProjectionRunner::compute(int n_threads, const tavrin::Tensor<float>& x,
                                                         bool free_compute_buffer_immediately) {
    if (!valid_) {
        LOG_ERROR("%s: the projection's weights could not be set up", get_desc().c_str());
        return {};
    }
    if (x.dim() != 2 || x.shape()[0] != sizes_.stacked() || x.shape()[1] < 1) {
        LOG_ERROR("%s: expected an input [%lld, tokens]", get_desc().c_str(), (long long)sizes_.stacked());
        return {};
    }
    // The builder holds x by reference and passes on its raw pointer, so x must stay alive and
    // unchanged until the computation ends.
    auto get_graph = [&]() {
        ggml_cgraph* gf = new_graph_custom(GGML_DEFAULT_GRAPH_SIZE);
        // F32 [stacked, T], read from the caller's tensor (no copy)
        ggml_tensor* in = ggml_new_tensor_2d(compute_ctx(), GGML_TYPE_F32, x.shape()[0], x.shape()[1]);
        set_backend_tensor_data(in, x.data());
        GGMLRunnerContext ctx = get_context(gf);
        ggml_build_forward_expand(gf, model.forward(&ctx, in));
        return gf;
    };
    // The qualified name is needed because this class's own compute hides the base one, which
    // takes the graph builder.
    return take_output_tensor(GGMLRunner::compute(get_graph, n_threads, free_compute_buffer_immediately, false), 2);
}
