#!/usr/bin/env python3
"""Reference image of Ideogram 4 through its real text path, with its unconditional network.

  /work/venv/bin/python tools/models/make_ideogram4_references.py [--out DIR]

diffusers' Ideogram4Pipeline encodes the prompt itself (its chat template, left padding hidden by
the segment ids, the 13 tapped layers) with the tiny Qwen3-VL text model of the LLM conditioner's
fixtures (tests/fixtures/conditioning/llm/qwen3vl.safetensors, 16 wide, 36 layers, only the rows of
its prompts random) and the Qwen tokenizer.json of scripts/setup_vocab.sh, and blends the
conditional and the unconditional network with a constant guidance scale. Writes to
tests/fixtures/sd_reference/:
  models/ideogram4_transformer.manifest.json.gz, models/ideogram4_uncond_transformer.manifest.json.gz
        random weights (random_weights.py) of a tiny Ideogram4Transformer2DModel (2 layers, 2 heads
        of 32, text features 13 x 16 = the text model's width) and of its unconditional twin (1
        layer), diffusers' names under "model.diffusion_model." (the attention drawn sharper, its
        values larger and the image input narrower, GAINS, so the text matters: one word changed
        lands about 23 dB from the prompt's image, 33 dB with the image input at its rule)
  the autoencoder: the tiny AutoencoderKLFlux2 of the Flux.2 klein reference
        (models/klein_vae.manifest.json.gz, tools/models/make_flux_llm_references.py)
  ideogram4_text.npz  sigmas (the pipeline's logit-normal schedule for 4 steps at 64 x 64, with the
        final 0), latent (the sampler's final latent [128, 4, 4] before the batch-norm statistics),
        image (uint8 [64, 64, 3]); image_b: the prompt with one word changed (every token of both
        prompts has a random row)
Run: 64 x 64, 4 steps, guidance scale 3, max_sequence_length 64, one torch thread. The engine draws
its noise in its latent layout ([128, 4, 4], the "cpu" generator with seed 42); the pipeline draws
its own in token order, so it is handed that noise re-laid as tokens.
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
import make_ideogram4_fixtures as i4  # noqa: E402
import make_llm_conditioner_fixtures as lf  # noqa: E402
import make_qwen_image_2_1_references as q21  # noqa: E402
import make_qwen_image_references as qi  # noqa: E402
import make_sd_models as msm  # noqa: E402
import random_weights as rw  # noqa: E402

PROMPT = lf.PROMPTS["ideogram4"]  # 'A poster with the words "Hello world" in bold letters'
PROMPT_B = PROMPT.replace("bold", "film")  # " film" has a row (the Krea2 prompt)
SEEDS = {"cond": 4441, "uncond": 4451}
STEPS, GUIDANCE, MAX_TOKENS = 4, 3.0, 64
NET = dict(in_channels=128, num_layers=2, attention_head_dim=32, num_attention_heads=2, intermediate_size=128,
           adaln_dim=32, mrope_section=(6, 5, 5))
# (factor on the rule's scale, offset or None for the rule's): the image tokens' own input drawn at a
# quarter of its rule leaves the text's share of the stream large enough for a word to move the image.
GAINS = {"attention.norm_q": (1, 3.0), "attention.norm_k": (1, 3.0), "attention.to_v": (2, None),
         "attention.to_out": (4, None), "input_proj.weight": (0.25, None)}
PREFIX = "model.diffusion_model."


def transformer(width, layers, seed):
    from diffusers import Ideogram4Transformer2DModel

    model = Ideogram4Transformer2DModel(**dict(NET, num_layers=layers), llm_features_dim=13 * width).eval()
    plan = rw.Plan(seed)
    for name, t in model.state_dict().items():
        a, c = rw.init_rule(name, tuple(t.shape))
        for part, (fa, cc) in GAINS.items():
            if part in name:
                a, c = a * fa, c if cc is None else cc
        plan.add_random(PREFIX + name, tuple(t.shape), a, c)
    manifest = plan.manifest("F32")
    values = rw.regenerate_from_manifest(manifest)
    model.load_state_dict({k[len(PREFIX):]: torch.from_numpy(np.ascontiguousarray(v)) for k, v in values.items()},
                          strict=True)
    return model, manifest


def autoencoder():
    """The klein reference's AutoencoderKLFlux2, from its committed manifest."""
    import gzip
    import json

    from diffusers import AutoencoderKLFlux2

    vae = AutoencoderKLFlux2(block_out_channels=(32, 32, 64, 64), latent_channels=32, norm_num_groups=32,
                             sample_size=64).eval()
    with gzip.open(os.path.join(ROOT, "tests", "fixtures", "sd_reference", "models", "klein_vae.manifest.json.gz")) as f:
        manifest = json.load(f)
    values = rw.regenerate_from_manifest(manifest)
    missing, unexpected = vae.load_state_dict({k: torch.from_numpy(np.ascontiguousarray(v)) for k, v in values.items()},
                                              strict=False)
    assert not unexpected and all(k.endswith("num_batches_tracked") for k in missing), (missing, unexpected)
    return vae


