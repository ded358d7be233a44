// Tiny Wan 2.1 pipelines as diffusers' save_pretrained writes them (tools/models/make_wan_folder_references.py):
// text-to-video (the transformer, AutoencoderKLWan, UMT5EncoderModel and a UMT5-shaped Unigram
// tokenizer), image-to-video (with a CLIPVisionModel image encoder and its CLIPImageProcessor),
// first-last-frame and VACE, each loaded with model_path = the folder through the engine's own rows and prompted as a
// user would, against the pipeline's clip of the same request. The same weights as single files
// (the transformer in the original layout) with the tokenizer given by name give the same frames,
// another prompt or image gives a clip far below the bound, and folders with a bad component are
// refused naming it.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "clip_request.h"
#include "common/log_capture.h"
#include "common/random_weights.h"
#include "core/tensor/tensor_image.h"
#include "reference_images.h"
#include "tavrin.h"
#include "tiny_reference.h"

namespace {

namespace fs = std::filesystem;
using tiny_reference::kFixtures;

const char* const kPrompt = "a photo of a cat";
const char* const kOtherPrompt = "two dogs running on the beach at night";

void write_text(const fs::path& path, const std::string& text) {
    std::FILE* f = std::fopen(path.string().c_str(), "wb");
    ASSERT_NE(f, nullptr) << path.string();
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
}

class WanFolderReference : public ::testing::Test {
protected:
    // The folder save_pretrained wrote for one form (t2v, i2v, vace): its configuration and
    // tokenizer files, each weight file from its manifest, and the transformer's original-layout
    // single file beside it. False (the test skipped) when the fixture is missing.
    bool prepare(const std::string& form) {
        source_ = fs::path(kFixtures) / ("wan_folder_" + form);
        if (!fs::exists(source_ / "model_index.json") || !fs::exists(source_ / "reference.npz")) {
            return false;
        }
        dir_ = fs::temp_directory_path() / ("tavrin-wan-folder-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir_);
        folder_ = dir_ / ("Wan-tiny-" + form + "-Diffusers");
        for (const auto& e : fs::recursive_directory_iterator(source_)) {
            const fs::path rel = fs::relative(e.path(), source_);
            const std::string name = rel.string();
            if (e.is_directory() || name.find(".manifest.json.gz") != std::string::npos || name == "reference.npz") {
                continue;
            }
            fs::create_directories((folder_ / rel).parent_path());
            fs::copy_file(e.path(), folder_ / rel);
        }
        for (const char* component : {"transformer", "vae", "text_encoder", "image_encoder"}) {
            const fs::path manifest = source_ / (std::string(component) + ".manifest.json.gz");
            if (!fs::exists(manifest)) {
                continue;
            }
            const nlohmann::json m = test::read_manifest(manifest.string());
            test::write_manifest_model(m, (folder_ / m.at("file").get<std::string>()).string());
        }
        test::write_random_model((source_ / "transformer_original.manifest.json.gz").string(),
                                 (dir_ / "wan_original.safetensors").string());
        reference_ = refimg::read_file((source_ / "reference.npz").string());
        return true;
    }
    void TearDown() override {
        free_tavrin_ctx(ctx_);
        std::error_code ec;
        if (!dir_.empty()) {
            fs::remove_all(dir_, ec);
        }
    }

    void open(const std::function<void(tavrin_ctx_params_t&)>& files) {
        free_tavrin_ctx(ctx_);
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        files(params);
        params.n_threads = 2;
        params.rng_type = CPU_RNG;
        params.backend = "cpu";
        ctx_ = new_tavrin_ctx(&params);
        ASSERT_NE(ctx_, nullptr) << log_.dump();
        EXPECT_TRUE(tavrin_ctx_supports_video_generation(ctx_));
    }

    // A load that must fail: no context, and the log names `component`.
    void expect_refused(const std::function<void(tavrin_ctx_params_t&)>& files, const std::string& component) {
        free_tavrin_ctx(ctx_);
        tavrin_ctx_params_t params;
        tavrin_ctx_params_init(&params);
        files(params);
        params.n_threads = 2;
        params.backend = "cpu";
        const size_t from = log_.mark();
        ctx_ = new_tavrin_ctx(&params);
        EXPECT_EQ(ctx_, nullptr);
        EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_ERROR, component, from)) << component << "\n" << log_.dump();
    }

