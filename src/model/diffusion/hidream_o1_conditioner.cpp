/*
 * Turns a prompt and optional reference images into the condition of an image network: token ids,
 * four-plane positions, type and mask planes, reference pixels and vision embeddings. Control runs
 * from get_learned_condition through condition_of to lay_out_request, which prepares the
 * references, encodes the chat text, appends the pixel blocks and has gen_position_ids scan the
 * finished ids. The vision tower runs last and fills the empty tensors that the layout left beside
 * the pad indices. Pad runs, grids and tower outputs describe the same blocks, so their counts are
 * compared before use. Failures end as a logged error and an empty condition.
 */
#include "model/diffusion/hidream_o1_conditioner.h"

#include <algorithm>
#include <cmath>
#include <exception>

#include "core/base/log.h"
#include "core/base/parallel.h"
#include "core/tensor/tensor_numeric.h"
#include "model/common/graph_prelude.h"
#include "tokenizers/qwen2_tokenizer.h"

namespace tavrin::hidream_o1 {

namespace {

constexpr int64_t kUnit = 32;  // pixels per side of one token
constexpr const char* kChatBegin = "<|im_start|>user\n";
// The last marker must stay last: lay_out_request gives token type 1 to index T - 1, the final id
// of this text.
constexpr const char* kChatEnd = "<|im_end|>\n<|im_start|>assistant\n<|boi_token|><|tms_token|>";

using tavrin::graph_prelude::n;

// Integer division truncates, so 100 gives 96 and 31 gives 0. A caller that needs a usable side
// has to raise the zero itself.
int64_t down_to_unit(int64_t v) {
    return v / kUnit * kUnit;
}

// x * 2 - 1 on the host pool, in two passes as the reference processor does.
void to_signed_unit(tavrin::Tensor<float>& t) {
    float* d = t.data();
    // Doubling must come before the subtraction: 0.25 becomes 0.5 and then -0.5, while the other
    // order would give -1.5.
    tavrin::parallel_for(0, t.numel(), 65536, [d](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            d[i] *= 2.0f;
        }
    });
    tavrin::parallel_for(0, t.numel(), 65536, [d](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            d[i] -= 1.0f;
        }
    });
}

// [W, H, C(, 1)] -> [W, H, 3, 1]: grey (and grey with alpha) repeated, the first three channels
// of colour images (alpha dropped).
tavrin::Tensor<float> rgb_of(const tavrin::Tensor<float>& image) {
    const auto& s = image.shape();
    const int64_t W = s[0], H = s[1], C = image.dim() >= 3 ? s[2] : 1;
    tavrin::Tensor<float> out({W, H, 3, 1});
    // The first dimension varies fastest, so a channel is one contiguous run of W * H floats and
    // is copied whole.
    const int64_t plane = W * H;
    for (int64_t c = 0; c < 3; ++c) {
        // Falling back to plane 0 below three channels also keeps the read inside the image,
        // because a grey input has no plane 2.
        const int64_t from = C >= 3 ? c : 0;
        std::copy(image.data() + from * plane, image.data() + (from + 1) * plane, out.data() + c * plane);
    }
    return out;
}

// Every occurrence of the tokenizer's special tokens removed, until none is left. One pass: each byte
// is kept, and a token is dropped as soon as the text kept so far ends with it, so a token that a
// removal joins together ("<|im_<|im_end|>end|>") goes too. The tokens are tags (one "<" at the
// start, one ">" at the end), which cannot overlap one another, so every order of removal ends at
// this same text.
std::string without_special_tokens(const std::string& text, const Tokenizer& tokenizer) {
    std::vector<std::string> tokens = tokenizer.special_tokens;
    // Added to the tokenizer's own list so that the template's markers are stripped even if that
    // list lacks them. A token listed twice does no harm, since the first match ends the search.
    for (const char* t : {"<|im_start|>", "<|im_end|>", "<|vision_start|>", "<|vision_end|>", "<|image_pad|>",
                          "<|video_pad|>", "<|boi_token|>", "<|tms_token|>", "<|endoftext|>"}) {
        tokens.emplace_back(t);
    }
    // These pointers refer to elements of tokens, so that vector must not grow from here on.
    std::vector<const std::string*> ending_in[256];  // by last byte, in list order
    for (const std::string& t : tokens) {
        // An empty token has no last byte, and back() on it would be undefined.
        if (!t.empty()) {
            ending_in[static_cast<unsigned char>(t.back())].push_back(&t);
        }
    }
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        out.push_back(c);
        for (const std::string* t : ending_in[static_cast<unsigned char>(c)]) {
            // The length test goes first because the subtraction is unsigned and would wrap for a
            // token longer than the kept text.
            if (out.size() >= t->size() && out.compare(out.size() - t->size(), t->size(), *t) == 0) {
                out.resize(out.size() - t->size());
                // No second look is needed after a removal: the shorter text was already tested
                // when its own last byte arrived.
                break;
            }
        }
    }
    return out;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Positions

