// Format dispatch: which reader a path goes to, and how a reader's records enter the loader.
#include <nlohmann/json.hpp>

#include <cstring>
#include <fstream>

#include "core/base/log.h"
#include "core/base/files.h"
#include "core/base/util.h"
#include "model_io/gguf_io.h"
#include "model_io/model_loader.h"
#include "model_version/model_version_traits.h"
#include "model_io/safetensors_io.h"
#include "model_io/torch_checkpoint.h"

namespace {

const char* const kDiffusionModule = "model.diffusion_model.";

// A JSON file of at most 1 MiB (a model index is a few kilobytes), or a discarded value when it is
// missing or unreadable.
nlohmann::json read_small_json(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        return nlohmann::json::value_t::discarded;
    }
    std::string text;
    text.resize(1u << 20);
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    return nlohmann::json::parse(text, nullptr, false);
}

// The "_class_name" of such a file, "" when it has none.
std::string json_class_name(const nlohmann::json& doc) {
    if (!doc.is_object() || !doc.contains("_class_name") || !doc["_class_name"].is_string()) {
        return {};
    }
    return doc["_class_name"].get<std::string>();
}

// The record's name in the catalog. A file given for another diffusion network (the high-noise
// expert, the unconditional model, a motion module) may have been cut out of a whole checkpoint and
// still carry the main network's prefix: its names move under the file's own prefix instead of
// keeping both, which would leave that network without weights.
std::string catalog_name(const std::string& stored, const std::string& prefix) {
    if (tavrin::starts_with(stored, prefix)) {
        return stored;
    }
    const bool other_diffusion_network = tavrin::starts_with(prefix, "model.") && prefix != kDiffusionModule;
    if (other_diffusion_network && tavrin::starts_with(stored, kDiffusionModule)) {
        return prefix + stored.substr(std::strlen(kDiffusionModule));
    }
    return prefix + stored;
}

}  // namespace

bool ModelLoader::add_reader_records(const std::string& path, const std::string& prefix,
                                     std::vector<TensorStorage>& records) {
    const uint64_t index = add_file_path(path);
    for (TensorStorage& ts : records) {
        ts.name = catalog_name(ts.name, prefix);
        ts.file_index = index;
        if (!catalog_.insert({ts.name, ts}).second) {
            LOG_ERROR("duplicate tensor in model source: %s", ts.name.c_str());
            return false;
        }
    }
    return true;
}

bool ModelLoader::parse_file(const std::string& path, const std::string& prefix) {
    // Readers report malformed files by returning false; anything thrown below (an allocation
    // failure, a file-system error) still ends as a refused source, never as an escaped exception.
    try {
        return parse_source(path, prefix);
    } catch (const std::exception& e) {
        LOG_ERROR("invalid model source '%s': %s", path.c_str(), e.what());
        return false;
    }
}

