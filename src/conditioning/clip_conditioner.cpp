/*
 * Encodes a weighted prompt with one or two CLIP text models, and keeps the custom embedding rows
 * those models read beside their own token tables. get_learned_condition calls tokenize, whose
 * word hook leads through resolve_custom_word to load_embedding; that step can grow the row tables
 * and hand out ids past the vocabulary. get_learned_condition_common then runs the ids window by
 * window with those tables, so custom ids must come from the same object that encodes them. Rows
 * are added and never removed, which keeps ids already given out valid. A failed request,
 * exceptions included, ends in the empty condition.
 */
#include "core/base/clock.h"
#include "conditioning/clip_conditioner.h"

#include <algorithm>
#include <cstring>
#include <exception>

#include "conditioning/prompt_weighting.h"
#include "conditioning/textual_inversion.h"
#include "core/tensor/timestep_embedding.h"
#include "core/base/log.h"
#include "core/tensor/tensor_shape_ops.h"
#include "core/base/util.h"
#include "tokenizers/clip_tokenizer.h"

namespace {

constexpr int kEndToken = 49407;
constexpr size_t kWindow = 77;
// Each size pair of the SDXL vector becomes two sinusoidal embeddings of this width.
constexpr int kSizeEmbeddingDim = 256;

// SD 2.x encodes with OpenCLIP ViT-H/14, SD 1.x with CLIP ViT-L/14.
bool uses_open_clip_h(TavrinVersion v) {
    return version_traits(v).clip_text == ClipText::vit_h;
}

bool uses_clip_l(TavrinVersion v) {
    return version_traits(v).clip_text == ClipText::vit_l;
}

}  // namespace

bool is_sdxl_family(TavrinVersion version) {
    return version_traits(version).clip_text == ClipText::vit_l_big_g;
}

FrozenCLIPEmbedderWithCustomWords::FrozenCLIPEmbedderWithCustomWords(
    ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
    const std::map<std::string, std::string>& embeddings, TavrinVersion version,
    std::shared_ptr<DeviceResidencyManager> manager, const TokenizerConfig& tokenizer_config,
    const TextEncoderSizes& sizes)
    : version(version) {
    const int pad_id = uses_open_clip_h(version) ? 0 : kEndToken;
    tokenizer = tokenizer_config.create(TokenizerConfig::Slot::main, 49408, pad_id, false, true, false);
    if (tokenizer == nullptr) {
        tokenizer = std::make_shared<CLIPTokenizer>(pad_id);
    }
    // Names are lower-cased here and again in resolve_custom_word, so both sides of the lookup
    // agree. The map is walked in byte order: with "Foo" and "foo" both configured, "foo" comes
    // second and its path stays.
    for (const auto& [name, path] : embeddings) {
        const std::string key = tavrin::to_lower_ascii(name);
        embedding_map[key] = path;
        tokenizer->add_special_token(key);
    }
    const bool f32_table = !embedding_map.empty();
    if (uses_clip_l(version)) {
        text_model = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix,
                                                           sizes.clip_config(ViT_L_14), true, f32_table, manager);
    } else if (uses_open_clip_h(version)) {
        text_model = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix,
                                                           sizes.clip_config(ViT_H_14), true, f32_table, manager);
    } else if (is_sdxl_family(version)) {
        text_model = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix,
                                                           sizes.clip_config(ViT_L_14), false, f32_table, manager);
        text_model2 = std::make_shared<CLIPTextModelRunner>(backend, tensor_storage_map, kPrefix2,
                                                            sizes.clip_config(ViT_bigG_14), false, f32_table, manager);
    } else {
        // Both model pointers stay null here, so ready() is false and a request ends in the empty
        // condition.
        LOG_WARN("no CLIP text model for version %s", version_name(version));
    }
}

bool FrozenCLIPEmbedderWithCustomWords::ready() const {
    if (text_model == nullptr || !text_model->valid()) {
        return false;
    }
    return !is_sdxl_family(version) || (text_model2 != nullptr && text_model2->valid());
}

// Used when a request names no layer of its own (clip_skip below 1): 2 for SD 2.x and SDXL, 1
// otherwise.
int FrozenCLIPEmbedderWithCustomWords::default_clip_skip() const {
    return uses_open_clip_h(version) || is_sdxl_family(version) ? 2 : 1;
}