bool gen_position_ids(const std::vector<int>& ids, const std::vector<ImageGrid>& grids,
                      const std::vector<int>& grid_types, std::vector<int>& out, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error != nullptr) {
            *error = why;
        }
        return false;
    };
    // The two lists are read with the same index g, so they must be equally long.
    if (grids.size() != grid_types.size()) {
        return fail("the image blocks and their types differ in number");
    }
    const int64_t N = (int64_t)ids.size();
    std::vector<int> t_plane, h_plane, w_plane;
    t_plane.reserve((size_t)N);
    h_plane.reserve((size_t)N);
    w_plane.reserve((size_t)N);
    // Starting at -1 puts the first text token at position 0.
    int largest_t = -1;
    // Only the t plane raises the maximum. A block of 1 x 4 x 6 at 10 reaches 13 in h and 15 in w,
    // yet the text after it goes on at 11.
    auto push = [&](int t, int h, int w) {
        t_plane.push_back(t);
        h_plane.push_back(h);
        w_plane.push_back(w);
        largest_t = std::max(largest_t, t);
    };
    int64_t s = 0;
    size_t g = 0;
    // Holds the base until the first pixel block takes it, then 0. With a text shorter than 4096
    // and one-frame blocks, the second pixel block therefore starts at 4097.
    int pending = kImageBase;
    while (s < N) {
        const auto found = std::find(ids.begin() + s, ids.end(), kImagePadId);
        const int b = largest_t + 1;
        // The tail after the last block is plain text. A pad found once the grids are used up
        // means that the ids hold a block nobody described.
        if (found == ids.end() || g >= grids.size()) {
            if (found != ids.end()) {
                return fail("the ids hold more image blocks than the layout's " + n((int64_t)grids.size()));
            }
            for (int64_t i = 0; i < N - s; ++i) {
                push(b + (int)i, b + (int)i, b + (int)i);
            }
            break;
        }
        const int64_t L = (int64_t)(found - ids.begin()) - s;
        const int type = grid_types[g];
        // A pixel block owns its start token, so type 1 takes that id out of the text run: with L
        // = 5, four text positions are pushed and the fifth id becomes the block's first cell. The
        // floor of 0 serves later pixel blocks, where L is 0.
        for (int64_t i = 0; i < std::max<int64_t>(L - type, 0); ++i) {
            push(b + (int)i, b + (int)i, b + (int)i);
        }
        int v = 0;
        if (type == 0) {
            v = b + (int)L;
        } else {
            v = pending != 0 ? pending : b;
            pending = 0;
        }
        const ImageGrid& grid = grids[g];
        // An extent below 1 would use up a grid without placing a cell, so it is named here
        // instead of surfacing as a count mismatch below.
        if (grid.t < 1 || grid.h < 1 || grid.w < 1) {
            return fail("an image block of " + n(grid.t) + " x " + n(grid.h) + " x " + n(grid.w) + " tokens");
        }
        // The column varies fastest: a 1 x 2 x 2 block at 10 gets (10, 10, 10), (10, 10, 11), (10,
        // 11, 10) and (10, 11, 11).
        for (int l = 0; l < grid.t; ++l) {
            for (int m = 0; m < grid.h; ++m) {
                for (int c = 0; c < grid.w; ++c) {
                    push(v + l, v + m, v + c);
                }
            }
        }
        // L includes the start token that a pixel block also counts as a cell, so s then stands
        // one id past the block's end. A following pixel block finds its first pad right there
        // with L = 0, and a sequence ending in pixel blocks stops at N + 1.
        s += (int64_t)grid.t * grid.h * grid.w + L;
        ++g;
    }
    if (g != grids.size() || (int64_t)t_plane.size() != N) {
        return fail("the image blocks do not match the ids: " + n((int64_t)t_plane.size()) + " positions for " + n(N) +
                    " tokens, " + n((int64_t)g) + " of " + n((int64_t)grids.size()) + " blocks placed");
    }
    // Written after the last check, so a refused call leaves out unchanged. The planes lie one
    // after another: the h position of token i is at N + i.
    out.clear();
    out.reserve((size_t)(4 * N));
    out.insert(out.end(), t_plane.begin(), t_plane.end());
    out.insert(out.end(), h_plane.begin(), h_plane.end());
    out.insert(out.end(), w_plane.begin(), w_plane.end());
    out.insert(out.end(), (size_t)N, 0);
    return true;
}

