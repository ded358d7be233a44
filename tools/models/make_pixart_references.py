#!/usr/bin/env python3
"""Reference images of PixArt through its real text path.

  /work/venv/bin/python tools/models/make_pixart_references.py [--out DIR]

diffusers' PixArtSigmaPipeline on tiny random files the engine reads too:
  the text encoder   the tiny T5EncoderModel of the conditioner fixtures
                     (tests/fixtures/conditioning/t5: d_model 32, 2 layers, only the rows of the
                     fixtures' prompts random) with the T5 tokenizer of scripts/setup_vocab.sh
  models/pixart_transformer.manifest.json.gz  random weights (random_weights.py) of a tiny
        PixArtTransformer2DModel (16 heads of 4, 2 layers, caption width 32, cross-attention width
        64, 4 latent channels predicting 8, sample_size 128: base size 64 and interpolation scale 2,
        the runner's defaults; no micro-conditions) in the original single-file layout (fused qkv
        and kv, names without a prefix), loaded into diffusers through the inverse of
        original_layout.pixart_transformer_to_original
  models/pixart_vae.manifest.json.gz  a tiny 4-channel AutoencoderKL with PixArt-Sigma's scale 0.13025,
        in the diffusers layout
  pixart_txt2img.npz  latent (the sampler's final latent [4, 8, 8] before the scale), image (uint8
        [64, 64, 3]), image_b (the prompt with one word changed, to show the image bound is not
        loose)
Runs: 64 x 64, seed 42, EulerDiscreteScheduler (PixArt's linear betas 0.0001 .. 0.02, epsilon) on the
sigmas 3, 1.5, 0.7, 0.3, 0; classifier-free guidance 2 against the empty negative prompt;
use_resolution_binning False, clean_caption False (the pipeline lower-cases prompts: the prompts here
are lower case), max_sequence_length 300, one torch thread.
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
import make_flux_llm_references as fl  # noqa: E402
import make_sd_models as msm  # noqa: E402
import original_layout as ol  # noqa: E402
import random_weights as rw  # noqa: E402

NET = dict(num_attention_heads=16, attention_head_dim=4, in_channels=4, out_channels=8, num_layers=2, patch_size=2,
           caption_channels=32, cross_attention_dim=64, sample_size=128, use_additional_conditions=False)
T5 = os.path.join(ROOT, "tests", "fixtures", "conditioning", "t5")
PROMPT = "a photo of a cat on a red mat"
PROMPT_B = "a photo of a dog on a red mat"
SIGMAS = [3.0, 1.5, 0.7, 0.3, 0.0]
SEED, SIZE, GUIDANCE = 42, 64, 2.0


def transformer(path):
    """The tiny network with weights drawn under the original names; returns the model and manifest."""
    from diffusers import PixArtTransformer2DModel
    from safetensors.torch import load_file

    model = PixArtTransformer2DModel(**NET).eval()
    template = model.state_dict()
    plan = rw.Plan(0)
    msm.add_all(plan, ol.pixart_transformer_to_original(template))
    rw.write_safetensors(path, plan, "F32")
    model.load_state_dict(ol.pixart_transformer_from_original(load_file(path), template), strict=True)
    return model, plan.manifest("F32")


def run(pipe, prompt):
    seen = {}

    def keep(step, t, latents):
        seen["latents"] = latents.clone()

    with torch.no_grad():
        image = pipe(prompt=prompt, negative_prompt="", height=SIZE, width=SIZE, sigmas=SIGMAS,
                     guidance_scale=GUIDANCE, use_resolution_binning=False, clean_caption=False,
                     max_sequence_length=300, output_type="np", generator=torch.Generator("cpu").manual_seed(SEED),
                     callback=keep).images[0]
    return seen["latents"][0], (image * 255).round().astype(np.uint8)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import AutoencoderKL, EulerDiscreteScheduler, PixArtSigmaPipeline
    from transformers import T5EncoderModel

    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    tok = msm.t5_tokenizer(msm.vocab_src(None))
    t5 = T5EncoderModel.from_pretrained(T5, torch_dtype=torch.float32).eval()
    with tempfile.TemporaryDirectory() as tmp:
        model, manifest = transformer(os.path.join(tmp, "t.safetensors"))
        vae = AutoencoderKL(**msm.vae_config("tiny", "sdxl")).eval()
        vae_manifest = fl.write_module(vae, os.path.join(tmp, "v.safetensors"), 0)
    sched = EulerDiscreteScheduler(num_train_timesteps=1000, beta_start=0.0001, beta_end=0.02, beta_schedule="linear",
                                   prediction_type="epsilon")
    pipe = PixArtSigmaPipeline(tokenizer=tok, text_encoder=t5, vae=vae, transformer=model, scheduler=sched)
    pipe.set_progress_bar_config(disable=True)
    latent, image = run(pipe, PROMPT)
    _, image_b = run(pipe, PROMPT_B)
    np.savez(os.path.join(args.out, "pixart_txt2img.npz"), latent=latent.numpy().astype("<f4"), image=image,
             image_b=image_b)
    fl.gz_json(manifest, os.path.join(args.out, "models", "pixart_transformer.manifest.json.gz"))
    fl.gz_json(vae_manifest, os.path.join(args.out, "models", "pixart_vae.manifest.json.gz"))
    print(f"pixart: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}")


if __name__ == "__main__":
    main()