std::vector<GGMLRunner*> FrozenCLIPEmbedderWithCustomWords::owned_runners() {
    std::vector<GGMLRunner*> out;
    for (auto* r : {text_model.get(), text_model2.get()}) {
        if (r != nullptr) {
            out.push_back(r);
        }
    }
    return out;
}

void FrozenCLIPEmbedderWithCustomWords::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (text_model != nullptr) {
        text_model->get_param_tensors(tensors);
    }
    if (text_model2 != nullptr) {
        text_model2->get_param_tensors(tensors);
    }
}

// False means either that the word is no configured embedding or that its rows could not be
// loaded; ids then stays as it was.
bool FrozenCLIPEmbedderWithCustomWords::resolve_custom_word(std::string word, std::vector<int>& ids) {
    word = tavrin::to_lower_ascii(word);
    auto it = embedding_map.find(word);
    if (it == embedding_map.end()) {
        return false;
    }
    return load_embedding(word, it->second, ids);
}

// Encodes into a local list and then appends, so ids keeps what it held before. The append happens
// whatever the result, so the return value has to be checked.
bool FrozenCLIPEmbedderWithCustomWords::convert_token_to_id(const std::string& text, std::vector<int>& ids) {
    std::vector<int> out;
    auto hook = [this](std::string& word, std::vector<int>& piece_ids) { return resolve_custom_word(word, piece_ids); };
    const bool ok = tokenizer->encode(text, out, hook, nullptr);
    ids.insert(ids.end(), out.begin(), out.end());
    return ok;
}

// Adds an embedding's rows to the tables and its ids to the list. Nothing is changed until the
// file has been read, so a failed read can be tried again. The name is a key exactly as passed;
// resolve_custom_word passes it lower-cased.
bool FrozenCLIPEmbedderWithCustomWords::load_embedding(std::string name, std::string path, std::vector<int>& ids) {
    if (text_model == nullptr) {
        return false;
    }
    const int vocab = text_model->model.config.vocab_size;
    auto known = embedding_pos_map.find(name);
    // A second use gives the same ids without reading the file again. The stored pair is
    // half-open: {2, 5} with a vocabulary of 49408 yields 49410, 49411 and 49412.
    if (known != embedding_pos_map.end()) {
        LOG_DEBUG("embedding already read in: %s", name.c_str());
        for (int r = known->second.first; r < known->second.second; ++r) {
            ids.push_back(vocab + r);
        }
        return true;
    }
    auto table_of = [](CLIPTextModelRunner& runner) {
        const ggml_tensor* w = runner.model.get_token_embedding_weight();
        return EmbeddingTableInfo{w->type, w->ne[0]};
    };
    const EmbeddingTableInfo first = table_of(*text_model);
    EmbeddingTableInfo second_info;
    const EmbeddingTableInfo* second = nullptr;
    if (text_model2 != nullptr) {
        second_info = table_of(*text_model2);
        second = &second_info;
    }
    EmbeddingRows rows1, rows2;
    if (!read_embedding_file(name, path, first, second, rows1, rows2)) {
        return false;
    }
    const int64_t c = rows1.rows;
    const int64_t d = rows2.rows;
    if (c < d) {
        LOG_WARN("embedding '%s' has fewer rows for text model 1, zero-padding", name.c_str());
    }
    if (second != nullptr && d < c) {
        LOG_WARN("embedding '%s' has fewer rows for text model 2, zero-padding", name.c_str());
    }
    // Both tables must grow by the same number of rows, because one id picks the row in either
    // model. With 2 rows for the first model and 3 for the second, g is 3 and the first table gets
    // one zero row.
    const int64_t g = std::max(c, d);
    auto append_rows = [g](std::vector<uint8_t>& table, const EmbeddingTableInfo& info, const EmbeddingRows& rows) {
        const size_t row_bytes = ggml_row_size(info.type, info.hidden);
        const size_t start = table.size();
        table.resize(start + row_bytes * static_cast<size_t>(g), 0);
        if (!rows.data.empty()) {
            std::memcpy(table.data() + start, rows.data.data(), rows.data.size());
        }
    };
    append_rows(token_embed_custom, first, rows1);
    if (second != nullptr) {
        append_rows(token_embed_custom2, *second, rows2);
    }
    // Row numbers continue from the last embedding: after one with 2 rows, a 3-row one takes rows
    // 2 to 4, and old_total is 2.
    const int old_total = num_custom_embeddings;
    num_custom_embeddings += static_cast<int>(g);
    for (int r = old_total; r < num_custom_embeddings; ++r) {
        ids.push_back(vocab + r);
    }
    LOG_DEBUG("embedding '%s' applied: %i token(s), custom embeddings: %i", name.c_str(), (int)g,
              num_custom_embeddings);
    embedding_pos_map[name] = {old_total, num_custom_embeddings};
    return true;
}

