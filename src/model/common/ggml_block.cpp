/*
 * Builds neural network layers on ggml in two stages. First, init walks a tree of blocks, and each
 * layer declares its parameter tensors with shapes and types worked out from the checkpoint
 * records in the storage map. Later, forward adds the graph operations that read those tensors.
 * The order matters because init_params also sets the flags, group sizes and name prefix by which
 * forward chooses its path. A weight a layer cannot use is refused: the reason is logged, a flag
 * is raised and init returns false, while the layer goes on declaring tensors so the tree stays
 * complete. Weight adapters enter at forward time, either by patching a tensor or by adding to a
 * layer's output.
 */
#include "model/common/ggml_block.h"

#include <cmath>
#include <cstring>

#include "core/graph/ggml_extend.h"
#include "core/graph/ggml_runner.h"
#include "ggml-tavrin-cpu-gemm.h"
#include "ggml-tavrin-cpu-int8.h"
#include "core/base/log.h"
#include "ggml-tavrin-types.h"

// Type the weight will have once loaded: a requested target type wins over the type in the file,
// and the fallback answers only for names without a record. With a file type of F16 and a target
// of Q8_0 the result is Q8_0.
ggml_type stored_weight_type(const TensorStorageMap& tensor_storage_map, const std::string& name, ggml_type fallback) {
    auto it = tensor_storage_map.find(name);
    if (it == tensor_storage_map.end()) {
        return fallback;
    }
    const TensorStorage& ts = it->second;
    return ts.target_type != TAVRIN_GGML_TYPE_NONE ? ts.target_type : ts.type;
}

// Takes the prefix without its trailing dot and adds the dot itself, unlike find_record below,
// which expects the finished key. The result points into the map, so it must not outlive the
// entry; null means there is no such record.
const TensorStorage* find_tensor_storage(const std::string& prefix, const TensorStorageMap& tensor_storage_map,
                                         const std::string& name) {
    auto it = tensor_storage_map.find(prefix.empty() ? name : prefix + "." + name);
    return it == tensor_storage_map.end() ? nullptr : &it->second;
}

