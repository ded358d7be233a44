// The prompt recipes of the model versions whose text encoder is a large language model: one row
// per PromptRecipe value, which the version's row of the version table names (its prompt_recipe
// column), read by the LLM conditioner's single encode path (llm_conditioner.h). A row says
// which architecture the encoder has, which tokenizer it needs, how the user's prompt is wrapped
// into the chat template the encoder was trained with, how many template tokens are cut from the
// output, the padding and length limits, which hidden layers are read and what further members the
// condition carries. Rows of versions the conditioner does not serve have `known` false.
//
// The templates are literals the encoders were trained on and are reproduced byte for byte.
// Where a published pipeline truncates or pads differently from the first form of a recipe, the
// row follows the published pipeline (docs/conditioning.md lists those rows).
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "model/te/llm_params.h"

// How the start index (the number of template tokens cut from the encoder output) is found.
enum class LLMStartRule : uint8_t {
    fixed,                 // start_index
    count_encoded,         // the ids of a plain encode of counted_text
    count_encoded_no_pad,  // the same, not counting the padding id 151643
    count_tokenized,       // the tokens of counted_text through the weighted tokenizer
};

// What a length is measured from: nothing (a constant), the start index, or the token count of
// counted_text (without making it the start index).
enum class LLMLengthBase : uint8_t { constant, start, counted };
struct LLMLength {
    LLMLengthBase base = LLMLengthBase::constant;
    int add = 0;
};

// Whether the engine enables the LLM's vision tower for the version.
enum class LLMVisionRule : uint8_t { off, on, with_visual_weights };

// The per-token map the condition carries in token_types (one value per output token).
enum class LLMTokenMap : uint8_t {
    none,
    image_slots,  // image number (from 1) on image tokens, 0 elsewhere
    text_mask,    // 1 on text tokens, 0 on image tokens and their delimiters
};

inline constexpr int kLLMUnlimitedLength = 100000000;

// How reference images are prepared for the vision tower (llm_vision_tokens.h).
enum class LLMImagePrep : uint8_t {
    none,   // the recipe shows no images to the tower
    cover,  // sized by the bounds, scaled to cover, centre-cropped, normalised as the tower's processor
    exact,  // taken at their own size (multiples of the vision factor), alpha over white, 2x - 1
    media,  // MiniMax-H3 media items: pictures, audio labels and video frame pairs
};

// The text before each image's "<|vision_start|>".
enum class LLMImageLabel : uint8_t {
    none,
    numbered,  // label_word, the image number and ": "
    tag,       // "<imageN>", a blank before every image after the first
};

// The image half of a recipe row.
struct LLMImageRecipe {
    LLMImagePrep prep = LLMImagePrep::none;
    std::string prefix;  // replaces the recipe's prefix when images are shown (empty: the same)
    LLMImageLabel label = LLMImageLabel::none;
    std::string label_word;
    int start_index = -1;  // with images (below 0: as without)
    // Default bounds of the cover preparation, in area mode (pixels) and longest-side mode (pixels
    // of a side); with per_factor, multiples of f * f and f for a tower of vision factor f. 0: none.
    int64_t area_min = 0;
    int64_t area_max = 0;
    int64_t side_min = 0;
    int64_t side_max = 0;
    bool per_factor = false;
    // The area mode's default when the request sets neither bound (0: the bounds above): one exact
    // area in pixels, each side first rounded to the nearest multiple of area_round (0: none) and
    // then to the vision factor, as a published pipeline that sizes its condition image by area
    // before the processor's own rounding. A request's bounds are never pre-rounded.
    int64_t fixed_area = 0;
    int64_t area_round = 0;
    // The tower's copy is resampled straight to its size with antialiased Lanczos (no crop), as a
    // pipeline that resizes with PIL's Lanczos before its processor; otherwise nearest cover-and-crop.
    bool smooth_resize = false;
    const char* pipeline = nullptr;           // info line when images are shown
    const char* resize_name = "conditioner";  // "resize <name> ref image ..."
    bool aspect_warning = false;              // warn about very long images
    const char* missing_tower = nullptr;      // the error without a vision tower (null: a general one)
};

