#!/usr/bin/env python3
"""Reference image of Krea2 through its real text path.

  /work/venv/bin/python tools/models/make_krea2_references.py [--out DIR]

diffusers' Krea2Pipeline encodes the prompt itself (its fixed-length template with the padding in
the middle, the 12 tapped layers 2, 5, ..., 35, the key-padding mask) with the tiny Qwen3-VL text
model of the LLM conditioner's fixtures (tests/fixtures/conditioning/llm/qwen3vl.safetensors, 16
wide, 36 layers, only the rows of its prompts random) and the Qwen tokenizer.json of
scripts/setup_vocab.sh. Writes to tests/fixtures/sd_reference/:
  models/krea2_transformer.manifest.json.gz  random weights (random_weights.py) of a tiny
        Krea2Transformer2DModel (2 blocks, 4 query heads of 32 over 2 key/value heads, 12 stacked
        text layers of 16 = the text model's width, text fusion with 2 heads of 8 over 1) under
        "model.diffusion_model." with diffusers' names (the engine converts them to the original
        layout and reshapes the blocks' [6, D] modulation tables); the attention drawn sharper
        (BOOST) so the text matters
  the autoencoder: AutoencoderKLQwenImage(base_dim=16) with the weights of the Wan autoencoder
        fixtures' "qwen" model (tools/fixtures/make_wan_vae_fixtures.py, diffusers' names; the test
        rebuilds it from tests/fixtures/model/wan_vae_models.json.gz)
  krea2_text.npz  latent (the sampler's final latent [16, 8, 8] before the statistics), image
        (uint8 [64, 64, 3]); image_b: the prompt with one word changed (every token of both prompts
        has a random row)
Run: 64 x 64, seed 42, sigmas 1, 0.75, 0.5, 0.25, 0 (FlowMatchEulerDiscreteScheduler, shift 1, no
dynamic shifting), guidance scale 0 (Krea2's convention: no classifier-free guidance), one torch
thread.
"""

import argparse
import os
import sys

import numpy as np
import torch

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(ROOT, "tools", "fixtures"))
import make_flux_llm_references as fl  # noqa: E402
import make_llm_conditioner_fixtures as lf  # noqa: E402
import make_qwen_image_2_1_references as q21  # noqa: E402
import make_qwen_image_references as qi  # noqa: E402
import make_sd_models as msm  # noqa: E402
import make_wan_vae_fixtures as wvf  # noqa: E402
import random_weights as rw  # noqa: E402

PROMPT = lf.PROMPTS["krea2"]  # "An astronaut riding a horse on the moon, 35mm film"
PROMPT_B = PROMPT.replace("moon", "cliff")  # " cliff" has a row (the Qwen Image 2.1 prompt)
SEED = 4620
NET = dict(in_channels=64, num_layers=2, attention_head_dim=32, num_attention_heads=4, num_key_value_heads=2,
           intermediate_size=384, num_text_layers=12, text_num_attention_heads=2, text_num_key_value_heads=1,
           text_intermediate_size=128, axes_dims_rope=(8, 12, 12))
# Near-uniform attention over the rows hides a one-word change: sharper attention (zero-centred q/k
# norm gains near 3) and larger values and attention outputs make the prompt move the image.
BOOST = {"attn.norm_q": (1, 2.0), "attn.norm_k": (1, 2.0), "attn.to_v": (2, None), "attn.to_out": (4, None)}
PREFIX = "model.diffusion_model."


def transformer(width):
    from diffusers import Krea2Transformer2DModel

    model = Krea2Transformer2DModel(**NET, text_hidden_dim=width).eval()
    plan = rw.Plan(SEED)
    for name, t in model.state_dict().items():
        a, c = rw.init_rule(name, tuple(t.shape))
        if "norm" in name and t.dim() == 1:
            c = 0.0
        for part, (fa, cc) in BOOST.items():
            if part in name:
                a, c = a * fa, c if cc is None else cc
        plan.add_random(PREFIX + name, tuple(t.shape), a, c)
    manifest = plan.manifest("F32")
    values = rw.regenerate_from_manifest(manifest)
    model.load_state_dict({k[len(PREFIX):]: torch.from_numpy(np.ascontiguousarray(v)) for k, v in values.items()},
                          strict=True)
    return model, manifest


def run(pipe, prompt):
    seen = {}

    def keep(p, i, t, kw):
        seen["latents"] = kw["latents"].clone()
        return {}

    with torch.no_grad():
        image = pipe(prompt=prompt, height=fl.SIZE, width=fl.SIZE, sigmas=fl.SIGMAS[:-1], guidance_scale=0.0,
                     output_type="np", generator=torch.Generator("cpu").manual_seed(fl.SEED),
                     callback_on_step_end=keep, callback_on_step_end_tensor_inputs=["latents"]).images[0]
    latent = pipe._unpack_latents(seen["latents"], fl.SIZE, fl.SIZE)[0, :, 0]
    assert latent.shape == (16, fl.SIZE // 8, fl.SIZE // 8)
    return latent, (image * 255).round().astype(np.uint8)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import AutoencoderKLQwenImage, FlowMatchEulerDiscreteScheduler, Krea2Pipeline

    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    tok = lf.qwen_tokenizer()
    llm = q21.text_model()
    model, manifest = transformer(llm.config.hidden_size)
    vae = AutoencoderKLQwenImage(base_dim=16).eval()
    wvf.build("qwen", vae)
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    pipe = Krea2Pipeline(scheduler=sched, vae=vae, text_encoder=llm, tokenizer=tok, transformer=model)
    pipe.set_progress_bar_config(disable=True)
    qi.check_rows(tok, llm.embed_tokens.weight,
                  [pipe.prompt_template_encode_prefix + p + pipe.prompt_template_encode_suffix
                   for p in (PROMPT, PROMPT_B)])
    latent, image = run(pipe, PROMPT)
    _, image_b = run(pipe, PROMPT_B)
    np.savez(os.path.join(args.out, "krea2_text.npz"), latent=latent.numpy().astype("<f4"), image=image,
             image_b=image_b)
    fl.gz_json(manifest, os.path.join(args.out, "models", "krea2_transformer.manifest.json.gz"))
    diff = np.abs(image.astype(np.float64) - image_b).mean()
    print(f"krea2: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}, "
          f"image {image.shape}, changed prompt moves the image by {diff:.2f} on average")


if __name__ == "__main__":
    main()