namespace {

const TensorStorage* find_record(const TensorStorageMap& tensor_storage_map, const std::string& name) {
    auto it = tensor_storage_map.find(name);
    return it == tensor_storage_map.end() ? nullptr : &it->second;
}

// Divides by 4 for as long as that is exact and checks that 1 remains: 64 goes 16, 4, 1 and
// passes, 8 stops at 2 and fails. 1 itself counts as a power; zero and negative values are
// rejected before the loop.
bool is_power_of_4(int64_t g) {
    if (g < 1) {
        return false;
    }
    while (g > 1 && g % 4 == 0) {
        g /= 4;
    }
    return g == 1;
}

bool is_fp8(ggml_type type) {
    return type == GGML_TYPE_F8_E4M3 || type == GGML_TYPE_F8_E5M2;
}

// One-byte floats widen exactly to BF16; ggml has no FP8 tensors.
ggml_type graph_type(ggml_type type) {
    return is_fp8(type) ? GGML_TYPE_BF16 : type;
}

// Passes a null tensor straight through and returns the parameter itself when there is no adapter,
// so callers can use it for an absent bias without a check of their own. With an adapter the
// result is whatever tensor it returns, which is why callers must use the return value and not the
// parameter.
ggml_tensor* patched(GGMLRunnerContext* ctx, ggml_tensor* w, const std::string& name) {
    if (w == nullptr || !ctx->weight_adapter) {
        return w;
    }
    return ctx->weight_adapter->patch_weight(ctx->ctx, ctx->backend, w, name);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// GGMLBlock

bool GGMLBlock::init(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, std::string prefix) {
    if (!prefix.empty()) {
        prefix += ".";
    }
    // Cleared before init_params, because refuse raises it from inside that call; a refusal left
    // from an earlier init would otherwise fail this one.
    refused_ = false;
    init_params(ctx, tensor_storage_map, prefix);
    // Runs even if this block has already refused something, so the problems of the whole subtree
    // are logged in one pass and not one per attempt.
    const bool children_ok = init_blocks(ctx, tensor_storage_map, prefix);
    return children_ok && !refused_;
}

bool GGMLBlock::init_blocks(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    bool ok = true;
    for (auto& [name, block] : blocks) {
        // A failed child does not end the loop; its siblings still declare their tensors and
        // report their own refusals. Empty child slots are skipped.
        if (block && !block->init(ctx, tensor_storage_map, prefix + name)) {
            ok = false;
        }
    }
    return ok;
}

// Gathers the tensors of the subtree under their full dotted names, children first. The same name
// is written on the tensor, where ggml cuts it to its fixed length limit, so the map key is the
// reliable full name.
void GGMLBlock::get_param_tensors(std::map<std::string, ggml_tensor*>& tensors, std::string prefix) {
    if (!prefix.empty()) {
        prefix += ".";
    }
    for (auto& [name, block] : blocks) {
        if (block) {
            block->get_param_tensors(tensors, prefix + name);
        }
    }
    for (auto& [name, tensor] : params) {
        const std::string full = prefix + name;
        tensors[full] = tensor;
        ggml_set_name(tensor, full.c_str());
    }
}

// Records which operation will read each parameter, as far as the blocks declare it. GGML_OP_NONE
// means a block has nothing to say about that name, and the tensor is then left out of the map,
// not entered with NONE.
void GGMLBlock::collect_param_consumer_ops(std::map<ggml_tensor*, ggml_op>& out) {
    for (auto& [name, block] : blocks) {
        if (block) {
            block->collect_param_consumer_ops(out);
        }
    }
    for (auto& [name, tensor] : params) {
        const ggml_op op = get_param_consumer_op(name);
        if (op != GGML_OP_NONE) {
            out[tensor] = op;
        }
    }
}

// Pre-order walk: a block comes before its descendants, and the vector is appended to, not
// cleared. The pointers are borrowed from the tree.
void GGMLBlock::get_all_blocks(std::vector<GGMLBlock*>& out) {
    out.push_back(this);
    for (auto& [name, block] : blocks) {
        if (block) {
            block->get_all_blocks(out);
        }
    }
}

// Neither throws nor stops the caller. The flag reaches the outside as init's return value, so the
// code after a refusal must still create usable tensors or return with those it needs already in
// place.
void GGMLBlock::refuse(const std::string& reason) {
    LOG_ERROR("%s", reason.c_str());
    refused_ = true;
}

// Last check before a tensor is created: can the stored weight be delivered in the wanted type?
// Without a record, or when the types already agree, the answer is the wanted type. Every refusal
// returns F32, so the caller can create a tensor in any case and must learn of the failure through
// init's result, not from the type.
ggml_type GGMLBlock::loadable_type(const TensorStorageMap& tensor_storage_map, const std::string& name,
                                   ggml_type wanted) {
    const TensorStorage* ts = find_record(tensor_storage_map, name);
    if (ts == nullptr) {
        return wanted;
    }
    if (!ts->comfy_format.empty() && !ts->is_int8_tensorwise() && !ts->is_int4_tensorwise() &&
        ts->type == GGML_TYPE_I8) {
        // Integers of another ComfyUI format would be read as plain integers.
        refuse("weight '" + name + "' is stored in the ComfyUI quantization format '" + ts->comfy_format +
               "', which this build does not read (int8_tensorwise and int4_tensorwise are)");
        return GGML_TYPE_F32;
    }
    if (ts->is_int8_tensorwise() || ts->is_int4_tensorwise()) {
        // Linear layers and embedding tables read these themselves.
        refuse("weight '" + name + "' is a ComfyUI " + (ts->is_int8_tensorwise() ? "int8" : "int4") +
               " tensorwise weight (" + tavrin_ggml_type_name(ts->type) +
               "), which only linear layers and embedding tables take; this layer cannot use it");
        return GGML_TYPE_F32;
    }
    // The comparison uses the requested target type where one is set, while the decoding test
    // below looks at the type in the file, since it is the file's bytes that have to be read.
    const ggml_type stored = ts->target_type != TAVRIN_GGML_TYPE_NONE ? ts->target_type : ts->type;
    if (stored == wanted) {
        return wanted;
    }
    // The loader converts through F32, so the stored type must decode (F32 itself needs nothing).
    if (ts->type != GGML_TYPE_F32 && tavrin_ggml_type_to_float(ts->type) == nullptr) {
        refuse(std::string("weight '") + name + "' is stored as " + tavrin_ggml_type_name(ts->type) +
               ", which this build cannot convert to " + ggml_type_name(wanted));
        return GGML_TYPE_F32;
    }
    return wanted;
}

// ---------------------------------------------------------------------------------------------
// Linear

Linear::Linear(int64_t in_features, int64_t out_features, bool bias, bool force_f32, bool force_prec_f32, float scale)
    : in_features(in_features),
      out_features(out_features),
      bias(bias),
      force_f32(force_f32),
      force_prec_f32(force_prec_f32),
      scale(scale) {}

// Decides how the weight is held, in this order: ComfyUI integers go to init_tensorwise, one-byte
// floats stay packed if the parameters live on the CPU alone, and everything else becomes an
// ordinary ggml tensor. forward repeats the choice from quant_type, fp8_type and has_weight_scale,
// so these must match the tensors created here.
void Linear::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    this->prefix = prefix;
    has_weight_scale = false;
    quant_type = TAVRIN_GGML_TYPE_NONE;
    convrot_input = false;
    convrot_group_size = 0;
    const std::string weight_name = prefix + "weight";
    if (const TensorStorage* ts = find_record(tensor_storage_map, weight_name);
        ts != nullptr && (ts->is_int8_tensorwise() || ts->is_int4_tensorwise())) {
        init_tensorwise(ctx, tensor_storage_map, *ts);
        return;
    }
    const ggml_type stored = stored_weight_type(tensor_storage_map, weight_name, GGML_TYPE_F32);
    fp8_type = TAVRIN_GGML_TYPE_NONE;
    if (is_fp8(stored) && ggml_runner_params_cpu_only(ctx)) {
        // The CPU product reads one-byte floats as they are: one byte a value in memory, held in an
        // I8 tensor marked with the kind. Also for force_f32 layers: the product on F32 activations
        // gives the bits of the layer on the decoded F32 weight, which force_f32 asks for.
        fp8_type = stored;
        ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, in_features, out_features);
        tavrin_tensor_mark_fp8(w, stored);
        params["weight"] = w;
    } else {
        ggml_type wtype = graph_type(stored);
        const int64_t block = tavrin_ggml_blck_size(wtype);
        // A row of a block-quantised type must hold whole blocks. With blocks of 32 values, 320
        // inputs keep the type, while 100 inputs leave 4 over and fall back to F32. The test for
        // block <= 0 has to come before the remainder, which would otherwise divide by zero.
        if (force_f32 || block <= 0 || tavrin_ggml_is_own_type(wtype) || in_features % block != 0) {
            wtype = GGML_TYPE_F32;
        }
        if (wtype == GGML_TYPE_I8 || wtype == GGML_TYPE_I16 || wtype == GGML_TYPE_I32 || wtype == GGML_TYPE_I64) {
            // Integers without a ComfyUI quantization record have no scale: no product reads them.
            refuse("weight '" + weight_name + "' is stored as " + ggml_type_name(wtype) +
                   " integers without a ComfyUI quantization record; linear layers read integer weights only "
                   "as int8_tensorwise or int4_tensorwise");
            wtype = GGML_TYPE_F32;
        }
        // Called with the type settled above, since a fallback to F32 also changes what the loader
        // has to convert to.
        wtype = loadable_type(tensor_storage_map, weight_name, wtype);
        params["weight"] = ggml_new_tensor_2d(ctx, wtype, in_features, out_features);
    }
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
    }
    // An optional factor that forward multiplies into the finished product, before the bias. It
    // holds one value for the whole layer, which ggml broadcasts, or one per output.
    if (const TensorStorage* ts = find_record(tensor_storage_map, prefix + "weight_scale")) {
        const int64_t n = ts->ne[0] * ts->ne[1] * ts->ne[2] * ts->ne[3] * ts->ne[4];
        if (n != 1 && n != out_features) {
            refuse("weight scale '" + ts->name + "' has " + std::to_string(n) + " values; expected 1 or " +
                   std::to_string(out_features));
            // Weight and bias exist by now and has_weight_scale is still false, so the refused
            // layer remains consistent.
            return;
        }
        params["weight_scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
        has_weight_scale = true;
    }
}