// ---------------------------------------------------------------------------------------------
// Reference preparation

int64_t reference_budget_side(int64_t width, int64_t height, int64_t k) {
    // The budget follows the longer side and shrinks as references are added: for 2048 it is 2048,
    // 1536 for two, 1024 for up to four, 768 for up to eight and 512 beyond.
    const int64_t S = std::max(width, height);
    if (k <= 1) {
        return S;
    }
    if (k == 2) {
        return S * 48 / 64;
    }
    if (k <= 4) {
        return S / 2;
    }
    if (k <= 8) {
        return S * 24 / 64;
    }
    return S / 4;
}

std::pair<int64_t, int64_t> reference_target_size(int64_t W, int64_t H, int64_t S) {
    const double s = std::sqrt((double)S * (double)S / ((double)W * (double)H));
    const int64_t nw = down_to_unit((int64_t)std::llround(s * (double)W));
    const int64_t nh = down_to_unit((int64_t)std::llround(s * (double)H));
    const int64_t fw = down_to_unit((int64_t)std::floor(s * (double)W));
    const int64_t fh = down_to_unit((int64_t)std::floor(s * (double)H));
    std::pair<int64_t, int64_t> second{nw, fh}, third{fw, nh};
    // Puts the larger of the two mixed pairs first, so that the first candidate within the budget
    // is also the largest.
    if (third.first * third.second > second.first * second.second) {
        std::swap(second, third);
    }
    const std::pair<int64_t, int64_t> ordered[] = {{nw, nh}, second, third};
    std::pair<int64_t, int64_t> target{fw, fh};
    for (const auto& c : ordered) {
        if (c.first >= 1 && c.second >= 1 && c.first * c.second <= S * S) {
            target = c;
            break;
        }
    }
    // A side of zero cannot be resized to, and a one-token block has no pad token for the
    // position scan to find: at least 32 on each side and two tokens.
    target.first = std::max(target.first, kUnit);
    target.second = std::max(target.second, kUnit);
    // A square reference with S = 32 arrives here as 32 x 32 and leaves as 64 x 32, so the
    // two-token minimum takes precedence over the budget.
    if (target.first * target.second < 2 * kUnit * kUnit) {
        (W >= H ? target.first : target.second) = 2 * kUnit;
    }
    return target;
}

// The height comes from the truncated width, not from its own square root. A 1024 x 768 copy with
// k = 2 gives V = 443, hence w = 416, and 443 / 1.333 = 332, hence h = 320.
std::pair<int64_t, int64_t> reference_vision_size(int64_t Wt, int64_t Ht, int64_t k) {
    const double a = (double)Wt / (double)Ht;
    const double B = k <= 4 ? 384.0 : (k <= 8 ? 288.0 : 192.0);
    const double V = std::trunc(std::sqrt(a * B * B));
    const int64_t w = std::max<int64_t>(kUnit, down_to_unit((int64_t)V));
    const int64_t h = std::max<int64_t>(kUnit, down_to_unit((int64_t)std::trunc(V / a)));
    return {w, h};
}

