#!/usr/bin/env python3
"""Reference videos of Hunyuan Video 1.5 text- and image-to-video on fixed text and ByT5 features.

  /work/venv/bin/python tools/models/make_hunyuan_references.py [--out DIR]

The text path (the Qwen2.5-VL LLM and the ByT5 glyph encoder) is replaced on both sides: diffusers'
HunyuanVideo15Pipeline and HunyuanVideo15ImageToVideoPipeline receive fixed features as
`prompt_embeds` / `prompt_embeds_2` (masks all ones), the engine's test row a conditioner double that
returns the same rows as its context and first extra context. Writes to tests/fixtures/sd_reference/:
  models/hunyuan_t2v_transformer.manifest.json.gz  random weights (random_weights.py, stored F32) of
        a tiny HunyuanVideo15Transformer3DModel (width 256 = two heads of 128, 2 double blocks, the 2
        refiner blocks, text width 32, ByT5 width 1472, image width 24, patch 1 x 1 x 1, 65 input
        and 32 output channels: the published channel layout) in the original 1.5 layout (names
        under "model.diffusion_model.", tools/models/original_layout.py), its text path drawn away
        from the rules (T2V_GAINS)
  models/hunyuan_i2v_transformer.manifest.json.gz  the same with the second-timestep embedder
        (use_meanflow), which the image-to-video pipeline feeds with timesteps[i + 1] (0 at the last step)
  hunyuan_t2v.npz  context (float32 [1, 24, 32], "hunyuan.context"), byt5 (float32 [1, 8, 1472],
        "hunyuan.byt5"), latent (the sampler's final latent [32, 2, 4, 4], before the autoencoder's
        scale), video (uint8 [5, 64, 64, 3]); latent_b, video_b: the same run on other features
        ("hunyuan.context_b", "hunyuan.byt5_b"), which T2V_GAINS carry more than 10 dB below the
        40 dB bound (so the bounds are not loose)
  hunyuan_i2v.npz  image (uint8 [64, 64, 3]), latent, video of the image-to-video pipeline on the
        same features (its transformer with T2V_GAINS too); video_b: the run on the other features
The autoencoder is AutoencoderKLHunyuanVideo15 at the reduced widths of the autoencoder tests (the
"hy15/original" entry of tests/fixtures/model/hunyuan_vae_models.json.gz, its convolution weights
rounded to half precision as the program keeps them). Image-encoder tokens: the image-to-video
pipeline reads SigLIP features of the start image; this build has no SigLIP encoder and its image
form runs without image tokens, so diffusers' encode_image is replaced by one that returns zero
features, which HunyuanVideo15Transformer3DModel masks out (its own text-to-video form): both sides
then see the concat latent of the start frame, the frame mask and the second timestep, and no image
tokens (the network's image tokens are checked against diffusers in test_hunyuan_video).
Runs: 64 x 64 (target_size 64, so the image pipeline keeps the image's size), 5 frames, seed 42,
sigmas 1, 0.75, 0.5, 0.25, 0 (FlowMatchEulerDiscreteScheduler, shift 1, given as sigmas), no
classifier-free guidance, torch.Generator("cpu"), one torch thread.
"""

import argparse
import gzip
import json
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import make_flux_llm_references as fl  # noqa: E402
import make_hunyuan_fixtures as hf  # noqa: E402
import make_hunyuan_vae_fixtures as hvf  # noqa: E402
import make_sd_models as msm  # noqa: E402
import make_wan_references as wr  # noqa: E402
import original_layout as ol  # noqa: E402
import random_weights as rw  # noqa: E402

CONTEXT = (24, 32)
BYT5 = (8, 1472)
FRAMES = 5
CONFIG = dict(in_channels=65, out_channels=32, num_attention_heads=2, attention_head_dim=128, num_layers=2,
              num_refiner_layers=2, mlp_ratio=4.0, patch_size=1, patch_size_t=1, text_embed_dim=32,
              text_embed_2_dim=1472, image_embed_dim=24, target_size=fl.SIZE)
# Per form, the transformer weights drawn away from their rules (random_weights.Plan.apply_gains).
# With the rules' weights other features give a text-to-video clip 39.9 dB from the features' own;
# larger text values (the text qkv's scale reaches only the values: queries and keys pass an RMS
# norm), sharper text keys and a narrower image input bring it to 15 dB.
T2V_GAINS = {"txt_attn_qkv.weight": (8, None), "txt_attn_k_norm.weight": (1, 4.0), "img_in.proj.weight": (0.25, None)}
FORMS = {"t2v": (dict(CONFIG), 6301, T2V_GAINS), "i2v": (dict(CONFIG, use_meanflow=True), 6311, T2V_GAINS)}


def scheduler():
    """FlowMatchEulerDiscreteScheduler that steps over the fixed sigmas whatever step count the
    pipeline asks for."""
    from diffusers import FlowMatchEulerDiscreteScheduler

    class FixedSigmas(FlowMatchEulerDiscreteScheduler):
        def set_timesteps(self, num_inference_steps=None, device=None, sigmas=None, **kwargs):
            super().set_timesteps(sigmas=fl.SIGMAS[:-1], device=device)

    return FixedSigmas(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)


