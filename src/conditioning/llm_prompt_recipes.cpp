/*
 * Builds one table of prompt recipes, indexed by PromptRecipe, that tells an LLM text encoder how
 * to wrap, cut, pad and read a prompt. The template literals come first, small helpers express
 * lengths and image bounds, and make_rows combines them into rows that differ from the struct
 * defaults only where a model needs it. A lookup maps a version through its traits to a row of a
 * table built on the first call and only read afterwards. The remaining functions derive the
 * deepest layer a row needs, the segmented text for reference images, and the padding token per
 * architecture.
 */
#include "conditioning/llm_prompt_recipes.h"

#include <algorithm>
#include <array>

#include "model_version/model_version_traits.h"

namespace llm_templates {

// The literal ends inside an open user turn, so the user's prompt follows it directly. Rows that
// pair it with the fixed start index 34 depend on its exact token count: a wording change would
// need a new index there, while the iris row counts the tokens itself.
const char* const kDescribeImageSystem =
    "<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, spatial "
    "relationships of the objects and background:<|im_end|>\n<|im_start|>user\n";
const char* const kAssistantTurn = "<|im_end|>\n<|im_start|>assistant\n";
const char* const kAssistantNoThinking = "<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n";
const char* const kAssistantThinking = "<|im_end|>\n<|im_start|>assistant\n<think>\n";
const char* const kUserTurn = "<|im_start|>user\n";
// Plain text without chat markers. The pid row uses it both as the prefix and as counted_text, so
// that row's limits follow the length of this text.
const char* const kPidInstruction =
    "Given a user prompt, generate an \"Enhanced prompt\" that provides detailed visual descriptions suitable for "
    "image generation. Evaluate the level of detail in the user prompt:\n- If the prompt is simple, focus on adding "
    "specifics about colors, shapes, sizes, textures, and spatial relationships to create vivid and concrete scenes.\n"
    "- If the prompt is already detailed, refine and enhance the existing details slightly without "
    "overcomplicating.\nHere are examples of how to transform or refine prompts:\n- User Prompt: A cat sleeping -> "
    "Enhanced: A small, fluffy white cat curled up in a round shape, sleeping peacefully on a warm sunny windowsill, "
    "surrounded by pots of blooming red flowers.\n- User Prompt: A busy city street -> Enhanced: A bustling city "
    "street scene at dusk, featuring glowing street lamps, a diverse crowd of people in colorful clothing, and a "
    "double-decker bus passing by towering glass skyscrapers.\nPlease generate only the enhanced description for the "
    "prompt below and avoid including any additional commentary or evaluations:\nUser Prompt: ";

}  // namespace llm_templates