def run(pipe, prompt):
    seen = {}

    def keep(p, i, t, kw):
        seen["latents"] = kw["latents"].clone()
        return {}

    side = fl.SIZE // 16
    noise = torch.randn(1, 128, side, side, generator=torch.Generator("cpu").manual_seed(fl.SEED))
    with torch.no_grad():
        image = pipe(prompt=prompt, height=fl.SIZE, width=fl.SIZE, num_inference_steps=STEPS, guidance_scale=GUIDANCE,
                     guidance_schedule=None, max_sequence_length=MAX_TOKENS, latents=i4.diffusers_tokens(noise),
                     output_type="np", callback_on_step_end=keep,
                     callback_on_step_end_tensor_inputs=["latents"]).images[0]
    latent = i4.program_latent(seen["latents"], side, side)[0]
    return latent, (image * 255).round().astype(np.uint8), pipe.scheduler.sigmas.clone()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import FlowMatchEulerDiscreteScheduler, Ideogram4Pipeline

    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    tok = lf.qwen_tokenizer()
    tok.chat_template = lf.IDEOGRAM_TEMPLATE
    llm = q21.text_model()
    width = llm.config.hidden_size
    cond, cond_manifest = transformer(width, 2, SEEDS["cond"])
    uncond, uncond_manifest = transformer(width, 1, SEEDS["uncond"])
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    pipe = Ideogram4Pipeline(scheduler=sched, vae=autoencoder(), text_encoder=lf.Ideogram4Encoder(llm), tokenizer=tok,
                             transformer=cond, unconditional_transformer=uncond)
    pipe.set_progress_bar_config(disable=True)
    template = "<|im_start|>user\n{}<|im_end|>\n<|im_start|>assistant\n"
    qi.check_rows(tok, llm.embed_tokens.weight, [template.format(p) for p in (PROMPT, PROMPT_B)])
    latent, image, sigmas = run(pipe, PROMPT)
    _, image_b, _ = run(pipe, PROMPT_B)
    np.savez(os.path.join(args.out, "ideogram4_text.npz"), sigmas=sigmas.numpy().astype("<f4"),
             latent=latent.numpy().astype("<f4"), image=image, image_b=image_b)
    fl.gz_json(cond_manifest, os.path.join(args.out, "models", "ideogram4_transformer.manifest.json.gz"))
    fl.gz_json(uncond_manifest, os.path.join(args.out, "models", "ideogram4_uncond_transformer.manifest.json.gz"))
    diff = np.abs(image.astype(np.float64) - image_b).mean()
    print(f"ideogram4: sigmas {[round(float(s), 5) for s in sigmas]}, latent {tuple(latent.shape)} range "
          f"{float(latent.min()):.3f} .. {float(latent.max()):.3f}, changed prompt moves the image by {diff:.2f}")


if __name__ == "__main__":
    main()