def autoencoder():
    """The reduced autoencoder with the values the test file holds (convolution weights rounded to
    half precision, as the program keeps them)."""
    from diffusers import AutoencoderKLHunyuanVideo15

    with gzip.open(os.path.join(ROOT, "tests", "fixtures", "model", "hunyuan_vae_models.json.gz")) as f:
        entries = json.load(f)["hy15/original"]["tensors"]
    vae = AutoencoderKLHunyuanVideo15(block_out_channels=hvf.CHANNELS).eval()
    state = vae.state_dict()
    back = ol.hunyuan_video15_vae_to_original({n: n for n in state})  # original -> diffusers
    weights = {back[e["name"]]: hvf.values(e).reshape(state[back[e["name"]]].shape) for e in entries}
    missing, unexpected = vae.load_state_dict(weights, strict=True)
    if missing or unexpected:
        raise SystemExit(f"Hunyuan autoencoder: {missing[:3]} {unexpected[:3]}")
    return vae


def features(name, shape):
    return torch.from_numpy(rw.generate(name, (1,) + shape, 0, 1.0)).float()


def run(pipe, context, byt5, **inputs):
    seen = {}

    def keep(latents):
        seen["latents"] = latents.clone()

    # The pipelines take no step callback: the scheduler's last output is the final latent.
    step = pipe.scheduler.step

    def recording(*args, **kwargs):
        out = step(*args, **kwargs)
        keep(out[0])
        return out

    pipe.scheduler.step = recording
    with torch.no_grad():
        video = pipe(prompt=None, prompt_embeds=context, prompt_embeds_mask=torch.ones(1, context.shape[1]),
                     prompt_embeds_2=byt5, prompt_embeds_mask_2=torch.ones(1, byt5.shape[1]), num_frames=FRAMES,
                     num_inference_steps=len(fl.SIGMAS) - 1, output_type="np",
                     generator=torch.Generator("cpu").manual_seed(fl.SEED), **inputs).frames[0]
    pipe.scheduler.step = step
    return seen["latents"][0], (video * 255).round().astype(np.uint8)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import (ClassifierFreeGuidance, HunyuanVideo15ImageToVideoPipeline, HunyuanVideo15Pipeline,
                           HunyuanVideo15Transformer3DModel)
    from PIL import Image

    vae = autoencoder()
    context, byt5 = features("hunyuan.context", CONTEXT), features("hunyuan.byt5", BYT5)
    other, other_byt5 = features("hunyuan.context_b", CONTEXT), features("hunyuan.byt5_b", BYT5)
    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    models = {}
    for form, (config, seed, gains) in FORMS.items():
        model = HunyuanVideo15Transformer3DModel(**config).eval()
        manifest, tensors = hf.stored_weights(model, seed, "F32", gains)
        hf.check_round_trip(model, tensors)
        fl.gz_json(manifest, os.path.join(args.out, "models", f"hunyuan_{form}_transformer.manifest.json.gz"))
        models[form] = model
    modules = dict(text_encoder=None, tokenizer=None, text_encoder_2=None, tokenizer_2=None, vae=vae,
                   guider=ClassifierFreeGuidance(guidance_scale=1.0))

    t2v = HunyuanVideo15Pipeline(transformer=models["t2v"], scheduler=scheduler(), **modules)
    t2v.set_progress_bar_config(disable=True)
    latent, video = run(t2v, context, byt5, height=fl.SIZE, width=fl.SIZE)
    latent_b, video_b = run(t2v, other, other_byt5, height=fl.SIZE, width=fl.SIZE)
    np.savez(os.path.join(args.out, "hunyuan_t2v.npz"), context=context.numpy().astype("<f4"),
             byt5=byt5.numpy().astype("<f4"), latent=latent.numpy().astype("<f4"), video=video, latent_b=latent_b.numpy().astype("<f4"),
             video_b=video_b)
    print(f"hunyuan t2v: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}, "
          f"video mean {video.mean():.1f}, other context {np.abs(video.astype(float) - video_b).mean():.2f} apart, "
          f"{10 * np.log10(255**2 / ((video.astype(float) - video_b) ** 2).mean()):.1f} dB")

    i2v = HunyuanVideo15ImageToVideoPipeline(transformer=models["i2v"], scheduler=scheduler(), image_encoder=None,
                                             feature_extractor=None, **modules)
    i2v.set_progress_bar_config(disable=True)
    # No image-encoder tokens (see the module text): zero features, which the transformer masks out.
    i2v.encode_image = lambda image, batch_size, device, dtype: torch.zeros(batch_size, 4, CONFIG["image_embed_dim"],
                                                                            dtype=dtype)
    image = wr.picture("hunyuan.image")
    latent, video = run(i2v, context, byt5, image=Image.fromarray(image))
    _, video_b = run(i2v, other, other_byt5, image=Image.fromarray(image))
    np.savez(os.path.join(args.out, "hunyuan_i2v.npz"), image=image, latent=latent.numpy().astype("<f4"),
             video=video, video_b=video_b)
    print(f"hunyuan i2v: video mean {video.mean():.1f}, frame 0 against the image "
          f"{np.abs(video[0].astype(float) - image).mean():.1f} apart, other features "
          f"{10 * np.log10(255**2 / ((video.astype(float) - video_b) ** 2).mean()):.1f} dB")


if __name__ == "__main__":
    main()
