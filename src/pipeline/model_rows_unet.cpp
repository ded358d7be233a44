#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

void install_unet_rows(CoreRows& core, AutoencoderRows& vae) {
    (void)core;
    (void)vae;
}

}  // namespace tavrin::model_builders