    // The reference's request: 64 x 64, 5 frames, seed 42, Euler on sigmas 1 .. 0, no guidance.
    std::vector<uint8_t> generate(const char* prompt,
                                  const std::function<void(tavrin_vid_gen_params_t&)>& inputs = nullptr) {
        tavrin_test::ClipRequest request(prompt, 5, 42);
        if (inputs) {
            inputs(request.params);
        }
        tavrin_image_t* frames = nullptr;
        tavrin_audio_t* audio = nullptr;
        int count = 0, fps = 0;
        std::vector<uint8_t> bytes;
        EXPECT_TRUE(generate_video(ctx_, &request.params, &frames, &count, &audio, &fps)) << log_.dump();
        EXPECT_EQ(count, 5);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(frames[i].width, 64u);
            EXPECT_EQ(frames[i].height, 64u);
            bytes.insert(bytes.end(), frames[i].data, frames[i].data + 64 * 64 * 3);
        }
        free_tavrin_images(frames, count);
        return bytes;
    }

    using Inputs = std::function<void(tavrin_vid_gen_params_t&)>;

    // The whole folder's clip of kPrompt with `inputs` against the reference's: 40 dB or more; the
    // clip with one thing changed (`changed_prompt` and `changed_inputs`: another prompt, image or
    // last frame) and the pipeline's own clip of that change 30 dB or less. Returns the clip.
    std::vector<uint8_t> expect_folder_clip(const char* label, const char* change, const Inputs& inputs,
                                            const char* changed_prompt, const Inputs& changed_inputs) {
        const refimg::NpyArray video = entry("video");
        const refimg::NpyArray video_b = entry("video_b");
        const std::vector<uint8_t> clip = generate(kPrompt, inputs);
        EXPECT_EQ(clip.size(), video.data.size());
        if (clip.size() != video.data.size()) {
            return clip;
        }
        const double agreement = refimg::psnr(clip, video.data);
        const double changed = refimg::psnr(generate(changed_prompt, changed_inputs), video.data);
        const double changed_reference = refimg::psnr(video_b.data, video.data);
        std::printf("%s: clip %.1f dB, %s %.1f dB (the pipeline's own %.1f dB)\n", label, agreement, change, changed,
                    changed_reference);
        EXPECT_GE(agreement, 40.0);
        EXPECT_LE(changed, 30.0);
        EXPECT_LE(changed_reference, 30.0);
        return clip;
    }

    // The same weights as single files (the transformer in the original layout, the autoencoder and
    // UMT5 of the folder, the tokenizer named, and the image encoder as transformers saved it where
    // `with_image_encoder`) give `clip` bit for bit. Returns the files.
    std::function<void(tavrin_ctx_params_t&)> expect_single_files_give(const std::vector<uint8_t>& clip,
                                                                       const Inputs& inputs,
                                                                       bool with_image_encoder = false) {
        transformer_file_ = (dir_ / "wan_original.safetensors").string();
        vae_file_ = (folder_ / "vae" / "diffusion_pytorch_model.safetensors").string();
        umt5_file_ = (folder_ / "text_encoder" / "model.safetensors").string();
        vision_file_ = (folder_ / "image_encoder" / "model.safetensors").string();
        tokenizer_file_ = (folder_ / "tokenizer" / "tokenizer.json").string();
        auto single_files = [this, with_image_encoder](tavrin_ctx_params_t& p) {
            p.diffusion_model_path = transformer_file_.c_str();
            p.vae_path = vae_file_.c_str();
            p.t5xxl_path = umt5_file_.c_str();
            if (with_image_encoder) {
                p.clip_vision_path = vision_file_.c_str();
            }
            p.tokenizer = tokenizer_file_.c_str();
        };
        open(single_files);
        const std::vector<uint8_t> single = generate(kPrompt, inputs);
        EXPECT_EQ(single.size(), clip.size());
        EXPECT_EQ(single, clip);
        return single_files;
    }

    refimg::NpyArray entry(const char* name) {
        refimg::NpyArray a;
        EXPECT_TRUE(refimg::read_npz_entry(reference_, name, a)) << name;
        return a;
    }

    tavrin_test::LogCapture log_;
    tavrin_ctx_t* ctx_ = nullptr;
    fs::path source_, dir_, folder_;
    std::vector<uint8_t> reference_;
    std::string transformer_file_, vae_file_, umt5_file_, vision_file_, tokenizer_file_;
};