// Custom words are resolved while the text is tokenized, so this call may read files and enlarge
// the row tables. Padding comes last and is given the weights too, so that both lists stay the
// same length.
std::pair<std::vector<int>, std::vector<float>> FrozenCLIPEmbedderWithCustomWords::tokenize(std::string text,
                                                                                            size_t max_length,
                                                                                            size_t min_length,
                                                                                            bool padding) {
    WeightedTokenList list;
    list.tokenizer = tokenizer.get();
    list.hook = [this](std::string& word, std::vector<int>& ids) { return resolve_custom_word(word, ids); };
    if (!weighted_tokenize(text, {&list}, true)) {
        return {};
    }
    tokenizer->pad_tokens(list.tokens, &list.weights, nullptr, max_length, min_length, padding);
    return {std::move(list.tokens), std::move(list.weights)};
}

TavrinCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition(int n_threads,
                                                                         const ConditionerParams& params) {
    try {
        if (!ready()) {
            LOG_ERROR("CLIP conditioner has no usable text model");
            return {};
        }
        // Minimum and maximum are both one window, with padding on, so the list comes back as a
        // multiple of 77; empty means that tokenizing failed.
        auto [tokens, weights] = tokenize(params.text, kWindow, kWindow, true);
        if (tokens.empty()) {
            return {};
        }
        return get_learned_condition_common(n_threads, tokens, weights, params.clip_skip, params.width, params.height,
                                            params.zero_out_masked);
    } catch (const std::exception& e) {
        LOG_ERROR("CLIP conditioning failed: %s", e.what());
        return {};
    }
}

