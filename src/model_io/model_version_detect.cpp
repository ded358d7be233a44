// Model-version detection from the catalog's weight names and a few of their shapes. The weight
// names that mark a version are its row's markers (model_version_traits.h); this file tests them
// and tells apart the families their shapes decide (the UNets, Flux, Flux.2, Wan). Probes are
// names as single-file checkpoints and diffusers folders spell them under the prefixes the engine
// gives its files; every comparison is an exact, case-sensitive string operation.
#include <algorithm>
#include <vector>

#include "core/base/log.h"
#include "core/base/util.h"
#include "model_io/model_loader.h"
#include "model_version/model_version_traits.h"

namespace {

using Catalog = OrderedMap<std::string, TensorStorage>;

// What the scan collects before the versions that need the whole catalog are decided.
struct Findings {
    // These three copies stay default-constructed until a matching name is scanned.
    // version_detection_failure reads an extent of 1 in them as "not seen", so a change of that
    // default would alter its messages.
    TensorStorage token_embedding;  // the text encoder's token embedding
    TensorStorage input_block;      // the diffusion network's first input convolution or projection
    TensorStorage text_input;       // the text input projection
    bool double_or_single_blocks = false;
    bool double_stream_modulation = false;
    bool single_blocks_48 = false;
    bool wan_blocks = false;
    bool audio_injector = false;
    bool image_embedding = false;
    bool unet = false;
    bool second_text_encoder = false;
    bool two_encoder_unet = false;
    bool middle_block = false;
    bool output_block_3_1_two_transformers = false;
    bool output_block_7_1 = false;
    bool wide_key_projection = false;
    // Stays 0 when no patch embedding is scanned, which matches neither width that decide compares
    // it with.
    int64_t patch_embedding_channels = 0;
};

bool has(const Catalog& c, const char* name) {
    return c.contains(name);
}

bool contains_any(const std::string& name, std::initializer_list<const char*> parts) {
    for (const char* p : parts) {
        if (tavrin::contains(name, p)) {
            return true;
        }
    }
    return false;
}

bool equals_any(const std::string& name, std::initializer_list<const char*> names) {
    for (const char* n : names) {
        if (name == n) {
            return true;
        }
    }
    return false;
}

// The markers of every row, in the order they are tested.
struct Rule {
    const VersionMarker* marker;
    TavrinVersion version;
};

// Built on the first call and then shared. Each rule points at a marker inside its traits row
// instead of copying it, so the rows must stay in place as long as the rules are used.
const std::vector<Rule>& marker_rules() {
    static const std::vector<Rule> rules = [] {
        std::vector<Rule> out;
        for (int v = 0; v < VERSION_COUNT; ++v) {
            for (const VersionMarker& m : version_traits(v).markers) {
                out.push_back({&m, static_cast<TavrinVersion>(v)});
            }
        }
        // The sort is not stable: two markers with the same order value may end up either way
        // round. Where one marker must be tried before another, their order values have to differ.
        std::sort(out.begin(), out.end(),
                  [](const Rule& a, const Rule& b) { return a.marker->order < b.marker->order; });
        return out;
    }();
    return rules;
}

// The conditions of a marker beyond its name.
bool marker_holds(const Catalog& c, const VersionMarker& m) {
    // Null entries are unused slots and are skipped; each name given must be in the catalog,
    // wherever it stands there.
    for (const char* w : m.with) {
        if (w != nullptr && !has(c, w)) {
            return false;
        }
    }
    if (m.without != nullptr && has(c, m.without)) {
        return false;
    }
    // The sized weight must be present and its first extent must equal the marker's extent; a
    // missing weight fails the condition just as a wrong size does.
    if (m.sized != nullptr) {
        auto sized = c.find(m.sized);
        if (sized == c.end() || sized->second.ne[0] != m.extent) {
            return false;
        }
    }
    return true;
}

// The version the catalog's rules mark before the scan; VERSION_COUNT for none.
TavrinVersion marked_catalog(const Catalog& c) {
    // Needs one exact lookup per catalog rule instead of a pass over the names, so the order of
    // the weights has no influence here.
    for (const Rule& r : marker_rules()) {
        if (r.marker->scope == MarkerScope::catalog && has(c, r.marker->name) && marker_holds(c, *r.marker)) {
            return r.version;
        }
    }
    return VERSION_COUNT;
}

// The version the first rule that holds for one name marks; VERSION_COUNT for none.
TavrinVersion marked_by_name(const Catalog& c, const std::string& name) {
    for (const Rule& r : marker_rules()) {
        const VersionMarker& m = *r.marker;
        bool match = false;
        if (m.scope == MarkerScope::contains) {
            match = tavrin::contains(name, m.name);
        } else if (m.scope == MarkerScope::equals) {
            match = name == m.name;
        }
        // A rule whose name matches but whose conditions fail does not end the search; a later
        // rule may still claim the same name.
        if (match && marker_holds(c, m)) {
            return r.version;
        }
    }
    return VERSION_COUNT;
}

// One record: the version its name marks, or VERSION_COUNT having updated the findings of the
// families told apart by their shapes after the scan.
TavrinVersion scan_record(const Catalog& c, const std::string& name, const TensorStorage& ts, Findings& f) {
    // Markers come first: a name that marks a version returns at once and leaves the findings
    // untouched, so the findings matter only when no name marks one.
    const TavrinVersion marked = marked_by_name(c, name);
    if (marked != VERSION_COUNT) {
        return marked;
    }
    if (tavrin::contains(name, "model.diffusion_model.double_blocks.") ||
        tavrin::contains(name, "model.diffusion_model.single_transformer_blocks.")) {
        f.double_or_single_blocks = true;
    }
    if (tavrin::contains(name, "model.diffusion_model.double_stream_modulation_img.lin.weight")) {
        f.double_stream_modulation = true;
    }
    // Block indices start at 0, so the presence of index 47 means at least 48 single blocks.
    if (tavrin::contains(name, "single_blocks.47.linear1.weight")) {
        f.single_blocks_48 = true;
    }
    if (tavrin::contains(name, "model.diffusion_model.blocks.0.cross_attn.norm_k.weight")) {
        f.wan_blocks = true;
    }
    if (contains_any(name, {"casual_audio_encoder.weights", "audio_injector.injector.0.q.weight"})) {
        f.audio_injector = true;
    }
    if (tavrin::contains(name, "model.diffusion_model.patch_embedding.weight")) {
        f.patch_embedding_channels = ts.ne[3];
    }
    if (tavrin::contains(name, "model.diffusion_model.img_emb")) {
        f.image_embedding = true;
    }
    // The UNet and the second text encoder may come in either order in the catalog, so each branch
    // checks whether the other was seen already. With "te.1" first, this branch sets
    // two_encoder_unet; with the UNet first, the branch below does.
    if (contains_any(name, {"model.diffusion_model.input_blocks.", "unet.down_blocks."})) {
        f.unet = true;
        if (f.second_text_encoder) {
            f.two_encoder_unet = true;
        }
    }
    if (contains_any(name, {"conditioner.embedders.1", "cond_stage_model.1", "te.1"})) {
        f.second_text_encoder = true;
        if (f.unet) {
            f.two_encoder_unet = true;
        }
    }
    if (contains_any(name, {"model.diffusion_model.middle_block.1.", "unet.mid_block.resnets.1."})) {
        f.middle_block = true;
    }
    if (contains_any(name, {"model.diffusion_model.output_blocks.3.1.transformer_blocks.1",
                            "unet.up_blocks.1.attentions.0.transformer_blocks.1"})) {
        f.output_block_3_1_two_transformers = true;
    }
    if (contains_any(name, {"model.diffusion_model.output_blocks.7.1", "unet.up_blocks.2.attentions.1"})) {
        f.output_block_7_1 = true;
        // The first extent of this one key projection matters only to decide's branch for a token
        // embedding 1024 wide without a middle block, where it separates SDXS_09 from the tiny
        // UNet.
        if (tavrin::contains(name, "model.diffusion_model.output_blocks.7.1.transformer_blocks.0.attn1.to_k.weight") &&
            ts.ne[0] == 1024) {
            f.wide_key_projection = true;
        }
    }
    // A CLIPTextModel saved by transformers 5 lacks the "text_model." level.
    if (equals_any(
            name,
            {"cond_stage_model.transformer.text_model.embeddings.token_embedding.weight",
             "cond_stage_model.model.token_embedding.weight", "text_model.embeddings.token_embedding.weight",
             "te.text_model.embeddings.token_embedding.weight", "conditioner.embedders.0.model.token_embedding.weight",
             "conditioner.embedders.0.transformer.text_model.embeddings.token_embedding.weight",
             "te.embeddings.token_embedding.weight",
             "cond_stage_model.transformer.embeddings.token_embedding.weight"})) {
        f.token_embedding = ts;
    }
    // One field serves two kinds of weight: decide reads ne[2] for the UNets' convolution and
    // ne[0] for the projection of the Flux family.
    if (equals_any(name, {"model.diffusion_model.input_blocks.0.0.weight", "model.diffusion_model.img_in.weight",
                          "unet.conv_in.weight", "model.diffusion_model.x_embedder.weight"})) {
        f.input_block = ts;
    }
    if (equals_any(name, {"model.diffusion_model.txt_in.weight", "model.diffusion_model.context_embedder.weight"})) {
        f.text_input = ts;
    }
    // The diffusers layouts of the families told apart by their shapes.
    if (name == "model.diffusion_model.blocks.0.attn2.norm_k.weight" &&
        has(c, "model.diffusion_model.condition_embedder.time_proj.weight")) {
        f.wan_blocks = true;
    }
    if (tavrin::starts_with(name, "model.diffusion_model.condition_embedder.image_embedder.")) {
        f.image_embedding = true;
    }
    // Same meaning as the "lin.weight" test above, for the spelling "linear.weight", which that
    // substring does not match.
    if (name == "model.diffusion_model.double_stream_modulation_img.linear.weight") {
        f.double_stream_modulation = true;
    }
    if (name == "model.diffusion_model.single_transformer_blocks.47.attn.to_qkv_mlp_proj.weight") {
        f.single_blocks_48 = true;
    }
    return VERSION_COUNT;
}

// The order of the branches matters. The token embedding's width is tested last because other
// families can carry a text encoder of the same width: a two-encoder UNet whose first encoder is
// 768 wide would otherwise be taken for SD1.
TavrinVersion decide(const Findings& f) {
    if (f.wan_blocks) {
        LOG_DEBUG("patch_embedding_channels %d", static_cast<int>(f.patch_embedding_channels));
        if (f.audio_injector) {
            return VERSION_WAN2_2_S2V;
        }
        // Both widths count only without an image embedding: 184320 with one present falls through
        // to VERSION_WAN2, as does any other width.
        if (f.patch_embedding_channels == 184320 && !f.image_embedding) {
            return VERSION_WAN2_2_I2V;
        }
        if (f.patch_embedding_channels == 147456 && !f.image_embedding) {
            return VERSION_WAN2_2_TI2V;
        }
        return VERSION_WAN2;
    }
    if (f.two_encoder_unet) {
        // The input channels go before the block tests, so a nine-channel input gives the inpaint
        // version whether or not a middle block was found.
        if (f.input_block.ne[2] == 9) {
            return VERSION_SDXL_INPAINT;
        }
        if (f.input_block.ne[2] == 8) {
            return VERSION_SDXL_PIX2PIX;
        }
        if (f.middle_block) {
            return VERSION_SDXL;
        }
        // Without a middle block, a second transformer block (index 1) in the first attention of
        // that output stage means SSD1B; its absence means VEGA.
        return f.output_block_3_1_two_transformers ? VERSION_SDXL_SSD1B : VERSION_SDXL_VEGA;
    }
    if (f.double_or_single_blocks && !f.double_stream_modulation) {
        // Tested before the switch, since this text width settles the version whatever the image
        // input's width is.
        if (f.text_input.ne[0] == 3584) {
            return VERSION_LONGCAT_IMAGE;
        }
        // An input width of 64, or an input projection that was never scanned, takes the default
        // and gives plain FLUX.
        switch (f.input_block.ne[0]) {
            case 384:
                return VERSION_FLUX_FILL;
            case 196:
                return VERSION_FLEX_2;
            case 128:
                return VERSION_FLUX_CONTROL;
            default:
                return VERSION_FLUX;
        }
    }
    // The shared modulation weight is enough by itself; double_or_single_blocks is not required
    // here.
    if (f.double_stream_modulation) {
        return f.single_blocks_48 ? VERSION_FLUX2 : VERSION_FLUX2_KLEIN;
    }
    if (f.token_embedding.ne[0] == 1024) {
        if (f.input_block.ne[2] == 9) {
            return VERSION_SD2_INPAINT;
        }
        if (f.middle_block) {
            return VERSION_SD2;
        }
        // Reached without a middle block: a key projection 1024 wide at output block 7.1 gives
        // SDXS_09, anything else the tiny UNet.
        return f.wide_key_projection ? VERSION_SDXS_09 : VERSION_SD2_TINY_UNET;
    }
    if (f.token_embedding.ne[0] == 768) {
        if (f.input_block.ne[2] == 9) {
            return VERSION_SD1_INPAINT;
        }
        if (f.input_block.ne[2] == 8) {
            return VERSION_SD1_PIX2PIX;
        }
        if (f.middle_block) {
            return VERSION_SD1;
        }
        return f.output_block_7_1 ? VERSION_SD1_TINY_UNET : VERSION_SDXS_512_DS;
    }
    // A UNet with one text encoder ends here when its token embedding is missing or is neither 768
    // nor 1024 wide.
    return VERSION_COUNT;
}

// The first catalog name that begins with one of the prefixes, or "".
std::string first_name_under(const Catalog& c, std::initializer_list<const char*> prefixes) {
    // The catalog is the outer loop, so the result is the earliest name under any of the prefixes,
    // not the first match of the first prefix.
    for (const auto& [name, ts] : c) {
        for (const char* p : prefixes) {
            if (tavrin::starts_with(name, p)) {
                return name;
            }
        }
    }
    return {};
}

}  // namespace

