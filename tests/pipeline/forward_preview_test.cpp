// The per-condition network call (family records, reference latents, batched inputs) and the
// latent previews (projection bytes worked out by hand from the tables, frames, channel cut).
#include <gtest/gtest.h>

#include <vector>

#include "../runtime/fixture_json.h"
#include "engine_fakes.h"
#include "pipeline/diffusion_forward.h"

namespace {

// The two inputs are joined as batches: rank-1 vectors first gain a batch axis, so two of {768}
// give {768, 2}, while rank-4 outputs grow their existing last axis. Inputs that don't fit give an
// empty tensor, which callers must check for.
TEST(ConcatBatchOutputs, JoinsAlongTheLastDimension) {
    const tavrin::Tensor<float> pooled = tavrin::Tensor<float>::filled({768}, 1.0f);
    EXPECT_EQ(concat_batch_outputs(pooled, pooled).shape(), (tavrin::Shape{768, 2}));
    EXPECT_TRUE(concat_batch_outputs(pooled, tavrin::Tensor<float>::filled({767}, 1.0f)).empty());
    const tavrin::Tensor<float> a({4, 4, 3, 1}, std::vector<float>(48, 1.0f));
    const tavrin::Tensor<float> b({4, 4, 3, 1}, std::vector<float>(48, 2.0f));
    const tavrin::Tensor<float> ab = concat_batch_outputs(a, b);
    EXPECT_EQ(ab.shape(), (tavrin::Shape{4, 4, 3, 2}));
    // Each input holds 4 x 4 x 3 = 48 values and the last axis varies slowest, so index 47 is the
    // last value of a and index 48 the first of b.
    EXPECT_EQ(ab.values()[47], 1.0f);
    EXPECT_EQ(ab.values()[48], 2.0f);
    EXPECT_TRUE(concat_batch_outputs(a, tavrin::Tensor<float>({4, 4, 2, 1})).empty());
    // An empty second input is refused rather than passing a through unchanged; the next check
    // refuses a rank mismatch, 4 against 1.
    EXPECT_TRUE(concat_batch_outputs(a, tavrin::Tensor<float>()).empty());
    EXPECT_TRUE(concat_batch_outputs(a, pooled).empty());
}

// Reference latents come from three places, in rising priority: the request, the condition's own
// list, then the override argument. The three calls add one source at a time, so each result shows
// the newest one winning.
TEST(DiffusionForward, FamilyRecordsAndReferenceLatents) {
    TavrinGGML engine;
    engine.set_version(VERSION_FLUX);
    FakeDiffusionRunner runner;
    const tavrin::Tensor<float> x({2, 2, 16, 1});
    const tavrin::Tensor<float> t({1}, {500.0f});
    const std::vector<tavrin::Tensor<float>> request_refs(2, tavrin::Tensor<float>({2, 2, 16, 1}));
    DiffusionForwardContext ctx;
    ctx.engine = &engine;
    ctx.runner = &runner;
    ctx.model_input = &x;
    ctx.timesteps = &t;
    ctx.request_ref_latents = &request_refs;
    ctx.ref_image_params.pass_to_dit = false;
    ctx.ref_image_params.force_ref_timestep_zero = true;

    TavrinCondition cond;
    cond.c_crossattn = tavrin::Tensor<float>({4, 3});
    diffusion_forward(ctx, cond, nullptr, nullptr, nullptr, false);
    TavrinCondition own = cond;
    own.ref_latents.emplace_back(tavrin::Tensor<float>({2, 2, 16, 1}));
    diffusion_forward(ctx, own, nullptr, nullptr, nullptr, false);
    // An empty list is still an override: its non-null pointer means "no references" and must not
    // fall back to the condition's or the request's list, as a null pointer does in the calls
    // above.
    const std::vector<tavrin::Tensor<float>> none;
    diffusion_forward(ctx, own, nullptr, nullptr, &none, true);
    ASSERT_EQ(runner.calls.size(), 3u);
    // Addresses are compared, not contents, because the lists hold equal tensors. The runner must
    // therefore be handed the caller's own vector, which has to stay alive through the call.
    EXPECT_EQ(runner.calls[0].ref_latents, &request_refs);     // the request's
    EXPECT_EQ(runner.calls[1].ref_latents, &own.ref_latents);  // the condition's own win
    EXPECT_EQ(runner.calls[2].ref_latents, &none);             // the override wins
    // Turning pass_to_dit off clears this flag only; the list pointer checked above is still
    // handed over.
    EXPECT_FALSE(runner.calls[0].ref_latents_enabled);         // pass_to_dit
    EXPECT_TRUE(runner.calls[0].force_ref_timestep_zero);      // the request's setting, for Krea2
    EXPECT_NE(runner.calls[0].extra.get<FluxExtra>(), nullptr);
    EXPECT_FALSE(runner.calls[0].has_concat);
    const tavrin::Tensor<float> concat({2, 2, 4, 1});
    diffusion_forward(ctx, cond, &concat, nullptr, nullptr, false);
    EXPECT_TRUE(runner.calls[3].has_concat);
}

// Ming-Image's record points at the condition's first extra context (the direct condition), even
// one of no tokens; a condition without extra contexts gives null.
TEST(DiffusionForward, MingImageDirectCondition) {
    TavrinGGML engine;
    engine.set_version(VERSION_MING_IMAGE);
    FakeDiffusionRunner runner;
    std::vector<const tavrin::Tensor<float>*> seen;
    runner.output = [&](const DiffusionParams& p) {
        const MingImageExtra* extra = diffusion_extra<MingImageExtra>(p);
        // A null entry stands both for a missing record and for a record whose direct context is
        // null.
        seen.push_back(extra != nullptr ? extra->direct_context : nullptr);
        return tavrin::Tensor<float>(p.x->shape());
    };
    const tavrin::Tensor<float> x({2, 2, 16, 1});
    const tavrin::Tensor<float> t({1}, {500.0f});
    DiffusionForwardContext ctx;
    ctx.engine = &engine;
    ctx.runner = &runner;
    ctx.model_input = &x;
    ctx.timesteps = &t;
    TavrinCondition cond;
    cond.c_crossattn = tavrin::Tensor<float>({8, 256});
    diffusion_forward(ctx, cond, nullptr, nullptr, nullptr, false);
    cond.extra_c_crossattns.emplace_back(tavrin::Shape{16, 5});
    // Both contexts are appended before the call, because a later emplace_back could reallocate
    // the vector and invalidate the address recorded in seen. The second one is there to show that
    // the first is picked.
    cond.extra_c_crossattns.emplace_back(tavrin::Shape{16, 2});
    diffusion_forward(ctx, cond, nullptr, nullptr, nullptr, false);
    // The copy has its own vector, so its first context has another address than cond's and the
    // last two entries of seen can't be confused.
    TavrinCondition no_tokens = cond;
    no_tokens.extra_c_crossattns = {tavrin::Tensor<float>(tavrin::Shape{16, 0})};
    diffusion_forward(ctx, no_tokens, nullptr, nullptr, nullptr, false);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0], nullptr);
    EXPECT_EQ(seen[1], &cond.extra_c_crossattns[0]);
    EXPECT_EQ(seen[2], &no_tokens.extra_c_crossattns[0]);
}

