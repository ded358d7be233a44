// The HiDream-O1 conditioner: everything the network needs once per prompt. It runs no text
// encoder (the prompt is embedded inside the network, hidream_o1.h); it lays out the chat text,
// the reference images' vision blocks and the image blocks, computes the four-plane positions, the
// token types and the image-token mask, prepares each reference twice (a pixel copy for the
// network's pixel stream, a smaller copy for the Qwen3-VL vision tower) and runs the tower.
//
// Sequence: "<|im_start|>user\n", one vision block per reference ("<|vision_start|>", its
// "<|image_pad|>" tokens, "<|vision_end|>"), the prompt, "<|im_end|>\n<|im_start|>assistant\n
// <|boi_token|><|tms_token|>" (T tokens, input_ids); then the generated image's block and one pixel
// block per reference, each "<|vision_start|>" followed by pads, one token per 32 x 32 patch.
//
// Condition members: input_ids [T], input_pos [4 N] (t, h, w planes and zeros), token_types [N]
// (0 for the causal text, 1 from the timestep token on), aux_ids [N] (the image-token mask: 1 from
// index T on; HiDream-O1 is the family whose fourth integer input lives in aux_ids),
// image_embeds (first pad index, tower output [hidden, pads]) and ref_latents (the pixel copies in
// [-1, 1], [Wt, Ht, 3, 1]).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/text_encoder_conditioner.h"
#include "model/diffusion/hidream_o1.h"
#include "model/te/llm_vision.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

namespace tavrin::hidream_o1 {

inline constexpr int kVisionStartId = 151652;
inline constexpr int kImagePadId = 151655;
inline constexpr int kImageBase = 4096;  // positions of the generated image; reference i takes 4096 + i

// One image block in merged-token units (t frames, h rows, w columns).
struct ImageGrid {
    int32_t t = 1;
    int32_t h = 0;
    int32_t w = 0;
};

// The four planes (t, h, w, zeros) of N positions for the ids and their image blocks in sequence
// order; type 0 is a vision-tower image inside the text, 1 a pixel block. Text counts up from 1 +
// the largest t so far, a vision image sits at the text position it would take, the first pixel
// block at 4096 on all three axes. False with the reason when the blocks do not match the ids.
bool gen_position_ids(const std::vector<int>& input_ids, const std::vector<ImageGrid>& grids,
                      const std::vector<int>& grid_types, std::vector<int>& out, std::string* error);

// Side of the pixel budget of each of k references for a width x height image.
int64_t reference_budget_side(int64_t width, int64_t height, int64_t k);
// Pixel-copy size (multiples of 32) of a W x H reference under a budget of S^2 pixels: the
// largest of the rounded and floored candidates within the budget. Both sides are at least 32 and
// the copy holds at least two 32-pixel tokens.
std::pair<int64_t, int64_t> reference_target_size(int64_t W, int64_t H, int64_t S);
// Vision-tower input size of a Wt x Ht pixel copy, one of k references (budget 384, 288, 192).
std::pair<int64_t, int64_t> reference_vision_size(int64_t Wt, int64_t Ht, int64_t k);

struct PreparedReference {
    tavrin::Tensor<float> pixels;  // [Wt, Ht, 3, 1] in [-1, 1]
    tavrin::Tensor<float> vision;  // [W', H', 3, 1] in [-1, 1]
};
// image [W, H, C, 1] in [0, 1] (C = 1 or 2: grey, C >= 3: the first three channels); throws a
// host tensor error for an image the resize cannot take.
PreparedReference prepare_reference(const tavrin::Tensor<float>& image, int64_t width, int64_t height, int64_t k);

// The layout of one request without the vision embeddings: the condition with image_embeds
// holding each block's first pad index and an empty tensor, and the tower inputs in order.
struct HiDreamO1Layout {
    TavrinCondition condition;
    std::vector<tavrin::Tensor<float>> vision_inputs;
};
// False with the reason for a request the network cannot take (a size off the 32-pixel grid, a
// prompt over max_text_tokens, a reference the preparation refuses, a tokenizer failure). Special
// tokens written in the prompt are removed first (they would break the block layout).
bool lay_out_request(Tokenizer& tokenizer, const std::string& prompt, int64_t width, int64_t height,
                     const std::vector<tavrin::Tensor<float>>* ref_images, int64_t max_text_tokens,
                     HiDreamO1Layout& out, std::string& error);

// The Qwen3-VL tower of the checkpoint ("<prefix>.visual.*") with the family's fixed sizes.
class HiDreamO1VisionRunner : public tavrin::llm::VisionRunner {
public:
    HiDreamO1VisionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, const std::string& prefix,
                          std::shared_ptr<DeviceResidencyManager> manager, const tavrin::llm::VisionParams& params);

    std::string get_desc() override { return "hidream_o1_vision"; }
    // image [W, H, 3, 1] in [-1, 1] -> [out_hidden, (H / 32) (W / 32)]; empty on failure (logged).
    tavrin::Tensor<float> compute(int n_threads, const tavrin::Tensor<float>& image,
                                  bool free_compute_buffer_immediately);
};

class HiDreamO1Conditioner : public TextEncoderConditioner {
public:
    // The tower under "model.visual" when the files hold it (without it, references are refused);
    // the "main" tokenizer file when one was given, else the built-in Qwen2 tokenizer. Throws what
    // TokenizerConfig throws for a tokenizer file that does not fit.
    HiDreamO1Conditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                         std::shared_ptr<DeviceResidencyManager> manager, const TokenizerConfig& tokenizer_config,
                         const HiDreamO1Config& params = hidream_o1_params());

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;

    std::shared_ptr<Tokenizer> tokenizer;
    std::shared_ptr<HiDreamO1VisionRunner> vision_runner;  // null when the files hold no tower
    HiDreamO1Config params;

protected:
    std::vector<GGMLRunner*> owned_runners() override;

private:
    TavrinCondition condition_of(int n_threads, const ConditionerParams& params);
};

}  // namespace tavrin::hidream_o1
