// PuLIDExtension: hands a request's identity embedding to the Flux runner. The PuLID blocks
// themselves ("pulid_ca." under the diffusion model) are the Flux runner's weights; the extension
// only reads the embedding file of each request and points every Flux call's extra record at it:
//
//   init      enabled when the context names PuLID weights (pulid_weights_path); never fails
//   prepare   reads "pulid_id" from the request's GGUF file (id_embedding_path) into a host tensor
//             [ne0, ne1, 1] of F32, and keeps the request's weight
//   apply     sets FluxExtra::pulid_id_embedding / pulid_weight on Flux calls; other families'
//             records are left alone
//
// The embedding file comes with the request: its records are listed without reading any data,
// and only the bytes of "pulid_id" are read, after its type, shape and place in the file were
// checked. Every problem is one warning naming the file and the reason; the request then runs
// without an identity.
#pragma once

#include <string>

#include "core/tensor/tensor.h"
#include "extensions/generation_extension.h"

class PuLIDExtension : public GenerationExtension {
public:
    ModelComponent model_component() const override { return COMPONENT_PULID; }
    bool enabled() const override { return enabled_; }
    bool init(const GenerationExtensionInitContext& ctx) override;
    void reset() override;
    bool prepare(const GenerationExtensionPrepareContext& ctx) override;
    void apply_to_diffusion_params(DiffusionParams& params, int step) override;

    // The request's identity (empty without one) and its weight.
    const tavrin::Tensor<float>& id_embedding() const { return id_embedding_; }
    float weight() const { return weight_; }

private:
    bool enabled_ = false;
    tavrin::Tensor<float> id_embedding_;
    float weight_ = 1.0f;
};

// The "pulid_id" tensor of a GGUF file as F32 [ne0, ne1, 1]: F32, F16 or BF16 with
// 1 <= ne0 <= 65536, 1 <= ne1 <= 1024 and no further dimension, all values finite. Empty after one
// warning that names the file and the reason.
tavrin::Tensor<float> read_pulid_id_embedding(const std::string& path);
