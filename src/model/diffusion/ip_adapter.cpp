/*
 * Turns CLIP image features into tokens for a UNet's cross-attention, with a network sized from
 * the stored weights. probe_adapter reads the tensor shapes into an AdapterShape before any block
 * exists; the runner's constructor builds either the plain projection or the resampler from that
 * record, and compute checks its input against the same record before it makes a graph. A failed
 * probe travels as text in the record's error, which the constructor logs, leaving valid_ false so
 * that compute returns an empty tensor. check_widths compares the record with the image encoder
 * and the UNet, which the constructor does not do.
 */
#include "model/diffusion/ip_adapter.h"

#include <utility>

#include "core/graph/ggml_extend.h"
#include "core/base/log.h"
#include "core/base/util.h"
#include "model/common/graph_prelude.h"

namespace tavrin::ip_adapter {

namespace {

using tavrin::graph_prelude::as;

// The pointer leads into the map itself, so it holds only while the map keeps that entry; null
// means the name is absent.
const TensorStorage* find_record(const TensorStorageMap& map, const std::string& name) {
    auto it = map.find(name);
    return it == map.end() ? nullptr : &it->second;
}

// A 2-D weight's (in, out) in ggml order, or nothing.
bool linear_dims(const TensorStorageMap& map, const std::string& name, int64_t& in, int64_t& out) {
    const TensorStorage* ts = find_record(map, name);
    // in and out are written only after all these tests pass. The plain branch of probe_adapter
    // relies on this: its default widths survive when the weight is absent or not 2-D.
    if (ts == nullptr || ts->n_dims != 2 || ts->ne[0] < 1 || ts->ne[1] < 1) {
        return false;
    }
    in = ts->ne[0];
    out = ts->ne[1];
    return true;
}

constexpr int64_t kMaxDepth = 64;

}  // namespace

// ---------------------------------------------------------------------------------------------
// Plain projection

ImageProjModel::ImageProjModel(int64_t num_tokens, int64_t cross_attention_dim, int64_t clip_embeddings_dim)
    : num_tokens(num_tokens), cross_attention_dim(cross_attention_dim), clip_embeddings_dim(clip_embeddings_dim) {
    // One matrix makes all tokens of an image at once: 4 tokens of 768 need an output 3072 wide,
    // which forward then cuts up.
    blocks["proj"] = std::make_shared<Linear>(clip_embeddings_dim, cross_attention_dim * num_tokens, true);
    blocks["norm"] = std::make_shared<LayerNorm>(cross_attention_dim, 1e-5f);
}

ggml_tensor* ImageProjModel::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = as<Linear>(blocks["proj"])->forward(ctx, x);  // [dim * tokens, N]
    // Values 0 to cross_attention_dim - 1 of a row become token 0, the next ones token 1, and so
    // on. The cut must come before the norm, which works over the first dimension and so has to
    // see single tokens, not the whole row.
    y = ggml_reshape_3d(ctx->ctx, y, cross_attention_dim, num_tokens, y->ne[1]);
    return as<LayerNorm>(blocks["norm"])->forward(ctx, y);
}

// ---------------------------------------------------------------------------------------------
// Resampler

Resampler::Resampler(const ResamplerConfig& c) : config(c) {
    blocks["proj_in"] = std::make_shared<Linear>(c.embedding_dim, c.dim, true);
    blocks["proj_out"] = std::make_shared<Linear>(c.dim, c.output_dim, true);
    blocks["norm_out"] = std::make_shared<LayerNorm>(c.output_dim, 1e-5f);
    for (int64_t i = 0; i < c.depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        blocks[l + ".0.norm1"] = std::make_shared<LayerNorm>(c.dim, 1e-5f);
        blocks[l + ".0.norm2"] = std::make_shared<LayerNorm>(c.dim, 1e-5f);
        blocks[l + ".0.to_q"] = std::make_shared<Linear>(c.dim, c.inner_dim, false);
        // Keys and values share this matrix, hence twice the attention width; forward takes the
        // halves apart.
        blocks[l + ".0.to_kv"] = std::make_shared<Linear>(c.dim, 2 * c.inner_dim, false);
        blocks[l + ".0.to_out"] = std::make_shared<Linear>(c.inner_dim, c.dim, false);
        blocks[l + ".1.0"] = std::make_shared<LayerNorm>(c.dim, 1e-5f);
        blocks[l + ".1.1"] = std::make_shared<Linear>(c.dim, c.ff_inner_dim, false);
        // The index skips from 1 to 3 because position 2 is the GELU, which has no weights;
        // forward applies it between the two layers. These keys must equal the weight names, so
        // they cannot be renumbered.
        blocks[l + ".1.3"] = std::make_shared<Linear>(c.ff_inner_dim, c.dim, false);
    }
}

