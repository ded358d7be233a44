// The conditioner of the model families whose text encoder is a large language model (Qwen-Image,
// Z-Image, Flux.2, Hunyuan Video, Krea2, Ideogram 4, ...). It owns the LLM encoder (weights under
// "text_encoders.llm"), the tokenizer that feeds it (a "main" tokenizer file, else the built-in
// Mistral or Qwen2 vocabulary) and, for Hunyuan Video checkpoints that carry one, a T5 encoder of
// quoted glyph text.
//
// A request flows through one path for every version: the version's row of llm_prompt_recipes.h
// wraps the prompt into its chat template, `tokenize` cuts the text into weighted pieces (only the
// user's span is parsed for prompt weights) and frames it, `encode_prompt` runs the LLM with a
// causal mask that also hides padding keys, scales the hidden states by the prompt weights, cuts
// the template tokens and pads the result with zero rows.
//
// Bad prompts, tokenizer files that encode a template into too few tokens and prompts longer than
// the encoder's context give a logged error and the empty condition; nothing reaches the caller as
// an exception. Used by the engine's generation thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "conditioning/llm_prompt_recipes.h"
#include "conditioning/llm_vision_tokens.h"
#include "conditioning/text_encoder_conditioner.h"
#include "model/te/llm.h"
#include "model/te/t5.h"
#include "model_version/model_version.h"
#include "tokenizers/tokenizer.h"
#include "tokenizers/tokenizer_config.h"

// What one conditioning run fed the LLM and got back, for callers that study the encoder (hung on
// ConditionerParams::capture; the engine's conditioning cache is bypassed while one is set).
struct LLMConditioningCapture {
    struct ImageSpan {
        int64_t position = 0;
        int64_t tokens = 0;
        int64_t image_index = 0;
        int64_t grid_height = 0;
        int64_t grid_width = 0;
    };

    std::vector<int> requested_layers;  // in: when not empty, the layers read instead of the recipe's

    bool filled = false;
    std::string prompt;
    std::string trailing;  // the text tokenized after the padding (the closing turn some recipes cut)
    std::pair<int, int> user_range = {0, 0};
    std::vector<int> token_ids;  // after framing
    std::vector<float> weights;
    std::vector<float> attention_mask;
    bool weights_all_one = true;
    std::set<int> layers_used;
    std::set<int> recipe_layers;
    std::vector<float> hidden_states;  // weighted output of every token, before the template cut
    std::vector<int64_t> hidden_shape;
    int64_t start_index = 0;
    int64_t layer_count = 0;
    int64_t hidden_width = 0;
    std::vector<ImageSpan> image_spans;
    int64_t patch_size = 0;
    int64_t spatial_merge = 0;
    std::vector<int32_t> token_map;
    int64_t output_tokens = 0;
};

// The parameters of one encoder run (a recipe fills them from its row).
struct LLMEncodeParams {
    std::string prompt;                    // the whole encoder input: template, prompt, closing
    std::pair<int, int> user_range{0, 0};  // byte span parsed for weights; end below 1: none
    int start_index = 0;                   // template tokens cut from the output
    int pad_length = 0;
    int max_length = kLLMUnlimitedLength;
    int output_length = 0;  // the output is padded with zero rows up to this many tokens
    bool split_quotes = false;
    std::set<int> layers;
    std::string suffix;              // tokenized apart, kept after truncation
    std::string trailing;            // tokenized apart, appended after the padding, cut from the output
    bool zero_padding_rows = false;  // the output's padding rows are zeros
    tavrin::llm::LLMRunner::Embeds image_embeds;
    std::vector<tavrin::llm::LLMRunner::Embeds> deepstack_embeds;
    std::vector<tavrin::llm::ImageGrid> image_grids;
    std::vector<std::string> extra_segments;  // encoded one by one into extra_c_crossattns
};

class LLMEmbedder : public TextEncoderConditioner {
public:
    static constexpr const char* kLLMPrefix = "text_encoders.llm";
    static constexpr const char* kT5Prefix = "text_encoders.t5xxl.transformer";

    // Throws std::runtime_error when the version needs a tokenizer file and none was given (before
    // any runner exists), when the tokenizer file cannot be used, when the LLM weights are missing
    // or do not fit, or when the LLM has fewer layers than the version's recipe reads.
    LLMEmbedder(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map, TavrinVersion version,
                bool enable_vision, std::shared_ptr<DeviceResidencyManager> manager,
                const TokenizerConfig& tokenizer_config);
    ~LLMEmbedder() override;

