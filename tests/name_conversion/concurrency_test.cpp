// First calls of the conversion from several threads at once: every table is built once and
// completely, so every thread gets the results of a single-threaded run. Its own program, so that
// no earlier test has built the tables; the test run also builds it under ThreadSanitizer.
#include <gtest/gtest.h>

#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "name_conversion/name_conversion.h"

namespace {

struct Sample {
    const char* name;
    TavrinVersion version;
};

// One name per table, so that the threads race on building each of them.
const std::vector<Sample>& samples() {
    static const std::vector<Sample> s = {
        {"model.1.sub.3.RDB2.conv4.0.weight", VERSION_ESRGAN},
        {"ip_adapter.139.to_v_ip.weight", VERSION_SDXL},
        {"ip_adapter.31.to_k_ip.weight", VERSION_SD1},
        {"lora.lora_unet_down_blocks_0_attentions_0_proj_in.lora_down.weight", VERSION_SD1},
        {"lora.transformer.single_transformer_blocks.0.attn.to_k.lora_A.weight", VERSION_FLUX},
        {"unet.up_blocks.0.upsamplers.0.conv.weight", VERSION_SDXL},
        {"controlnet_cond_embedding.blocks.3.weight", VERSION_SDXL},
        {"transformer.transformer_blocks.37.attn.to_k.weight", VERSION_SD3},
        {"model.diffusion_model.double_blocks.53.img_mod.linear.weight", VERSION_HUNYUAN_VIDEO},
        {"model.diffusion_model.layers.29.attention.to_v.bias", VERSION_Z_IMAGE},
        {"model.diffusion_model.transformer_blocks.5.attn.to_q.weight", VERSION_KREA2},
        {"model.diffusion_model.transformer_blocks.7.attn.to_k.weight", VERSION_MINIMAX_H3},
        {"model.diffusion_model.transformer_blocks.3.attn2.to_v.weight", VERSION_PIXART},
        {"model.diffusion_model.all_final_layer.1-1.linear.weight", VERSION_LLADA_IMAGE},
        {"model.diffusion_model.layers.0.attention.norm_q.weight", VERSION_MING_IMAGE},
        {"model.diffusion_model.blocks.0.proj.v.weight", VERSION_MOSS_IMAGE},
        {"conditioner.embedders.1.model.transformer.resblocks.3.attn.in_proj_weight", VERSION_SDXL},
        {"te3.enc.blk.0.attn_q.weight", VERSION_SD3},
        {"text_encoders.llm.blk.3.ffn_gate_exps.weight", VERSION_LLADA_IMAGE},
        {"text_encoders.llm.visual.v.blk.2.attn_q.weight", VERSION_QWEN_IMAGE},
        {"text_encoders.llm.visual.v.deepstack.16.fc2.weight", VERSION_QWEN_IMAGE_2_1},
        {"text_encoders.llm.thinker.model.layers.0.attention.dense.weight", VERSION_MING_IMAGE},
        {"text_encoders.llm.blk.3.ssm_alpha.weight", VERSION_MOSS_IMAGE},
        {"clip_vision.vision_model.pre_layrnorm.weight", VERSION_SD1},
        {"vae.encoder.mid_block.attentions.0.to_out.0.weight", VERSION_SD1},
        {"vae.decoder.up_blocks.0.resnets.2.conv2.weight", VERSION_WAN2},
        {"vae.encoder.down_blocks.0.resnets.0.conv1.weight", VERSION_QWEN_IMAGE_2_1},
        {"pmid.vision_model.visual_projection.weight", VERSION_SDXL},
        {"pmid.qformer_perceiver.token_proj.0.bias", VERSION_SDXL},
        {"blocks.0.scale_weight", VERSION_FLUX},
    };
    return s;
}

std::vector<std::string> convert_all() {
    std::vector<std::string> out;
    for (const Sample& s : samples()) {
        out.push_back(convert_tensor_name(s.name, s.version));
    }
    return out;
}

}  // namespace

TEST(NameConversionConcurrency, ConcurrentFirstCallsAgree) {
    constexpr int kThreads = 8;
    constexpr int kRounds = 20;
    std::vector<std::vector<std::string>> results(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            start.arrive_and_wait();  // release every thread at once onto the unbuilt tables
            results[t] = convert_all();
            for (int r = 0; r < kRounds; ++r) {
                EXPECT_EQ(convert_all(), results[t]);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    const std::vector<std::string> reference = convert_all();
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(results[t], reference) << "thread " << t;
    }
    // A few spot checks that the tables were not only consistent but complete.
    EXPECT_EQ(reference[0], "body.3.rdb2.conv4.weight");
    EXPECT_EQ(reference[7], "model.diffusion_model.joint_blocks.37.x_block.attn.qkv.weight.1");
    EXPECT_EQ(reference[8], "model.diffusion_model.double_blocks.53.img_mod.lin.weight");
    EXPECT_EQ(reference[4], "lora.model.diffusion_model.single_blocks.0.linear1.weight.1.lora_down");
}