// Declares a layer whose weight stays as ComfyUI int8 or packed int4. The checks run first and the
// flags are set only at the very end, so a refusal leaves quant_type at NONE and an F32
// placeholder that matches what the flags say. Each failed check returns at once, so a layer
// reports its first problem only.
void Linear::init_tensorwise(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                             const TensorStorage& record) {
    const bool i4 = record.is_int4_tensorwise();
    const std::string kind = i4 ? "int4" : "int8";
    const std::string& name = record.name;
    // The parameters exist whatever is refused, so the tree stays whole.
    auto placeholder = [&] {
        params["weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, in_features, out_features);
        if (bias) {
            params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
        }
    };
    // Pairs the log message with the placeholder tensors, so that no early return can leave the
    // layer without its parameters.
    auto fail = [&](const std::string& why) {
        refuse("ComfyUI " + kind + " tensorwise weight '" + name + "': " + why);
        placeholder();
    };
    if (!ggml_runner_params_cpu_only(ctx)) {
        const std::string where = ggml_runner_params_placement(ctx);
        fail("int8 and int4 layers run on the CPU backend alone (the program's own kernels), and " +
             (where.empty() ? std::string("this network does not compute on it alone") : where));
        return;
    }
    const ggml_type stored = record.target_type != TAVRIN_GGML_TYPE_NONE ? record.target_type : record.type;
    if (stored != (i4 ? GGML_TYPE_I4 : GGML_TYPE_I8)) {
        fail(std::string("is stored as ") + tavrin_ggml_type_name(stored) + ", not " + (i4 ? "i4" : "i8"));
        return;
    }
    if (force_f32) {
        fail("this layer keeps F32 weights");
        return;
    }
    if (record.n_dims != 2) {
        fail("has " + std::to_string(record.n_dims) + " dimensions, not 2");
        return;
    }
    // The record counts values even for int4, so it is compared with the full in_features here;
    // the halving to bytes happens only when the tensor is created.
    if (record.ne[0] != in_features || record.ne[1] != out_features) {
        fail("has shape [" + std::to_string(record.ne[0]) + ", " + std::to_string(record.ne[1]) +
             "] (inputs, outputs); the layer needs [" + std::to_string(in_features) + ", " +
             std::to_string(out_features) + "]");
        return;
    }
    // Two int4 values share a byte, and a row has to end on a byte boundary: 4096 inputs take 2048
    // bytes, while 4095 would leave half a byte over.
    if (i4 && in_features % 2 != 0) {
        fail("an int4 row must hold an even number of values, not " + std::to_string(in_features));
        return;
    }
    if (in_features > TAVRIN_CPU_INT8_MAX_K) {
        fail("rows of " + std::to_string(in_features) + " values exceed the int8 product's " +
             std::to_string(TAVRIN_CPU_INT8_MAX_K));
        return;
    }
    if (record.convrot) {
        const int32_t g = record.convrot_groupsize;
        // Accepts 1, 4, 16, 64 and 256, provided the row splits into whole groups: 64 fits 4096
        // inputs but not 4000, which leaves 32 over. The g < 1 test precedes the remainder and so
        // keeps a group size of 0 from dividing by zero.
        if (g > 256 || g < 1 || !is_power_of_4(g) || in_features % g != 0) {
            fail("ConvRot group size " + std::to_string(g) + " is not a power of 4 of at most 256 dividing " +
                 std::to_string(in_features));
            return;
        }
    }
    const TensorStorage* scale = find_record(tensor_storage_map, prefix + "weight_scale");
    if (scale == nullptr) {
        fail("has no weight_scale");
        return;
    }
    // Counts the values and also the dimensions longer than 1, since the scale must be a plain
    // vector whichever axis it lies on. For 64 outputs, shapes [64] and [1, 64] pass; [8, 8] also
    // has 64 values but two long dimensions and is refused.
    int64_t n = 1, above_one = 0;
    for (int i = 0; i < 5; ++i) {
        n *= scale->ne[i];
        above_one += scale->ne[i] > 1 ? 1 : 0;
    }
    if ((n != 1 && n != out_features) || above_one > 1) {
        fail("weight scale '" + scale->name + "' has " + std::to_string(n) + " values in " +
             std::to_string(scale->n_dims) + " dimensions; expected 1 or one per output (" +
             std::to_string(out_features) + ")");
        return;
    }
    if (loadable_type(tensor_storage_map, scale->name, GGML_TYPE_F32) != GGML_TYPE_F32) {
        placeholder();
        return;
    }
    // The tensor's type is I8 in both cases, so for int4 its first dimension counts bytes, half
    // the number of inputs. The mark is what tells such a tensor from a real int8 weight of half
    // the width.
    ggml_tensor* w = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, i4 ? in_features / 2 : in_features, out_features);
    if (i4) {
        tavrin_tensor_mark_i4(w);
    }
    params["weight"] = w;
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_features);
    }
    params["weight_scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
    has_weight_scale = true;
    // From here on forward takes the tensorwise path, which relies on weight_scale being present
    // and on the group size checked above.
    quant_type = i4 ? GGML_TYPE_I4 : GGML_TYPE_I8;
    convrot_input = record.convrot;
    convrot_group_size = record.convrot ? record.convrot_groupsize : 0;
}

