/*
 * Reads a request's identity tensor from a GGUF file and lends it to Flux diffusion calls. The
 * reader checks in order that the file opens, its format, its record list, the tensor's name,
 * shape and type, and reads the data last. prepare clears the previous request's state before it
 * fills the embedding and weight; apply_to_diffusion_params then puts a pointer to that embedding
 * into the call's Flux record. Because the pointer aims at the extension's own tensor, no reset or
 * prepare may run while such a call is in use.
 */
#include "extensions/pulid_extension.h"

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <vector>

#include "core/base/log.h"
#include "ggml.h"
#include "model/diffusion/flux.h"
#include "model_io/gguf_io.h"

namespace {

// Together the two limits cap a record at 65536 * 1024 = 67108864 values, 256 MiB as F32, and they
// are checked before any buffer is sized from the file's numbers.
constexpr int64_t kMaxWidth = 65536;  // ne0: the embedding width
constexpr int64_t kMaxTokens = 1024;  // ne1: identity tokens

// The record's bytes, read from the file alone.
bool read_record_bytes(const std::string& path, const TensorStorage& ts, std::vector<char>& bytes,
                       std::string& reason) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        reason = "the file cannot be opened";
        return false;
    }
    bytes.resize(static_cast<size_t>(ts.nbytes()));
    // The offset counts from the start of the file. A short read sets the stream's fail state, so
    // a truncated record gives false and not a partly filled buffer.
    if (!in.seekg(static_cast<std::streamoff>(ts.offset)) ||
        !in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()))) {
        reason = "the tensor's bytes cannot be read";
        return false;
    }
    return true;
}

}  // namespace

tavrin::Tensor<float> read_pulid_id_embedding(const std::string& path) {
    const char* file = path.c_str();
    std::vector<TensorStorage> records;
    std::string reason;
    // Opened once only to tell an unreadable path from a file of another format in the warning.
    if (!std::ifstream(path, std::ios::binary)) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s': the file cannot be opened", file);
        return {};
    }
    if (!is_gguf_file(path)) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s': not a GGUF file", file);
        return {};
    }
    // Lists the records (checked to lie inside the file) without reading any tensor data.
    if (!read_gguf_tensors(path, records, &reason)) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s': %s", file, reason.c_str());
        return {};
    }
    // Points into records, which must stay unchanged until the bytes have been read.
    const TensorStorage* id = nullptr;
    for (const TensorStorage& ts : records) {
        if (ts.name == "pulid_id") {
            id = &ts;
            break;
        }
    }
    if (id == nullptr) {
        LOG_WARN("PuLID id-embedding: no 'pulid_id' tensor in '%s'", file);
        return {};
    }
    const int64_t ne0 = id->ne[0];
    const int64_t ne1 = id->ne[1];
    // With the last three extents fixed at 1, ne0 * ne1 is the full element count that the
    // conversions below rely on.
    if (ne0 <= 0 || ne0 > kMaxWidth || ne1 <= 0 || ne1 > kMaxTokens || id->ne[2] != 1 || id->ne[3] != 1 ||
        id->ne[4] != 1) {
        LOG_WARN("PuLID id-embedding: implausible shape [%lld, %lld] in '%s'", static_cast<long long>(ne0),
                 static_cast<long long>(ne1), file);
        return {};
    }
    if (id->encoding != ENCODING_PLAIN ||
        (id->type != GGML_TYPE_F32 && id->type != GGML_TYPE_F16 && id->type != GGML_TYPE_BF16)) {
        LOG_WARN("PuLID id-embedding: unsupported tensor type %s in '%s'", ggml_type_name(id->type), file);
        return {};
    }
    std::vector<char> bytes;
    if (!read_record_bytes(path, *id, bytes, reason)) {
        LOG_WARN("PuLID id-embedding: cannot read gguf '%s': %s", file, reason.c_str());
        return {};
    }
    const int64_t n = ne0 * ne1;
    tavrin::Tensor<float> out({ne0, ne1, 1});
    if (id->type == GGML_TYPE_BF16) {
        ggml_bf16_to_fp32_row(reinterpret_cast<const ggml_bf16_t*>(bytes.data()), out.data(), n);
    } else if (id->type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row(reinterpret_cast<const ggml_fp16_t*>(bytes.data()), out.data(), n);
    } else {
        std::copy_n(reinterpret_cast<const float*>(bytes.data()), n, out.data());
    }
    // Runs on the converted values, so one loop covers the three source types; a single NaN or
    // infinity drops the whole embedding.
    for (int64_t i = 0; i < n; ++i) {
        if (!std::isfinite(out.data()[i])) {
            LOG_WARN("PuLID id-embedding: non-finite value at element %lld in '%s'", static_cast<long long>(i), file);
            return {};
        }
    }
    LOG_INFO("PuLID id-embedding: loaded [%lld, %lld] type=%s from '%s'", static_cast<long long>(ne0),
             static_cast<long long>(ne1), ggml_type_name(id->type), file);
    return out;
}

bool PuLIDExtension::init(const GenerationExtensionInitContext& ctx) {
    const char* weights = ctx.model_config != nullptr ? ctx.model_config->pulid_weights_path : nullptr;
    enabled_ = weights != nullptr && weights[0] != '\0';
    return true;
}

void PuLIDExtension::reset() {
    id_embedding_ = {};
    weight_ = 1.0f;
}

bool PuLIDExtension::prepare(const GenerationExtensionPrepareContext& ctx) {
    // Comes before every early return, so a request that is refused cannot inherit the identity of
    // the one before it.
    reset();
    if (!enabled_) {
        return false;
    }
    const tavrin_pulid_params_t* p = ctx.pulid_params;
    if (p == nullptr) {
        return false;
    }
    if (p->id_embedding_path != nullptr && p->id_embedding_path[0] != '\0') {
        // A non-finite strength would turn every Flux output into NaN: no identity instead.
        if (!std::isfinite(p->id_weight)) {
            LOG_WARN("PuLID id-embedding: the identity weight %g is not finite; '%s' is not used",
                     static_cast<double>(p->id_weight), p->id_embedding_path);
            return false;
        }
        id_embedding_ = read_pulid_id_embedding(p->id_embedding_path);
    }
    weight_ = p->id_weight;
    // False without a path or after a failed read, since both leave the tensor empty.
    return !id_embedding_.empty();
}

void PuLIDExtension::apply_to_diffusion_params(DiffusionParams& params, int) {
    if (!enabled_ || id_embedding_.empty()) {
        return;
    }
    // The lookup yields null for a record that is not Flux's, which leaves other model families
    // untouched.
    if (auto* flux = params.extra.get<FluxExtra>()) {
        flux->pulid_id_embedding = &id_embedding_;
        flux->pulid_weight = weight_;
    }
}

std::shared_ptr<GenerationExtension> create_pulid_extension() {
    return std::make_shared<PuLIDExtension>();
}
