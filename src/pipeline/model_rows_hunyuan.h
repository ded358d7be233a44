// The Hunyuan Video family's row (version 29): the network its tests build alone.
#pragma once

#include <memory>

#include "pipeline/model_rows.h"

namespace tavrin::hunyuan {
class HunyuanVideoRunner;
}

namespace tavrin::model_builders {

// The Hunyuan Video transformer under "model.diffusion_model" on the diffusion backend, configured
// from the stored shapes. Throws, naming the weight, for a checkpoint it refuses.
std::shared_ptr<tavrin::hunyuan::HunyuanVideoRunner> build_hunyuan_video_network(const Context& ctx);

}  // namespace tavrin::model_builders