// Adds the integer product to the graph: x is made contiguous F32, quantised once per activation
// where possible, and multiplied with the packed weight, its scales and the bias in one operation.
// The adapter's part for the weight is added to the output afterwards, from the F32 x and not from
// the quantised copy; the bias is patched before the product.
ggml_tensor* Linear::forward_tensorwise(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* b, float s,
                                        const WeightAdapter::ForwardParams& fp) {
    ggml_tensor* w = params["weight"];
    const bool i4 = quant_type == GGML_TYPE_I4;
    if (x->type != GGML_TYPE_F32) {
        x = ggml_ext_cast_f32(ctx->ctx, ctx->backend, x);
    }
    x = ggml_ext_cont(ctx->ctx, x);
    if (ctx->weight_adapter && b != nullptr) {
        b = patched(ctx, b, prefix + "bias");
    }
    ggml_tensor* ws = params["weight_scale"];
    // The product is handed one scale per output, so a single stored value is repeated
    // out_features times.
    if (ggml_nelements(ws) != out_features) {
        ws = ggml_repeat_4d(ctx->ctx, ws, out_features, 1, 1, 1);  // one scale for every output
    }
    const int group = convrot_input ? convrot_group_size : 0;
    ggml_tensor* in = x;
    // Only a factor of 1 uses the shared copy. With any other s the product receives the F32
    // activations together with s.
    if (s == 1.0f) {
        // Layers reading one activation (q, k and v of one attention) share its quantisation.
        ggml_tensor*& q = ctx->quantized_inputs[{x, group > 0 ? group : 1}];
        if (q == nullptr) {
            q = ggml_tavrin_cpu_quantize_i8_convrot(ctx->ctx, x, group > 0 ? group : 1);
        }
        in = q != nullptr ? q : x;
    }
    std::string why;
    ggml_tensor* out = ggml_ext_linear_i8_tensorwise(ctx->ctx, in, w, i4, ws, b, group, s, &why);
    if (out == nullptr) {
        LOG_ERROR("%sweight: %s", prefix.c_str(), why.c_str());
        GGML_ABORT("int8 weight of a shape its layer does not have");
    }
    // Without an adapter the output is final here. With one, out_features and in_features must be
    // readable from the shape tensor, which a packed int4 weight cannot give: its first dimension
    // is half of in_features.
    if (ctx->weight_adapter) {
        // The LoRA's products need the weight's shape in values: an I4 tensor holds two a byte.
        ggml_tensor* shape = i4 ? ggml_new_tensor_2d(ctx->ctx, GGML_TYPE_I8, in_features, out_features) : w;
        out = ctx->weight_adapter->add_to_linear_output(ctx->ctx, ctx->backend, x, shape, out, prefix, fp);
    }
    return out;
}

// Tries the paths from most to least special, following what init_params declared: ComfyUI
// integers, packed one-byte floats, a weight with a separate scale, an adapter on a plain weight,
// and last the plain product.
ggml_tensor* Linear::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = params["weight"];
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    // A positive linear_scale in the context overrides the layer's own factor; zero or a negative
    // value leaves the layer's setting in force.
    const float s = ctx->linear_scale > 0.0f ? ctx->linear_scale : scale;
    WeightAdapter::ForwardParams fp;
    fp.op_type = WeightAdapter::ForwardParams::op_type_t::OP_LINEAR;
    fp.linear_params.force_prec_f32 = force_prec_f32;
    fp.linear_params.scale = s;
    fp.cpu_gemm = ctx->cpu_gemm;

    if (quant_type != TAVRIN_GGML_TYPE_NONE) {
        return forward_tensorwise(ctx, x, b, s, fp);
    }
    if (fp8_type != TAVRIN_GGML_TYPE_NONE) {
        // The own product on the one-byte weight (F32 activations); the weight scale multiplies the
        // finished product, LoRA adds its own products to it (never merged into the weight).
        if (x->type != GGML_TYPE_F32) {
            x = ggml_cast(ctx->ctx, x, GGML_TYPE_F32);
        }
        // The bias may join the product only if nothing has to happen between the two. With a
        // product of 2, a weight scale of 0.5 and a bias of 1 the result must be 2 * 0.5 + 1 = 2,
        // while a fused bias would give (2 + 1) * 0.5 = 1.5. With an adapter the bias has to be
        // patched first.
        const bool fuse_bias = b != nullptr && !has_weight_scale && !ctx->weight_adapter;
        const char* why = nullptr;
        ggml_tensor* out = ggml_tavrin_cpu_linear_fp8(ctx->ctx, x, w, fp8_type, fuse_bias ? b : nullptr, &why);
        if (out == nullptr) {
            LOG_ERROR("%sweight: %s", prefix.c_str(), why);
            GGML_ABORT("one-byte float weight of a shape its layer does not have");
        }
        if (has_weight_scale) {
            out = ggml_mul(ctx->ctx, out, params["weight_scale"]);
        }
        if (ctx->weight_adapter) {
            out = ctx->weight_adapter->add_to_linear_output(ctx->ctx, ctx->backend, x, w, out, prefix, fp);
            b = patched(ctx, b, prefix + "bias");
        }
        // Adds the bias only if the product did not take it already; testing b alone would add it
        // twice. Working in place is possible because out is an intermediate result of this layer.
        return b != nullptr && !fuse_bias ? ggml_add_inplace(ctx->ctx, out, b) : out;
    }
    if (has_weight_scale) {
        // The bias is withheld from the product for the same reason as above: the weight scale
        // must multiply the product and not the bias.
        ggml_tensor* out = ggml_ext_linear(ctx->ctx, x, w, nullptr, force_prec_f32, s, ctx->cpu_gemm);
        out = ggml_mul(ctx->ctx, out, params["weight_scale"]);
        if (ctx->weight_adapter) {
            out = ctx->weight_adapter->add_to_linear_output(ctx->ctx, ctx->backend, x, w, out, prefix, fp);
            b = patched(ctx, b, prefix + "bias");
        }
        return b != nullptr ? ggml_add_inplace(ctx->ctx, out, b) : out;
    }
    // The adapter takes over the whole product here, bias included, and gets the layer's precision
    // and scale settings through fp.
    if (ctx->weight_adapter) {
        return ctx->weight_adapter->forward_with_lora(ctx->ctx, ctx->backend, x, w, b, prefix, fp);
    }
    return ggml_ext_linear(ctx->ctx, x, w, b, force_prec_f32, s, ctx->cpu_gemm);
}

// ---------------------------------------------------------------------------------------------
// Convolutions

