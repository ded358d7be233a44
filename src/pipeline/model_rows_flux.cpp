#include <memory>
#include <stdexcept>
#include <string>

#include "conditioning/flux_conditioner.h"
#include "conditioning/t5_conditioner.h"
#include "core/base/log.h"
#include "model/diffusion/flux.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// Chroma checkpoints replace the pooled vector and the guidance by an approximator; they take the
// T5-only conditioner instead of the version's own. The layouts with Flux.1 blocks (Flux, Fill,
// Control, Flex.2, Chroma Radiance) and Ovis Image follow that rule; the Flux.2 forms and
// Longcat-Image (sequential text positions) do not.
bool takes_chroma_rule(const FluxLayoutTraits& layout) {
    return layout.form != FluxBlockForm::flux2 && !layout.sequential_txt;
}

bool has_chroma_approximator(const OrderedMap<std::string, TensorStorage>& storage) {
    for (const auto& [name, ts] : storage) {
        if (name.find("distilled_guidance_layer.in_proj.weight") != std::string::npos) {
            return true;
        }
    }
    return false;
}

// The Flux-layout versions: the text conditioner the version's row names (CLIP-L and T5-XXL stored
// under "text_encoders.{clip_l,t5xxl}", or the version's LLM under "text_encoders.llm") and the
// Flux transformer under "model.diffusion_model", configured from the stored shapes and the
// version's layout.
void build_flux(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    const ModelVersionTraits& row = version_traits(ctx.version);
    const OrderedMap<std::string, TensorStorage>& storage = *ctx.tensor_storage_map;
    const FluxTextConditioner kind = row.flux_layout.conditioner;
    const char* model_args = ctx.params != nullptr && ctx.params->model_args != nullptr ? ctx.params->model_args : "";
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    const char* conditioner_name = "";
    if (takes_chroma_rule(row.flux_layout) && has_chroma_approximator(storage)) {
        // T5 alone, its padding hidden from the encoder as Chroma's published pipeline does, one
        // padding token visible to the network; the model arguments may change both.
        auto conditioner =
            std::make_shared<T5CLIPEmbedder>(te, storage, true, 1, false, ctx.model_manager, model_args, nullptr, &tok);
        if (conditioner->t5 != nullptr && !conditioner->t5->valid()) {
            throw std::runtime_error(std::string("the ") + row.name +
                                     " T5 text encoder weights do not fit the network");
        }
        out.conditioner = std::move(conditioner);
        conditioner_name = "T5 (Chroma)";
    } else if (kind == FluxTextConditioner::none) {
        throw std::runtime_error(std::string("the text conditioner of ") + row.name + " is not built in this version");
    } else if (kind == FluxTextConditioner::clip_t5) {
        auto conditioner = std::make_shared<FluxCLIPEmbedder>(te, storage, ctx.model_manager, tok);
        // An encoder whose stored weights it cannot use has logged why; it must not be loaded.
        if ((conditioner->clip_l != nullptr && !conditioner->clip_l->valid()) ||
            (conditioner->t5 != nullptr && !conditioner->t5->valid())) {
            throw std::runtime_error(std::string("the ") + row.name +
                                     " text encoder weights do not fit their networks");
        }
        out.conditioner = std::move(conditioner);
        conditioner_name = "CLIP-L/T5";
    } else {
        out.conditioner = build_llm_conditioner(ctx, tok);
        conditioner_name = "LLM";
    }
    auto flux = std::make_shared<tavrin::flux::FluxRunner>(diffusion, storage, "model.diffusion_model", ctx.version,
                                                           ctx.model_manager, model_args);
    if (!flux->init_ok()) {
        throw std::runtime_error(std::string("the ") + row.name +
                                 " weights under model.diffusion_model do not fit the network: " + flux->init_error());
    }
    LOG_INFO("%s: %s conditioner, Flux transformer", row.name, conditioner_name);
    out.diffusion = std::move(flux);
}

}  // namespace

// Flux and its Fill, Control and Flex.2 forms (CLIP-L/T5 conditioner), Flux.2, klein, Ovis Image,
// Longcat-Image and SeFi-Image (LLM conditioner), Chroma checkpoints of these versions (T5
// conditioner): the conditioner the version's row names and the Flux transformer.
void install_flux_rows(FamilyRows& rows) {
    rows.core("flux", build_flux);
}

}  // namespace tavrin::model_builders
