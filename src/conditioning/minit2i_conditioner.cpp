/*
 * Encodes a prompt with T5 into a fixed-length hidden state and a text mask. The constructor scans
 * the tensor catalog once, for the encoder's presence and for the network's text width, which
 * sizes the fallback condition. A request then goes from the tokenizer to pad_ids, and the
 * resulting mask serves twice: as the encoder's additive bias and as the condition's vector. A
 * null t5 marks a missing encoder and is tested at the start of a request. Exceptions thrown
 * during a request end as a logged error and an empty condition.
 */
#include "conditioning/minit2i_conditioner.h"

#include <exception>
#include <limits>

#include "core/base/log.h"
#include "core/base/util.h"

MiniT2IConditioner::MiniT2IConditioner(ggml_backend_t backend, const TensorStorageMap& tensor_storage_map,
                                       std::shared_ptr<DeviceResidencyManager> manager,
                                       const TokenizerConfig* tokenizers)
    : tokenizer(false) {
    const std::string mask_token = std::string(kNetworkPrefix) + "mask_token";
    const std::string txt_embedder = std::string(kNetworkPrefix) + "txt_embedder.weight";
    bool present = false;
    int64_t from_embedder = 0;
    int64_t from_mask_token = 0;
    for (const auto& [name, ts] : tensor_storage_map) {
        if (!present && name.find(kT5Search) != std::string::npos) {
            present = true;
        }
        if (name == mask_token && ts.n_dims >= 1 && ts.ne[0] > 0) {
            from_mask_token = ts.ne[0];
        } else if (name == txt_embedder && ts.n_dims == 2 && ts.ne[0] > 0) {
            from_embedder = ts.ne[0];
        }
    }
    // mask_token wins in whatever order the map yields the two names, which is why both widths are
    // collected first. With neither tensor the default of 1024 stays.
    if (from_mask_token > 0) {
        fallback_width = from_mask_token;
    } else if (from_embedder > 0) {
        fallback_width = from_embedder;
    }
    // t5 is still null here. The lambda captures this and reads t5 when called, so it sees the
    // runner made below; get_learned_condition calls it only after its own null test.
    encode = [this](int n_threads, const tavrin::Tensor<int>& ids, const tavrin::Tensor<float>& bias) {
        return t5->compute(n_threads, ids, bias, false);
    };
    if (!present) {
        LOG_WARN("IMPORTANT NOTICE: No MiniT2I T5 text encoder provided, cannot process prompts!");
        return;
    }
    t5 = std::make_shared<T5Runner>(backend, tensor_storage_map, kT5Prefix, false, manager);
    if (tokenizers != nullptr) {
        // The vocabulary size comes from the loaded encoder, so the runner must exist first. When
        // create_t5 yields nothing, the tokenizer built in the initializer list stays in use.
        if (auto file = tokenizers->create_t5(true, false, t5->params.vocab_size)) {
            tokenizer = *file;
        }
    }
}

std::vector<GGMLRunner*> MiniT2IConditioner::owned_runners() {
    if (t5 == nullptr) {
        return {};
    }
    return {t5.get()};
}

void MiniT2IConditioner::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors) {
    if (t5 != nullptr) {
        t5->get_param_tensors(tensors);
    }
}

void MiniT2IConditioner::get_param_tensors_without_clip(std::map<std::string, ggml_tensor*>& tensors) {
    get_param_tensors(tensors);
}

MiniT2IConditioner::Tokens MiniT2IConditioner::pad_ids(std::vector<int> ids) const {
    if (ids.size() > max_length) {
        ids.resize(max_length);
    }
    Tokens out;
    // The mask is sized from the cut ids before they are moved and padded. With max_length 256,
    // three ids give 3 ones and 253 zeros, while 300 ids are cut to 256 and leave no zeros.
    out.mask.assign(ids.size(), 1.0f);
    out.ids = std::move(ids);
    out.ids.resize(max_length, 0);
    out.mask.resize(max_length, 0.0f);
    return out;
}

TavrinCondition MiniT2IConditioner::fallback_condition() const {
    TavrinCondition condition;
    condition.c_crossattn = tavrin::Tensor<float>({fallback_width, (int64_t)max_length});
    condition.c_vector = tavrin::Tensor<float>({(int64_t)max_length});
    return condition;
}

TavrinCondition MiniT2IConditioner::get_learned_condition(int n_threads, const ConditionerParams& params) {
    try {
        if (t5 == nullptr) {
            if (params.text.empty()) {
                return fallback_condition();
            }
            LOG_ERROR("MiniT2I: the prompt needs the T5 text encoder (weights under \"%s.\"), which is not loaded",
                      kT5Prefix);
            return {};
        }
        std::vector<int> ids;
        std::string error;
        if (!tokenizer.encode(params.text, ids, nullptr, &error)) {
            LOG_ERROR("MiniT2I: the prompt cannot be tokenized: %s", error.c_str());
            return {};
        }
        // Without any id every key of the encoder is masked and its softmax has nothing to weigh.
        if (ids.empty()) {
            return fallback_condition();
        }
        Tokens tokens = pad_ids(std::move(ids));
        std::vector<float> bias(max_length);
        for (size_t i = 0; i < max_length; ++i) {
            // A softmax turns an added minus infinity into weight 0, so padding receives no
            // attention, while adding 0 leaves the scores of real ids unchanged.
            bias[i] = tokens.mask[i] > 0.0f ? 0.0f : -std::numeric_limits<float>::infinity();
        }
        tavrin::Tensor<float> hidden =
            encode(n_threads, tavrin::Tensor<int>({(int64_t)max_length}, std::move(tokens.ids)),
                   tavrin::Tensor<float>({(int64_t)max_length}, std::move(bias)));
        if (hidden.empty()) {
            LOG_ERROR("MiniT2I: the T5 encoder gave no output for the prompt");
            return {};
        }
        TavrinCondition condition;
        condition.c_crossattn = std::move(hidden);
        condition.c_vector = tavrin::Tensor<float>({(int64_t)max_length}, std::move(tokens.mask));
        return condition;
    } catch (const std::exception& e) {
        LOG_ERROR("MiniT2I conditioning failed: %s", e.what());
        return {};
    }
}