// Runs each 77-token window on its own and joins the results along the token dimension. Tokens and
// weights are expected as whole windows, as tokenize makes them with padding; with 154 tokens the
// loop runs twice.
TavrinCondition FrozenCLIPEmbedderWithCustomWords::get_learned_condition_common(int n_threads, std::vector<int>& tokens,
                                                                                std::vector<float>& weights,
                                                                                int clip_skip, int width, int height,
                                                                                bool zero_out_masked) {
    try {
        const int64_t t0 = tavrin::now_ms();
        if (!ready()) {
            LOG_ERROR("CLIP conditioner has no usable text model");
            return {};
        }
        // The windows below cut both lists at the same offsets, so a shorter weight list would be
        // read past its end.
        if (weights.size() != tokens.size()) {
            LOG_ERROR("CLIP conditioner: %zu weights for %zu tokens", weights.size(), tokens.size());
            return {};
        }
        if (clip_skip < 1) {
            clip_skip = default_clip_skip();
        }
        const bool sdxl = is_sdxl_family(version);
        // Taken anew for each request, because load_embedding can resize these vectors and move
        // their storage. Null stands for no custom rows.
        const void* custom1 = token_embed_custom.empty() ? nullptr : token_embed_custom.data();
        const void* custom2 = token_embed_custom2.empty() ? nullptr : token_embed_custom2.data();
        tavrin::Tensor<float> context;
        tavrin::Tensor<float> pooled;
        const size_t chunks = tokens.size() / kWindow;
        for (size_t i = 0; i < chunks; ++i) {
            std::vector<int> chunk(tokens.begin() + (std::ptrdiff_t)(i * kWindow),
                                   tokens.begin() + (std::ptrdiff_t)((i + 1) * kWindow));
            const std::vector<float> chunk_weights(weights.begin() + (std::ptrdiff_t)(i * kWindow),
                                                   weights.begin() + (std::ptrdiff_t)((i + 1) * kWindow));
            // p becomes the position of the first end token, or the last position, 76, if the
            // window has none. It stays 0 outside the SDXL family, where no pooled output is asked
            // for.
            size_t p = 0;
            std::vector<int> chunk2;
            if (sdxl) {
                auto end = std::find(chunk.begin(), chunk.end(), kEndToken);
                p = end == chunk.end() ? kWindow - 1 : std::min<size_t>((size_t)(end - chunk.begin()), kWindow - 1);
                chunk2 = chunk;
                if (end != chunk.end()) {
                    // The second encoder gets 0 as padding where the first has end tokens. With
                    // the end token at index 4, that entry is kept and indices 5 to 76 become 0.
                    std::fill(chunk2.begin() + (end - chunk.begin()) + 1, chunk2.end(), 0);
                }
            }
            const tavrin::Tensor<int> ids({(int64_t)kWindow, 1}, chunk);
            tavrin::Tensor<float> hidden =
                text_model->compute(n_threads, ids, num_custom_embeddings, custom1, p, false, clip_skip, false);
            if (hidden.empty()) {
                return {};
            }
            if (sdxl) {
                const tavrin::Tensor<int> ids2({(int64_t)kWindow, 1}, chunk2);
                tavrin::Tensor<float> hidden2 =
                    text_model2->compute(n_threads, ids2, num_custom_embeddings, custom2, p, false, clip_skip, false);
                if (hidden2.empty()) {
                    return {};
                }
                // Joined along the hidden dimension, so each token carries both encodings: 768 and
                // 1280 values make 2048 with the standard sizes.
                hidden = tavrin::ops::concat(hidden, hidden2, 0);
                // The pooled output needs another run of the same ids with the pooled flag set. It
                // is taken from window 0 alone, and neither the prompt weights nor zero_out_masked
                // touch it.
                if (i == 0) {
                    pooled = text_model2->compute(n_threads, ids2, num_custom_embeddings, custom2, p, true, clip_skip,
                                                  false);
                    if (pooled.empty()) {
                        return {};
                    }
                }
            }
            LOG_DEBUG("computing condition graph completed, taking %lld ms", (long long)(tavrin::now_ms() - t0));
            hidden = apply_token_weights(std::move(hidden), chunk_weights);
            if (hidden.empty()) {
                return {};
            }
            if (zero_out_masked) {
                std::fill(hidden.values().begin(), hidden.values().end(), 0.0f);
            }
            context = context.empty() ? std::move(hidden) : tavrin::ops::concat(context, hidden, 1);
        }

        TavrinCondition condition;
        if (sdxl) {
            if (pooled.empty()) {
                LOG_ERROR("SDXL conditioning needs at least one 77-token window");
                return {};
            }
            // Each of the three pairs below adds two embeddings of 256 values, 1536 in all; with a
            // projection of 1280 the vector holds 2816.
            const int64_t expected = text_model2->model.config.projection_dim + 6 * kSizeEmbeddingDim;
            std::vector<float> vec(pooled.values());
            const float h = static_cast<float>(height);
            const float w = static_cast<float>(width);
            // Height goes before width in each size pair. The zero pair is SDXL's crop corner, set
            // to the top left, between original and target size.
            for (const auto& pair :
                 {std::vector<float>{h, w}, std::vector<float>{0.0f, 0.0f}, std::vector<float>{h, w}}) {
                const std::vector<float> emb = timestep_embedding(pair, kSizeEmbeddingDim);
                vec.insert(vec.end(), emb.begin(), emb.end());
            }
            if ((int64_t)vec.size() != expected) {
                LOG_ERROR("SDXL vector holds %zu values, expected %lld", vec.size(), (long long)expected);
                return {};
            }
            condition.c_vector = tavrin::Tensor<float>::from_values(std::move(vec));
        }
        condition.c_crossattn = std::move(context);
        return condition;
    } catch (const std::exception& e) {
        LOG_ERROR("%s conditioning failed: %s", "CLIP", e.what());
        return {};
    }
}