namespace {

// Packs the settings of a 2D convolution for the adapter and for conv2d_apply. The layers' pairs
// are (height, width) while ggml puts the width first, hence the swap: a stride of {2, 1} becomes
// s0 = 1 and s1 = 2. The layer's scale goes into the convolution settings, and the linear one
// stays at 1.
WeightAdapter::ForwardParams conv2d_forward_params(GGMLRunnerContext* ctx, std::pair<int, int> stride,
                                                   std::pair<int, int> padding, std::pair<int, int> dilation,
                                                   float scale) {
    WeightAdapter::ForwardParams fp;
    fp.op_type = WeightAdapter::ForwardParams::op_type_t::OP_CONV2D;
    fp.linear_params.force_prec_f32 = false;
    fp.linear_params.scale = 1.0f;
    fp.conv2d_params.s0 = stride.second;
    fp.conv2d_params.s1 = stride.first;
    fp.conv2d_params.p0 = padding.second;
    fp.conv2d_params.p1 = padding.first;
    fp.conv2d_params.d0 = dilation.second;
    fp.conv2d_params.d1 = dilation.first;
    fp.conv2d_params.direct = ctx->conv2d_direct_enabled;
    fp.conv2d_params.circular_x = ctx->circular_x;
    fp.conv2d_params.circular_y = ctx->circular_y;
    fp.conv2d_params.scale = scale;
    fp.cpu_gemm = ctx->cpu_gemm;
    return fp;
}

// Single exit for 2D convolutions, used by the plain and the grouped layer. Both branches read the
// same fp, so a setting added for one has to be passed on in the other too.
ggml_tensor* conv2d_apply(GGMLRunnerContext* ctx, ggml_tensor* x, ggml_tensor* w, ggml_tensor* b,
                          const std::string& prefix, const WeightAdapter::ForwardParams& fp) {
    if (ctx->weight_adapter) {
        return ctx->weight_adapter->forward_with_lora(ctx->ctx, ctx->backend, x, w, b, prefix, fp);
    }
    const auto& c = fp.conv2d_params;
    return ggml_ext_conv_2d(ctx->ctx, x, w, b, c.s0, c.s1, c.p0, c.p1, c.d0, c.d1, c.scale, c.direct, c.circular_x,
                            c.circular_y, ctx->cpu_gemm);
}

}  // namespace

Conv2d::Conv2d(int64_t in_channels, int64_t out_channels, std::pair<int, int> kernel_size, std::pair<int, int> stride,
               std::pair<int, int> padding, std::pair<int, int> dilation, bool bias, float scale)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      scale(scale) {}

// Kernels are held as F16 whatever the file contains, with one exception: names that begin with
// "first_stage_model." keep F32 if that is their stored type. rfind with position 0 is a
// starts-with test. The shape is ggml's order for a kernel: width, height, inputs, outputs.
void Conv2d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    this->prefix = prefix;
    const std::string weight_name = prefix + "weight";
    ggml_type wtype = GGML_TYPE_F16;
    if (prefix.rfind("first_stage_model.", 0) == 0 &&
        stored_weight_type(tensor_storage_map, weight_name, GGML_TYPE_F16) == GGML_TYPE_F32) {
        wtype = GGML_TYPE_F32;
    }
    wtype = loadable_type(tensor_storage_map, weight_name, wtype);
    params["weight"] = ggml_new_tensor_4d(ctx, wtype, kernel_size.second, kernel_size.first, in_channels, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor* Conv2d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    return conv2d_apply(ctx, x, params["weight"], bias ? params["bias"] : nullptr, prefix,
                        conv2d_forward_params(ctx, stride, padding, dilation, scale));
}

// Doubles the image by nearest neighbour and convolves it. Without an adapter one combined
// operation does both; with one, the enlarged image is built explicitly, so that the adapter sees
// an ordinary convolution. The assertion is needed because the combined operation is given neither
// stride nor dilation.
ggml_tensor* Conv2d::forward_upsampled(GGMLRunnerContext* ctx, ggml_tensor* x) {
    GGML_ASSERT(stride == std::make_pair(1, 1) && dilation == std::make_pair(1, 1));
    if (ctx->weight_adapter) {
        return forward(ctx, ggml_upscale(ctx->ctx, x, 2, GGML_SCALE_MODE_NEAREST));
    }
    return ggml_ext_upsample_conv_2d(ctx->ctx, x, params["weight"], bias ? params["bias"] : nullptr, padding.second,
                                     padding.first, scale, ctx->conv2d_direct_enabled, ctx->circular_x, ctx->circular_y,
                                     ctx->cpu_gemm);
}

Conv2d_grouped::Conv2d_grouped(int64_t in_channels, int64_t out_channels, int groups, std::pair<int, int> kernel_size,
                               std::pair<int, int> stride, std::pair<int, int> padding, std::pair<int, int> dilation,
                               bool bias, float scale)
    : in_channels(in_channels),
      out_channels(out_channels),
      groups(groups),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      scale(scale) {
    // groups > 0 is tested first, as it divides in the two remainders. forward relies on both
    // being exact when it cuts the channels into equal slices.
    GGML_ASSERT(groups > 0 && in_channels % groups == 0 && out_channels % groups == 0);
}