// The latents belong to this block directly, not to a child block. The name is appended without a
// dot, so the prefix must already end in one.
void Resampler::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    // F32 [dim, num_queries, 1]
    params["latents"] = ggml_new_tensor_3d(ctx, loadable_type(tensor_storage_map, prefix + "latents", GGML_TYPE_F32),
                                           config.dim, config.num_queries, 1);
}

// The latents are the running value; the projected features xp stay the same through the layers,
// each of which normalizes them anew. The output therefore has num_queries tokens whatever the
// number T of input features.
ggml_tensor* Resampler::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    const int64_t N = x->ne[2];
    const int64_t inner = config.inner_dim;
    ggml_tensor* xp = as<Linear>(blocks["proj_in"])->forward(ctx, x);  // [dim, T, N]
    ggml_tensor* lat = params["latents"];
    if (lat->type != GGML_TYPE_F32) {
        lat = ggml_cast(c, lat, GGML_TYPE_F32);
    }
    // One learned set serves every image, but the concatenation below needs equal batch sizes, so
    // N images need N copies. The new tensor only lends its shape to the repeat.
    if (N > 1) {
        lat = ggml_repeat(c, lat, ggml_new_tensor_3d(c, GGML_TYPE_F32, config.dim, config.num_queries, N));
    }
    for (int64_t i = 0; i < config.depth; ++i) {
        const std::string l = "layers." + std::to_string(i);
        ggml_tensor* xn = as<LayerNorm>(blocks[l + ".0.norm1"])->forward(ctx, xp);
        ggml_tensor* ln = as<LayerNorm>(blocks[l + ".0.norm2"])->forward(ctx, lat);
        ggml_tensor* q = as<Linear>(blocks[l + ".0.to_q"])->forward(ctx, ln);       // [inner, Q, N]
        // Keys and values come from the image features followed by the latents, so a query reads
        // the other latents as well as the image. With T = 257 and 16 queries there are 273 keys.
        ggml_tensor* kv_in = ggml_ext_concat(c, xn, ln, 1, ctx->cpu_gemm);          // [dim, T + Q, N]
        ggml_tensor* kv = as<Linear>(blocks[l + ".0.to_kv"])->forward(ctx, kv_in);  // [2 inner, T + Q, N]
        // Each row of kv holds the key and then the value. Both views keep the full row stride, so
        // they have gaps between rows until ggml_cont packs them. For inner = 1280 in F32 the
        // value starts 1280 * 4 = 5120 bytes into the row.
        ggml_tensor* k = ggml_cont(c, ggml_view_3d(c, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], 0));
        ggml_tensor* v = ggml_cont(
            c, ggml_view_3d(c, kv, inner, kv->ne[1], kv->ne[2], kv->nb[1], kv->nb[2], (size_t)inner * kv->nb[0]));
        ggml_tensor* a = ggml_ext_attention_ext(ctx, q, k, v, config.heads(), nullptr, false, false);
        a = as<Linear>(blocks[l + ".0.to_out"])->forward(ctx, a);
        lat = ggml_add(c, lat, a);
        ggml_tensor* h = as<LayerNorm>(blocks[l + ".1.0"])->forward(ctx, lat);
        h = as<Linear>(blocks[l + ".1.1"])->forward(ctx, h);
        // The exact GELU based on erf; ggml_gelu is an approximation and would shift the results
        // slightly.
        h = ggml_gelu_erf(c, h);
        h = as<Linear>(blocks[l + ".1.3"])->forward(ctx, h);
        lat = ggml_add(c, lat, h);
    }
    // norm_out is output_dim wide, so the projection has to come first.
    lat = as<Linear>(blocks["proj_out"])->forward(ctx, lat);
    return as<LayerNorm>(blocks["norm_out"])->forward(ctx, lat);
}

// ---------------------------------------------------------------------------------------------
// Detection