// Batched inputs: a [hidden, tokens] context gets its batch dimension before joining; a pooled
// vector on one side only cannot be batched.
TEST(DiffusionForward, BatchedInputs) {
    TavrinGGML engine;
    engine.set_version(VERSION_SDXL);
    FakeDiffusionRunner runner;
    const tavrin::Tensor<float> x({2, 2, 4, 1});
    const tavrin::Tensor<float> t({1}, {10.0f});
    DiffusionForwardContext ctx;
    ctx.engine = &engine;
    ctx.runner = &runner;
    ctx.model_input = &x;
    ctx.timesteps = &t;
    TavrinCondition cond;
    TavrinCondition uncond;
    // Ones on the positive side and zeros on the negative make the two halves of the batched
    // result distinguishable.
    cond.c_crossattn = tavrin::Tensor<float>::filled({6, 3}, 1.0f);
    uncond.c_crossattn = tavrin::Tensor<float>::filled({6, 3}, 0.0f);
    cond.c_vector = tavrin::Tensor<float>::filled({5}, 1.0f);
    uncond.c_vector = tavrin::Tensor<float>::filled({5}, 0.0f);
    const tavrin::Tensor<float> out = batched_diffusion_forward(ctx, cond, nullptr, uncond);
    ASSERT_EQ(out.shape(), (tavrin::Shape{2, 2, 4, 2}));
    EXPECT_EQ(out.values().front(), 1.0f);  // positive half
    EXPECT_EQ(out.values().back(), 0.0f);   // negative half
    // Each {6, 3} context becomes {6, 3, 1} before the join. Joining along the last axis without
    // that step would lengthen the token axis to {6, 6} instead of forming a batch of two.
    EXPECT_EQ(runner.calls[0].context_shape, (tavrin::Shape{6, 3, 2}));
    EXPECT_TRUE(runner.calls[0].has_y);
    EXPECT_EQ(runner.calls[0].num_video_frames, 1);
    uncond.c_vector = tavrin::Tensor<float>();
    EXPECT_TRUE(batched_diffusion_forward(ctx, cond, nullptr, uncond).empty());
    // The count is still one: the mismatch is found before the runner is called, so no network
    // evaluation is spent on it.
    EXPECT_EQ(runner.calls.size(), 1u);
}