std::string ModelLoader::version_detection_failure() const {
    // The names as the files hold them (behind the loader's prefixes), before any conversion.
    Catalog c;
    // LoRA files are left out because their weights do not describe the base model. If two files
    // hold the same name, the later tensor replaces the earlier one but keeps its position.
    for (const ModelLoaderFileEntry& e : file_entries_) {
        if (e.scope == FILE_SCOPE_LORA) {
            continue;
        }
        for (const auto& [name, ts] : e.tensors) {
            c[name] = ts;
        }
    }
    if (c.empty()) {
        return "no weights were read";
    }
    Findings f;
    // Runs the scan to fill the findings that the messages below are chosen from. A marked name
    // ends it early, as there is then no failure to explain.
    for (const auto& [name, ts] : c) {
        if (scan_record(c, name, ts, f) != VERSION_COUNT) {
            return "a model version was recognised";
        }
    }
    // The extents catch an input layer whose blocks have unknown names: a convolution with four
    // input channels has ne[2] of 4, which differs from the default 1.
    const bool diffusion_network =
        f.unet || f.double_or_single_blocks || f.wan_blocks || f.input_block.ne[0] != 1 || f.input_block.ne[2] != 1;
    if (!diffusion_network) {
        const std::string first = first_name_under(c, {"unet.", "model.diffusion_model."});
        return first.empty() ? "no diffusion network weights (under 'unet.' or 'model.diffusion_model.')"
                             : "the diffusion network's names were not recognised (first: '" + first + "')";
    }
    // A first extent of 1 means that no token embedding was found. This must come before the width
    // message below, which would otherwise report a width of 1.
    if (f.unet && !f.two_encoder_unet && f.token_embedding.ne[0] == 1) {
        const std::string first = first_name_under(c, {"te.", "cond_stage_model.", "conditioner.embedders."});
        if (first.empty()) {
            return "a UNet without its text encoder ('text_encoder/' of a diffusers folder)";
        }
        return "the text encoder's names were not recognised: no token embedding such as "
               "'te.text_model.embeddings.token_embedding.weight' (first name: '" +
               first + "')";
    }
    if (f.unet && !f.two_encoder_unet) {
        return "the text encoder's width " + std::to_string(f.token_embedding.ne[0]) +
               " matches no UNet model (768 for SD 1.x, 1024 for SD 2.x)";
    }
    // begin() may be dereferenced because an empty catalog has returned above.
    return "no model version matches these weights (first name: '" + c.begin()->first + "')";
}

