// MOSS-Image: a single-stream diffusion transformer. The image-latent tokens (patch 1) and the text
// tokens, refined by two text blocks of their own, run through `depth` joint layers, image tokens
// first. One time modulation (shift, scale and gate of the attention and of the feed-forward) is
// computed once per graph and shared by every layer; each layer's norm weights are folded into the
// shared scales ((1 + scale) * weight), so the layers never multiply by their norm weights while they
// run. Queries and keys carry four-axis rotary positions (head / 4 channels per axis, base 10000,
// the rotate-half pairing): image token (row, column) is (0, T, row - (H - 1) / 2, column -
// (W - 1) / 2), text token i is (0, i, 0, 0). The feed-forward is the SITU-gated unit
// 4 tanh(g / 4) sigmoid(g) 25 tanh(u / 25).
//
// Reference latents (edits) form a second stream, modulated as at time 0 and attending only to
// itself; reference k (from 1) sits at (k, 0, centred row, centred column). Every joint layer
// appends that stream's keys (after the rotation) and values, in F16, to its own, so the image and
// text tokens also attend to the references. The reference keys and values are the same for every
// step of a generation: the first call that brings references computes them and keeps them in the
// runner cache ("moss_image.ref.<layer>.k" / ".v"), and later calls read them from there. The entries
// are tied to a digest of the references' shapes and values: a different reference set (a
// re-encoded high-resolution pass) rebuilds them, and entries the cache no longer holds (a new
// generation, an error or a cancel ended the runner) are never read.
//
// Graph-cut groups are "moss_image.layers.<i>" with the names "ref_k", "ref_v", "ref" (the reference
// stream) and "x" (the joint tokens).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "model/common/block.h"
#include "model/common/ggml_block.h"
#include "model/common/rope.h"
#include "model/diffusion/model.h"
#include "model/diffusion/network_runner.h"

namespace tavrin::moss_image {

struct MOSSImageConfig {
    int64_t dim = 3072;
    int64_t ffn_dim = 8192;
    int64_t text_dim = 4096;
    int64_t channels = 128;
    int64_t head_dim = 128;
    int64_t depth = 42;
    int64_t time_freq_dim = 256;

    // dim / head_dim, 0 for a record without a head width.
    int64_t heads() const { return head_dim > 0 ? dim / head_dim : 0; }
};

// The configuration of the network stored under `prefix` (no trailing dot; empty: every name). Each
// size comes from one weight ("video_embedder", "text_embedder.proj", layer 0's "proj.ffn_down" and
// "q_norm", "time_embedding.0"); a weight that is absent or not of its rank leaves the default. The
// depth is the highest "layers." index + 1 (42 when none is stored); the detected record is logged
// once at verbose level when layers are stored. Always returns a record; when a name holds a layer
// index that is not a decimal number or is 1024 or more, `error` (when given) receives the reason
// naming the weight, otherwise it is cleared.
MOSSImageConfig probe_config(const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                             std::string* error = nullptr);

// Why a record cannot build a network, or empty: positive sizes, a width that splits into whole
// heads, a head width that is a multiple of 8 (four rotary axes of even width), fewer than 1024
// layers.
std::string check_config(const MOSSImageConfig& config);

// The six [dim, 1, 1] chunks of "shared_block_modulation", in this order.
struct SharedModulation {
    ggml_tensor* shift_msa = nullptr;
    ggml_tensor* scale_msa = nullptr;
    ggml_tensor* gate_msa = nullptr;
    ggml_tensor* shift_mlp = nullptr;
    ggml_tensor* scale_mlp = nullptr;
    ggml_tensor* gate_mlp = nullptr;
};

// A joint layer's norm weights folded into the shared scales: (1 + scale) * weight, [dim, 1, 1].
struct LayerScales {
    ggml_tensor* norm1_scale = nullptr;
    ggml_tensor* norm2_scale = nullptr;
};

// Inputs of the reference stream of one graph.
struct ReferenceInputs {
    std::vector<ggml_tensor*> latents;  // F32 [Wk, Hk, channels, 1] each; empty: the stream is not built here
    ggml_tensor* pe = nullptr;          // F32 [2, 2, head_dim / 2, reference tokens]
    ggml_tensor* time_input = nullptr;  // F32 [time_freq_dim, 1, 1]: the time features at t = 0
    // "moss_image.ref" whenever the call has references (built now or read from the cache).
    std::string cache_prefix;
};

// The cache name of layer `layer`'s reference keys ("k") or values ("v").
std::string reference_cache_name(const std::string& cache_prefix, int64_t layer, const char* kv);

// Text refinement: RMS norm, fused q/k/v projection (separate slices), per-head q/k norms, rotation,
// attention over the text tokens, projection; RMS norm and the SITU feed-forward from separate up
// and gate projections, written out as elementary operations. Every projection has a bias.
class TextBlock : public GGMLBlock {
public:
    explicit TextBlock(const MOSSImageConfig& config);
    // x [dim, T, B], pe [2, 2, head_dim / 2, T] -> [dim, T, B].
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe);

    const MOSSImageConfig config;
};

// A joint layer: no modulation of its own, no biases.
class Block : public GGMLBlock {
public:
    explicit Block(const MOSSImageConfig& config);

