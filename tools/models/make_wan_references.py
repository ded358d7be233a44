#!/usr/bin/env python3
"""Reference videos of Wan text-to-video, image-to-video and first-last-frame on a fixed text context.

  PYTHONPATH=tools/models /work/venv/bin/python tools/models/make_wan_references.py [--out DIR]

No registry ships the UMT5 vocabulary, so a fixed context stands in for the text encoder on both
sides: diffusers' WanPipeline receives it as `prompt_embeds`, the engine's test row a conditioner
double that returns it. Writes to tests/fixtures/sd_reference/:
  models/wan_t2v_transformer.manifest.json.gz  random weights (random_weights.py, stored F32) of
        a tiny WanTransformer3DModel (width 256 = two heads of 128, 2 blocks,
        text width 32, feed-forward 128, the configuration of tools/fixtures/make_wan_fixtures.py)
        in the original Wan layout (names under "model.diffusion_model."), its text path drawn away
        from the rules (T2V_GAINS)
  models/wan_vae.manifest.json.gz  AutoencoderKLWan(base_dim=16) (the Wan 2.1 layout at a quarter
        of the width, the published latent statistics) in the diffusers layout
  wan_t2v.npz  context (float32 [1, 24, 32], the random_weights.py tensor "wan.context", a = 1),
        latent (the sampler's final latent [16, 2, 8, 8] before the autoencoder's statistics),
        video (uint8 [5, 64, 64, 3]); context_b, video_b: the same run on another context, which
        T2V_GAINS carry more than 10 dB below the 40 dB bound (so the bound is not loose).
  models/wan_i2v_transformer.manifest.json.gz, models/wan_flf_transformer.manifest.json.gz  the
        image forms (image width 1280, added key/value projections, 36 input channels; first-last-
        frame with 10 image positions), same layout
  models/wan_clip_vision.manifest.json.gz  CLIPVisionModelWithProjection at ViT-H/14's width
        (1280, 16 heads) cut to 2 layers, MLP 128, 28 x 28 images (5 positions), projection 32, as
        transformers saves it
  wan_i2v.npz, wan_flf.npz  context (float32 [1, 512, 32], "wan.context512": diffusers' image
        attention takes the last 512 context rows as the text, as UMT5 always gives), image (uint8
        [64, 64, 3]), last_image, and the latent and video of WanImageToVideoPipeline (its
        CLIPImageProcessor at 28 pixels; first-last-frame with last_image); context_b
        ("wan.context512_b"), video_b: the run on another context with the same images. The image
        forms' and VACE's transformers take T2V_GAINS too.
  models/wan_high_noise_transformer.manifest.json.gz, wan_two_experts.npz  a second text-to-video
        network as the high-noise expert (WanPipeline's transformer; the first one is transformer_2)
        with boundary_ratio 0.6: the expert runs the steps at timesteps 1000 and 750; its names have no
        "model.diffusion_model." prefix; video_b: the run on context_b
  models/wan_vace_transformer.manifest.json.gz, wan_vace.npz  WanVACETransformer3DModel (VACE blocks
        after both blocks, 96 context channels; T2V_GAINS) and WanVACEPipeline with a reference image and 5
        control frames (control_0 .. control_4), conditioning scale 1; the latent without the
        reference frame; video_b: the run on context_b with the same images
Runs: 64 x 64, 5 frames, seed 42, sigmas 1, 0.75, 0.5, 0.25, 0 (FlowMatchEulerDiscreteScheduler,
shift 1, given as sigmas), no classifier-free guidance (guidance_scale 1), torch.Generator("cpu"),
one torch thread.
"""

import argparse
import os
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import make_flux_llm_references as fl  # noqa: E402
import make_sd_models as msm  # noqa: E402
import make_wan_fixtures as wf  # noqa: E402
import random_weights as rw  # noqa: E402

CONTEXT = (24, 32)
FRAMES = 5
TRANSFORMER_SEED = 5501
VAE_SEED = 5502
# The text-to-video transformer's weights drawn away from their rules: {part of the stored name:
# (factor on the rule's scale, offset or None for the rule's)}. With the rules' weights another
# context gives a clip 29.9 dB from the context's; larger cross-attention values, sharper text keys
# (the keys pass an RMS norm, so their scale sits in the norm's weight) and a narrower image input
# bring it to 14 dB.
T2V_GAINS = {"cross_attn.v.weight": (8, None), "cross_attn.norm_k.weight": (1, 4.0), "patch_embedding.weight": (0.25, None)}
VISION = dict(hidden_size=1280, intermediate_size=128, num_attention_heads=16, num_hidden_layers=2, patch_size=14,
              image_size=28, projection_dim=32, hidden_act="gelu", layer_norm_eps=1e-5, num_channels=3)