TEST_F(WanFolderReference, DiffusersFolderMatchesWanPipeline) {
    if (!prepare("t2v")) {
        GTEST_SKIP() << "the Wan folder fixture is missing: " << source_.string();
    }
    ASSERT_EQ(entry("video").shape, (std::vector<int64_t>{5, 64, 64, 3}));
    const std::string folder = folder_.string();
    open([&](tavrin_ctx_params_t& p) { p.model_path = folder.c_str(); });
    EXPECT_STREQ(tavrin_get_model_version_name(ctx_), "Wan 2.x");
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "using the UMT5 tokenizer of the diffusers folder")) << log_.dump();
    // The other prompt's clip from the same model: the text reaches the frames.
    const std::vector<uint8_t> clip =
        expect_folder_clip("wan folder", "another prompt", nullptr, kOtherPrompt, nullptr);
    expect_single_files_give(clip, nullptr);
}

// Image-to-video: a WanImageToVideoPipeline folder whose image_encoder/ is transformers'
// CLIPVisionModel (no projection) of another width, head count, patch and image size than ViT-H/14;
// the sizes come from its weights and config.json, the CLIP input is prepared as its
// CLIPImageProcessor prepares it (the next-to-last layer's states condition the transformer).
TEST_F(WanFolderReference, ImageToVideoFolderMatchesWanImageToVideoPipeline) {
    if (!prepare("i2v")) {
        GTEST_SKIP() << "the Wan image-to-video folder fixture is missing: " << source_.string();
    }
    refimg::NpyArray video = entry("video");
    refimg::NpyArray image = entry("image");
    refimg::NpyArray image_b = entry("image_b");
    ASSERT_EQ(video.shape, (std::vector<int64_t>{5, 64, 64, 3}));
    ASSERT_EQ(image.shape, (std::vector<int64_t>{64, 64, 3}));
    auto with = [](refimg::NpyArray& picture) {
        return [&picture](tavrin_vid_gen_params_t& r) { r.init_image = {64, 64, 3, picture.data.data()}; };
    };
    const std::string folder = folder_.string();
    open([&](tavrin_ctx_params_t& p) { p.model_path = folder.c_str(); });
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO,
                                  "CLIP vision encoder: 64 wide, 3 layers, 4 heads, 32-pixel images, "
                                  "no projection"))
        << log_.dump();
    const std::vector<uint8_t> clip =
        expect_folder_clip("wan i2v folder", "another image", with(image), kPrompt, with(image_b));
    // The image encoder as transformers saved it (its config.json beside it).
    const auto single_files = expect_single_files_give(clip, with(image), true);

    // The head count is not in the weights: without the encoder's config.json the same weights are
    // read as 16 heads of 4, and the clip leaves the bound.
    fs::remove(folder_ / "image_encoder" / "config.json");
    open(single_files);
    EXPECT_TRUE(log_.has_fragment(TAVRIN_LOG_INFO, "CLIP vision encoder: 64 wide, 3 layers, 16 heads")) << log_.dump();
    const double other_heads = refimg::psnr(generate(kPrompt, with(image)), video.data);
    std::printf("wan i2v folder: the encoder read with 16 heads %.1f dB\n", other_heads);
    EXPECT_LE(other_heads, 30.0);
}

// First-last-frame: the image-to-video folder's pipeline with a last image; the transformer's
// image positions (two images of the encoder's 17) are read from its weights.
TEST_F(WanFolderReference, FirstLastFrameFolderMatchesWanImageToVideoPipeline) {
    if (!prepare("flf")) {
        GTEST_SKIP() << "the Wan first-last-frame folder fixture is missing: " << source_.string();
    }
    refimg::NpyArray image = entry("image");
    refimg::NpyArray last = entry("last_image");
    refimg::NpyArray image_b = entry("image_b");
    ASSERT_EQ(entry("video").shape, (std::vector<int64_t>{5, 64, 64, 3}));
    auto frames = [&](refimg::NpyArray& end) {
        return [&image, &end](tavrin_vid_gen_params_t& r) {
            r.init_image = {64, 64, 3, image.data.data()};
            r.end_image = {64, 64, 3, end.data.data()};
        };
    };
    const std::string folder = folder_.string();
    open([&](tavrin_ctx_params_t& p) { p.model_path = folder.c_str(); });
    expect_folder_clip("wan flf folder", "another last frame", frames(last), kPrompt, frames(image_b));
}