struct LLMPromptRecipe {
    bool known = false;
    tavrin::llm::LLMArch arch = tavrin::llm::LLMArch::QWEN2_5_VL;

    // Tokenizer: the message a build without a "main" tokenizer file throws (null: the built-in
    // vocabulary serves), and whether the file's companion configuration adds special tokens.
    const char* required_tokenizer = nullptr;
    bool tokenizer_companion_config = false;
    // A glyph-text T5 encoder is built when its weights exist (Hunyuan Video).
    bool glyph_t5 = false;
    LLMVisionRule vision = LLMVisionRule::off;

    // The prompt text: prefix + user_lead + prompt + closing; the weighted span (when weights is
    // set) is user_lead + prompt. blank_prefix replaces prefix when the prompt holds only blanks;
    // empty_prompt replaces an empty prompt. suffix is tokenized apart and kept whole after
    // truncation.
    std::string prefix;
    std::string blank_prefix;
    std::string user_lead;
    std::string empty_prompt;
    std::string closing;
    std::string suffix;
    // Tokenized apart and appended after the padding; its rows are cut from the output (LongCat
    // Image pads between the prompt and its closing turn).
    std::string trailing;
    // The padding rows of the output are zeros (Ovis Image: its pipeline scales the rows by the
    // attention mask).
    bool zero_padding_rows = false;
    bool weights = true;
    bool split_quotes = false;

    LLMStartRule start = LLMStartRule::fixed;
    int start_index = 0;
    std::string counted_text;  // for the counted start rules and LLMLengthBase::counted

    // Lengths (a constant 0 for pad and output means none; for max it means unlimited).
    LLMLength pad_length;
    LLMLength max_length;
    LLMLength output_length;
    int pad_multiple = 0;          // pad to a multiple of this, capped at the max length
    bool position_planes = false;  // four position planes, padding at position 1 (Flux.3)

    std::set<int> layers;     // hidden layers read (empty: the final normed output)
    bool last_layer = false;  // read the layer whose number is the encoder's layer count
    int keep_window = 0;      // longer outputs keep token 0 and the last keep_window - 1 tokens
    bool iris_mask = false;   // the output's attention mask goes to c_vector
    LLMTokenMap token_map = LLMTokenMap::none;
    // Reference images turn the prompt into segments around the image slots (Z-Image); every
    // segment is encoded on its own into extra_c_crossattns.
    bool image_segments = false;
    LLMImageRecipe image;
};

// The recipe the version's row names; a version without one gets a row with known false.
const LLMPromptRecipe& llm_prompt_recipe(int version);

// The highest layer number the recipe reads from an encoder of `layer_count` layers (0: the final
// output only).
int llm_recipe_highest_layer(const LLMPromptRecipe& recipe, int64_t layer_count);

// The prompt of a recipe with image segments: the head is encoded as the prompt, each segment on
// its own; image slots lie between consecutive texts.
struct LLMSegmentedPrompt {
    std::string head;
    std::vector<std::string> segments;
};
LLMSegmentedPrompt llm_image_segment_prompt(const std::string& user, size_t images);

// Padding id handed to a tokenizer file, by architecture.
int llm_pad_id(tavrin::llm::LLMArch arch);
// The padding token's text where the architecture's tokenizer file names it ("<|endoftext|>" for
// GPT-OSS); a file that holds it pads with that token's id instead of llm_pad_id. Empty otherwise.
std::string llm_pad_token(tavrin::llm::LLMArch arch);

// Chat-template texts shared by several rows (exposed for the tests).
namespace llm_templates {
extern const char* const kDescribeImageSystem;  // Qwen-Image system turn, ends with the user turn
extern const char* const kAssistantTurn;        // closes the user turn, opens the assistant's
extern const char* const kAssistantNoThinking;  // the same with an empty thinking block
extern const char* const kAssistantThinking;    // the same with an open thinking block
extern const char* const kUserTurn;             // "<|im_start|>user\n"
extern const char* const kPidInstruction;
}  // namespace llm_templates
