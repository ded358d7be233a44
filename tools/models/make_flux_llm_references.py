#!/usr/bin/env python3
"""Reference images of the LLM-conditioned Flux-layout forms on a fixed text context.

  /work/venvs/e/bin/python tools/models/make_flux_llm_references.py [--out DIR]

The text encoder of these forms is a language model; the engine's LLM conditioner is checked
against diffusers' encode_prompt on its own (tests/conditioning/). Here a fixed context stands in
for it on both sides: diffusers' pipeline receives it as `prompt_embeds`, the engine's test row a
conditioner double that returns it. Per form this writes to tests/fixtures/sd_reference/:
  models/<form>_transformer.manifest.json.gz, models/<form>_vae.manifest.json.gz
        random weights (random_weights.py) of the tiny transformer and autoencoder, each one file
        in the diffusers layout, as diffusers' save_pretrained names them
  <form>_txt2img.npz    context (float32 [1, L, width], the random_weights.py tensor named
                        "<form>.context", a = 1), latent (final, [C, h, w]), image (uint8 [H, W, 3])
Forms: longcat (LongCatImagePipeline: Flux.1 blocks, no guidance embedding, the text rows
numbered (0, i, i) and the image grid behind the 512 text rows; 16-channel autoencoder with
Flux's scale and shift).
Runs: 64 x 64, seed 42, sigmas 1, 0.75, 0.5, 0.25, 0 (FlowMatchEulerDiscreteScheduler, shift 1,
no dynamic shifting), guidance scale 1 (no classifier-free guidance), one torch thread.
"""

import argparse
import gzip
import json
import os
import sys
import tempfile

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
import make_sd_models as msm  # noqa: E402
import random_weights as rw  # noqa: E402

SIGMAS = [1.0, 0.75, 0.5, 0.25, 0.0]
SEED = 42
SIZE = 64
CONTEXT = (512, 32)  # LongCat numbers the image grid behind 512 text rows whatever the prompt's length


def write_module(module, path, seed):
    """The module's weights from random_weights.py under its own names; returns the manifest."""
    plan = rw.Plan(seed)
    msm.add_all(plan, module.state_dict())
    rw.write_safetensors(path, plan, "F32")
    from safetensors.torch import load_file

    module.load_state_dict(load_file(path), strict=True)
    return plan.manifest("F32")


def gz_json(obj, path):
    with open(path, "wb") as raw:  # no name or time in the header: same bytes each run
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as g:
            g.write(json.dumps(obj, separators=(",", ":")).encode())


def longcat(out, tmp):
    from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, LongCatImagePipeline, \
        LongCatImageTransformer2DModel

    transformer = LongCatImageTransformer2DModel(patch_size=1, in_channels=64, num_layers=2, num_single_layers=2,
                                                 attention_head_dim=128, num_attention_heads=2,
                                                 joint_attention_dim=CONTEXT[1], pooled_projection_dim=CONTEXT[1],
                                                 axes_dims_rope=[16, 56, 56]).eval()
    vae = AutoencoderKL(**msm.vae_config("tiny", "flux")).eval()
    manifests = {
        "longcat_transformer": write_module(transformer, os.path.join(tmp, "t.safetensors"), 0),
        "longcat_vae": write_module(vae, os.path.join(tmp, "v.safetensors"), 0),
    }
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    pipe = LongCatImagePipeline(scheduler=sched, vae=vae, text_encoder=None, tokenizer=None, text_processor=None,
                                transformer=transformer)
    pipe.set_progress_bar_config(disable=True)
    # diffusers 0.43's encode_prompt takes len(prompt) before it looks at prompt_embeds, so a call
    # with prompt_embeds alone fails; the batch of one is given here.
    encode = pipe.encode_prompt
    pipe.encode_prompt = lambda prompt=None, **kw: encode(prompt=[""] if prompt is None else prompt, **kw)
    context = torch.from_numpy(rw.generate("longcat.context", (1,) + CONTEXT, 0, 1.0)).float()
    with torch.no_grad():
        packed = pipe(prompt=None, prompt_embeds=context, height=SIZE, width=SIZE, sigmas=SIGMAS[:-1],
                      guidance_scale=1.0, enable_prompt_rewrite=False, output_type="latent",
                      generator=torch.Generator("cpu").manual_seed(SEED)).images
        latent = pipe._unpack_latents(packed, SIZE, SIZE, pipe.vae_scale_factor)
        x = latent / vae.config.scaling_factor + vae.config.shift_factor
        image = pipe.image_processor.postprocess(vae.decode(x, return_dict=False)[0], output_type="np")[0]
    np.savez(os.path.join(out, "longcat_txt2img.npz"), context=context.numpy().astype("<f4"),
             latent=latent[0].numpy().astype("<f4"), image=(image * 255).round().astype(np.uint8))
    for name, manifest in manifests.items():
        gz_json(manifest, os.path.join(out, "models", name + ".manifest.json.gz"))
    print(f"longcat: latent range {float(latent.min()):.3f} .. {float(latent.max()):.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        longcat(args.out, tmp)


if __name__ == "__main__":
    main()
