// The LingBot Video family's row (version 25): the network its tests build alone.
#pragma once

#include <memory>

#include "model/diffusion/lingbot_video.h"
#include "pipeline/model_rows.h"

namespace tavrin::model_builders {

// The LingBot Video transformer under "model.diffusion_model" on the diffusion backend, configured
// from the stored shapes. Throws, naming the weight, for a checkpoint it refuses.
std::shared_ptr<tavrin::lingbot_video::LingBotVideoRunner> build_lingbot_video_network(const Context& ctx);

}  // namespace tavrin::model_builders