namespace {

using namespace llm_templates;
using tavrin::llm::LLMArch;

// Ends after the system turn and does not open the user turn. The qwen_image_2_1 row relies on
// this split: it counts this text alone and appends kUserTurn to the prefix separately.
const char* const kComprehendSystem = "<|im_start|>system\nComprehend and analyze the provided prompt.<|im_end|>\n";
// Leaves [INST] open; the flux2 row closes it with "[/INST]".
const char* const kMistralSystem =
    "[SYSTEM_PROMPT]You are an AI that reasons about image descriptions. You give structured responses focusing on "
    "object relationships, object\nattribution and actions without speculation.[/SYSTEM_PROMPT][INST]";
const char* const kHunyuanVideoSystem =
    "<|im_start|>system\nYou are a helpful assistant. Describe the video by detailing the following aspects:\n1. The "
    "main content and theme of the video.\n2. The color, shape, size, texture, quantity, text, and spatial "
    "relationships of the objects.\n3. Actions, events, behaviors temporal relationships, physical movement changes "
    "of the objects.\n4. background environment, light, style and atmosphere.\n5. camera angles, movements, and "
    "transitions used in the video.<|im_end|>\n<|im_start|>user\n";
const char* const kLingBotSystem =
    "<|im_start|>system\nGiven a user input that may include a text prompt alone, a text prompt with an image "
    "reference, or a text prompt with a video reference or a video reference alone, generate an \"Enhanced prompt\" "
    "that provides detailed visual descriptions suitable for video generation. Evaluate the level of detail in the "
    "user's input: if it is simple, enrich it by adding specifics about colors, shapes, sizes, textures, lighting, "
    "motion dynamics, camera movement, temporal progression, and spatial relationships to create vivid, concrete, "
    "and temporally coherent scenes to create vivid and concrete scenes. Please generate only the enhanced "
    "description for the prompt below and avoid including any additional commentary or evaluations:<|im_end|>\n"
    "<|im_start|>user\n";
// There is no system turn here, and the text stops at the colon without a blank, because the row
// supplies the blank through user_lead.
const char* const kOvisPrefix =
    "<|im_start|>user\nDescribe the image by detailing the color, quantity, text, shape, size, texture, spatial "
    "relationships of the objects and background:";
// The whole header is fixed text, including its date lines, and nothing is filled in at run time.
// The start index 97 in the lens row belongs to exactly this wording.
const char* const kLensPrefix =
    "<|start|>system<|message|>You are ChatGPT, a large language model trained by OpenAI.\nKnowledge cutoff: "
    "2024-06\nCurrent date: 2026-05-26\n\nReasoning: medium\n\n# Valid channels: analysis, commentary, final. "
    "Channel must be included for every message.<|end|><|start|>developer<|message|># Instructions\n\nDescribe the "
    "image by detailing the color, shape, size, texture, quantity, text, spatial relationships of the objects and "
    "background.\n\n<|end|><|start|>user<|message|>";
// Supplies a ready-made analysis message and then opens the final channel, so the encoded text
// stops where the answer would begin.
const char* const kLensClosing =
    "<|end|><|start|>assistant<|channel|>analysis<|message|>Need to generate one image according to the "
    "description.<|end|><|start|>assistant<|channel|>final<|message|>";
const char* const kLongcatSystem =
    "<|im_start|>system\nAs an image captioning expert, generate a descriptive text prompt based on an image "
    "content, suitable for input to a text-to-image model.<|im_end|>\n<|im_start|>user\n";
const char* const kEditSystem =
    "<|im_start|>system\nDescribe the key features of the input image (color, shape, size, texture, objects, "
    "background), then explain how the user's text instruction should alter or modify the image. Generate a new image "
    "that meets the user's requirements while maintaining consistency with the original input where "
    "appropriate.<|im_end|>\n<|im_start|>user\n";
const char* const kLongcatEditSystem =
    "<|im_start|>system\nAs an image editing expert, first analyze the content and attributes of the input image(s). "
    "Then, based on the user's editing instructions, clearly and precisely determine how to modify the given "
    "image(s), ensuring that only the specified parts are altered and all other aspects remain consistent with the "
    "original(s).<|im_end|>\n<|im_start|>user\n";
const char* const kBooguTextSystem =
    "You are a helpful assistant that generates high-quality images based on user instructions. The instructions "
    "are as follows.";
// Same wording as kEditSystem but without the turn markers, which the boogu_image row adds around
// it.
const char* const kBooguEditSystem =
    "Describe the key features of the input image (color, shape, size, texture, objects, background), then explain "
    "how the user's text instruction should alter or modify the image. Generate a new image that meets the user's "
    "requirements while maintaining consistency with the original input where appropriate.";

constexpr LLMLength constant(int n) {
    return {LLMLengthBase::constant, n};
}
// The limit grows with the template: with start index 34, after_start(1024) stands for 1058 tokens
// in total.
constexpr LLMLength after_start(int n) {
    return {LLMLengthBase::start, n};
}
// Measured from the token count of counted_text, which leaves the start index alone, so a row can
// size its limit by the template without cutting the template from the output.
constexpr LLMLength after_counted(int n) {
    return {LLMLengthBase::counted, n};
}

// The cover preparation with default bounds (area pixels, longest side).
LLMImageRecipe cover(int64_t area_min, int64_t area_max, int64_t side_min, int64_t side_max) {
    // Fields not set here keep their defaults: no image prefix, a start index of -1 (same as
    // without images) and no fixed area. Callers add those afterwards. In several rows the area
    // bounds are the squares of the side bounds, as 147456 = 384 * 384 and 313600 = 560 * 560.
    LLMImageRecipe image;
    image.prep = LLMImagePrep::cover;
    image.area_min = area_min;
    image.area_max = area_max;
    image.side_min = side_min;
    image.side_max = side_max;
    return image;
}

// Twelve layers, 2 + 3k for k from 0 to 11, shared by krea2 and iris. make_rows copies the set, so
// the table must first be requested after this file's static objects are initialised.
const std::set<int> kEveryThirdFrom2 = {2, 5, 8, 11, 14, 17, 20, 23, 26, 29, 32, 35};

// One recipe per PromptRecipe value; the version table names each version's.
using Rows = std::array<LLMPromptRecipe, static_cast<size_t>(PromptRecipe::count)>;

Rows make_rows() {
    using P = PromptRecipe;
    // Value initialisation gives each row the struct defaults, so a PromptRecipe value without a
    // block below keeps known false.
    Rows rows{};
    // Marks the row as served and returns a reference into the array, which stays valid while the
    // other rows are filled. Asking twice for the same recipe yields the same row, and later
    // assignments overwrite earlier ones.
    auto row = [&](PromptRecipe recipe, LLMArch arch) -> LLMPromptRecipe& {
        LLMPromptRecipe& r = rows[static_cast<size_t>(recipe)];
        r.known = true;
        r.arch = arch;
        return r;
    };

    {
        LLMPromptRecipe& r = row(P::lingbot_video, LLMArch::QWEN3_VL);
        r.vision = LLMVisionRule::with_visual_weights;
        r.prefix = kLingBotSystem;
        r.closing = kAssistantTurn;
        r.weights = false;
        r.start = LLMStartRule::count_encoded_no_pad;
        // Must be the same text as the prefix, since the start index is counted from it and
        // decides how many leading rows are cut.
        r.counted_text = kLingBotSystem;
        // With per_factor these are multiples, not pixels. For a vision factor of 32, the area
        // runs from 4 * 1024 = 4096 to 16384 * 1024 = 16777216 pixels and the longest side from 64
        // to 4096.
        r.image = cover(4, 16384, 2, 128);
        r.image.per_factor = true;
        r.image.pipeline = "LingBotVideoI2VPipeline";
        r.image.resize_name = "LingBotVideo";
        r.image.aspect_warning = true;
    }
    // Fills what the Qwen-Image style rows share and returns the row, so that edit_images can add
    // the image half. The index 34 goes with kDescribeImageSystem.
    auto qwen_image = [&](PromptRecipe recipe, LLMArch arch, LLMVisionRule vision,
                          int max_after_template) -> LLMPromptRecipe& {
        LLMPromptRecipe& r = row(recipe, arch);
        r.vision = vision;
        r.prefix = kDescribeImageSystem;
        r.closing = kAssistantTurn;
        r.start_index = 34;
        r.max_length = after_start(max_after_template);
        return r;
    };
    auto edit_images = [](LLMPromptRecipe& r, LLMImageRecipe image, const char* label, const char* pipeline) {
        // This assignment replaces the whole image half, so it has to come before the fields
        // below. The edit template is a different text from the row's prefix, hence its own start
        // index of 64 in place of 34.
        r.image = std::move(image);
        r.image.prefix = kEditSystem;
        r.image.label = LLMImageLabel::numbered;
        r.image.label_word = label;
        r.image.start_index = 64;
        r.image.pipeline = pipeline;
    };
    // The published Qwen-Image pipeline truncates at 1024 tokens after the template. The layered
    // pipeline encodes the prompt alone (its image only feeds a caption), so it shows no images.
    // QwenImageEditPlusPipeline shows the tower each reference at an area of 384 x 384, its sides
    // rounded to 32 and then by the processor to 28; requests that set a bound get the range.
    LLMImageRecipe qwen_edit = cover(147456, 313600, 384, 560);
    qwen_edit.fixed_area = 384 * 384;
    // A 2:1 picture at this area measures about 543 x 272, which rounds to 544 x 256 before the
    // vision factor is applied.
    qwen_edit.area_round = 32;
    qwen_edit.smooth_resize = true;
    edit_images(qwen_image(P::qwen_image, LLMArch::QWEN2_5_VL, LLMVisionRule::on, 1024), std::move(qwen_edit),
                "Picture ", "QwenImageEditPlusPipeline");
    qwen_image(P::qwen_image_layered, LLMArch::QWEN2_5_VL, LLMVisionRule::off, 1024);
    // The zeros mean no lower bound; only the upper bounds of 384 x 384 pixels and a side of 384
    // apply.
    edit_images(qwen_image(P::mage_flow, LLMArch::QWEN3_VL, LLMVisionRule::on, 2048), cover(0, 147456, 0, 384),
                "Image ", "MageFlowEditPipeline");
    {
        LLMPromptRecipe& r = row(P::qwen_image_2_1, LLMArch::QWEN3_VL);
        r.vision = LLMVisionRule::on;
        r.prefix = std::string(kComprehendSystem) + kUserTurn;
        r.empty_prompt = " ";
        r.closing = kAssistantTurn;
        r.start = LLMStartRule::count_encoded;
        // Only the system turn is counted, so the tokens of the user turn's opening stay in the
        // output.
        r.counted_text = kComprehendSystem;
        // The layer number depends on the loaded encoder, so it cannot be listed in layers;
        // llm_recipe_highest_layer resolves it from the layer count.
        r.last_layer = true;
        r.token_map = LLMTokenMap::image_slots;
        r.image.prep = LLMImagePrep::exact;
        r.image.label = LLMImageLabel::tag;
        r.image.missing_tower =
            "Qwen Image 2.1 editing requires Qwen3-VL vision weights; provide --llm_vision or a combined encoder";
    }
    {
        LLMPromptRecipe& r = row(P::hunyuan_video, LLMArch::QWEN2_5_VL);
        r.glyph_t5 = true;
        r.prefix = kHunyuanVideoSystem;
        r.closing = kAssistantTurn;
        // Token count cut for kHunyuanVideoSystem; it has to change together with that text.
        r.start_index = 98;
        r.layers = {26};
    }
    {
        // The published Flux.2 pipeline encodes the padding: 512 tokens, the pad tokens' rows are
        // the encoder's output (not zero rows), longer prompts are cut at 512.
        LLMPromptRecipe& r = row(P::flux2, LLMArch::MISTRAL_SMALL_3_2);
        r.prefix = kMistralSystem;
        r.closing = "[/INST]";
        // A constant base makes no allowance for the template, so its tokens count towards the
        // 512. The start index stays 0, so the template's rows also remain in the output.
        r.pad_length = constant(512);
        r.max_length = constant(512);
        r.layers = {10, 20, 30};
    }
    {
        LLMPromptRecipe& r = row(P::flux2_klein, LLMArch::QWEN3);
        r.prefix = kUserTurn;
        r.closing = kAssistantNoThinking;
        // Only a minimum: max_length is left at its default, which means unlimited, so a longer
        // prompt is not cut to 512.
        r.pad_length = constant(512);
        r.layers = {9, 18, 27};
    }
    {
        LLMPromptRecipe& r = row(P::minimax_h3, LLMArch::QWEN3_VL);
        r.vision = LLMVisionRule::on;
        r.tokenizer_companion_config = true;
        r.weights = false;
        r.layers = {50};
        r.image.prep = LLMImagePrep::media;
        r.token_map = LLMTokenMap::text_mask;
    }
    {
        LLMPromptRecipe& r = row(P::z_image, LLMArch::QWEN3);
        r.prefix = kUserTurn;
        r.closing = kAssistantTurn;
        // The published Z-Image pipeline reads at most 512 tokens.
        r.max_length = constant(512);
        r.layers = {35};
        // With reference images the text comes from llm_image_segment_prompt, which carries its
        // own turn markers instead of this prefix and closing.
        r.image_segments = true;
    }
    {
        LLMPromptRecipe& r = row(P::boogu_image, LLMArch::QWEN3_VL);
        r.vision = LLMVisionRule::on;
        r.prefix = std::string("<|im_start|>system\n") + kBooguTextSystem + "<|im_end|>\n<|im_start|>user\n";
        // A prompt of only blanks gets the editing instruction instead of the text-to-image one.
        r.blank_prefix = std::string("<|im_start|>system\n") + kBooguEditSystem + "<|im_end|>\n<|im_start|>user\n";
        r.closing = "<|im_end|>\n";
        r.image = cover(147456, 147456, 384, 384);
        // Copies blank_prefix, so it must come after that field is set; images and blank prompts
        // then share one template.
        r.image.prefix = r.blank_prefix;
        r.image.pipeline = "BooguImageEditPipeline";
    }
    {
        LLMPromptRecipe& r = row(P::ovis_image, LLMArch::QWEN3);
        // The blank before the prompt is tokenized with it, as the published pipeline does.
        r.prefix = kOvisPrefix;
        r.user_lead = " ";
        r.closing = kAssistantNoThinking;
        r.start_index = 28;
        // The 284 includes the 28 template tokens cut later, which leaves 256 rows for a prompt
        // that fits.
        r.pad_length = constant(284);
        r.zero_padding_rows = true;
    }
    {
        LLMPromptRecipe& r = row(P::ernie_image, LLMArch::MINISTRAL_3_3B);
        // No template is set, so the prompt is encoded bare with a start index of 0.
        r.layers = {25};
    }
    {
        LLMPromptRecipe& r = row(P::lens, LLMArch::GPT_OSS_20B);
        r.required_tokenizer =
            "Lens requires an external GPT-OSS tokenizer.json; pass --tokenizer FILE or set "
            "tavrin_ctx_params_t::tokenizer";
        r.prefix = kLensPrefix;
        r.closing = kLensClosing;
        r.start_index = 97;
        // The limit includes the template, so at most 512 - 97 = 415 rows remain after the cut.
        r.max_length = constant(512);
        r.layers = {6, 12, 18, 24};
    }
    {
        LLMPromptRecipe& r = row(P::longcat_image, LLMArch::QWEN2_5_VL);
        r.vision = LLMVisionRule::on;
        r.prefix = kLongcatSystem;
        // Set as trailing and not as closing, so that the padding lands between the prompt and the
        // assistant turn.
        r.trailing = kAssistantTurn;
        r.start_index = 36;
        // Without images this pads to 36 + 512 = 548 tokens, before the trailing turn is appended.
        r.pad_length = after_start(512);
        r.split_quotes = true;
        r.image = cover(147456, 313600, 384, 560);
        r.image.prefix = kLongcatEditSystem;
        r.image.start_index = 67;
        r.image.pipeline = "LongCatEditPipeline";
    }
    {
        LLMPromptRecipe& r = row(P::pid, LLMArch::GEMMA2_2B);
        r.required_tokenizer =
            "PiD requires an external Gemma 2 tokenizer.json; pass --tokenizer FILE or set "
            "tavrin_ctx_params_t::tokenizer";
        r.prefix = kPidInstruction;
        r.user_lead = " ";
        r.counted_text = kPidInstruction;
        // Padding and truncation share one value, so the encoded length is the instruction's token
        // count plus 298 whatever the prompt's length.
        r.pad_length = after_counted(298);
        r.max_length = after_counted(298);
        // If the instruction counted 200 tokens, the output would have 498 rows, of which row 0
        // and rows 199 to 497 are kept, 300 in all.
        r.keep_window = 300;
    }
    {
        LLMPromptRecipe& r = row(P::ideogram4, LLMArch::QWEN3_VL);
        r.prefix = kUserTurn;
        r.closing = kAssistantTurn;
        r.weights = false;
        // Every third layer from 1 to 34, and then 36, which breaks the step.
        r.layers = {1, 4, 7, 10, 13, 16, 19, 22, 25, 28, 31, 34, 36};
    }
    {
        LLMPromptRecipe& r = row(P::sefi_image, LLMArch::QWEN3_VL);
        r.prefix = kUserTurn;
        r.closing = kAssistantTurn;
        r.pad_length = constant(1024);
        r.layers = {9, 18, 27};
    }
    {
        // The published Krea2 pipeline keeps the closing turn after truncation and reads at most
        // 512 tokens after the template.
        LLMPromptRecipe& r = row(P::krea2, LLMArch::QWEN3_VL);
        r.vision = LLMVisionRule::on;
        r.prefix = kDescribeImageSystem;
        // A suffix and not a closing, because a closing is part of the text that truncation may
        // shorten.
        r.suffix = kAssistantTurn;
        r.start_index = 34;
        r.max_length = after_start(512);
        r.layers = kEveryThirdFrom2;
        r.image = cover(147456, 1048576, 384, 1024);
        r.image.label = LLMImageLabel::numbered;
        r.image.label_word = "Picture ";
    }
    {
        LLMPromptRecipe& r = row(P::iris, LLMArch::QWEN3_VL);
        r.prefix = kDescribeImageSystem;
        r.suffix = kAssistantTurn;
        // The template is the one krea2 cuts with a fixed 34, but here its length is counted
        // through the weighted tokenizer, so the start index follows the tokens that tokenizer
        // produces.
        r.start = LLMStartRule::count_tokenized;
        r.counted_text = kDescribeImageSystem;
        r.max_length = after_start(300);
        r.output_length = constant(300);
        r.layers = kEveryThirdFrom2;
        r.iris_mask = true;
    }
    {
        LLMPromptRecipe& r = row(P::flux3, LLMArch::QWEN3_VL);
        r.prefix = kUserTurn;
        r.closing = kAssistantTurn;
        r.max_length = constant(4096);
        // A prompt of 100 tokens pads to 160. Since 4096 is not a multiple of 80, anything above
        // 4080 tokens pads to the 4096 cap and not to 4160.
        r.pad_multiple = 80;
        r.position_planes = true;
        r.layers = {4, 8, 12, 16, 20, 24, 28, 32};
    }
    {
        LLMPromptRecipe& r = row(P::moss_image, LLMArch::QWEN3_5);
        r.required_tokenizer =
            "MOSS-Image requires the official Qwen3.5 tokenizer.json; pass --tokenizer FILE or set "
            "tavrin_ctx_params_t::tokenizer";
        r.prefix = kUserTurn;
        // Leaves the thinking block open, unlike the Flux.2 Klein and Ovis rows, which close an
        // empty one. No layers are listed, so the final normed output is read.
        r.closing = kAssistantThinking;
        r.weights = false;
        r.max_length = constant(4096);
    }
    return rows;
}

}  // namespace