    // (1 + c) * the weight of the child norm `norm` (through the run-time LoRA adapter), [dim, 1, 1].
    ggml_tensor* fold_norm_scale(GGMLRunnerContext* ctx, const std::string& norm, ggml_tensor* c);
    // rms_norm(x) * scale + shift, with the eps of the child norm `norm` (its weight is inside scale).
    ggml_tensor* modulated_norm(GGMLRunnerContext* ctx, const std::string& norm, ggml_tensor* x, ggml_tensor* scale,
                                ggml_tensor* shift);
    struct QKV {
        ggml_tensor* q = nullptr;  // [head_dim, N, heads B], normed and rotated
        ggml_tensor* k = nullptr;  // [head_dim, N, heads B], normed and rotated
        ggml_tensor* v = nullptr;  // [head_dim, heads, N, B], a view of the projection
    };
    // x [dim, N, B]; q, k and v are views of one projection.
    QKV project_qkv(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const SharedModulation& mod,
                    const LayerScales& scales);
    // Attention of q over k and v, gated residual; modulated SITU feed-forward, gated residual.
    ggml_tensor* attention_ffn(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* q, ggml_tensor* k, ggml_tensor* v,
                               const SharedModulation& mod, const LayerScales& scales);
    // ref_k [head_dim, Nr, heads] and ref_v [head_dim, heads, Nr, 1] (both null or both given, F16)
    // follow the layer's own keys and values, which are converted to their type.
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* pe, const SharedModulation& mod,
                         const LayerScales& scales, ggml_tensor* ref_k, ggml_tensor* ref_v);

    const MOSSImageConfig config;
};

class Model : public GGMLBlock {
public:
    explicit Model(const MOSSImageConfig& config);

    // x [W, H, channels, 1], time_input [time_freq_dim, 1, 1], text [text_dim, T, 1], pe [2, 2,
    // head_dim / 2, W H + T] -> [W, H, channels, 1]. The runner has checked every shape; the
    // cached reference keys and values of a call with a cache prefix and no reference latents must
    // exist (asserted).
    ggml_tensor* forward(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* time_input, ggml_tensor* text,
                         ggml_tensor* pe, const std::vector<int>& skip_layers, const ReferenceInputs& refs);
    // Cuts m [6 dim, 1, 1] into the shared modulation and folds every layer's norm weights into its
    // scales; each tensor is appended to modulation_tensors.
    void build_modulation(GGMLRunnerContext* ctx, ggml_tensor* m, SharedModulation& mod,
                          std::vector<LayerScales>& scales);
    Block* layer(int64_t i);

    const MOSSImageConfig config;
    // The modulation of the graph being built (main, then reference), placed before layer 0.
    std::vector<ggml_tensor*> modulation_tensors;
};

class MOSSImageRunner : public tavrin::NetworkRunner<MOSSImageConfig, Model> {
public:
    MOSSImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    std::shared_ptr<DeviceResidencyManager> manager = nullptr);
    // With a record made by the caller (reduced networks in tests and benchmarks); checked as a
    // probed one is.
    MOSSImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const MOSSImageConfig& config, std::shared_ptr<DeviceResidencyManager> manager = nullptr);

    std::string get_desc() override { return "MOSS-Image"; }

    // x [W, H, channels, 1], timesteps (element 0 is the step's time), context [text_dim, T, 1],
    // reference latents (when ref_latents_enabled) and the skip layers of an MMDiTExtra record.
    tavrin::Tensor<float> compute(int n_threads, const DiffusionParams& params) override;

    // Why the inputs cannot be served, or empty when they can.
    std::string check_inputs(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context,
                             const std::vector<tavrin::Tensor<float>>& refs) const;
    // Whether the runner cache holds the reference keys and values of every layer.
    bool has_cached_reference_kv();

    // One image grid of h x w tokens at (a0, a1, centred row, centred column), row-major, recorded
    // as a region that wraps on circular axes (rows on axis 2, columns on axis 3).
    static void add_grid_positions(RopeEmbedding& embedding, int64_t h, int64_t w, float a0, float a1);
    // The sinusoidal time features of t, computed in double precision: cos(t f_i) for i < n, then
    // sin(t f_i), n = dim / 2, f_i = 10000^(-i / n).
    static std::vector<float> time_features(double t, int64_t dim);
    // The main positions of a W x H latent and T text tokens, and the reference positions.
    static RopeEmbedding main_positions(int64_t W, int64_t H, int64_t T);
    static RopeEmbedding reference_positions(const std::vector<tavrin::Tensor<float>>& refs);

    // What the latest graph did (tests read it): built the reference stream, read it from the cache.
    bool last_graph_built_reference_stream() const { return last_built_refs_; }
    bool last_graph_read_reference_cache() const { return last_read_refs_; }
    // How many computations so far built the reference stream (once per generation and reference set).
    int64_t reference_stream_builds() const { return reference_stream_builds_; }
    const tavrin::rope::Ids& position_ids() const { return pe_ids_; }
    const tavrin::rope::Ids& reference_position_ids() const { return ref_pe_ids_; }

private:
    static Probed probe(const TensorStorageMap& tensor_storage_map, const std::string& prefix);
    MOSSImageRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                    const Probed& probed, std::shared_ptr<DeviceResidencyManager> manager);

    ggml_cgraph* build_graph(const tavrin::Tensor<float>& x, const tavrin::Tensor<float>& timesteps,
                             const tavrin::Tensor<float>& context, const std::vector<tavrin::Tensor<float>>& refs,
                             uint64_t refs_digest, const std::vector<int>& skip_layers);
    ggml_tensor* build_pe(RopeEmbedding& embedding, std::vector<float>& host);

    std::vector<float> pe_data_;
    std::vector<float> timestep_data_;
    std::vector<float> ref_pe_data_;
    std::vector<float> ref_timestep_data_;
    tavrin::rope::Ids pe_ids_;
    tavrin::rope::Ids ref_pe_ids_;
    // The digest of the references whose keys and values the cache holds; valid only while set.
    uint64_t cached_refs_digest_ = 0;
    bool cached_refs_valid_ = false;
    bool last_built_refs_ = false;
    bool last_read_refs_ = false;
    int64_t reference_stream_builds_ = 0;
};

}  // namespace tavrin::moss_image