// Scales the image until it covers Wt x Ht, crops the overflow evenly from both ends and derives
// the vision copy from that crop, so both copies show the same part of the picture.
PreparedReference prepare_reference(const tavrin::Tensor<float>& image_in, int64_t width, int64_t height, int64_t k) {
    if (image_in.dim() < 2 || image_in.dim() > 4 || image_in.shape()[0] < 1 || image_in.shape()[1] < 1 ||
        (image_in.dim() == 4 && image_in.shape()[3] != 1)) {
        tavrin::throw_tensor_error("a reference image must be one image [W, H, C, 1], not " +
                                   tavrin::shape_to_string(image_in.shape()));
    }
    const tavrin::Tensor<float> image = rgb_of(image_in);
    const int64_t W = image.shape()[0], H = image.shape()[1];
    const int64_t S = reference_budget_side(width, height, k);
    const auto [Wt, Ht] = reference_target_size(W, H, S);
    using tavrin::ops::InterpolateMode;
    tavrin::Tensor<float> crop;
    // The ratios are source pixels per target pixel, and the side with the smaller one is fitted
    // exactly. For 1000 x 1500 into 512 x 512 the width is fitted, the height becomes 768, and the
    // crop starts at 128.
    if ((double)W / (double)Wt < (double)H / (double)Ht) {
        // The lower bound keeps rounding from giving fewer than Ht rows, which would make the
        // slice run past the end.
        const int64_t rh = std::max<int64_t>(Ht, std::llround((double)H / ((double)W / (double)Wt)));
        tavrin::Tensor<float> resized = tavrin::ops::interpolate(image, {Wt, rh, 3, 1}, InterpolateMode::Bicubic);
        const int64_t o = (rh - Ht) / 2;
        crop = resized.slice(1, o, o + Ht);
    } else {
        const int64_t rw = std::max<int64_t>(Wt, std::llround((double)W / ((double)H / (double)Ht)));
        tavrin::Tensor<float> resized = tavrin::ops::interpolate(image, {rw, Ht, 3, 1}, InterpolateMode::Bicubic);
        const int64_t o = (rw - Wt) / 2;
        crop = resized.slice(0, o, o + Wt);
    }
    // Bicubic interpolation can overshoot the input range, so values are clamped before the
    // mapping to [-1, 1].
    crop = tavrin::ops::clamp(crop, 0.0f, 1.0f);
    const auto [Wv, Hv] = reference_vision_size(Wt, Ht, k);
    PreparedReference out;
    // Has to read the crop before it is moved into out.pixels and rescaled.
    out.vision = tavrin::ops::interpolate(crop, {Wv, Hv, 3, 1}, InterpolateMode::Nearest);
    to_signed_unit(out.vision);
    out.pixels = std::move(crop);
    to_signed_unit(out.pixels);
    return out;
}

// ---------------------------------------------------------------------------------------------
// Layout