void Conv2d_grouped::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map,
                                 const std::string& prefix) {
    this->prefix = prefix;
    const ggml_type wtype = loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F16);
    // Each kernel sees only the inputs of its own group, so the third dimension is in_channels /
    // groups; for a depthwise layer that is 1.
    params["weight"] =
        ggml_new_tensor_4d(ctx, wtype, kernel_size.second, kernel_size.first, in_channels / groups, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// Chooses among three forms: one group is an ordinary convolution, as many groups as input and
// output channels is depthwise, and anything between is cut into one convolution per group.
ggml_tensor* Conv2d_grouped::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_context* c = ctx->ctx;
    ggml_tensor* w = params["weight"];
    ggml_tensor* b = bias ? params["bias"] : nullptr;
    const auto fp = conv2d_forward_params(ctx, stride, padding, dilation, scale);
    if (groups == 1) {
        return conv2d_apply(ctx, x, w, b, prefix, fp);
    }
    const auto& cp = fp.conv2d_params;
    if (groups == in_channels && groups == out_channels) {
        // The own kernel is passed no wrap-around flags, so it is used only when neither axis is
        // circular.
        if (ctx->cpu_gemm && !ctx->circular_x && !ctx->circular_y) {
            // The program's own depthwise kernel: F32 activations, no im2col copy (ggml's form
            // writes every 3x3 patch in F16 first, several times the convolution's own work).
            return ggml_ext_conv_2d_dw(c, x, w, b, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1, true);
        }
        ggml_tensor* y = ctx->conv2d_direct_enabled
                             ? ggml_conv_2d_dw_direct(c, w, x, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1)
                             : ggml_conv_2d_dw(c, w, x, cp.s0, cp.s1, cp.p0, cp.p1, cp.d0, cp.d1);
        // The bias is a vector of channels, and ggml would match it with the width. Reshaped to
        // [1, 1, channels, 1] it broadcasts over each channel's plane.
        if (b != nullptr) {
            y = ggml_add_inplace(c, y, ggml_reshape_4d(c, b, 1, 1, b->ne[0], 1));
        }
        return y;
    }
    // With 8 inputs, 16 outputs and 4 groups, cin is 2 and cout is 4: group 1 reads channels 2 and
    // 3 of x and kernels 4 to 7 of w. The slices are views with the strides of the full tensors,
    // so nothing is copied.
    const int64_t cin = in_channels / groups, cout = out_channels / groups;
    std::vector<ggml_tensor*> parts;
    parts.reserve((size_t)groups);
    for (int g = 0; g < groups; ++g) {
        ggml_tensor* xg = ggml_view_4d(c, x, x->ne[0], x->ne[1], cin, x->ne[3], x->nb[1], x->nb[2], x->nb[3],
                                       (size_t)(g * cin) * x->nb[2]);
        ggml_tensor* wg = ggml_view_4d(c, w, w->ne[0], w->ne[1], w->ne[2], cout, w->nb[1], w->nb[2], w->nb[3],
                                       (size_t)(g * cout) * w->nb[3]);
        ggml_tensor* bg = b != nullptr ? ggml_view_1d(c, b, cout, (size_t)(g * cout) * b->nb[0]) : nullptr;
        parts.push_back(conv2d_apply(ctx, xg, wg, bg, prefix, fp));
    }
    // Dimension 2 holds the channels. The parts must be joined in group order, or the outputs
    // would change places.
    return ggml_ext_vec_concat(c, parts, 2);
}

Conv3d::Conv3d(int64_t in_channels, int64_t out_channels, std::tuple<int, int, int> kernel_size,
               std::tuple<int, int, int> stride, std::tuple<int, int, int> padding, std::tuple<int, int, int> dilation,
               bool bias, bool use_im2col)
    : in_channels(in_channels),
      out_channels(out_channels),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      use_im2col(use_im2col) {}

void Conv3d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    this->prefix = prefix;
    const ggml_type wtype = loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F16);
    const auto [kt, kh, kw] = kernel_size;
    // ggml tensors have four dimensions and a 3D kernel needs five, so inputs and outputs share
    // the last one: 16 inputs and 32 outputs give 512. forward passes in_channels along so that
    // the two can be told apart again.
    params["weight"] = ggml_new_tensor_4d(ctx, wtype, kw, kh, kt, in_channels * out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

// init_params asks for F16, but a patched weight may come back in another type, so it is cast back
// before the convolution reads it. An unpatched weight is returned as it was declared.
ggml_tensor* Conv3d::prepared_weight(GGMLRunnerContext* ctx) {
    ggml_tensor* w = params["weight"];
    if (ctx->weight_adapter) {
        w = patched(ctx, w, prefix + "weight");
        if (w->type != GGML_TYPE_F16) {
            w = ggml_cast(ctx->ctx, w, GGML_TYPE_F16);
        }
    }
    return w;
}

ggml_tensor* Conv3d::prepared_bias(GGMLRunnerContext* ctx) {
    return bias ? patched(ctx, params["bias"], prefix + "bias") : nullptr;
}

ggml_tensor* Conv3d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The tuples are ordered time, height, width, while the call below takes width, height, time;
    // the names keep the reversal visible.
    const auto [st, sh, sw] = stride;
    const auto [pt, ph, pw] = padding;
    const auto [dt, dh, dw] = dilation;
    ggml_tensor* w = prepared_weight(ctx);
    ggml_tensor* b = prepared_bias(ctx);
    return ggml_ext_conv_3d(ctx->ctx, ctx->backend, x, w, b, in_channels, sw, sh, st, pw, ph, pt, dw, dh, dt, 1.0f,
                            use_im2col, ctx->conv3d_direct_enabled);
}

Conv1d::Conv1d(int64_t in_channels, int64_t out_channels, int64_t groups, int kernel_size, int stride, int padding,
               int dilation, bool bias, bool use_im2col)
    : in_channels(in_channels),
      out_channels(out_channels),
      groups(groups),
      kernel_size(kernel_size),
      stride(stride),
      padding(padding),
      dilation(dilation),
      bias(bias),
      use_im2col(use_im2col) {
    // The positive check on groups must stay ahead of the remainders on the next line, which
    // divide by it.
    GGML_ASSERT(in_channels > 0 && out_channels > 0 && groups > 0);
    GGML_ASSERT(in_channels % groups == 0 && out_channels % groups == 0);
    GGML_ASSERT(kernel_size > 0 && stride > 0 && padding >= 0 && dilation > 0);
}

void Conv1d::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    const std::string weight_name = prefix + "weight";
    // Unlike the 2D and 3D layers, this one keeps the stored type, F16 being used for weights
    // without a record and for the program's own types, which are not ggml's.
    ggml_type wtype = stored_weight_type(tensor_storage_map, weight_name, GGML_TYPE_F16);
    wtype = tavrin_ggml_is_own_type(wtype) ? GGML_TYPE_F16 : wtype;
    wtype = loadable_type(tensor_storage_map, weight_name, wtype);
    params["weight"] = ggml_new_tensor_3d(ctx, wtype, kernel_size, in_channels / groups, out_channels);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, out_channels);
    }
}

ggml_tensor* Conv1d::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    // The channels lie in the second dimension, after the length. An input laid out the other way
    // round stops here while the graph is being built.
    GGML_ASSERT(x->ne[1] == in_channels);
    return ggml_ext_conv_1d_grouped(ctx->ctx, x, params["weight"], bias ? params["bias"] : nullptr, stride, padding,
                                    dilation, (int)groups, use_im2col);
}

// ---------------------------------------------------------------------------------------------
// Norms