// A start (image-to-video) or last (first-last-frame) image of 88 x 56 for a 64 x 64 video reaches
// the autoencoder as WanImageToVideoPipeline's video processor hands it over: stretched with PIL's
// Lanczos, no crop; the clip then stays within the pipeline's. The image's columns that a nearest
// stretch skips are white, so the nearest resize (and the former cover-and-crop) is far from the
// pipeline's autoencoder input; the tiny transformer itself hardly tells the two apart.
TEST_F(WanFolderReference, ImageOfAnotherSizeIsStretchedAsWanImageToVideoPipelineDoes) {
    struct Case {
        const char* form;
        const char* wide;  // the reference's 88 x 56 image
        bool last;         // given as the last frame beside the fixture's 64 x 64 start image
    };
    const Case cases[] = {{"i2v", "image_wide", false}, {"flf", "last_image_wide", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.form);
        if (!prepare(c.form)) {
            GTEST_SKIP() << "the Wan " << c.form << " folder fixture is missing: " << source_.string();
        }
        refimg::NpyArray video = entry("video_wide");
        refimg::NpyArray wide = entry(c.wide);
        refimg::NpyArray vae_input = entry("vae_input_wide");
        refimg::NpyArray image = entry("image");
        ASSERT_EQ(wide.shape, (std::vector<int64_t>{56, 88, 3}));
        ASSERT_EQ(vae_input.shape, (std::vector<int64_t>{64, 64, 3}));
        ASSERT_EQ(video.shape, (std::vector<int64_t>{5, 64, 64, 3}));
        const tavrin_image_t given = {88, 56, 3, wide.data.data()};

        // The autoencoder's input against the pipeline's; the nearest stretch of the same image
        // falls far below the bound.
        auto bytes = [](const tavrin::Tensor<float>& t) {
            std::vector<uint8_t> out(static_cast<size_t>(t.numel()));
            tensor_frame_to_image_data(t, 0, out.data());
            return out;
        };
        const std::vector<uint8_t> stretched =
            bytes(tavrin_image_to_tensor_filtered(given, 64, 64, tavrin::ops::InterpolateMode::Lanczos));
        const std::vector<uint8_t> nearest = bytes(tavrin_image_to_tensor(given, 64, 64, true));
        const double input_agreement = refimg::psnr(stretched, vae_input.data);
        const double input_nearest = refimg::psnr(nearest, vae_input.data);
        EXPECT_GE(input_agreement, 40.0);
        EXPECT_LT(input_nearest, 40.0);

        const std::string folder = folder_.string();
        open([&](tavrin_ctx_params_t& p) { p.model_path = folder.c_str(); });
        const std::vector<uint8_t> clip = generate(kPrompt, [&](tavrin_vid_gen_params_t& r) {
            if (c.last) {
                r.init_image = {64, 64, 3, image.data.data()};
                r.end_image = given;
            } else {
                r.init_image = given;
            }
        });
        ASSERT_EQ(clip.size(), video.data.size());
        const double agreement = refimg::psnr(clip, video.data);
        std::printf("wan %s folder, an 88 x 56 image: autoencoder input %.1f dB (nearest %.1f dB), clip %.1f dB\n",
                    c.form, input_agreement, input_nearest, agreement);
        EXPECT_GE(agreement, 40.0);
        TearDown();
        dir_.clear();
        ctx_ = nullptr;
    }
}