bool lay_out_request(Tokenizer& tokenizer, const std::string& prompt_in, int64_t width, int64_t height,
                     const std::vector<tavrin::Tensor<float>>* ref_images, int64_t max_text_tokens,
                     HiDreamO1Layout& out, std::string& error) {
    // Cleared first and filled only after the last check, so a refused request leaves an empty
    // layout.
    out = HiDreamO1Layout();
    if (width < kUnit || height < kUnit || width % kUnit != 0 || height % kUnit != 0) {
        error = "the image size " + n(width) + " x " + n(height) + " is not a multiple of 32 pixels";
        return false;
    }
    const std::string prompt = without_special_tokens(prompt_in, tokenizer);
    // Removal can only shorten the text, so comparing lengths is enough to notice it.
    if (prompt.size() != prompt_in.size()) {
        LOG_WARN("hidream_o1 conditioner: special tokens written in the prompt were removed");
    }
    const int64_t k = ref_images != nullptr ? (int64_t)ref_images->size() : 0;
    std::vector<PreparedReference> refs;
    try {
        for (int64_t i = 0; i < k; ++i) {
            refs.push_back(prepare_reference((*ref_images)[(size_t)i], width, height, k));
        }
    } catch (const std::exception& e) {
        error = std::string("a reference image cannot be prepared: ") + e.what();
        return false;
    }

    std::vector<ImageGrid> grids;
    std::vector<int> types;
    std::vector<int> pad_indices;
    int64_t vision_pads = 0;
    std::string text = kChatBegin;
    std::vector<int> ids;
    std::string why;
    // Encoding the text up to and including the start token gives the index at which this
    // reference's first pad should land in the full encoding. The check after the final encode
    // confirms it.
    for (const PreparedReference& r : refs) {
        if (!tokenizer.encode(text + "<|vision_start|>", ids, nullptr, &why)) {
            error = "the tokenizer refused the chat text: " + why;
            return false;
        }
        pad_indices.push_back((int)ids.size());
        const int32_t h = (int32_t)(r.vision.shape()[1] / kUnit), w = (int32_t)(r.vision.shape()[0] / kUnit);
        grids.push_back({1, h, w});
        types.push_back(0);
        text += "<|vision_start|>";
        for (int64_t i = 0; i < (int64_t)h * w; ++i) {
            text += "<|image_pad|>";
        }
        text += "<|vision_end|>";
        vision_pads += (int64_t)h * w;
    }
    text += prompt;
    text += kChatEnd;
    if (!tokenizer.encode(text, ids, nullptr, &why)) {
        error = "the tokenizer refused the chat text: " + why;
        return false;
    }
    const int64_t T = (int64_t)ids.size();
    // T counts the references' vision pads as well as the prompt, so references reduce the room
    // left for text.
    if (T > max_text_tokens) {
        error = "the prompt makes " + n(T) + " tokens, more than the " + n(max_text_tokens) + " the model takes";
        return false;
    }
    // The layout holds only if the tokenizer encoded the template's tokens as single ids.
    const int64_t pads_seen = std::count(ids.begin(), ids.end(), kImagePadId);
    const int64_t starts_seen = std::count(ids.begin(), ids.end(), kVisionStartId);
    if (pads_seen != vision_pads || starts_seen != k) {
        error = "the tokenizer does not encode the vision tokens of the chat template as single tokens (" +
                n(pads_seen) + " image pads for " + n(vision_pads) + ")";
        return false;
    }
    // Matching totals do not prove the positions, since a prefix may encode differently once more
    // text follows. Each recorded index must hold a pad with a start token right before it.
    for (size_t i = 0; i < pad_indices.size(); ++i) {
        if (pad_indices[i] < 1 || pad_indices[i] >= T || ids[(size_t)pad_indices[i]] != kImagePadId ||
            ids[(size_t)pad_indices[i] - 1] != kVisionStartId) {
            error = "the vision block of reference " + n((int64_t)i + 1) + " is not where the template puts it";
            return false;
        }
    }

    // The ids stay T long for input_ids, while this copy grows by the pixel blocks and determines
    // N.
    std::vector<int> full = ids;
    // The start token stands for the first patch: a 1024 x 1024 image has 32 * 32 = 1024 tokens,
    // one start and 1023 pads. Grids are appended in the same order as ids because
    // gen_position_ids pairs them by order.
    auto pixel_block = [&](int64_t w, int64_t h) {
        full.push_back(kVisionStartId);
        full.insert(full.end(), (size_t)(w * h - 1), kImagePadId);
        grids.push_back({1, (int32_t)h, (int32_t)w});
        types.push_back(1);
    };
    // The generated image must come before the references, since the first pixel block takes
    // kImageBase.
    pixel_block(width / kUnit, height / kUnit);
    for (const PreparedReference& r : refs) {
        pixel_block(r.pixels.shape()[0] / kUnit, r.pixels.shape()[1] / kUnit);
    }
    const int64_t N = (int64_t)full.size();
    if (N > kMaxSequenceTokens) {
        error = "the request makes a sequence of " + n(N) + " tokens, more than the " + n(kMaxSequenceTokens) +
                " the network takes";
        return false;
    }
    std::vector<int> positions;
    if (!gen_position_ids(full, grids, types, positions, &why)) {
        error = why;
        return false;
    }

    TavrinCondition& c = out.condition;
    c.input_ids = tavrin::Tensor<int>({T}, ids);
    c.input_pos = tavrin::Tensor<int>({4 * N}, positions);
    c.token_types = tavrin::Tensor<int>({N});
    c.aux_ids = tavrin::Tensor<int>({N});
    for (int64_t i = 0; i < N; ++i) {
        // With T = 20, token type 1 begins at index 19, the last text token, while the image mask
        // begins at index 20.
        c.token_types.data()[i] = i >= T - 1 ? 1 : 0;
        c.aux_ids.data()[i] = i >= T ? 1 : 0;
    }
    // The three lists share the index i, which condition_of uses to put each tower output beside
    // its pad index. The prepared tensors are moved out, so refs is spent afterwards.
    for (size_t i = 0; i < refs.size(); ++i) {
        c.image_embeds.emplace_back(pad_indices[i], tavrin::Tensor<float>());
        c.ref_latents.push_back(std::move(refs[i].pixels));
        out.vision_inputs.push_back(std::move(refs[i].vision));
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Vision runner and conditioner

HiDreamO1VisionRunner::HiDreamO1VisionRunner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                             const std::string& prefix, std::shared_ptr<DeviceResidencyManager> manager,
                                             const tavrin::llm::VisionParams& params)
    : tavrin::llm::VisionRunner(backend, tensor_storage_map, std::move(manager), params, prefix) {}

tavrin::Tensor<float> HiDreamO1VisionRunner::compute(int n_threads, const tavrin::Tensor<float>& image,
                                                     bool free_compute_buffer_immediately) {
    return encode_image(n_threads, image, free_compute_buffer_immediately);
}

HiDreamO1Conditioner::HiDreamO1Conditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                           std::shared_ptr<DeviceResidencyManager> manager,
                                           const TokenizerConfig& tokenizer_config, const HiDreamO1Config& params_in)
    : params(params_in) {
    // A single weight under the prefix is enough to build the tower. Whether its weights can be
    // used is asked later through valid().
    bool has_tower = false;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (name.rfind("model.visual.", 0) == 0) {
            has_tower = true;
            break;
        }
    }
    if (has_tower) {
        vision_runner =
            std::make_shared<HiDreamO1VisionRunner>(backend, tensor_storage_map, "model", manager, params.llm.vision);
    } else {
        LOG_WARN(
            "hidream_o1 conditioner: the model files hold no vision tower (model.visual.*); "
            "requests with reference images will be refused");
    }
    tokenizer =
        tokenizer_config.create(TokenizerConfig::Slot::main, params.llm.vocab_size, 151643, false, false, false);
    // condition_of dereferences the tokenizer without a test, so it must not stay null.
    if (tokenizer == nullptr) {
        tokenizer = std::make_shared<Qwen2Tokenizer>();
    }
}