// What the preview callback saw. The call count accumulates, while the other fields describe the
// latest call only. The images are copied as descriptors whose data pointers may not outlive the
// callback, so pixel checks must read bytes, the deep copy.
struct Received {
    int calls = 0;
    int step = 0;
    int frames = 0;
    std::vector<tavrin_image_t> images;
    std::vector<std::vector<uint8_t>> bytes;
};
void receive(int step, int frames, tavrin_image_t* images, bool, void* data) {
    auto* r = static_cast<Received*>(data);
    ++r->calls;
    r->step = step;
    r->frames = frames;
    r->images.assign(images, images + frames);
    r->bytes.clear();
    for (int f = 0; f < frames; ++f) {
        const tavrin_image_t& im = images[f];
        // Starting the product from size_t keeps the whole multiplication in that type instead of
        // the narrower type of the image fields.
        r->bytes.emplace_back(im.data, im.data + size_t{im.width} * im.height * im.channel);
    }
}

// Bytes are floor(clamp(v / 2 + 1/2, 0, 1) x 255) of v = sum of channel x factor + bias.
TEST(Preview, ProjectionBytesFramesAndChannels) {
    TavrinGGML engine;
    Received r;
    // Flux, an all-zero latent: the bias alone, red 0.0246 -> 0.5123 x 255 = 130.6 -> 130.
    engine.set_version(VERSION_FLUX);
    engine.preview_image(3, tavrin::Tensor<float>({64, 64, 16, 1}), VERSION_FLUX, PREVIEW_PROJ, receive, &r, false);
    ASSERT_EQ(r.calls, 1);
    EXPECT_EQ(r.step, 3);
    EXPECT_EQ(r.images[0].width, 64u);
    EXPECT_EQ(r.images[0].channel, 3u);
    EXPECT_EQ(r.bytes[0][0], 130);
    EXPECT_EQ(r.bytes[0][1], 126);  // (-0.006937 / 2 + 1/2) x 255 = 126.6
    // SD 1.x, channel 0 at 1: red (0.337366 - 0.017478) / 2 + 1/2 = 0.659944 -> 168.
    engine.set_version(VERSION_SD1);
    tavrin::Tensor<float> sd({2, 2, 4, 1});
    // Width varies fastest, then height, then channel, so the first 2 x 2 = 4 values are the whole
    // of channel 0; the other three channels stay zero.
    for (int i = 0; i < 4; ++i) {
        sd.values()[static_cast<size_t>(i)] = 1.0f;
    }
    engine.preview_image(1, sd, VERSION_SD1, PREVIEW_PROJ, receive, &r, true);
    EXPECT_EQ(r.bytes[0][0], 168);
    // Flux.2: 128 channels are 2 x 2 sub-pixels of 32, so 32 x 32 becomes 64 x 64.
    engine.set_version(VERSION_FLUX2);
    engine.preview_image(1, tavrin::Tensor<float>({32, 32, 128, 1}), VERSION_FLUX2, PREVIEW_PROJ, receive, &r, false);
    EXPECT_EQ(r.images[0].width, 64u);
    EXPECT_EQ(r.images[0].height, 64u);
    // A Wan 2.2 video latent: five frames in one call, frame 0 first (its pixels differ).
    engine.set_version(VERSION_WAN2_2_TI2V);
    tavrin::Tensor<float> video({2, 2, 5, 48, 1});
    for (int y = 0; y < 2; ++y) {
        for (int x = 0; x < 2; ++x) {
            // Frames come before channels in {2, 2, 5, 48, 1}, so indices 0 to 3 are frame 0 of
            // channel 0 and frame 1 would start at index 4.
            video.values()[static_cast<size_t>(x + 2 * y)] = 1.0f;  // frame 0, channel 0
        }
    }
    engine.preview_image(2, video, VERSION_WAN2_2_TI2V, PREVIEW_PROJ, receive, &r, false);
    EXPECT_EQ(r.frames, 5);
    EXPECT_NE(r.bytes[0][0], r.bytes[1][0]);
    // Frames 1 to 4 are all zero in the latent, so they must give identical bytes.
    EXPECT_EQ(r.bytes[1], r.bytes[4]);
    // Qwen Image 2.1 previews carry alpha.
    engine.set_version(VERSION_QWEN_IMAGE_2_1);
    engine.preview_image(2, tavrin::Tensor<float>({2, 2, 64, 1}), VERSION_QWEN_IMAGE_2_1, PREVIEW_PROJ, receive, &r,
                         false);
    EXPECT_EQ(r.images[0].channel, 4u);
    EXPECT_EQ(r.bytes[0][3], 222);  // 0.87126815 x 255 = 222.2
    // LTXAV packs audio behind its 128 video channels: the preview uses the video channels.
    engine.set_version(VERSION_LTXAV);
    // A skipped preview leaves the earlier results in r, so only a rise in the call count proves
    // that this one was delivered.
    const int before = r.calls;
    engine.preview_image(2, tavrin::Tensor<float>({2, 2, 1, 136, 1}), VERSION_LTXAV, PREVIEW_PROJ, receive, &r, false);
    EXPECT_EQ(r.calls, before + 1);
}