// A folder with a component missing, of another width or of the wrong kind fails the load naming
// it, before any context exists; the complete folder then loads in the same process.
TEST_F(WanFolderReference, FolderWithABadComponentIsRefusedNamingIt) {
    if (!prepare("i2v")) {
        GTEST_SKIP() << "the Wan image-to-video folder fixture is missing: " << source_.string();
    }
    const fs::path encoder = folder_ / "image_encoder" / "model.safetensors";
    const fs::path kept = dir_ / "image_encoder.safetensors";
    const std::string folder = folder_.string();
    auto whole_folder = [&](tavrin_ctx_params_t& p) { p.model_path = folder.c_str(); };

    // The image-to-video transformer without its image encoder.
    fs::rename(encoder, kept);
    expect_refused(whole_folder, "image_encoder");
    // An image encoder of another width (ViT-H/14's 1280, cut to 2 layers) than the transformer's
    // image embedding takes (64).
    fs::remove(folder_ / "image_encoder" / "config.json");
    test::write_random_model(kFixtures + "models/wan_clip_vision.manifest.json.gz", encoder.string());
    expect_refused(whole_folder, "the CLIP vision encoder (image_encoder) is 1280 wide, but the image embedding");
    // An image processor that crops to another size than the encoder reads.
    fs::copy_file(source_ / "image_encoder" / "config.json", folder_ / "image_encoder" / "config.json");
    fs::remove(encoder);
    fs::rename(kept, encoder);
    const fs::path processor = folder_ / "image_processor" / "preprocessor_config.json";
    nlohmann::json config = nlohmann::json::parse(refimg::read_file(processor.string()));
    config["crop_size"] = {{"height", 28}, {"width", 28}};
    write_text(processor, config.dump());
    expect_refused(whole_folder, "the image_processor component");
    fs::copy_file(source_ / "image_processor" / "preprocessor_config.json", processor,
                  fs::copy_options::overwrite_existing);
    // A text encoder of another width (UMT5 at 48, heads of 12) than the transformer's text
    // embedding takes (32).
    const fs::path text_encoder = folder_ / "text_encoder" / "model.safetensors";
    const fs::path kept_text = dir_ / "text_encoder.safetensors";
    fs::rename(text_encoder, kept_text);
    nlohmann::json wider = test::read_manifest((source_ / "text_encoder.manifest.json.gz").string());
    for (nlohmann::json& e : wider.at("tensors")) {
        if (e.at("name").get<std::string>().find("relative_attention_bias") != std::string::npos) {
            continue;  // [buckets, heads]
        }
        for (nlohmann::json& d : e.at("shape")) {
            d = d.get<int64_t>() == 32 ? 48 : d.get<int64_t>();
        }
    }
    test::write_manifest_model(wider, text_encoder.string());
    expect_refused(whole_folder, "the UMT5 text encoder (text_encoder) is 48 wide, but the text embedding");
    fs::remove(text_encoder);
    fs::rename(kept_text, text_encoder);
    // A transformer of another kind than the pipeline names.
    const fs::path index = folder_ / "model_index.json";
    nlohmann::json model_index = nlohmann::json::parse(refimg::read_file(index.string()));
    model_index["vae"] = {"diffusers", "AutoencoderKL"};
    write_text(index, model_index.dump());
    expect_refused(whole_folder, "the vae component is a AutoencoderKL");
    fs::copy_file(source_ / "model_index.json", index, fs::copy_options::overwrite_existing);

    open(whole_folder);
}

// VACE: a WanVACEPipeline folder (WanVACETransformer3DModel, VACE blocks after both blocks) with a
// reference image in front and five control frames, prompted; its single files give the same frames.
TEST_F(WanFolderReference, VaceFolderMatchesWanVacePipeline) {
    if (!prepare("vace")) {
        GTEST_SKIP() << "the Wan VACE folder fixture is missing: " << source_.string();
    }
    refimg::NpyArray reference = entry("reference");
    ASSERT_EQ(entry("video").shape, (std::vector<int64_t>{5, 64, 64, 3}));
    std::vector<refimg::NpyArray> controls;
    for (int i = 0; i < 5; ++i) {
        controls.push_back(entry(("control_" + std::to_string(i)).c_str()));
    }
    std::vector<tavrin_image_t> frames;
    for (refimg::NpyArray& c : controls) {
        frames.push_back({64, 64, 3, c.data.data()});
    }
    auto vace = [&](tavrin_vid_gen_params_t& r) {
        r.init_image = {64, 64, 3, reference.data.data()};
        r.control_frames = frames.data();
        r.control_frames_count = 5;
    };
    const std::string folder = folder_.string();
    open([&](tavrin_ctx_params_t& p) { p.model_path = folder.c_str(); });
    const std::vector<uint8_t> clip = expect_folder_clip("wan vace folder", "another prompt", vace, kOtherPrompt, vace);
    expect_single_files_give(clip, vace);

    // A folder whose VACE blocks follow other main blocks than the network places them after.
    const fs::path config = folder_ / "transformer" / "config.json";
    nlohmann::json transformer_config = nlohmann::json::parse(refimg::read_file(config.string()));
    ASSERT_EQ(transformer_config["vace_layers"], nlohmann::json::array({0, 1}));
    transformer_config["vace_layers"] = {1, 0};
    write_text(config, transformer_config.dump());
    expect_refused([&](tavrin_ctx_params_t& p) { p.model_path = folder.c_str(); },
                   "the transformer component's vace_layers [1,0]");
}

}  // namespace