// The pointers are borrowed from vision_runner, which keeps ownership.
std::vector<GGMLRunner*> HiDreamO1Conditioner::owned_runners() {
    if (vision_runner != nullptr) {
        return {vision_runner.get()};
    }
    return {};
}

void HiDreamO1Conditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (vision_runner != nullptr && vision_runner->valid()) {
        vision_runner->get_param_tensors(tensors);
    }
}

// Exceptions stop here, so the caller learns of a failure from the empty condition and the log.
TavrinCondition HiDreamO1Conditioner::get_learned_condition(int n_threads, const ConditionerParams& cp) {
    try {
        return condition_of(n_threads, cp);
    } catch (const std::exception& e) {
        LOG_ERROR("hidream_o1 conditioner: %s", e.what());
        return {};
    }
}

TavrinCondition HiDreamO1Conditioner::condition_of(int n_threads, const ConditionerParams& cp) {
    const bool with_refs = cp.ref_images != nullptr && !cp.ref_images->empty();
    // Refused before any layout work, because the compute loop below uses vision_runner without
    // testing it.
    if (with_refs && (vision_runner == nullptr || !vision_runner->valid())) {
        LOG_ERROR("hidream_o1 conditioner: reference images need the vision tower, which %s",
                  vision_runner == nullptr ? "the model files do not hold" : "cannot use the stored weights");
        return {};
    }
    HiDreamO1Layout layout;
    std::string error;
    if (!lay_out_request(*tokenizer, cp.text, cp.width, cp.height, with_refs ? cp.ref_images : nullptr,
                         tavrin::llm::kMaxPromptTokens, layout, error)) {
        LOG_ERROR("hidream_o1 conditioner: %s", error.c_str());
        return {};
    }
    for (size_t i = 0; i < layout.vision_inputs.size(); ++i) {
        tavrin::Tensor<float> embeds = vision_runner->compute(n_threads, layout.vision_inputs[i], false);
        // The tower must give one embedding per pad token: an input of 416 x 320 has 13 * 10 =
        // 130.
        const int64_t pads = layout.vision_inputs[i].shape()[0] / 32 * (layout.vision_inputs[i].shape()[1] / 32);
        if (embeds.empty()) {
            LOG_ERROR("hidream_o1 conditioner: encode VLM image failed");
            return {};
        }
        if (embeds.dim() < 2 || embeds.shape()[0] != params.llm.hidden_size ||
            embeds.numel() != params.llm.hidden_size * pads) {
            LOG_ERROR("hidream_o1 conditioner: the vision tower gave %s for %lld image tokens",
                      tavrin::shape_to_string(embeds.shape()).c_str(), (long long)pads);
            return {};
        }
        embeds.reshape({params.llm.hidden_size, pads});
        layout.condition.image_embeds[i].second = std::move(embeds);
    }
    // The explicit move is needed because a member of a local object is not moved implicitly on
    // return.
    return std::move(layout.condition);
}

}  // namespace tavrin::hidream_o1