LayerNorm::LayerNorm(int64_t normalized_shape, float eps, bool elementwise_affine, bool bias)
    : normalized_shape(normalized_shape), eps(eps), elementwise_affine(elementwise_affine), bias(bias) {}

// Without elementwise_affine the layer has no parameters at all, and the bias setting is then
// ignored; forward applies the same two conditions.
void LayerNorm::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    this->prefix = prefix;
    if (!elementwise_affine) {
        return;
    }
    params["weight"] =
        ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F32), normalized_shape);
    if (bias) {
        params["bias"] = ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "bias", GGML_TYPE_F32),
                                            normalized_shape);
    }
}

ggml_tensor* LayerNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* w = elementwise_affine ? patched(ctx, params["weight"], prefix + "weight") : nullptr;
    ggml_tensor* b = elementwise_affine && bias ? patched(ctx, params["bias"], prefix + "bias") : nullptr;
    return ggml_ext_layer_norm(ctx->ctx, x, w, b, eps, ctx->cpu_gemm);
}

RMSNorm::RMSNorm(int64_t hidden_size, float eps, bool elementwise_affine)
    : hidden_size(hidden_size), eps(eps), elementwise_affine(elementwise_affine) {}

void RMSNorm::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    this->prefix = prefix;
    if (elementwise_affine) {
        params["weight"] =
            ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F32), hidden_size);
    }
}

// The norm is a new tensor in the graph, so multiplying in place overwrites that and never x. The
// weight has one value per entry of the first dimension and broadcasts over the others.
ggml_tensor* RMSNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x) {
    ggml_tensor* y = ggml_rms_norm(ctx->ctx, x, eps);
    if (!elementwise_affine) {
        return y;
    }
    return ggml_mul_inplace(ctx->ctx, y, patched(ctx, params["weight"], prefix + "weight"));
}

// Gives out the weight as forward would use it, adapter patches included. It may be called only on
// a layer with elementwise_affine, since otherwise no weight was declared.
ggml_tensor* RMSNorm::get_weight(GGMLRunnerContext* ctx) {
    GGML_ASSERT(elementwise_affine);
    return patched(ctx, params["weight"], prefix + "weight");
}

GroupNorm::GroupNorm(int64_t num_groups, int64_t num_channels, float eps, bool affine)
    : num_groups(num_groups), num_channels(num_channels), eps(eps), affine(affine) {}

void GroupNorm::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    this->prefix = prefix;
    if (affine) {
        params["weight"] =
            ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "weight", GGML_TYPE_F32), num_channels);
        params["bias"] =
            ggml_new_tensor_1d(ctx, loadable_type(tensor_storage_map, prefix + "bias", GGML_TYPE_F32), num_channels);
    }
}

// Weight and bias come as a pair here: affine switches both. The optional SiLU is handed to the
// same operation and not added as a separate node.
ggml_tensor* GroupNorm::forward(GGMLRunnerContext* ctx, ggml_tensor* x, bool silu, bool inplace) {
    ggml_tensor* w = affine ? patched(ctx, params["weight"], prefix + "weight") : nullptr;
    ggml_tensor* b = affine ? patched(ctx, params["bias"], prefix + "bias") : nullptr;
    return ggml_ext_group_norm(ctx->ctx, x, w, b, (int)num_groups, eps, silu, ctx->cpu_gemm, inplace);
}

// ---------------------------------------------------------------------------------------------
// Embedding

Embedding::Embedding(int64_t num_embeddings, int64_t embedding_dim)
    : embedding_dim(embedding_dim), num_embeddings(num_embeddings) {}

// Table types that are kept as stored for the row lookup. F32 need not be listed, because the
// caller turns every type that fails this test into F32 anyway.
bool gatherable_table_type(ggml_type type) {
    switch (type) {
        case GGML_TYPE_F16:
        case GGML_TYPE_Q4_0:
        case GGML_TYPE_Q4_1:
        case GGML_TYPE_Q5_0:
        case GGML_TYPE_Q5_1:
        case GGML_TYPE_Q8_0:
        case GGML_TYPE_Q2_K:
        case GGML_TYPE_Q3_K:
        case GGML_TYPE_Q4_K:
        case GGML_TYPE_Q5_K:
        case GGML_TYPE_Q6_K:
        case GGML_TYPE_BF16:
            return true;
        default:
            return false;
    }
}