FORMS = {"i2v": (dict(wf.I2V), 5511), "flf": (dict(wf.I2V, pos_embed_seq_len=10), 5521)}


def scheduler():
    """FlowMatchEulerDiscreteScheduler that steps over the fixed sigmas whatever step count the
    pipeline asks for."""
    from diffusers import FlowMatchEulerDiscreteScheduler

    class FixedSigmas(FlowMatchEulerDiscreteScheduler):
        def set_timesteps(self, num_inference_steps=None, device=None, **kwargs):
            super().set_timesteps(sigmas=fl.SIGMAS[:-1], device=device)

    return FixedSigmas(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)


def run(pipe, context, **images):
    seen = {}

    def keep(p, i, t, kw):
        seen["latents"] = kw["latents"].clone()
        return {}

    with torch.no_grad():
        video = pipe(prompt=None, prompt_embeds=context, height=fl.SIZE, width=fl.SIZE, num_frames=FRAMES,
                     num_inference_steps=len(fl.SIGMAS) - 1, guidance_scale=1.0, output_type="np",
                     generator=torch.Generator("cpu").manual_seed(fl.SEED), callback_on_step_end=keep,
                     callback_on_step_end_tensor_inputs=["latents"], **images).frames[0]
    return seen["latents"][0], (video * 255).round().astype(np.uint8)


def picture(name):
    """A smooth 64 x 64 RGB image: the formula's values, blurred and spread over the byte range."""
    v = rw.generate(name, (3, 8, 8), 0, 1.0).astype(np.float64)
    v = np.kron(v, np.ones((1, 8, 8)))
    v = (v - v.min()) / (v.max() - v.min())
    return (v.transpose(1, 2, 0) * 255).round().astype(np.uint8)


def image_forms(args, vae):
    """WanImageToVideoPipeline with a reduced CLIP vision encoder: image-to-video and first-last-frame."""
    from diffusers import WanImageToVideoPipeline, WanTransformer3DModel
    from PIL import Image
    from safetensors.torch import load_file
    from transformers import CLIPImageProcessor, CLIPVisionConfig, CLIPVisionModelWithProjection

    encoder = CLIPVisionModelWithProjection(CLIPVisionConfig(**VISION)).eval()
    with tempfile.TemporaryDirectory() as tmp:
        plan = rw.Plan(5531)
        msm.add_all(plan, dict(encoder.state_dict()))
        path = os.path.join(tmp, "clip.safetensors")
        rw.write_safetensors(path, plan, "F32")
        missing, unexpected = encoder.load_state_dict(load_file(path), strict=False)
        if unexpected or missing:
            raise SystemExit(f"CLIP vision: {missing} {unexpected}")
    fl.gz_json(plan.manifest("F32"), os.path.join(args.out, "models", "wan_clip_vision.manifest.json.gz"))
    processor = CLIPImageProcessor(size={"shortest_edge": 28}, crop_size={"height": 28, "width": 28})
    first, last = picture("wan.image"), picture("wan.last_image")
    context = torch.from_numpy(rw.generate("wan.context512", (1, 512, CONTEXT[1]), 0, 1.0)).float()
    other = torch.from_numpy(rw.generate("wan.context512_b", (1, 512, CONTEXT[1]), 0, 1.0)).float()
    for form, (config, seed) in FORMS.items():
        model = WanTransformer3DModel(**config).eval()
        manifest, _ = wf.stored_weights(model, seed, "F32", T2V_GAINS)
        pipe = WanImageToVideoPipeline(tokenizer=None, text_encoder=None, vae=vae, scheduler=scheduler(),
                                       image_processor=processor, image_encoder=encoder, transformer=model)
        pipe.set_progress_bar_config(disable=True)
        images = {"image": Image.fromarray(first)}
        if form == "flf":
            images["last_image"] = Image.fromarray(last)
        latent, video = run(pipe, context, **images)
        _, video_b = run(pipe, other, **images)
        np.savez(os.path.join(args.out, f"wan_{form}.npz"), context=context.numpy().astype("<f4"), image=first, last_image=last,
                 latent=latent.numpy().astype("<f4"), video=video, context_b=other.numpy().astype("<f4"), video_b=video_b)
        fl.gz_json(manifest, os.path.join(args.out, "models", f"wan_{form}_transformer.manifest.json.gz"))
        print(f"wan {form}: video mean {video.mean():.1f}, frame 0 against the image "
              f"{np.abs(video[0].astype(float) - first).mean():.1f} apart, other context {db(video, video_b):.1f} dB")


def db(a, b):
    """PSNR of two byte clips."""
    return 10 * np.log10(255**2 / ((a.astype(float) - b) ** 2).mean())


