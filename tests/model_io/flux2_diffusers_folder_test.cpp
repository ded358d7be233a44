// diffusers Flux.2 pipeline folders: each component read under its prefix, the version named by the
// pipeline class (the tiny model's two single blocks would make any Flux.2 transformer klein), the
// text encoder's rotary rows reordered only where that version's encoder needs it, and the refusal
// of a folder with a missing or mismatched component before anything is read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "model_io/model_loader.h"
#include "model_io_test_util.h"

using namespace mio_test;

namespace {

// One F32 tensor of `rows` x 1 under `name`.
Bytes one_tensor(const std::string& name, int rows = 1) {
    // The end offset and the payload size both come from 4 bytes per F32 value and have to agree:
    // 128 rows give offsets [0, 512] and 512 bytes of data. The name goes into the JSON unescaped,
    // so it must not contain quotes or backslashes.
    return safetensors_bytes("{\"" + name + "\":{\"dtype\":\"F32\",\"shape\":[" + std::to_string(rows) +
                                 ",1],\"data_offsets\":[0," + std::to_string(4 * rows) + "]}}",
                             4 * static_cast<size_t>(rows));
}

// Only the three class names the cases vary are parameters. The index lists all components
// whatever is on disk, so a test can declare a component here and leave out its weights.
std::string model_index(const std::string& pipeline, const std::string& vae_class, const std::string& te_class) {
    return "{\"_class_name\": \"" + pipeline + "\", \"_diffusers_version\": \"0.43.0\"," +
           "\"transformer\": [\"diffusers\", \"Flux2Transformer2DModel\"]," + "\"vae\": [\"diffusers\", \"" +
           vae_class + "\"]," + "\"text_encoder\": [\"transformers\", \"" + te_class + "\"]," +
           "\"tokenizer\": [\"transformers\", \"TokenizersBackend\"]," +
           "\"scheduler\": [\"diffusers\", \"FlowMatchEulerDiscreteScheduler\"]}";
}

// The name as stored inside the text encoder's own file. The loader puts its prefix in front, so
// the first test checks for text_encoders.llm. followed by this name.
const char* const kQuery = "language_model.model.layers.0.self_attn.q_proj.weight";

// Writes the index unconditionally but weights only for the listed components. Any name other than
// transformer or vae falls through to the text encoder, so a misspelt entry would write that
// folder instead of failing.
void write_folder(const TempDir& dir, const std::string& index, const std::vector<std::string>& components) {
    write_file(dir.file("model_index.json"), index);
    for (const std::string& c : components) {
        if (c == "transformer") {
            write_file(dir.file("transformer/diffusion_pytorch_model.safetensors"),
                       one_tensor("double_stream_modulation_img.linear.weight"));
        } else if (c == "vae") {
            write_file(dir.file("vae/diffusion_pytorch_model.safetensors"), one_tensor("bn.running_mean"));
        } else {
            // One 128-row head of query rows, in transformers' half-split rotary order.
            write_file(dir.file("text_encoder/model.safetensors"), one_tensor(kQuery, 128));
        }
    }
}

// Each folder is loaded twice: parse_file shows the prefixed names before conversion, then
// init_from_file with name conversion shows the version and the layout. The transformer weights
// are the same in both cases, so the differing versions must come from the index.
TEST(Flux2DiffusersFolder, ThePipelineClassNamesTheVersionAndTheEncodersRowOrder) {
    struct Case {
        const char* pipeline;
        const char* te_class;
        TavrinVersion version;
        TensorLayout query_layout;  // Mistral Small 3.2 rotates adjacent pairs, Qwen3 halves
    };
    const Case cases[] = {
        {"Flux2Pipeline", "Mistral3ForConditionalGeneration", VERSION_FLUX2, LAYOUT_ROTARY_HALVES_TO_PAIRS},
        {"Flux2KleinPipeline", "Qwen3ForCausalLM", VERSION_FLUX2_KLEIN, LAYOUT_AS_STORED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pipeline);
        TempDir dir("flux2_folder");
        write_folder(dir, model_index(c.pipeline, "AutoencoderKLFlux2", c.te_class),
                     {"transformer", "vae", "text_encoder"});
        // A tokenizer folder holds no weights; the exact list of names below also proves that it
        // adds no entry to the catalog.
        write_file(dir.file("tokenizer/tokenizer_config.json"), std::string("{}"));
        LogCapture log;
        ModelLoader loader;
        ASSERT_TRUE(loader.parse_file(dir.path().string(), "")) << log.dump();
        std::vector<std::string> names;
        for (const auto& [name, ts] : loader.catalog()) {
            names.push_back(name);
        }
        // The comparison includes the order: transformer, vae, then text encoder. That is not
        // alphabetical, so a change in how the catalog orders its entries would fail here too.
        EXPECT_EQ(names, (std::vector<std::string>{"transformer.double_stream_modulation_img.linear.weight",
                                                   "vae.bn.running_mean", std::string("text_encoders.llm.") + kQuery}));
        // As the engine reads it: the folder added as a source, its names converted.
        ModelLoader engine;
        ASSERT_TRUE(engine.init_from_file(dir.path().string(), "")) << log.dump();
        // Conversion comes before the version and layout checks, so both are read from the catalog
        // in its converted state.
        engine.convert_tensors_name();
        EXPECT_EQ(engine.get_tavrin_version(), c.version);
        // Points into the engine's catalog, so the engine must stay alive and its catalog
        // unchanged until the layout has been compared.
        const TensorStorage* query = nullptr;
        for (const auto& [name, ts] : engine.catalog()) {
            // Matched by suffix because conversion may rewrite the front of the name. One query
            // weight is written per folder, so there is no second candidate to overwrite the
            // pointer.
            if (name.ends_with("self_attn.q_proj.weight")) {
                query = &ts;
            }
        }
        // ASSERT rather than EXPECT: the next line dereferences the pointer, and a renamed weight
        // would otherwise crash the test instead of failing it.
        ASSERT_NE(query, nullptr);
        EXPECT_EQ(query->layout, c.query_layout);
    }
}

// The first two cases declare a component whose folder is not written. The last two write all
// three folders but give a class the pipeline does not accept, so the refusal there can only come
// from the index.
TEST(Flux2DiffusersFolder, RefusesAMissingOrMismatchedComponentNamingIt) {
    struct Case {
        const char* what;
        const char* pipeline;
        const char* vae_class;
        const char* te_class;
        std::vector<std::string> components;  // folders written
        const char* message;
    };
    const Case cases[] = {
        {"no text encoder",
         "Flux2Pipeline",
         "AutoencoderKLFlux2",
         "Mistral3ForConditionalGeneration",
         {"transformer", "vae"},
         "the text_encoder component of Flux2Pipeline has no weights in text_encoder/"},
        {"no autoencoder",
         "Flux2KleinPipeline",
         "AutoencoderKLFlux2",
         "Qwen3ForCausalLM",
         {"transformer", "text_encoder"},
         "the vae component of Flux2KleinPipeline has no weights in vae/"},
        {"another autoencoder",
         "Flux2Pipeline",
         "AutoencoderKL",
         "Mistral3ForConditionalGeneration",
         {"transformer", "vae", "text_encoder"},
         "the vae component is a AutoencoderKL; Flux2Pipeline needs a AutoencoderKLFlux2"},
        {"klein's encoder in a Flux.2 folder",
         "Flux2Pipeline",
         "AutoencoderKLFlux2",
         "Qwen3ForCausalLM",
         {"transformer", "vae", "text_encoder"},
         "the text_encoder component is a Qwen3ForCausalLM; Flux2Pipeline needs a Mistral3ForConditionalGeneration"},
    };
    for (const Case& c : cases) {
        // A new directory for each case, since weights left by an earlier one could stand in for
        // the component that should be missing.
        TempDir dir("flux2_folder");
        write_folder(dir, model_index(c.pipeline, c.vae_class, c.te_class), c.components);
        expect_folder_refused(dir.path(), c.what, c.message);
    }
}

}  // namespace
