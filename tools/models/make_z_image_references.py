#!/usr/bin/env python3
"""Reference image of Z-Image on a fixed text context.

  /work/venv/bin/python tools/models/make_z_image_references.py [--out DIR]

The text encoder is a language model; the engine's LLM conditioner is checked against diffusers'
encode_prompt on its own (tests/conditioning/). Here a fixed context stands in for it on both
sides: diffusers' ZImagePipeline receives it as `prompt_embeds`, the engine's test row a
conditioner double that returns it. Writes to tests/fixtures/sd_reference/:
  models/z_image_transformer.manifest.json.gz  random weights (random_weights.py) of a tiny
        ZImageTransformer2DModel (width 384 = three heads of 128, 2 joint layers, 1 refiner of each
        kind, caption width 32; diffusers' TimestepEmbedder(256, mid_size=384) in place of its
        1024-wide one, as the weights describe it) in the original single-file layout (fused qkv,
        names without a prefix), read by diffusers through its own
        convert_z_image_transformer_checkpoint_to_diffusers
  models/z_image_vae.manifest.json.gz  a tiny 16-channel AutoencoderKL with Flux's (and Z-Image's)
        scale 0.3611 and shift 0.1159, in the diffusers layout
  z_image_txt2img.npz   context (float32 [1, 40, 32], the random_weights.py tensor named
        "z_image.context", a = 1), latent (the sampler's final latent [16, 8, 8] before scale and
        shift), image (uint8 [64, 64, 3]); and context_b, image_b: the same run on another context
        (a changed prompt), to show the image bound is not loose.
With --text-encoder it writes instead the run through the real text path: the tiny Qwen3 of the
LLM conditioner's fixtures (tests/fixtures/conditioning/llm/qwen3, 16 wide, 36 layers, only the
rows of its Z-Image prompt random) and the Qwen tokenizer.json of scripts/setup_vocab.sh, the same
transformer with a 16-wide caption input and the same autoencoder:
  models/z_image_text_transformer.manifest.json.gz
  z_image_text.npz      latent, image; image_b: the prompt with one word changed (every token of
                        both prompts has a random row)
Runs: 64 x 64, seed 42, sigmas 1, 0.75, 0.5, 0.25, 0 (FlowMatchEulerDiscreteScheduler, shift 1, no
dynamic shifting), no classifier-free guidance (ZImagePipeline's guidance_scale 0: its guidance is
pos + g (pos - neg), the engine's cfg scale g + 1), one torch thread.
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

CONTEXT = (40, 32)
DIM = 384
NET = dict(all_patch_size=(2,), all_f_patch_size=(1,), in_channels=16, dim=DIM, n_layers=2, n_refiner_layers=1,
           n_heads=3, n_kv_heads=3, norm_eps=1e-5, qk_norm=True, cap_feat_dim=CONTEXT[1], rope_theta=256.0,
           t_scale=1000.0, axes_dims=[32, 48, 48], axes_lens=[1024, 512, 512])


PROMPT = "a photo of a cat on a red mat, soft light"
# The attention output norms drawn 6 times and the q/k norms 1.75 times their rules' offset and scale:
# with the rules' weights the image tokens attend the caption almost uniformly and another context
# gave 31.5 dB, a changed word 38.7 dB against the prompt's own image.
GAINS = {"attention_norm2.weight": 6.0, "attention.q_norm.weight": 1.75, "attention.k_norm.weight": 1.75}
PROMPT_B = "a photo of a cat on a soft mat, soft light"
QWEN3 = os.path.join(ROOT, "tests", "fixtures", "conditioning", "llm", "qwen3")


def transformer(path, caption_width=CONTEXT[1]):
    """The tiny network with weights drawn under the original names; returns the model and manifest."""
    from diffusers import ZImageTransformer2DModel
    from diffusers.loaders import single_file_utils as sfu
    from diffusers.models.transformers import transformer_z_image as zi
    from safetensors.torch import load_file

    model = ZImageTransformer2DModel(**dict(NET, cap_feat_dim=caption_width))
    model.t_embedder = zi.TimestepEmbedder(256, mid_size=DIM)
    model.eval()
    plan = rw.Plan(0)
    msm.add_all(plan, ol.z_image_transformer_to_original(model.state_dict(), prefix=""))
    for e in plan.entries:
        gain = next((g for suffix, g in GAINS.items() if e["name"].endswith(suffix)), None)
        if gain is not None:
            e["a"], e["c"] = float(np.float32(e["a"] * gain)), e["c"] * gain
    rw.write_safetensors(path, plan, "F32")
    stored = load_file(path)
    model.load_state_dict(sfu.convert_z_image_transformer_checkpoint_to_diffusers(dict(stored)), strict=True)
    return model, plan.manifest("F32")


def run(pipe, context=None, prompt=None):
    seen = {}

    def keep(p, i, t, kw):
        seen["latents"] = kw["latents"].clone()
        return {}

    embeds = None if context is None else [context[0]]
    with torch.no_grad():
        image = pipe(prompt=prompt, prompt_embeds=embeds, height=fl.SIZE, width=fl.SIZE, sigmas=fl.SIGMAS[:-1],
                     guidance_scale=0.0, output_type="np", generator=torch.Generator("cpu").manual_seed(fl.SEED),
                     callback_on_step_end=keep, callback_on_step_end_tensor_inputs=["latents"]).images[0]
    return seen["latents"][0], (image * 255).round().astype(np.uint8)


def text_encoder_run(out):
    """ZImagePipeline with its own prompt encoding on the tiny Qwen3."""
    import subprocess

    from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, ZImagePipeline
    from transformers import AutoTokenizer, Qwen3ForCausalLM

    vocab_dir = subprocess.check_output(["bash", os.path.join(ROOT, "scripts", "setup_vocab.sh")], text=True).strip()
    tok = AutoTokenizer.from_pretrained(os.path.join(vocab_dir, "qwen3"))
    tok.pad_token = "<|endoftext|>"
    qwen3 = Qwen3ForCausalLM.from_pretrained(QWEN3, torch_dtype=torch.float32, attn_implementation="eager").eval()
    with tempfile.TemporaryDirectory() as tmp:
        model, manifest = transformer(os.path.join(tmp, "t.safetensors"), qwen3.config.hidden_size)
        vae = AutoencoderKL(**msm.vae_config("tiny", "flux")).eval()
        fl.write_module(vae, os.path.join(tmp, "v.safetensors"), 0)
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    pipe = ZImagePipeline(scheduler=sched, vae=vae, text_encoder=qwen3.model, tokenizer=tok, transformer=model)
    pipe.set_progress_bar_config(disable=True)
    latent, image = run(pipe, prompt=PROMPT)
    _, image_b = run(pipe, prompt=PROMPT_B)
    np.savez(os.path.join(out, "z_image_text.npz"), latent=latent.numpy().astype("<f4"), image=image, image_b=image_b)
    fl.gz_json(manifest, os.path.join(out, "models", "z_image_text_transformer.manifest.json.gz"))
    print(f"z_image text: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    ap.add_argument("--text-encoder", action="store_true", help="the run through the real text path")
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import AutoencoderKL, FlowMatchEulerDiscreteScheduler, ZImagePipeline

    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    if args.text_encoder:
        text_encoder_run(args.out)
        return
    with tempfile.TemporaryDirectory() as tmp:
        model, manifest = transformer(os.path.join(tmp, "t.safetensors"))
        vae = AutoencoderKL(**msm.vae_config("tiny", "flux")).eval()
        vae_manifest = fl.write_module(vae, os.path.join(tmp, "v.safetensors"), 0)
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    pipe = ZImagePipeline(scheduler=sched, vae=vae, text_encoder=None, tokenizer=None, transformer=model)
    pipe.set_progress_bar_config(disable=True)
    context = torch.from_numpy(rw.generate("z_image.context", (1,) + CONTEXT, 0, 1.0)).float()
    other = torch.from_numpy(rw.generate("z_image.context_b", (1,) + CONTEXT, 0, 1.0)).float()
    latent, image = run(pipe, context)
    _, image_b = run(pipe, other)
    np.savez(os.path.join(args.out, "z_image_txt2img.npz"), context=context.numpy().astype("<f4"),
             latent=latent.numpy().astype("<f4"), image=image, context_b=other.numpy().astype("<f4"),
             image_b=image_b)
    fl.gz_json(manifest, os.path.join(args.out, "models", "z_image_transformer.manifest.json.gz"))
    fl.gz_json(vae_manifest, os.path.join(args.out, "models", "z_image_vae.manifest.json.gz"))
    print(f"z_image: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}")


if __name__ == "__main__":
    main()