bool ModelLoader::parse_source(const std::string& path, const std::string& prefix) {
    FileStamp stamp;
    if (!read_file_stamp(path, stamp)) {
        return false;
    }
    source_stamps_.push_back(stamp);
    if (tavrin::is_directory(path)) {
        const std::string model_index = tavrin::path_join(path, "model_index.json");
        const std::string modular_index = tavrin::path_join(path, "modular_model_index.json");
        // A modular pipeline names its components (often in other repositories) without holding
        // one model's weights; its folders are given one option each.
        if (!tavrin::file_exists(model_index) && tavrin::file_exists(modular_index)) {
            const std::string pipeline = json_class_name(read_small_json(modular_index));
            LOG_ERROR(
                "%s is a diffusers modular pipeline (%s, modular_model_index.json), which is not read as one "
                "model: give its transformer/ folder as --diffusion-model and the text encoder and autoencoder "
                "folders with their own options",
                path.c_str(), pipeline.empty() ? "no class named" : pipeline.c_str());
            return false;
        }
        const std::string unet = tavrin::path_join(path, "unet/diffusion_pytorch_model.safetensors");
        const std::string root_index = tavrin::path_join(path, "model.safetensors.index.json");
        // One diffusers model saved on its own (a ControlNetModel folder: config.json beside the
        // weights), whose names carry no component prefix; or one transformers model in a single
        // file (a pipeline's text_encoder/ saved by save_pretrained; a sharded one has its root
        // index).
        if (!tavrin::file_exists(model_index) && !tavrin::file_exists(unet)) {
            for (const char* name :
                 {"diffusion_pytorch_model.safetensors", "diffusion_pytorch_model.safetensors.index.json"}) {
                const std::string weights = tavrin::path_join(path, name);
                if (tavrin::file_exists(weights)) {
                    LOG_INFO("load %s as one diffusers model", path.c_str());
                    // The numbers of its config.json, for networks whose files do not tell them.
                    const nlohmann::json config = read_small_json(tavrin::path_join(path, "config.json"));
                    if (config.is_object()) {
                        for (const auto& [key, value] : config.items()) {
                            if (value.is_number()) {
                                metadata_[prefix + "config.json:" + key] = value.dump();
                            }
                        }
                    }
                    return parse_source(weights, prefix);
                }
            }
            const std::string transformers = tavrin::path_join(path, "model.safetensors");
            if (!tavrin::file_exists(root_index) && tavrin::file_exists(transformers)) {
                LOG_INFO("load %s as one transformers model", path.c_str());
                return parse_source(transformers, prefix);
            }
            // A model's config.json without the weights saved beside it (a copied transformer/
            // folder missing its safetensors), not a pipeline without its UNet.
            if (!tavrin::file_exists(root_index) && tavrin::file_exists(tavrin::path_join(path, "config.json"))) {
                LOG_ERROR(
                    "%s holds the config.json of one model but not its weights: no "
                    "diffusion_pytorch_model.safetensors, model.safetensors or shard index beside it",
                    path.c_str());
                return false;
            }
        }
        if (tavrin::file_exists(model_index) || tavrin::file_exists(unet) || !tavrin::file_exists(root_index)) {
            LOG_INFO("load %s using diffusers format", path.c_str());
            return init_from_diffusers_file(path, prefix);
        }
        LOG_INFO("load %s using root safetensors index", path.c_str());
        return parse_source(root_index, prefix);
    }
    if (!tavrin::file_exists(path)) {
        // Not a regular file (a FIFO would block the content tests): nothing to read.
        LOG_WARN("file %s not found", path.c_str());
        return false;
    }
    if (is_gguf_file(path)) {
        LOG_INFO("load %s using gguf format", path.c_str());
        return init_from_gguf_file(path, prefix);
    }
    if (tavrin::ends_with(path, ".json")) {
        LOG_INFO("load %s using safetensors index format", path.c_str());
        return init_from_safetensors_index_file(path, prefix);
    }
    if (is_safetensors_file(path)) {
        LOG_INFO("load %s using safetensors format", path.c_str());
        return init_from_safetensors_file(path, prefix);
    }
    if (is_torch_zip_file(path)) {
        LOG_INFO("load %s using torch zip format", path.c_str());
        return init_from_torch_zip_file(path, prefix);
    }
    if (init_from_torch_legacy_file(path, prefix)) {
        LOG_INFO("load %s using torch legacy format", path.c_str());
        return true;
    }
    if (tavrin::file_exists(path)) {
        LOG_WARN("unknown format %s", path.c_str());
    } else {
        LOG_WARN("file %s not found", path.c_str());
    }
    return false;
}

