#include <memory>
#include <stdexcept>

#include "conditioning/sd3_conditioner.h"
#include "model/diffusion/mmdit.h"
#include "pipeline/diffusion_engine.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

namespace {

// SD3: the three text encoders stored under "text_encoders.{clip_l,clip_g,t5xxl}" and the MMDiT
// under "model.diffusion_model", both as the name conversion lays out single files and diffusers
// folders. The conditioner takes the published encoder sizes; the MMDiT reads its configuration
// (depth, width, heads, position table, SD3.5's extra attention and norms) from the stored shapes.
void build_sd3(const Context& ctx, TokenizerConfig& tok, CoreRunners& out) {
    ggml_backend_t te = ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::te);
    ggml_backend_t diffusion =
        ctx.engine->placement().backend_manager().runtime_backend(TavrinBackendModule::diffusion);
    auto conditioner = std::make_shared<SD3CLIPEmbedder>(te, *ctx.tensor_storage_map, ctx.model_manager, tok);
    // An encoder whose stored weights it cannot use has logged why; it must not be loaded.
    if ((conditioner->clip_l != nullptr && !conditioner->clip_l->valid()) ||
        (conditioner->clip_g != nullptr && !conditioner->clip_g->valid()) ||
        (conditioner->t5 != nullptr && !conditioner->t5->valid())) {
        throw std::runtime_error("the SD3 text encoder weights do not fit their networks");
    }
    out.conditioner = std::move(conditioner);
    auto mmdit =
        std::make_shared<MMDiTRunner>(diffusion, *ctx.tensor_storage_map, "model.diffusion_model", ctx.model_manager);
    if (!mmdit->init_ok()) {
        throw std::runtime_error("the MMDiT weights under model.diffusion_model do not fit the network");
    }
    out.diffusion = std::move(mmdit);
}

}  // namespace

// SD3: the CLIP-L/CLIP-G/T5 conditioner and the MMDiT.
void install_mmdit_rows(FamilyRows& rows) {
    rows.core("sd3_mmdit", build_sd3);
}

}  // namespace tavrin::model_builders