def two_experts(args, vae, low, context, other):
    """WanPipeline with a high-noise expert (transformer) and the text-to-video network as the
    low-noise one (transformer_2)."""
    from diffusers import WanPipeline, WanTransformer3DModel

    high = WanTransformer3DModel(**wf.BASE).eval()
    manifest, _ = wf.stored_weights(high, 5541, "F32")
    # The expert's file as split checkpoints store it: names without "model.diffusion_model." (the
    # values still drawn under the prefixed names).
    for e in manifest["tensors"]:
        e["key"], e["name"] = e["name"], e["name"][len(wf.PREFIX):]
    pipe = WanPipeline(tokenizer=None, text_encoder=None, transformer=high, transformer_2=low, vae=vae,
                       scheduler=scheduler(), boundary_ratio=0.6)
    pipe.set_progress_bar_config(disable=True)
    latent, video = run(pipe, context)
    _, video_b = run(pipe, other)
    np.savez(os.path.join(args.out, "wan_two_experts.npz"), latent=latent.numpy().astype("<f4"), video=video,
             video_b=video_b)
    print(f"wan two experts: other context {db(video, video_b):.1f} dB")
    fl.gz_json(manifest, os.path.join(args.out, "models", "wan_high_noise_transformer.manifest.json.gz"))


def vace(args, vae, context, other):
    """WanVACEPipeline with a reference image and a control video."""
    from diffusers import WanVACEPipeline, WanVACETransformer3DModel
    from PIL import Image

    model = WanVACETransformer3DModel(**dict(wf.BASE, vace_layers=[0, 1], vace_in_channels=96)).eval()
    manifest, _ = wf.stored_weights(model, 5551, "F32", T2V_GAINS)
    pipe = WanVACEPipeline(tokenizer=None, text_encoder=None, transformer=model, vae=vae, scheduler=scheduler())
    pipe.set_progress_bar_config(disable=True)
    reference = picture("wan.vace_reference")
    controls = [picture(f"wan.control_{i}") for i in range(FRAMES)]
    latent, video = run(pipe, context, video=[Image.fromarray(c) for c in controls],
                        reference_images=[Image.fromarray(reference)], conditioning_scale=1.0)
    _, video_b = run(pipe, other, video=[Image.fromarray(c) for c in controls],
                     reference_images=[Image.fromarray(reference)], conditioning_scale=1.0)
    latent = latent[:, 1:]  # the reference frame leaves before decoding
    np.savez(os.path.join(args.out, "wan_vace.npz"), reference=reference,
             **{f"control_{i}": c for i, c in enumerate(controls)}, latent=latent.numpy().astype("<f4"),
             video=video, video_b=video_b)
    print(f"wan vace: other context {db(video, video_b):.1f} dB")
    fl.gz_json(manifest, os.path.join(args.out, "models", "wan_vace_transformer.manifest.json.gz"))


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import AutoencoderKLWan, WanPipeline, WanTransformer3DModel

    model = WanTransformer3DModel(**wf.BASE).eval()
    manifest, _ = wf.stored_weights(model, TRANSFORMER_SEED, "F32", T2V_GAINS)
    vae = AutoencoderKLWan(base_dim=16).eval()
    with tempfile.TemporaryDirectory() as tmp:
        vae_manifest = fl.write_module(vae, os.path.join(tmp, "v.safetensors"), VAE_SEED)
    pipe = WanPipeline(tokenizer=None, text_encoder=None, transformer=model, vae=vae, scheduler=scheduler())
    pipe.set_progress_bar_config(disable=True)
    context = torch.from_numpy(rw.generate("wan.context", (1,) + CONTEXT, 0, 1.0)).float()
    other = torch.from_numpy(rw.generate("wan.context_b", (1,) + CONTEXT, 0, 1.0)).float()
    latent, video = run(pipe, context)
    _, video_b = run(pipe, other)
    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    np.savez(os.path.join(args.out, "wan_t2v.npz"), context=context.numpy().astype("<f4"),
             latent=latent.numpy().astype("<f4"), video=video, context_b=other.numpy().astype("<f4"),
             video_b=video_b)
    fl.gz_json(manifest, os.path.join(args.out, "models", "wan_t2v_transformer.manifest.json.gz"))
    fl.gz_json(vae_manifest, os.path.join(args.out, "models", "wan_vae.manifest.json.gz"))
    image_forms(args, vae)
    two_experts(args, vae, model, context, other)
    vace(args, vae, context, other)
    print(f"wan: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}, "
          f"video {video.shape} mean {video.mean():.1f}, other context "
          f"{np.abs(video.astype(float) - video_b).mean():.2f} apart, "
          f"{10 * np.log10(255**2 / ((video.astype(float) - video_b) ** 2).mean()):.1f} dB")


if __name__ == "__main__":
    main()