TavrinVersion ModelLoader::get_tavrin_version() const {
    const Catalog& c = catalog_;
    const TavrinVersion marked = marked_catalog(c);
    if (marked != VERSION_COUNT) {
        return marked;
    }
    Findings findings;
    // The first name in catalog order that marks a version wins; the rules' order only decides
    // between rules that match the same name.
    for (const auto& [name, ts] : c) {
        const TavrinVersion v = scan_record(c, name, ts, findings);
        if (v != VERSION_COUNT) {
            return v;
        }
    }
    const TavrinVersion decided = decide(findings);
    // A folder's pipeline class names the version within the family the shapes found (Flux.2 from
    // klein at any number of blocks).
    const TavrinVersion folder = folder_version();
    // The folder can refine the result but not replace it: if the shapes decide nothing, or
    // another family, its pipeline class is ignored. A version marked by a weight name has
    // returned before this point.
    if (version_known(folder) && version_known(decided) &&
        version_traits(folder).family == version_traits(decided).family) {
        return folder;
    }
    return decided;
}

TavrinVersion ModelLoader::folder_version() const {
    const auto pipeline = metadata_.find("diffusers_pipeline");
    return pipeline == metadata_.end() ? VERSION_COUNT : version_of_diffusers_pipeline(pipeline->second);
}
