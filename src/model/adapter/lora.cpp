/*
 * Loads the tensors of one LoRA file and turns them into differences for the model's weights.
 * init_params comes first: it registers the factors with the model manager and copies the alphas
 * and scales to the host. apply then builds a graph that adds the differences into the weights,
 * while get_weight_diff also serves callers that build run-time graphs one weight at a time. For
 * each weight the kinds of difference are tried in turn, their parts joined along the output
 * dimension, and the result fitted to the weight's shape. The sets of applied, skipped and
 * incompatible names are filled along the way and feed the final statistics.
 */
#include "model/adapter/lora.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <utility>

#include "core/graph/ggml_extend.h"
#include "core/backend/ggml_extend_backend.h"
#include "core/tensor/ggml_tensor_utils.h"
#include "core/base/log.h"
#include "ggml-cpu.h"
#include "model/adapter/lora_ops.h"
#include "model_version/model_version_traits.h"
#include "name_conversion/name_conversion.h"

namespace {

// A string shorter than the suffix is ruled out first, because the subtraction is unsigned and
// compare would throw on a position past the end.
bool ends_with(const std::string& s, const std::string& suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Names one part of a fused weight: part 0 is the weight's own name, later parts append their
// number, so "a.weight" is followed by "a.weight.1" and "a.weight.2".
std::string part_key(const std::string& weight_name, int part) {
    return part == 0 ? weight_name : weight_name + "." + std::to_string(part);
}

// Types the differences can be computed from (everything is cast to F32 first).
bool usable_factor_type(ggml_type type) {
    return type == GGML_TYPE_F32 || type == GGML_TYPE_F16 || type == GGML_TYPE_BF16 || ggml_is_quantized(type);
}

// The extent of the weight's output dimension: its last dimension of more than one element.
int64_t weight_out_extent(const ggml_tensor* w) {
    // A weight of [640, 320, 1, 1] gives 320. Trailing ones do not count, so [640, 1, 1, 1] is
    // one-dimensional here and gives 640; fit_to_weight has a second test for that case.
    return w->ne[ggml_n_dims(w) - 1];
}

// Null when there is no manager or when it is of another class; callers test for it.
ModelManager* as_model_manager(const std::shared_ptr<DeviceResidencyManager>& m) {
    return dynamic_cast<ModelManager*>(m.get());
}

}  // namespace

LoraModel::LoraModel(std::string id, ggml_backend_t runtime_backend, ggml_backend_t params_backend_,
                     std::shared_ptr<DeviceResidencyManager> manager_, uint64_t file_id_, TavrinVersion version_,
                     ModelManager::ResidencyMode residency_, bool params_follow_compute_)
    : GGMLRunner(runtime_backend, manager_),
      lora_id(std::move(id)),
      params_backend(params_backend_),
      file_id(file_id_),
      version(version_),
      residency(residency_),
      params_follow_compute(params_follow_compute_) {
    ModelManager* mm = as_model_manager(manager_);
    // A constructor cannot report failure, so a file id of 0, an unsuitable manager or a file
    // without a revision is only recorded here, and init_params refuses to load later.
    source_missing = file_id == 0 || mm == nullptr || mm->loader.file_revision(file_id) == 0;
    if (!source_missing) {
        file_path = mm->loader.file_path(file_id);
    }
}

LoraModel::~LoraModel() {
    // The runner's graphs must end before the tensors are unregistered, because release_registered
    // asserts that the manager lets go of them.
    runner_end();
    release_registered();
}

void LoraModel::release_registered() {
    if (registered_params.empty()) {
        return;
    }
    // If the manager is already gone, only the list is cleared. The unregistering call sits inside
    // GGML_ASSERT, which ggml evaluates in release builds too, so it must not be moved into a
    // check that can be compiled out.
    if (auto m = manager()) {
        // The LoRA's tensors are never pinned outside its own graphs, which have ended here.
        GGML_ASSERT(static_cast<ModelManager*>(m.get())->unregister_param_tensors(registered_params) &&
                    "manager->unregister_param_tensors(registered_params)");
    }
    registered_params.clear();
}

// ---------------------------------------------------------------------------------------------
// Loading

bool LoraModel::init_params(int n_threads, const std::function<bool(const std::string&)>& filter) {
    // Loading reads the metadata alpha, notes the tensors with swapped halves, sorts the records
    // into scalars and factors, reads the scalars to the host and registers the factors with the
    // manager. False means that the LoRA is not fully usable.
    auto m = manager();
    ModelManager* mm = as_model_manager(m);
    // Loading is allowed only into an empty object. An attempt that failed after filling one of
    // these maps therefore needs unload before the next try.
    if (mm == nullptr || source_missing || !registered_params.empty() || !lora_tensors.empty() ||
        !scalar_values.empty()) {
        return false;
    }
    mm->n_threads = n_threads;
    mm->loader.set_n_threads(n_threads);
    // A negative value stands for "no alpha in the metadata", which is why a negative number in
    // the file is refused below.
    metadata_alpha = -1.0f;

    const std::map<std::string, std::string> metadata = mm->loader.file_metadata(file_id);
    if (auto it = metadata.find("alpha"); it != metadata.end()) {
        const char* text = it->second.c_str();
        char* end = nullptr;
        errno = 0;
        const float value = std::strtof(text, &end);
        // The whole text must be one number: "8" is taken, while "", "8x", "nan" and values out of
        // float range end the load.
        if (it->second.empty() || end != text + it->second.size() || errno == ERANGE || !std::isfinite(value) ||
            value < 0.0f) {
            LOG_ERROR("invalid LoRA alpha metadata '%s' in '%s'", it->second.c_str(), file_path.c_str());
            return false;
        }
        metadata_alpha = value;
        LOG_VERBOSE("LoRA '%s' uses metadata alpha %.6g when tensor alpha/scale is absent", file_path.c_str(),
                    static_cast<double>(value));
    }

    if (version_traits(version).lora_ff_halves_swapped) {
        for (const auto& [name, ts] : mm->loader.file_tensors(file_id)) {
            (void)ts;
            // The suffix is tested on the name converted with VERSION_COUNT, but the entry is
            // stored under the name converted for this model version, because lora_diff looks the
            // set up by its own up-factor key.
            if (ends_with(convert_tensor_name(name, VERSION_COUNT), ".ff.net.0.proj.weight.lora_up")) {
                swapped_half_tensors.insert(convert_tensor_name(name, version));
            }
        }
    }

    std::map<std::string, ggml_tensor*> weights;
    std::map<std::string, const TensorStorage*> scalar_records;
    // scalar_records keeps pointers into this map, so it has to live until the scalars have been
    // read.
    const OrderedMap<std::string, TensorStorage> records = mm->loader.file_tensors(file_id, version);
    for (const auto& [name, ts] : records) {
        // A filtered record enters none of the maps, so it is also absent from the totals that
        // stats reports.
        if (filter && !filter(name)) {
            continue;
        }
        int64_t n = 1;
        for (int64_t e : ts.ne) {
            n *= e;
        }
        // Only single-element records count as scalars. One that is named ".alpha" but holds
        // several values falls through and is treated like any other tensor.
        if (n == 1 && (ends_with(name, ".alpha") || ends_with(name, ".scale"))) {
            scalar_records[name] = &ts;
            continue;
        }
        // ggml tensors have four dimensions, so a fifth extent other than 1 cannot be represented.
        // Such names are kept in unusable_tensors, where they count towards both the total and the
        // skipped.
        if (ts.n_dims > GGML_MAX_DIMS || ts.ne[4] != 1) {
            LOG_ERROR("LoRA tensor '%s' in '%s' has %d dimensions (at most %d are supported); skipping it",
                      name.c_str(), file_path.c_str(), ts.n_dims, GGML_MAX_DIMS);
            unusable_tensors.insert(name);
            continue;
        }
        // A target type set on the record takes precedence over the stored type, and the check
        // below applies to the type the tensor will really have in memory.
        const ggml_type type = ts.target_type != TAVRIN_GGML_TYPE_NONE ? ts.target_type : ts.type;
        if (!usable_factor_type(type) || ts.encoding != ENCODING_PLAIN) {
            LOG_ERROR("LoRA tensor '%s' in '%s' has the unusable type %s; skipping it", name.c_str(), file_path.c_str(),
                      ggml_type_name(type));
            unusable_tensors.insert(name);
            continue;
        }
        ggml_tensor* t = ggml_new_tensor(get_params_ctx(), type, std::max(ts.n_dims, 1), ts.ne);
        ggml_set_name(t, name.c_str());
        weights[name] = t;
        lora_tensors[name] = t;
        // The file's own rank is kept because ggml does not record it: a factor of [768, 1] looks
        // one-dimensional to ggml_n_dims, yet its last stored dimension is the one out_extent
        // needs.
        stored_dims[name] = std::max(ts.n_dims, 1);
    }
    mark_params_changed();

    if (!scalar_records.empty()) {
        // The context holds tensor descriptions only (no_alloc is true), with 64 spare bytes for
        // each; the data goes into the CPU buffer allocated below.
        ggml_init_params ip = {scalar_records.size() * (ggml_tensor_overhead() + 64), nullptr, true};
        ggml_context_ptr scalar_ctx(ggml_init(ip));
        std::map<std::string, ggml_tensor*> scalars;
        std::set<std::string> names;
        for (const auto& [name, ts] : scalar_records) {
            scalars[name] = ggml_new_tensor_1d(scalar_ctx.get(), GGML_TYPE_F32, 1);
            names.insert(name);
        }
        ggml_backend_buffer_ptr buffer(
            ggml_backend_alloc_ctx_tensors_from_buft(scalar_ctx.get(), ggml_backend_cpu_buffer_type()));
        if (!buffer) {
            LOG_ERROR("cannot allocate the scalars of LoRA '%s'", file_path.c_str());
            return false;
        }
        // The names set asks for the scalars alone, and the callback gives each its one-element
        // F32 destination. Any other record would get a null destination without stopping the
        // load.
        const auto callback = [&scalars](const TensorStorage& ts, ggml_tensor** dst) {
            auto it = scalars.find(ts.name);
            *dst = it != scalars.end() ? it->second : nullptr;
            return true;
        };
        if (!tavrin::loader_access::load_file_tensors(mm->loader, file_id, version, callback, names, false)) {
            LOG_ERROR("cannot read the scalars of LoRA '%s'", file_path.c_str());
            return false;
        }
        for (const auto& [name, t] : scalars) {
            float value = 0.0f;
            // The values are copied out because the context and its buffer are released at the end
            // of this block.
            ggml_backend_tensor_get(t, &value, 0, sizeof(value));
            scalar_values[name] = value;  // a non-finite value skips its weight where it is used
        }
    }

    // A file that holds nothing but scalars has nothing to register. The list of registered
    // tensors is filled only after success, so release_registered never tries to unregister
    // tensors that the manager did not take.
    if (!weights.empty()) {
        if (!mm->register_param_tensors(COMPONENT_LORA, weights, residency, get_runtime_backend(), params_backend,
                                        nullptr, false, params_follow_compute, nullptr, file_id, version)) {
            return false;
        }
        for (const auto& [name, t] : weights) {
            registered_params.push_back(t);
        }
    }
    bool all = true;
    // Goes through all the tensors even after one has failed, so each valid one is marked. On a
    // false result they stay registered until unload or the destructor releases them.
    for (ggml_tensor* t : registered_params) {
        if (ModelManager::TensorState* s = mm->state_of(t)) {
            if (mm->validate_tensor(*s)) {
                s->validated = true;
            } else {
                all = false;
            }
        }
    }
    return all;
}

// The order matters: graphs end first, then the manager gives up the tensors, and only then is the
// context that owns them reset. The maps hold pointers into that context and are emptied right
// after. Clearing names_mapped lets the next load have its names mapped again.
void LoraModel::unload() {
    runner_end();
    release_registered();
    reset_params_ctx();
    lora_tensors.clear();
    scalar_values.clear();
    stored_dims.clear();
    unusable_tensors.clear();
    weight_write_back.clear();
    applied_lora_tensors.clear();
    swapped_half_tensors.clear();
    skipped_lora_tensors.clear();
    incompatible_weights.clear();
    metadata_alpha = -1.0f;
    names_mapped = false;
}

// ---------------------------------------------------------------------------------------------
// Fused and split names

namespace {

// Applies `rename` to every key of the map; a new name that is taken replaces the old holder.
template <typename Map>
void rename_keys(Map& map, const std::function<std::string(const std::string&)>& rename) {
    // Filling a second map keeps a key that has just been renamed from being visited and renamed
    // once more.
    Map renamed;
    for (auto& [name, value] : map) {
        renamed[rename(name)] = value;
    }
    map = std::move(renamed);
}

}  // namespace

// Moves LoRA names for separate layers onto the fused weights this model has, using the part
// numbers of part_key. It takes effect once per load; later calls return at once, so the names of
// the first model seen decide the mapping.
void LoraModel::map_fused_tensor_names(const std::set<std::string>& model_tensor_names) {
    if (names_mapped) {
        return;
    }
    names_mapped = true;
    std::vector<std::function<std::string(const std::string&)>> rules;

    // Layer 0 serves as the probe: if the model holds its attention input projection as one fused
    // weight, the rule is applied to all layers of this encoder.
    if (model_tensor_names.count(
            "cond_stage_model.1.transformer.text_model.encoder.layers.0.self_attn.in_proj.weight")) {
        rules.emplace_back([](const std::string& name) {
            if (name.find("cond_stage_model.1.transformer.text_model.encoder.layers") == std::string::npos) {
                return name;
            }
            // Query, key and value become parts 0, 1 and 2, the order in which join_parts stacks
            // them. So a name ending in "self_attn.k_proj.weight.lora_up" ends in
            // "self_attn.in_proj.weight.1.lora_up" afterwards.
            static const std::pair<const char*, const char*> table[] = {
                {"self_attn.q_proj.weight", "self_attn.in_proj.weight"},
                {"self_attn.q_proj.bias", "self_attn.in_proj.bias"},
                {"self_attn.k_proj.weight", "self_attn.in_proj.weight.1"},
                {"self_attn.k_proj.bias", "self_attn.in_proj.bias.1"},
                {"self_attn.v_proj.weight", "self_attn.in_proj.weight.2"},
                {"self_attn.v_proj.bias", "self_attn.in_proj.bias.2"},
            };
            std::string out = name;
            for (const auto& [find, replace] : table) {
                const size_t pos = out.find(find);
                if (pos != std::string::npos) {
                    out.replace(pos, std::string(find).size(), replace);
                }
            }
            return out;
        });
    }
    rules.emplace_back([&model_tensor_names](const std::string& name) {
        const std::string head = "lora.model.diffusion_model.transformer_blocks.";
        if (name.rfind(head, 0) != 0) {
            return name;
        }
        // The gate layer becomes part 0 and the projection part 1 of the fused "gate_up" weight.
        // For block 0, "img_mlp.gate_layer.weight.lora_up" turns into
        // "img_mlp.gate_up.weight.lora_up" and "img_mlp.proj.weight.lora_up" into
        // "img_mlp.gate_up.weight.1.lora_up".
        std::string match = ".img_mlp.gate_layer.weight.";
        size_t pos = name.find(match);
        bool gate = true;
        if (pos == std::string::npos) {
            match = ".img_mlp.proj.weight.";
            pos = name.find(match);
            gate = false;
        }
        if (pos == std::string::npos) {
            return name;
        }
        // The 5 skips "lora.", because the model's own names do not carry that prefix. If the
        // model has no such fused weight, the name stays as it is.
        const std::string candidate = name.substr(5, pos - 5) + ".img_mlp.gate_up.weight";
        if (model_tensor_names.count(candidate) == 0) {
            return name;
        }
        const std::string rest = name.substr(pos + match.size());
        return "lora." + candidate + (gate ? "." : ".1.") + rest;
    });

    // The three maps must go through the same rules, or a factor would lose its alpha or its
    // stored rank, both of which are looked up by a key built from the same weight name.
    for (const auto& rule : rules) {
        rename_keys(lora_tensors, rule);
        rename_keys(scalar_values, rule);
        rename_keys(stored_dims, rule);
    }
}

// ---------------------------------------------------------------------------------------------
// Weight differences

ggml_tensor* LoraModel::find(const std::string& name) const {
    auto it = lora_tensors.find(name);
    return it != lora_tensors.end() ? it->second : nullptr;
}

// A name without an entry counts as one-dimensional.
int32_t LoraModel::stored_rank(const std::string& name) const {
    auto it = stored_dims.find(name);
    return it != stored_dims.end() ? it->second : 1;
}

int64_t LoraModel::out_extent(const std::string& name, const ggml_tensor* t) const {
    // Takes the last dimension as stored, even when its extent is 1: a down factor of [768, 1]
    // gives rank 1, where ggml_n_dims would see one dimension and lead to 768.
    return t->ne[std::clamp(stored_rank(name), 1, GGML_MAX_DIMS) - 1];
}

ggml_tensor* LoraModel::f32(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* t) {
    return t->type == GGML_TYPE_F32 ? t : ggml_ext_cast_f32(ctx, backend, t);
}

// Flattens a factor to [everything else, last stored dimension] in F32, so that linear and
// convolution factors multiply alike: a 4-D factor of [3, 3, 320, 16] becomes [2880, 16]. The
// reshape needs contiguous data, hence the step before it.
ggml_tensor* LoraModel::matrix(ggml_context* ctx, ggml_backend_t backend, ggml_tensor* t, const std::string& name) {
    const int64_t out = out_extent(name, t);
    return ggml_reshape_2d(ctx, ggml_ext_cont(ctx, f32(ctx, backend, t)), ggml_nelements(t) / out, out);
}

// Marks the given tensors as skipped and bars the weight from further attempts through
// incompatible_weights. The warning appears only when the weight is first barred, however many
// graphs are built.
void LoraModel::skip(const std::string& weight_name, const std::vector<std::string>& names, const std::string& why) {
    for (const std::string& n : names) {
        skipped_lora_tensors.insert(n);
    }
    if (incompatible_weights.insert(weight_name).second) {
        LOG_WARN("skip incompatible LoRA tensor |%s|: %s", weight_name.c_str(), why.c_str());
    }
}

// Stacks the parts along the output dimension: three parts of [1280, 1280] give [1280, 3840]. An
// empty list returns null without barring the weight, which tells get_weight_diff to try the next
// kind; parts with unequal input widths do bar it.
ggml_tensor* LoraModel::join_parts(ggml_context* ctx, const std::string& weight_name, std::vector<ggml_tensor*>& parts,
                                   const std::vector<std::string>& used) {
    if (parts.empty()) {
        return nullptr;
    }
    ggml_tensor* d = parts[0];
    for (size_t i = 1; i < parts.size(); ++i) {
        if (parts[i]->ne[0] != d->ne[0]) {
            skip(weight_name, used,
                 "part " + std::to_string(i) + " has " + std::to_string(parts[i]->ne[0]) + " inputs, part 0 has " +
                     std::to_string(d->ne[0]));
            return nullptr;
        }
        d = ggml_concat(ctx, d, parts[i], 1);
    }
    return d;
}

// Builds up times down for each part, with an optional core between them, and scales it. Null
// means either that the weight has no such factors or that it was barred through skip.
ggml_tensor* LoraModel::lora_diff(ggml_context* ctx, ggml_backend_t backend, const std::string& weight_name,
                                  ggml_tensor* weight) {
    (void)weight;
    std::vector<ggml_tensor*> parts;
    std::vector<std::string> used;
    for (int i = 0;; ++i) {
        const std::string key = "lora." + part_key(weight_name, i);
        const std::string up_name = key + ".lora_up", down_name = key + ".lora_down", mid_name = key + ".lora_mid";
        ggml_tensor* up = find(up_name);
        ggml_tensor* down = find(down_name);
        // Parts must be numbered without gaps, since the search ends at the first one that lacks
        // an up or a down factor.
        if (up == nullptr || down == nullptr) {
            break;
        }
        ggml_tensor* mid = find(mid_name);
        used.push_back(up_name);
        used.push_back(down_name);
        // Names are marked as applied before the shapes are checked. That is harmless for the
        // totals, because skip adds them to the skipped set and stats looks there first.
        applied_lora_tensors.insert(up_name);
        applied_lora_tensors.insert(down_name);
        if (mid != nullptr) {
            used.push_back(mid_name);
            applied_lora_tensors.insert(mid_name);
        }
        // The rank is the last stored extent of the down factor, and alpha is divided by it below.
        const int64_t rank = out_extent(down_name, down);
        ggml_tensor* up_m = matrix(ctx, backend, up, up_name);
        if (swapped_half_tensors.count(up_name) != 0) {
            if (up_m->ne[1] % 2 != 0) {
                skip(weight_name, used, "the output extent of " + up_name + " is odd");
                return nullptr;
            }
            // Exchanging the two halves of the up factor's output rows exchanges the same rows of
            // the product: with 8 outputs, rows 4 to 7 come first and rows 0 to 3 follow. An odd
            // count has no equal halves and was refused above.
            auto halves = ggml_ext_chunk(ctx, up_m, 2, 1, true);
            up_m = ggml_concat(ctx, halves[1], halves[0], 1);
        }
        ggml_tensor* down_m = matrix(ctx, backend, down, down_name);
        ggml_tensor* mid_f = nullptr;
        if (mid != nullptr) {
            if (stored_rank(mid_name) != 4) {
                skip(weight_name, used, mid_name + " is not a 4-D core");
                return nullptr;
            }
            mid_f = ggml_ext_cont(ctx, f32(ctx, backend, mid));
        }
        std::string error;
        ggml_tensor* d = tavrin::lora_ops::merge_lora(ctx, down_m, up_m, mid_f, &error);
        if (d == nullptr) {
            skip(weight_name, used, error);
            return nullptr;
        }
        // A product with extents beyond the second is flattened to [K, out], the form that
        // join_parts and fit_to_weight expect.
        if (d->ne[2] != 1 || d->ne[3] != 1) {
            d = ggml_reshape_2d(ctx, d, d->ne[0] * d->ne[1] * d->ne[2], d->ne[3]);
        }
        // A tensor's own ".scale" wins and is used as it stands. Otherwise ".alpha", or failing
        // that the metadata alpha, is divided by the rank: alpha 8 with rank 16 gives 0.5. With
        // none of them the scale is 1.
        float s = 1.0f;
        if (auto it = scalar_values.find(key + ".scale"); it != scalar_values.end()) {
            s = it->second;
            applied_lora_tensors.insert(it->first);
            used.push_back(it->first);
        } else if (auto a = scalar_values.find(key + ".alpha"); a != scalar_values.end()) {
            s = a->second / static_cast<float>(rank);
            applied_lora_tensors.insert(a->first);
            used.push_back(a->first);
        } else if (metadata_alpha >= 0.0f) {
            s = metadata_alpha / static_cast<float>(rank);
        }
        // Testing the product catches a bad scalar from the file, a bad multiplier, and an
        // overflow of the two together before NaN or infinity can reach the weights.
        if (!std::isfinite(s * multiplier)) {
            skip(weight_name, used, "the scale of " + key + " is not finite");
            return nullptr;
        }
        d = ggml_ext_scale(ctx, d, s * multiplier, true);
        parts.push_back(d);
    }
    return join_parts(ctx, weight_name, parts, used);
}

// Handles differences stored in full, which need no product. Only the multiplier scales them;
// neither alpha nor scale is consulted.
ggml_tensor* LoraModel::plain_diff(ggml_context* ctx, ggml_backend_t backend, const std::string& weight_name) {
    std::vector<ggml_tensor*> parts;
    std::vector<std::string> used;
    for (int i = 0;; ++i) {
        const std::string name = "lora." + part_key(weight_name, i) + ".diff";
        ggml_tensor* diff = find(name);
        if (diff == nullptr) {
            break;
        }
        used.push_back(name);
        applied_lora_tensors.insert(name);
        parts.push_back(ggml_ext_scale(ctx, matrix(ctx, backend, diff, name), multiplier, false));
    }
    return join_parts(ctx, weight_name, parts, used);
}

// Builds two low-rank products of the same shape and multiplies them element by element. The four
// factors are required for a part, while the two cores are optional and independent of each other.
ggml_tensor* LoraModel::loha_diff(ggml_context* ctx, ggml_backend_t backend, const std::string& weight_name) {
    std::vector<ggml_tensor*> parts;
    std::vector<std::string> used;
    for (int i = 0;; ++i) {
        const std::string key = "lora." + part_key(weight_name, i);
        const std::string n1a = key + ".hada_w1_a", n1b = key + ".hada_w1_b", n2a = key + ".hada_w2_a",
                          n2b = key + ".hada_w2_b", nt1 = key + ".hada_t1", nt2 = key + ".hada_t2";
        ggml_tensor* w1a = find(n1a);
        ggml_tensor* w1b = find(n1b);
        ggml_tensor* w2a = find(n2a);
        ggml_tensor* w2b = find(n2b);
        if (w1a == nullptr || w1b == nullptr || w2a == nullptr || w2b == nullptr) {
            break;
        }
        ggml_tensor* t1 = find(nt1);
        ggml_tensor* t2 = find(nt2);
        for (const std::string& n : {n1a, n1b, n2a, n2b}) {
            used.push_back(n);
            applied_lora_tensors.insert(n);
        }
        for (auto [t, n] : {std::pair{t1, nt1}, std::pair{t2, nt2}}) {
            if (t != nullptr) {
                used.push_back(n);
                applied_lora_tensors.insert(n);
            }
        }
        // One Hadamard factor: up · down, or with a core the up side stored transposed.
        auto factor = [&](ggml_tensor* a, const std::string& na, ggml_tensor* b, const std::string& nb, ggml_tensor* t,
                          const std::string& nt, std::string& error) -> ggml_tensor* {
            ggml_tensor* up = matrix(ctx, backend, a, na);
            ggml_tensor* core = nullptr;
            if (t != nullptr) {
                if (stored_rank(nt) != 4) {
                    error = nt + " is not a 4-D core";
                    return nullptr;
                }
                // merge_lora takes the up side in one orientation, so the transposed form that
                // comes with a core is turned back first, and made contiguous because a transpose
                // is only a view.
                up = ggml_cont(ctx, ggml_transpose(ctx, up));
                core = ggml_ext_cont(ctx, f32(ctx, backend, t));
            }
            ggml_tensor* w = tavrin::lora_ops::merge_lora(ctx, matrix(ctx, backend, b, nb), up, core, &error);
            if (w != nullptr && (w->ne[2] != 1 || w->ne[3] != 1)) {
                w = ggml_reshape_2d(ctx, w, w->ne[0] * w->ne[1] * w->ne[2], w->ne[3]);
            }
            return w;
        };
        std::string error;
        ggml_tensor* d1 = factor(w1a, n1a, w1b, n1b, t1, nt1, error);
        // The second product is not attempted after the first has failed, so the reported reason
        // is the first one found.
        ggml_tensor* d2 = d1 != nullptr ? factor(w2a, n2a, w2b, n2b, t2, nt2, error) : nullptr;
        if (d2 != nullptr && !ggml_are_same_shape(d1, d2)) {
            error = "the two Hadamard factors differ in shape";
            d2 = nullptr;
        }
        if (d2 == nullptr) {
            skip(weight_name, used, error);
            return nullptr;
        }
        float s = 1.0f;
        if (auto a = scalar_values.find(key + ".alpha"); a != scalar_values.end()) {
            // The rank comes from the first down-side factor, "hada_w1_b". This kind reads only
            // the tensor's alpha; without one the scale stays 1, whatever the metadata says.
            s = a->second / static_cast<float>(out_extent(n1b, w1b));
            applied_lora_tensors.insert(a->first);
            used.push_back(a->first);
        }
        if (!std::isfinite(s * multiplier)) {
            skip(weight_name, used, "the scale of " + key + " is not finite");
            return nullptr;
        }
        parts.push_back(ggml_ext_scale(ctx, ggml_mul_inplace(ctx, d1, d2), s * multiplier, true));
    }
    return join_parts(ctx, weight_name, parts, used);
}

// Builds the difference as a Kronecker product of two factors, each stored either whole or as a
// low-rank pair. For a convolution the second factor carries the kernel, and the result is
// flattened to [K, out] at the end.
ggml_tensor* LoraModel::lokr_diff(ggml_context* ctx, ggml_backend_t backend, const std::string& weight_name,
                                  ggml_tensor* weight) {
    (void)weight;
    std::vector<ggml_tensor*> parts;
    std::vector<std::string> used;
    for (int i = 0;; ++i) {
        const std::string key = "lora." + part_key(weight_name, i);
        const std::string n1 = key + ".lokr_w1", n1a = key + ".lokr_w1_a", n1b = key + ".lokr_w1_b",
                          n2 = key + ".lokr_w2", n2a = key + ".lokr_w2_a", n2b = key + ".lokr_w2_b";
        ggml_tensor* w1 = find(n1);
        ggml_tensor* w1a = find(n1a);
        ggml_tensor* w1b = find(n1b);
        ggml_tensor* w2 = find(n2);
        ggml_tensor* w2a = find(n2a);
        ggml_tensor* w2b = find(n2b);
        // Each side needs the whole tensor or both halves of its pair. If a side has both forms,
        // the whole tensor is used and the pair is left alone.
        const bool has1 = w1 != nullptr || (w1a != nullptr && w1b != nullptr);
        const bool has2 = w2 != nullptr || (w2a != nullptr && w2b != nullptr);
        if (!has1 || !has2) {
            break;
        }
        // Stays 1 when both sides are whole. If both are pairs, the rank of the second side
        // replaces that of the first.
        int64_t rank = 1;
        tavrin::lora_ops::LokrFactors f;
        if (w1 != nullptr) {
            f.w1 = matrix(ctx, backend, w1, n1);
            used.push_back(n1);
        } else {
            f.w1a = matrix(ctx, backend, w1a, n1a);
            f.w1b = matrix(ctx, backend, w1b, n1b);
            rank = out_extent(n1b, w1b);
            used.insert(used.end(), {n1a, n1b});
        }
        // A second factor stored with a kernel makes this a convolution difference.
        const bool conv = stored_rank(w2 != nullptr ? n2 : n2b) == 4;
        if (w2 != nullptr) {
            f.w2 = conv ? ggml_ext_cont(ctx, f32(ctx, backend, w2)) : matrix(ctx, backend, w2, n2);
            used.push_back(n2);
        } else {
            f.w2a = matrix(ctx, backend, w2a, n2a);
            f.w2b = conv ? ggml_ext_cont(ctx, f32(ctx, backend, w2b)) : matrix(ctx, backend, w2b, n2b);
            rank = out_extent(n2b, w2b);
            used.insert(used.end(), {n2a, n2b});
        }
        for (const std::string& n : used) {
            applied_lora_tensors.insert(n);
        }
        int64_t a_out = 0, a_in = 0, c_out = 0, c_in = 0;
        std::string error;
        // The extents are worked out before any product is added to the graph, so factors that are
        // refused here end in a skipped weight and not in a failed graph.
        if (!tavrin::lora_ops::lokr_extents(f, conv, a_out, a_in, c_out, c_in, &error)) {
            skip(weight_name, used, error);
            return nullptr;
        }
        ggml_tensor* a = f.w1;
        if (a == nullptr) {
            a = tavrin::lora_ops::merge_lora(ctx, f.w1b, f.w1a, nullptr, &error);  // [a_in, a_out]
        }
        ggml_tensor* b = f.w2;
        if (b == nullptr) {
            // The kernel is folded away for the product and restored after it. With w2_b of [3, 3,
            // 16, 4] and w2_a of [4, 32], the fold gives [144, 4], the product [144, 32], and the
            // final reshape [3, 3, 16, 32].
            ggml_tensor* w2b_m =
                conv ? ggml_reshape_2d(ctx, f.w2b, ggml_nelements(f.w2b) / f.w2b->ne[3], f.w2b->ne[3]) : f.w2b;
            b = tavrin::lora_ops::merge_lora(ctx, w2b_m, f.w2a, nullptr, &error);  // [K2, c_out]
            if (b != nullptr && conv) {
                b = ggml_reshape_4d(ctx, b, f.w2b->ne[0], f.w2b->ne[1], f.w2b->ne[2], c_out);
            }
        }
        if (a == nullptr || b == nullptr) {
            skip(weight_name, used, error);
            return nullptr;
        }
        if (conv) {
            // Kernel extents of 1 let the Kronecker product multiply the channels and leave the
            // kernel alone: [1, 1, 4, 8] with [3, 3, 16, 32] gives [3, 3, 64, 256], flattened
            // below to [576, 256].
            a = ggml_reshape_4d(ctx, a, 1, 1, a_in, a_out);
        }
        float factor = 1.0f;
        if (auto al = scalar_values.find(key + ".alpha"); al != scalar_values.end()) {
            applied_lora_tensors.insert(al->first);
            used.push_back(al->first);
            // Alpha 4 with rank 8 gives 0.5. At rank 1, which is also the value for two whole
            // factors, alpha is counted as applied but the factor stays 1.
            if (rank != 1) {
                factor = al->second / static_cast<float>(rank);
            }
        }
        ggml_tensor* d = ggml_ext_kronecker(ctx, a, b);
        if (conv) {
            d = ggml_reshape_2d(ctx, ggml_cont(ctx, d), ggml_nelements(d) / d->ne[3], d->ne[3]);
        }
        if (!std::isfinite(factor * multiplier)) {
            skip(weight_name, used, "the scale of " + key + " is not finite");
            return nullptr;
        }
        parts.push_back(ggml_ext_scale(ctx, d, factor * multiplier, true));
    }
    return join_parts(ctx, weight_name, parts, used);
}

// Turns a [K, out] difference into the weight's own shape, or bars the weight and returns null
// when the two do not match.
ggml_tensor* LoraModel::fit_to_weight(ggml_context* ctx, const std::string& weight_name, ggml_tensor* weight,
                                      ggml_tensor* d) {
    // A matrix difference with the right inputs but fewer outputs is extended with zero rows at
    // the end, leaving the weight's remaining rows unchanged: [768, 3072] for a weight of [768,
    // 4096] gets 1024 of them.
    if (ggml_nelements(d) < ggml_nelements(weight) && ggml_n_dims(weight) <= 2 && d->ne[2] == 1 && d->ne[3] == 1 &&
        d->ne[0] == weight->ne[0] && d->ne[1] < weight->ne[1]) {
        LOG_WARN("pad for %s", weight_name.c_str());
        d = ggml_pad(ctx, ggml_ext_cont(ctx, d), 0, static_cast<int>(weight->ne[1] - d->ne[1]), 0, 0);
    }
    // The difference is [K, out]: its output extent must be the weight's, not merely its size.
    const bool same_size = ggml_nelements(d) == ggml_nelements(weight);
    // Equal size is not enough: [320, 640] and [640, 320] hold the same number of values, but a
    // reshape would scramble them. The second form admits a weight whose last dimension is 1: for
    // [768, 1] weight_out_extent gives 768, while the matching difference is [768, 1].
    const bool same_out = d->ne[1] == weight_out_extent(weight) ||
                          (d->ne[0] == weight->ne[0] && d->ne[1] == weight->ne[1] * weight->ne[2] * weight->ne[3]);
    if (same_size && same_out) {
        return ggml_reshape(ctx, ggml_ext_cont(ctx, d), weight);
    }
    std::vector<std::string> names;
    // The closing dot keeps out weights whose names merely begin alike, yet still covers numbered
    // parts such as ".1.lora_up".
    const std::string head = "lora." + weight_name + ".";
    for (const std::string& n : applied_lora_tensors) {
        if (n.rfind(head, 0) == 0) {
            names.push_back(n);
        }
    }
    char why[256];
    std::snprintf(why, sizeof(why),
                  "model shape = [%" PRId64 ", %" PRId64 ", %" PRId64 ", %" PRId64 "], LoRA shape = [%" PRId64
                  ", %" PRId64 ", %" PRId64 ", %" PRId64 "]",
                  weight->ne[0], weight->ne[1], weight->ne[2], weight->ne[3], d->ne[0], d->ne[1], d->ne[2], d->ne[3]);
    skip(weight_name, names, why);
    return nullptr;
}

// Tries the kinds in a fixed order and uses the first that yields something; they are not added
// together. With all_kinds false, only the full and the Hadamard differences are considered. Null
// means no difference for this weight, or one that was refused.
ggml_tensor* LoraModel::get_weight_diff(const std::string& weight_name, ggml_backend_t backend, ggml_context* ctx,
                                        ggml_tensor* weight, bool all_kinds) {
    if (weight == nullptr || incompatible_weights.count(weight_name) != 0) {
        // A weight reported once stays skipped: run-time graphs are built many times.
        if (weight != nullptr) {
            const std::string head = "lora." + weight_name + ".";
            // Tensors of a barred weight that no attempt has touched are marked as skipped, so
            // they are not reported as unused.
            for (const auto& [n, t] : lora_tensors) {
                if (n.rfind(head, 0) == 0 && applied_lora_tensors.count(n) == 0) {
                    skipped_lora_tensors.insert(n);
                }
            }
        }
        return nullptr;
    }
    ggml_tensor* d = nullptr;
    if (all_kinds) {
        d = lora_diff(ctx, backend, weight_name, weight);
    }
    // A null from the kind before can mean "not present" or "refused". The incompatible set tells
    // them apart, and a refused weight does not fall through to another kind.
    if (d == nullptr && incompatible_weights.count(weight_name) == 0) {
        d = plain_diff(ctx, backend, weight_name);
    }
    if (d == nullptr && incompatible_weights.count(weight_name) == 0) {
        d = loha_diff(ctx, backend, weight_name);
    }
    if (d == nullptr && all_kinds && incompatible_weights.count(weight_name) == 0) {
        d = lokr_diff(ctx, backend, weight_name, weight);
    }
    if (d == nullptr) {
        return nullptr;
    }
    return fit_to_weight(ctx, weight_name, weight, d);
}

// ---------------------------------------------------------------------------------------------
// Merged application

ggml_cgraph* LoraModel::build_lora_graph(const std::map<std::string, ggml_tensor*>& model_tensors,
                                         const std::set<std::string>& model_tensor_names) {
    // The node limit grows with the file, ten nodes for each LoRA tensor on top of a fixed base,
    // since every factor adds casts, reshapes and products.
    ggml_cgraph* gf = new_graph_custom(10240 + 10 * tensor_count());
    map_fused_tensor_names(model_tensor_names);
    weight_write_back.clear();
    // Applied names are counted afresh for each build, while the skipped and incompatible sets are
    // kept, so a weight once refused stays refused until unload.
    applied_lora_tensors.clear();
    const bool cpu = tavrin_backend_is_cpu(get_runtime_backend());
    for (const auto& [name, weight] : model_tensors) {
        // An I4 weight holds two values a byte: its difference has the shape in values.
        ggml_tensor* shape = tavrin_tensor_type(weight) == GGML_TYPE_I4
                                 ? ggml_new_tensor_2d(compute_ctx(), GGML_TYPE_I8, 2 * weight->ne[0], weight->ne[1])
                                 : weight;
        ggml_tensor* d = get_weight_diff(name, get_runtime_backend(), compute_ctx(), shape, true);
        if (d == nullptr) {
            continue;
        }
        if (tavrin_tensor_type(weight) != weight->type || weight->type == GGML_TYPE_I8) {
            // A one-byte float, int8 or int4 weight cannot hold the sum; its layer adds the LoRA's
            // products at run time.
            unmerged_weights[name] = tavrin_tensor_type(weight);
            continue;
        }
        // When the graph runs on another device but the weight lives in host memory, the sum is
        // computed on an input copy filled from the weight. The result is remembered so that apply
        // can bring it back.
        const bool host_weight = weight->buffer != nullptr && ggml_backend_buffer_is_host(weight->buffer);
        ggml_tensor* w = weight;
        if (!cpu && host_weight) {
            w = ggml_dup_tensor(compute_ctx(), weight);
            ggml_set_input(w);
            set_backend_tensor_data(w, weight->data);
        }
        ggml_tensor* result = nullptr;
        // An F32 weight takes the sum in place. Other types are cast to F32 for the addition, and
        // the copy back into w converts the sum to the stored type, with the rounding that type
        // brings.
        if (w->type == GGML_TYPE_F32) {
            result = ggml_add_inplace(compute_ctx(), w, d);
        } else {
            result =
                ggml_cpy(compute_ctx(),
                         ggml_add(compute_ctx(), ggml_ext_cast_f32(compute_ctx(), get_runtime_backend(), w), d), w);
        }
        // The graph has no single output, so each weight's result has to be added as a root of its
        // own or it would not be computed.
        ggml_build_forward_expand(gf, result);
        if (!cpu && host_weight) {
            weight_write_back[weight] = result;
        }
    }
    return gf;
}

bool LoraModel::apply(const std::map<std::string, ggml_tensor*>& model_tensors,
                      const std::set<std::string>& model_tensor_names, int n_threads, bool report_unused) {
    // Runs as compute's finalize step. It reads weight_write_back through this, because the map is
    // still empty here and is filled only while the graph is being built.
    const auto finalize = [this]() {
        for (const auto& [weight, result] : weight_write_back) {
            ggml_backend_tensor_copy(result, weight);
        }
        return true;
    };
    // Has to be emptied before compute, since build_lora_graph only adds to it.
    unmerged_weights.clear();
    const bool ok =
        compute([&]() { return build_lora_graph(model_tensors, model_tensor_names); }, n_threads, false, true, finalize)
            .has_value();
    if (!ok) {
        LOG_ERROR("LoRA graph execution failed");
    }
    if (!unmerged_weights.empty()) {
        // A set lists each kind of weight once, however many weights share it; the names are then
        // joined with slashes.
        std::set<std::string> kinds;
        for (const auto& [name, kind] : unmerged_weights) {
            kinds.insert(tavrin_ggml_type_name(kind));
        }
        std::string list;
        for (const std::string& k : kinds) {
            list += (list.empty() ? "" : "/") + k;
        }
        LOG_WARN(
            "LoRA '%s' not merged into %zu weights kept as %s (first '%s'): their layers take LoRAs only at run time "
            "(--lora-apply-mode at_runtime)",
            file_path.c_str(), unmerged_weights.size(), list.c_str(), unmerged_weights.begin()->first.c_str());
    }
    // The statistics are logged after a failed run as well. They describe what the graph was built
    // from, so the return value alone tells whether the weights were changed.
    log_apply_stats(!report_unused);
    // The map's results belong to the graph, so its pointers are dropped before the runner ends.
    weight_write_back.clear();
    runner_end();
    return ok;
}

std::vector<std::string> LoraModel::tensor_names() const {
    std::vector<std::string> names;
    names.reserve(tensor_count());
    for (const auto& [name, t] : lora_tensors) {
        names.push_back(name);
    }
    for (const auto& [name, v] : scalar_values) {
        names.push_back(name);
    }
    // Factors and scalars come from two maps, each sorted by itself, so the joined list needs
    // sorting again. Tensors rejected at load are not in it.
    std::sort(names.begin(), names.end());
    return names;
}

LoraModel::Stats LoraModel::stats() const {
    Stats s;
    // Tensors rejected at load are in neither map, so they are added to the total and the skipped
    // count up front.
    s.total = tensor_count() + unusable_tensors.size();
    s.skipped = unusable_tensors.size();
    auto count = [&](const std::string& name) {
        // Skipped is tested before applied because a weight refused halfway has its names in both
        // sets. A name in neither set was unused and raises only the total.
        if (skipped_lora_tensors.count(name) != 0) {
            ++s.skipped;
        } else if (applied_lora_tensors.count(name) != 0) {
            ++s.applied;
        }
    };
    for (const auto& [name, t] : lora_tensors) {
        count(name);
    }
    for (const auto& [name, v] : scalar_values) {
        count(name);
    }
    return s;
}

void LoraModel::log_apply_stats(bool quiet) {
    const Stats s = stats();
    if (!quiet) {
        for (const auto& [name, t] : lora_tensors) {
            if (applied_lora_tensors.count(name) == 0 && skipped_lora_tensors.count(name) == 0) {
                LOG_WARN("unused lora tensor |%s| (%s): shape(%lld, %lld, %lld, %lld)", name.c_str(),
                         ggml_type_name(t->type), (long long)t->ne[0], (long long)t->ne[1], (long long)t->ne[2],
                         (long long)t->ne[3]);
            }
        }
        for (const auto& [name, v] : scalar_values) {
            if (applied_lora_tensors.count(name) == 0 && skipped_lora_tensors.count(name) == 0) {
                LOG_WARN("unused lora tensor |%s|", name.c_str());
            }
        }
    }
    // The comparison leaves out skipped tensors: with 10 in total, 2 skipped and 7 applied, the
    // warning reads "Only (7 / 8)". In quiet mode the count is plain information even when it
    // falls short.
    if (quiet || s.applied == s.total - s.skipped) {
        LOG_INFO("(%zu / %zu) LoRA tensors have been applied, lora_file_path = %s", s.applied, s.total - s.skipped,
                 file_path.c_str());
    } else {
        LOG_WARN("Only (%zu / %zu) LoRA tensors have been applied, lora_file_path = %s", s.applied, s.total - s.skipped,
                 file_path.c_str());
    }
    if (s.skipped != 0) {
        LOG_WARN("(%zu / %zu) incompatible LoRA tensors have been skipped, lora_file_path = %s", s.skipped, s.total,
                 file_path.c_str());
    }
}