bool ModelLoader::init_from_gguf_file(const std::string& path, const std::string& prefix) {
    LOG_VERBOSE("init from '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_gguf_tensors(path, records, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return add_reader_records(path, prefix, records);
}

bool ModelLoader::init_from_safetensors_file(const std::string& path, const std::string& prefix) {
    LOG_VERBOSE("init from '%s', prefix = '%s'", path.c_str(), prefix.c_str());
    std::set<std::string>& names = shard_tensor_names_[path];
    // Each file's metadata is read on its own and merged: several shards or components add up,
    // a later file's value winning for the same key.
    std::map<std::string, std::string> file_metadata;
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_safetensors_file(path, records, &error, &file_metadata, &names)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    for (auto& [key, value] : file_metadata) {
        metadata_[key] = value;
    }
    return add_reader_records(path, prefix, records);
}

bool ModelLoader::init_from_torch_zip_file(const std::string& path, const std::string& prefix) {
    LOG_VERBOSE("init from '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_torch_zip_file(path, records, &error)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    return add_reader_records(path, prefix, records);
}

bool ModelLoader::init_from_torch_legacy_file(const std::string& path, const std::string& prefix) {
    LOG_VERBOSE("init from torch legacy '%s'", path.c_str());
    std::vector<TensorStorage> records;
    std::string error;
    if (!read_torch_legacy_file(path, records, &error)) {
        if (!error.empty() && (tavrin::ends_with(path, ".pt") || tavrin::ends_with(path, ".pth"))) {
            LOG_WARN("%s", error.c_str());
        }
        return false;
    }
    return add_reader_records(path, prefix, records);
}

namespace {

// The "_class_name" and components of a diffusers folder's model_index.json ("" and empty when the
// file is missing or unreadable).
struct ModelIndex {
    std::string pipeline;
    std::map<std::string, std::string> components;  // component -> its class
};

ModelIndex read_model_index(const std::string& dir) {
    ModelIndex index;
    const nlohmann::json doc = read_small_json(tavrin::path_join(dir, "model_index.json"));
    if (!doc.is_object()) {
        return index;
    }
    index.pipeline = json_class_name(doc);
    for (const auto& [key, value] : doc.items()) {
        if (!key.empty() && key[0] != '_' && value.is_array() && value.size() == 2 && value[1].is_string()) {
            index.components[key] = value[1].get<std::string>();
        }
    }
    return index;
}

// The weights of one component folder: its single file or its shard index, "" when it has neither.
std::string component_weights(const std::string& dir, const std::string& component) {
    for (const char* name : {"diffusion_pytorch_model.safetensors", "diffusion_pytorch_model.safetensors.index.json",
                             "model.safetensors", "model.safetensors.index.json"}) {
        const std::string path = tavrin::path_join(tavrin::path_join(dir, component), name);
        if (tavrin::file_exists(path)) {
            return path;
        }
    }
    return {};
}

}  // namespace

bool ModelLoader::init_from_wan_diffusers_folder(const std::string& dir, const std::string& prefix,
                                                 const std::string& pipeline,
                                                 const std::map<std::string, std::string>& components) {
    struct Component {
        const char* name;
        const char* prefix;
        const char* expected_class;  // null: any
        bool required;
    };
    static const Component kComponents[] = {
        {"transformer", "transformer.", nullptr, true},
        {"vae", "vae.", "AutoencoderKLWan", true},
        {"text_encoder", "te3.", "UMT5EncoderModel", true},
        {"image_encoder", "clip_vision.", nullptr, false},
    };
    if (components.count("transformer_2") != 0 && component_weights(dir, "transformer_2") != "") {
        LOG_ERROR(
            "%s: %s with a second transformer (transformer_2, the Wan 2.2 experts) is not read from a "
            "diffusers folder; give the experts as single files",
            dir.c_str(), pipeline.c_str());
        return false;
    }
    // Every component is checked before any weight is read, so a bad folder leaves nothing loaded.
    for (const Component& c : kComponents) {
        const auto listed = components.find(c.name);
        if (listed != components.end() && c.expected_class != nullptr && listed->second != c.expected_class) {
            LOG_ERROR("%s: the %s component is a %s; %s needs a %s", dir.c_str(), c.name, listed->second.c_str(),
                      pipeline.c_str(), c.expected_class);
            return false;
        }
    }
    std::vector<std::pair<std::string, std::string>> plan;  // (weights, prefix)
    for (const Component& c : kComponents) {
        const auto listed = components.find(c.name);
        const bool wanted = c.required || (listed != components.end() && !listed->second.empty());
        const std::string weights = component_weights(dir, c.name);
        if (weights.empty()) {
            if (wanted) {
                LOG_ERROR("%s: the %s component of %s has no weights in %s/", dir.c_str(), c.name, pipeline.c_str(),
                          c.name);
                return false;
            }
            continue;
        }
        plan.emplace_back(weights, prefix + c.prefix);
    }
    for (const auto& [weights, component_prefix] : plan) {
        if (!parse_source(weights, component_prefix)) {
            return false;
        }
    }
    return true;
}

bool ModelLoader::init_from_flux2_diffusers_folder(const std::string& dir, const std::string& prefix,
                                                   const std::string& pipeline,
                                                   const std::map<std::string, std::string>& components) {
    // Flux2Pipeline's text encoder is Mistral Small 3.2, Flux2KleinPipeline's a Qwen3; the pipeline
    // class also tells the two transformers apart, which their shapes alone do not for every size.
    const bool klein = pipeline == "Flux2KleinPipeline";
    struct Component {
        const char* name;
        const char* prefix;
        const char* expected_class;
    };
    const Component kComponents[] = {
        {"transformer", "transformer.", "Flux2Transformer2DModel"},
        {"vae", "vae.", "AutoencoderKLFlux2"},
        {"text_encoder", "text_encoders.llm.", klein ? "Qwen3ForCausalLM" : "Mistral3ForConditionalGeneration"},
    };
    // Every component is checked before any weight is read, so a bad folder leaves nothing loaded.
    std::vector<std::pair<std::string, std::string>> plan;  // (weights, prefix)
    for (const Component& c : kComponents) {
        const auto listed = components.find(c.name);
        if (listed != components.end() && listed->second != c.expected_class) {
            LOG_ERROR("%s: the %s component is a %s; %s needs a %s", dir.c_str(), c.name, listed->second.c_str(),
                      pipeline.c_str(), c.expected_class);
            return false;
        }
        const std::string weights = component_weights(dir, c.name);
        if (weights.empty()) {
            LOG_ERROR("%s: the %s component of %s has no weights in %s/", dir.c_str(), c.name, pipeline.c_str(),
                      c.name);
            return false;
        }
        plan.emplace_back(weights, prefix + c.prefix);
    }
    for (const auto& [weights, component_prefix] : plan) {
        if (!parse_source(weights, component_prefix)) {
            return false;
        }
    }
    metadata_["diffusers_pipeline"] = pipeline;
    return true;
}

bool ModelLoader::init_from_diffusers_file(const std::string& dir, const std::string& prefix) {
    const ModelIndex index = read_model_index(dir);
    if (tavrin::starts_with(index.pipeline, "Wan")) {
        return init_from_wan_diffusers_folder(dir, prefix, index.pipeline, index.components);
    }
    // The pipeline classes the version rows name are the Flux.2 folders (their components below).
    if (version_known(version_of_diffusers_pipeline(index.pipeline))) {
        return init_from_flux2_diffusers_folder(dir, prefix, index.pipeline, index.components);
    }
    struct Component {
        const char* file;
        const char* prefix;
        bool required;
    };
    static const Component kComponents[] = {
        {"unet/diffusion_pytorch_model.safetensors", "unet.", true},
        {"vae/diffusion_pytorch_model.safetensors", "vae.", false},
        {"text_encoder/model.safetensors", "te.", false},
        {"text_encoder_2/model.safetensors", "te.1.", false},
    };
    for (const Component& c : kComponents) {
        const std::string path = tavrin::path_join(dir, c.file);
        if (!c.required && !tavrin::file_exists(path)) {
            continue;
        }
        if (!parse_source(path, prefix + c.prefix)) {
            return false;
        }
    }
    return true;
}

bool ModelLoader::init_from_safetensors_index_file(const std::string& index, const std::string& prefix) {
    LOG_VERBOSE("init from safetensors index '%s', prefix = '%s'", index.c_str(), prefix.c_str());
    std::vector<std::string> shards;
    std::vector<std::pair<std::string, std::string>> weight_map;
    std::string error;
    if (!read_safetensors_index_file(index, shards, &error, &weight_map)) {
        LOG_ERROR("%s", error.c_str());
        return false;
    }
    for (const std::string& shard : shards) {
        FileStamp stamp;
        if (!read_file_stamp(shard, stamp)) {
            return false;
        }
        source_stamps_.push_back(stamp);
        if (!tavrin::file_exists(shard)) {
            LOG_ERROR("failed to open '%s'", shard.c_str());
            return false;
        }
        LOG_INFO("load %s using safetensors format", shard.c_str());
        if (!init_from_safetensors_file(shard, prefix)) {
            return false;
        }
    }
    // Every tensor the index declares must be in the shard it names (the shards were read under
    // the same resolved paths).
    for (const auto& [tensor, shard] : weight_map) {
        auto names = shard_tensor_names_.find(shard);
        if (names == shard_tensor_names_.end() || names->second.count(tensor) == 0) {
            LOG_ERROR("safetensors index tensor '%s' is missing from its declared shard", tensor.c_str());
            return false;
        }
    }
    return true;
}