AdapterShape probe_adapter(const TensorStorageMap& map, const std::string& prefix_in) {
    AdapterShape s;
    const std::string prefix = (prefix_in.empty() ? "" : prefix_in + ".") + "image_proj.";
    for (const auto& [name, ts] : map) {
        (void)ts;
        if (tavrin::starts_with(name, prefix)) {
            s.found = true;
            break;
        }
    }
    if (!s.found) {
        s.error = "no IP-Adapter image projection weights ('image_proj.')";
        return s;
    }
    const TensorStorage* latents = find_record(map, prefix + "latents");
    // The learned latents exist only in the resampler layout, so their presence alone picks the
    // branch.
    s.is_plus = latents != nullptr;
    if (s.is_plus) {
        ResamplerConfig& r = s.resampler;
        int64_t in = 0, out = 0;
        // The extents here are in ggml order, [width, queries, 1], the reverse of the order in the
        // message. Rank 2 is accepted as the same shape without the batch extent of 1.
        if (latents->n_dims < 2 || latents->n_dims > 3 || latents->ne[0] < 1 || latents->ne[1] < 1 ||
            (latents->n_dims == 3 && latents->ne[2] != 1)) {
            s.error = "the resampler latents must be [1, queries, width]";
            return s;
        }
        r.dim = latents->ne[0];
        r.num_queries = latents->ne[1];
        // The size being looked for goes straight into the config, while the other side of the
        // matrix must equal the latent width read above.
        if (!linear_dims(map, prefix + "proj_in.weight", r.embedding_dim, out) || out != r.dim) {
            s.error = "the resampler's proj_in does not map to the latent width " + std::to_string(r.dim);
            return s;
        }
        if (!linear_dims(map, prefix + "proj_out.weight", in, r.output_dim) || in != r.dim) {
            s.error = "the resampler's proj_out does not take the latent width " + std::to_string(r.dim);
            return s;
        }
        if (!linear_dims(map, prefix + "layers.0.1.1.weight", in, r.ff_inner_dim) ||
            !linear_dims(map, prefix + "layers.0.0.to_q.weight", in, r.inner_dim)) {
            s.error = "the resampler has no layer 0";
            return s;
        }
        // heads() divides integers and would drop a remainder: 1280 gives 20 heads of 64, while
        // 1300 would also give 20 with 20 values left over.
        if (r.inner_dim % r.dim_head != 0) {
            s.error = "the resampler's attention width " + std::to_string(r.inner_dim) + " is not a multiple of " +
                      std::to_string(r.dim_head);
            return s;
        }
        // Replaces the config's default depth with a count of consecutive layers, so a gap ends
        // it: layers 0, 1 and 3 give 2. Layer 0 was found above, so the result is at least 1.
        r.depth = 0;
        while (r.depth < kMaxDepth &&
               find_record(map, prefix + "layers." + std::to_string(r.depth) + ".0.to_q.weight") != nullptr) {
            ++r.depth;
        }
        s.input_width = r.embedding_dim;
        s.token_width = r.output_dim;
        s.num_tokens = r.num_queries;
        return s;
    }
    // These defaults stand for whichever weight cannot be read, and together give 3072 / 768 = 4
    // tokens.
    int64_t cross = 768, clip = 1024, width = 3072;
    if (const TensorStorage* norm = find_record(map, prefix + "norm.weight"); norm != nullptr) {
        cross = norm->ne[0];
    }
    linear_dims(map, prefix + "proj.weight", clip, width);
    // The test for cross < 1 must stay first, since it guards the divisions after it. A width of
    // 8192 with tokens of 2048 passes as 4 tokens; 3000 with 768 leaves 696 and is refused.
    if (cross < 1 || width % cross != 0 || width / cross < 1) {
        s.error = "the projection width " + std::to_string(width) + " is not a whole number of tokens of width " +
                  std::to_string(cross);
        return s;
    }
    s.input_width = clip;
    s.token_width = cross;
    s.num_tokens = width / cross;
    return s;
}

// Reports the first mismatch only. shape.error is not read here, and a failed probe leaves both
// widths at 0, so look at the error first.
std::string check_widths(const AdapterShape& shape, int64_t clip_hidden, int64_t clip_projection, int64_t unet_width) {
    const int64_t clip_width = shape.is_plus ? clip_hidden : clip_projection;
    if (shape.input_width != clip_width) {
        return std::string("the IP-Adapter ") + (shape.is_plus ? "resampler" : "projection") + " takes CLIP features " +
               std::to_string(shape.input_width) + " wide, but the image encoder gives " + std::to_string(clip_width) +
               (shape.is_plus ? " (hidden width)" : " (projection width)");
    }
    // Tested before the token width, or a UNet without these projections would be reported as one
    // taking tokens 0 wide.
    if (unet_width == 0) {
        return "the IP-Adapter file holds no to_k_ip / to_v_ip weights for this UNet";
    }
    if (shape.token_width != unet_width) {
        return "the IP-Adapter makes tokens " + std::to_string(shape.token_width) +
               " wide, but the UNet's to_k_ip takes " + std::to_string(unet_width);
    }
    return "";
}