// Declares either an int8 table with its scales, read by get_rows_i8, or a table for ggml's own
// row lookup. is_int8 records the choice for forward and get_param_consumer_op.
void Embedding::init_params(ggml_context* ctx, const TensorStorageMap& tensor_storage_map, const std::string& prefix) {
    this->prefix = prefix;
    const std::string weight_name = prefix + "weight";
    const TensorStorage* ts = find_record(tensor_storage_map, weight_name);
    is_int8 = ts != nullptr && ts->is_int8_tensorwise();
    int8_convrot_group_size = 0;
    if (is_int8) {
        const ggml_type wtype = stored_weight_type(tensor_storage_map, weight_name, GGML_TYPE_F32);
        const TensorStorage* scale = find_record(tensor_storage_map, prefix + "weight_scale");
        // A missing scale gives 0 here, but the chain below tests for the null pointer before it
        // looks at n, so the message names the real cause.
        const int64_t n = scale ? scale->ne[0] * scale->ne[1] * scale->ne[2] * scale->ne[3] * scale->ne[4] : 0;
        if (wtype != GGML_TYPE_I8) {
            refuse("int8 embedding '" + weight_name + "' resolves to type " + tavrin_ggml_type_name(wtype) +
                   ", not i8");
        } else if (scale == nullptr) {
            refuse("int8 embedding '" + weight_name + "' has no weight_scale");
        } else if (n != 1 && n != num_embeddings) {
            refuse("weight scale '" + scale->name + "' has " + std::to_string(n) + " values; expected 1 or " +
                   std::to_string(num_embeddings));
        } else if (ts->convrot &&
                   !(is_power_of_4(ts->convrot_groupsize) && embedding_dim % ts->convrot_groupsize == 0)) {
            refuse("int8 embedding '" + weight_name + "' has ConvRot group size " +
                   std::to_string(ts->convrot_groupsize) + ", not a power of 4 dividing " +
                   std::to_string(embedding_dim));
        } else {
            int8_convrot_group_size = ts->convrot ? ts->convrot_groupsize : 0;
            params["weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_I8, embedding_dim, num_embeddings);
            params["weight_scale"] = ggml_new_tensor_1d(ctx, GGML_TYPE_F32, n);
            return;
        }
        // Reached only after a refusal. Dropping is_int8 makes the later calls agree with the F32
        // placeholder declared on the next line.
        is_int8 = false;
        params["weight"] = ggml_new_tensor_2d(ctx, GGML_TYPE_F32, embedding_dim, num_embeddings);
        return;
    }
    ggml_type wtype = stored_weight_type(tensor_storage_map, weight_name, GGML_TYPE_F32);
    wtype = gatherable_table_type(wtype) ? wtype : GGML_TYPE_F32;
    wtype = loadable_type(tensor_storage_map, weight_name, wtype);
    params["weight"] = ggml_new_tensor_2d(ctx, wtype, embedding_dim, num_embeddings);
}

// An int8 table is read by the custom operation, and so is its scale, hence the same answer for
// both names. Otherwise the weight is read by ggml's row lookup.
ggml_op Embedding::get_param_consumer_op(const std::string& name) {
    if (is_int8) {
        return GGML_OP_CUSTOM;
    }
    return name == "weight" ? GGML_OP_GET_ROWS : GGML_OP_NONE;
}

ggml_tensor* Embedding::forward(GGMLRunnerContext* ctx, ggml_tensor* ids) {
    const int64_t L = ids->ne[0], N = ids->ne[1];
    // The ids are flattened so that one lookup serves the whole batch: ids of 77 by 2 give 154
    // rows, reshaped at the end to [embedding_dim, 77, 2]. A view with gaps has to be made
    // contiguous before it can be reshaped.
    ggml_tensor* flat = ggml_reshape_1d(ctx->ctx, ggml_ext_cont(ctx->ctx, ids), L * N);
    ggml_tensor* out;
    if (is_int8) {
        GGML_ASSERT(ids->type == GGML_TYPE_I32);
        if (ctx->bound_index_input) {
            // The gather cannot stop on an id outside the table: the runner checks them first.
            ctx->bound_index_input(ids, num_embeddings, "int8 embedding '" + prefix + "weight'");
        }
        // get_rows_i8 finds these as src[0], src[1] and src[2], so the order here and there must
        // stay the same. The block itself is passed as user data and must therefore still exist
        // when the graph is computed.
        ggml_tensor* args[3] = {params["weight"], flat, params["weight_scale"]};
        out = ggml_custom_4d(ctx->ctx, GGML_TYPE_F32, embedding_dim, L * N, 1, 1, args, 3, Embedding::get_rows_i8,
                             GGML_N_TASKS_MAX, this);
    } else {
        out = ggml_get_rows(ctx->ctx, params["weight"], flat);
    }
    return ggml_reshape_3d(ctx->ctx, out, embedding_dim, L, N);
}

// Runs on the compute threads, once for each ith. It copies the int8 row of every id to F32,
// scales it, and undoes the ConvRot rotation in place in the output row.
void Embedding::get_rows_i8(ggml_tensor* dst, int ith, int nth, void* userdata) {
    const Embedding* self = static_cast<const Embedding*>(userdata);
    const ggml_tensor* weight = dst->src[0];
    const ggml_tensor* ids = dst->src[1];
    const ggml_tensor* scale = dst->src[2];
    const int64_t E = self->embedding_dim;
    const int64_t g = self->int8_convrot_group_size;
    const float* scales = static_cast<const float*>(scale->data);
    const bool per_token = ggml_nelements(scale) > 1;
    // Each butterfly pass below doubles the length of a vector, and a group of g = 4^p values
    // takes p passes, so the total growth is 2^p = sqrt(g). Dividing that out in advance costs
    // nothing extra: for g = 16 there are two passes and norm is 1/4.
    const float norm = g >= 1 ? 1.0f / std::sqrt((float)g) : 1.0f;
    // The threads take rows in turn: with 4 threads, thread 1 handles rows 1, 5, 9 and so on. No
    // two write the same output row, so no locking is needed.
    for (int64_t v = ith; v < dst->ne[1]; v += nth) {
        const int32_t token = *reinterpret_cast<const int32_t*>(static_cast<const char*>(ids->data) + v * ids->nb[0]);
        GGML_ASSERT(token >= 0 && token < weight->ne[1]);
        // A scale per token is indexed by the id and not by the output position v; a single value
        // serves the whole table.
        const float f = (per_token ? scales[token] : scales[0]) * norm;
        const int8_t* row =
            reinterpret_cast<const int8_t*>(static_cast<const char*>(weight->data) + token * weight->nb[1]);
        float* out = reinterpret_cast<float*>(static_cast<char*>(dst->data) + v * dst->nb[1]);
        int64_t i = 0;
        // Fixed blocks of 16 give the compiler a loop of known length to vectorise; the loop after
        // it handles the remaining embedding_dim % 16 values.
        for (; i + 16 <= E; i += 16) {
            for (int k = 0; k < 16; ++k) {
                out[i + k] = f * (float)row[i + k];
            }
        }
        for (; i < E; ++i) {
            out[i] = f * (float)row[i];
        }
        // Undo the rotation: a 4-point butterfly per base-4 digit of the index inside each group.
        for (int64_t K = 1; g >= 2 && 4 * K <= g; K *= 4) {
            for (int64_t j = 0; j < E; j += 4 * K) {
                for (int64_t k = 0; k < K; ++k) {
                    float* p = out + j + k;
                    // All four inputs are read before any is overwritten. The 4 by 4 sign matrix
                    // is symmetric and its square is 4 times the identity, so with the factor 1/2
                    // per pass it is its own inverse. With g = 4 and scale 1, the stored values 2,
                    // 0, 0, 0 are first halved to 1, 0, 0, 0 and then become 1, 1, 1, -1.
                    const float a = p[0], b = p[K], c = p[2 * K], d = p[3 * K];
                    p[0] = a + b + c - d;
                    p[K] = a + b - c + d;
                    p[2 * K] = a - b + c + d;
                    p[3 * K] = -a + b + c + d;
                }
            }
        }
    }
}