    TavrinCondition get_learned_condition(int n_threads, const ConditionerParams& params) override;
    void get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) override;
    void get_param_type_overrides(std::map<ggml_tensor*, ggml_op>& overrides) override;
    bool get_llm_dims(int64_t* layers, int64_t* hidden) override;

    struct Tokens {
        std::vector<int> ids;
        std::vector<float> weights;
        std::vector<float> mask;  // 1 for a token, 0 for padding
        size_t trailing = 0;      // tokens after the padding, cut from the output
    };
    // The weighted, framed tokens of `text`; all three lists empty on failure.
    Tokens tokenize(const std::string& text, std::pair<int, int> user_range, int pad_length, int max_length,
                    bool split_quotes, const std::string& suffix, const std::string& trailing = "");
    // The encoder output [width, tokens] after the template cut and the output padding; empty
    // (after an error line) on failure. iris_mask receives the attention mask of the output tokens.
    tavrin::Tensor<float> encode_prompt(int n_threads, const LLMEncodeParams& p, tavrin::Tensor<float>* iris_mask,
                                        LLMConditioningCapture* capture);

    TavrinVersion version() const { return version_; }
    const std::shared_ptr<Tokenizer>& tokenizer() const { return tokenizer_; }
    const std::shared_ptr<tavrin::llm::LLMRunner>& llm() const { return llm_; }
    const std::shared_ptr<T5Runner>& t5() const { return t5_; }

protected:
    // What the conditioner knows of its encoder.
    struct EncoderShape {
        int64_t layers = 0;
        int64_t hidden = 0;
        int64_t vocab = 0;
        int64_t max_tokens = 0;
        bool vision = false;
        int64_t patch_size = 0;
        int64_t spatial_merge = 0;
    };
    // For tests: a conditioner around a stand-in encoder (run_llm and run_glyph overridden).
    LLMEmbedder(TavrinVersion version, std::shared_ptr<Tokenizer> tokenizer, const EncoderShape& shape);

    // One LLM run: ids [n], additive mask [n, n], positions (empty or [4n]) -> [width, n].
    virtual tavrin::Tensor<float> run_llm(int n_threads, const tavrin::Tensor<int>& ids,
                                          const tavrin::Tensor<float>& mask, const LLMEncodeParams& p,
                                          const std::set<int>& layers, const tavrin::Tensor<int>& positions);
    // The vision tower on one prepared image [W, H, 3, 1] or frame pair [W, H, 2, 3, 1]: the merged
    // tokens, then the deep-stack outputs; empty when it failed.
    virtual std::vector<tavrin::Tensor<float>> run_vision(int n_threads, const tavrin::Tensor<float>& input,
                                                          bool video);
    // The glyph encoder on byte ids -> [width, n]; empty without one.
    virtual tavrin::Tensor<float> run_glyph(int n_threads, const std::vector<int>& ids);
    virtual bool has_glyph_encoder() const { return t5_ != nullptr; }

    std::vector<GGMLRunner*> owned_runners() override;

private:
    TavrinCondition condition(int n_threads, const ConditionerParams& params);
    bool check_layers(const std::set<int>& layers, const char* whose) const;
    // Whether the request has images (or MiniMax-H3 media) the recipe shows to the vision tower.
    bool shows_reference_images(const ConditionerParams& params) const;
    // Appends the recipe's image text to p.prompt and the vision tokens to p; false after an error.
    bool splice_images(int n_threads, const ConditionerParams& params, LLMEncodeParams& p);
    // The prompt text, user range, images and segments of a request; false after an error.
    bool compose_prompt(int n_threads, const ConditionerParams& params, LLMEncodeParams& p, bool& shows_images);
    // Qwen Image 2.1's slot map or MiniMax-H3's text mask into cond.token_types; false after an error.
    bool fill_token_map(const LLMEncodeParams& p, int64_t tokens, TavrinCondition& cond) const;

    TavrinVersion version_;
    const LLMPromptRecipe& recipe_;
    std::shared_ptr<Tokenizer> tokenizer_;
    std::shared_ptr<tavrin::llm::LLMRunner> llm_;
    std::shared_ptr<T5Runner> t5_;
    EncoderShape shape_;
};

// The quoted passages of a prompt in the glyph encoder's order: pairs of straight double quotes,
// then of curly single quotes, then of curly double quotes, each pass left to right.
std::vector<std::string> glyph_passages(const std::string& prompt);
// The byte ids of the glyph text of the passages ("Text \"p\". " each; byte + 3, then 1).
std::vector<int> glyph_byte_ids(const std::vector<std::string>& passages);