// ---------------------------------------------------------------------------------------------
// Runner

IPAdapterRunner::IPAdapterRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager)
    : GGMLRunner(backend, std::move(manager)), shape_(probe_adapter(tensor_storage_map, prefix)), prefix_(prefix) {
    // Returning here leaves both network pointers null, so get_param_tensors adds nothing.
    if (!shape_.error.empty()) {
        LOG_ERROR("ip_adapter: %s", shape_.error.c_str());
        return;
    }
    const std::string block_prefix = (prefix.empty() ? "" : prefix + ".") + "image_proj";
    if (shape_.is_plus) {
        const ResamplerConfig& r = shape_.resampler;
        LOG_VERBOSE("ip_adapter: resampler dim %lld, depth %lld, %lld queries, %lld heads, input %lld, output %lld",
                    (long long)r.dim, (long long)r.depth, (long long)r.num_queries, (long long)r.heads(),
                    (long long)r.embedding_dim, (long long)r.output_dim);
        resampler = std::make_shared<Resampler>(r);
        // The network pointer stays set even if init fails; valid_ is what tells whether the
        // runner can be used.
        valid_ = resampler->init(get_params_ctx(), tensor_storage_map, block_prefix);
    } else {
        LOG_VERBOSE("ip_adapter: image projection %lld -> %lld tokens of %lld", (long long)shape_.input_width,
                    (long long)shape_.num_tokens, (long long)shape_.token_width);
        image_proj_model = std::make_shared<ImageProjModel>(shape_.num_tokens, shape_.token_width, shape_.input_width);
        valid_ = image_proj_model->init(get_params_ctx(), tensor_storage_map, block_prefix);
    }
}

void IPAdapterRunner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    // Must give the same prefix as the constructor, or the listed names would not match the stored
    // weights.
    const std::string block_prefix = (prefix_.empty() ? "" : prefix_ + ".") + "image_proj";
    if (resampler != nullptr) {
        resampler->get_param_tensors(tensors, block_prefix);
    } else if (image_proj_model != nullptr) {
        image_proj_model->get_param_tensors(tensors, block_prefix);
    }
}

tavrin::Tensor<float> IPAdapterRunner::compute(int n_threads, const tavrin::Tensor<float>& x) {
    if (!valid_) {
        LOG_ERROR("ip_adapter: the adapter's weights could not be set up");
        return {};
    }
    const auto& s = x.shape();
    const int64_t width = shape_.input_width;
    // A copy, because the reshapes below change the shape and x is const. s still refers to the
    // shape of x, so it is unaffected.
    tavrin::Tensor<float> input = x;
    if (shape_.is_plus) {
        if (x.empty() || x.dim() < 2 || x.dim() > 3 || s[0] != width) {
            LOG_ERROR("ip_adapter: the resampler takes CLIP hidden states [%lld, T, N]", (long long)width);
            return {};
        }
        // A single image may come without its batch extent: [1280, 257] becomes [1280, 257, 1].
        input.reshape({width, s[1], x.dim() == 3 ? s[2] : 1});
    } else {
        if (x.empty() || x.dim() > 2 || s[0] != width) {
            LOG_ERROR("ip_adapter: the projection takes CLIP image embeddings [%lld, N]", (long long)width);
            return {};
        }
        input.reshape({width, x.dim() == 2 ? s[1] : 1});
    }
    // Captures the local input by reference, which is still alive while GGMLRunner::compute below
    // uses this function.
    auto get_graph = [&]() {
        ggml_cgraph* gf = new_graph_custom(1024);
        ggml_tensor* in = make_input_tensor(input);  // F32 [width, N] or [width, T, N]
        GGMLRunnerContext ctx = get_context(gf);
        ggml_tensor* out = shape_.is_plus ? resampler->forward(&ctx, in) : image_proj_model->forward(&ctx, in);
        ggml_set_name(out, "ip_adapter.tokens");
        ggml_build_forward_expand(gf, out);
        return gf;
    };
    return take_output_tensor(GGMLRunner::compute(get_graph, n_threads, true), 3);
}

}  // namespace tavrin::ip_adapter