// The table is built once, on the first call, and initialisation of the local static is
// thread-safe. The reference stays valid for the rest of the program. The index is not
// range-checked, so prompt_recipe must be below PromptRecipe::count, and callers have to test
// known before using the row.
const LLMPromptRecipe& llm_prompt_recipe(int version) {
    static const Rows rows = make_rows();
    return rows[static_cast<size_t>(version_traits(version).prompt_recipe)];
}

int llm_recipe_highest_layer(const LLMPromptRecipe& recipe, int64_t layer_count) {
    // The set is ordered, so its last element is the largest: {10, 20, 30} gives 30. With
    // last_layer and a 36-layer encoder the result is at least 36.
    int highest = recipe.layers.empty() ? 0 : *recipe.layers.rbegin();
    if (recipe.last_layer) {
        highest = std::max<int>(highest, static_cast<int>(layer_count));
    }
    return highest;
}

LLMSegmentedPrompt llm_image_segment_prompt(const std::string& user, size_t images) {
    LLMSegmentedPrompt out;
    out.head = "<|im_start|>user\n<|vision_start|>";
    // Starts at 1 because the head already opens the first image. For n images, n at least 1, the
    // result holds n + 1 segments; zero images give the same texts as one.
    for (size_t i = 1; i < images; ++i) {
        out.segments.emplace_back("<|vision_end|><|vision_start|>");
    }
    // The user's text follows the last reference image. The assistant turn then opens one more
    // image slot, which the final segment closes, so there is one slot more than there are
    // reference images.
    out.segments.push_back("<|vision_end|>" + user + "<|im_end|>\n<|im_start|>assistant\n<|vision_start|>");
    out.segments.emplace_back("<|vision_end|><|im_end|>");
    return out;
}

std::string llm_pad_token(tavrin::llm::LLMArch arch) {
    return arch == tavrin::llm::LLMArch::GPT_OSS_20B ? "<|endoftext|>" : "";
}

int llm_pad_id(tavrin::llm::LLMArch arch) {
    switch (arch) {
        case LLMArch::MISTRAL_SMALL_3_2:
        case LLMArch::MINISTRAL_3_3B:
            return 11;
        case LLMArch::QWEN3_5:
            return 248044;
        case LLMArch::GEMMA2_2B:
            return 0;
        case LLMArch::GPT_OSS_20B:
            return 199999;
        default:
            // The fallback for architectures not listed above, and the id that
            // count_encoded_no_pad leaves out of its count. A new architecture whose tokenizer
            // pads differently needs its own case, or it silently gets this value.
            return 151643;
    }
}