TEST(Preview, UnknownProjectionsAndModesShowNothing) {
    TavrinGGML engine;
    Received r;
    engine.set_version(VERSION_SVD);
    LogCapture log;
    engine.preview_image(1, tavrin::Tensor<float>({2, 2, 4, 1}), VERSION_SVD, PREVIEW_PROJ, receive, &r, false);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "No latent to RGB projection known for this model"));
    engine.set_version(VERSION_SEFI_IMAGE);
    engine.preview_image(1, tavrin::Tensor<float>({2, 2, 144, 1}), VERSION_SEFI_IMAGE, PREVIEW_PROJ, receive, &r,
                         false);
    // The dimension is part of the expected text because the SVD warning above already contains
    // the shorter fragment and would satisfy it.
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "No latent to RGB projection known for this model (dim = 144)"));
    // SD 1.x with four channels has a known projection, so only the mode can be refused here. The
    // cast is needed to pass a bare number as the enum.
    engine.preview_image(1, tavrin::Tensor<float>({2, 2, 4, 1}), VERSION_SD1, static_cast<preview_t>(9), receive, &r,
                         false);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_WARN, "Unsupported preview mode: 9"));
    EXPECT_EQ(r.calls, 0);

    // Autoencoder previews decode with the tiny autoencoder when one is loaded.
    engine.set_version(VERSION_SD1);
    auto vae = std::make_shared<ScriptedVAE>(VERSION_SD1);
    auto tae = std::make_shared<ScriptedVAE>(VERSION_SD1);
    engine.runners().set_vae(vae);
    engine.runners().set_tae(tae);
    // Both decoders are loaded and the mode names the full autoencoder, yet the tiny one must do
    // the decoding.
    engine.preview_image(1, tavrin::Tensor<float>({2, 2, 3, 1}), VERSION_SD1, PREVIEW_VAE, receive, &r, false);
    EXPECT_EQ(r.calls, 1);
    EXPECT_EQ(tae->decodes.size(), 1u);
    EXPECT_TRUE(vae->decodes.empty());
    // An empty tensor plays the part of a failed decode. The error names the step, and the
    // callback is not invoked, so the call count stays at one.
    tae->decode_result = [](const tavrin::Tensor<float>&, const tavrin_tiling_params_t&, ScriptedVAE*) {
        return tavrin::Tensor<float>();
    };
    engine.preview_image(4, tavrin::Tensor<float>({2, 2, 3, 1}), VERSION_SD1, PREVIEW_TAE, receive, &r, false);
    EXPECT_TRUE(log.has_fragment(TAVRIN_LOG_ERROR, "preview decode failed at step 4"));
    EXPECT_EQ(r.calls, 1);
}

}  // namespace
