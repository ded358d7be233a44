#!/usr/bin/env python3
"""Reference image of Qwen Image 2.1 through its real text path.

  /work/venv/bin/python tools/models/make_qwen_image_2_1_references.py [--out DIR]

diffusers' QwenImage21Pipeline encodes the prompt itself with the tiny Qwen3-VL text model of the
LLM conditioner's fixtures (tests/fixtures/conditioning/llm/qwen3vl.safetensors, 16 wide, 36
layers, only the rows of its prompts random) and the Qwen tokenizer.json of scripts/setup_vocab.sh,
through the same stand-in for Qwen3-VL's processor as those fixtures (a text-only pipeline uses
only its tokenizer and the system turn of its chat template). Writes to tests/fixtures/sd_reference/:
  models/qwen_image_2_1_transformer.manifest.json.gz  random weights (random_weights.py) of a tiny
        QwenImage21Transformer2DModel (2 blocks, 2 heads of 128, rotary axes 16/56/56,
        causal_condition, context width 16 = the text model's) under "model.diffusion_model."
        with diffusers' names (split feed-forward); the attention drawn larger (BOOST) so the text
        matters
  the autoencoder: AutoencoderKLQwenImage21(base 16, decoder 24) with the weights of the Wan
        autoencoder fixtures' "qwen21" model (tools/fixtures/make_wan_vae_fixtures.py, original
        nested names; the test rebuilds it from tests/fixtures/model/wan_vae_models.json.gz)
  qwen_image_2_1_text.npz  latent (the sampler's final latent [64, 4, 4] before the statistics),
        image (uint8 [64, 64, 4], RGBA as the autoencoder decodes it); image_b: the prompt with one
        word changed (every token of both prompts has a random row)
Run: 64 x 64, seed 42, sigmas 1, 0.75, 0.5, 0.25, 0 (FlowMatchEulerDiscreteScheduler, shift 1, no
dynamic shifting), no classifier-free guidance, the prefix cache off, one torch thread.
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
import make_sd_models as msm  # noqa: E402
import make_wan_vae_fixtures as wvf  # noqa: E402
import random_weights as rw  # noqa: E402

PROMPT = lf.PROMPTS["qwen_image_2_1"]  # "A lighthouse on a cliff at dusk, waves below"
PROMPT_B = PROMPT.replace("dusk", "moon")  # " moon" has a row (the Krea2 prompt)
SEED = 2110
# Near-uniform attention over the rows hides a one-word change: sharper attention (the zero-centred
# q/k norm gains near 3) and larger values and attention outputs make the prompt move the image.
BOOST = {"attn.norm_q": (1, 2.0), "attn.norm_k": (1, 2.0), "attn.to_v": (2, None), "attn.to_out": (4, None)}
QWEN3VL = os.path.join(ROOT, "tests", "fixtures", "conditioning", "llm", "qwen3vl.safetensors")


def text_model():
    """The conditioner fixtures' Qwen3-VL text model, read back from its single file."""
    from safetensors.torch import load_file
    from transformers.models.qwen3_vl.configuration_qwen3_vl import Qwen3VLTextConfig
    from transformers.models.qwen3_vl.modeling_qwen3_vl import Qwen3VLTextModel

    config = Qwen3VLTextConfig(**lf.QK_NORM, rope_parameters={"rope_type": "default", "rope_theta": 5e6,
                                                              "mrope_section": [6, 5, 5], "mrope_interleaved": True})
    model = Qwen3VLTextModel(config)
    prefix = "text_encoders.llm.model."
    stored = {k[len(prefix):]: v.float() for k, v in load_file(QWEN3VL).items()}
    model.load_state_dict(stored, strict=True)
    return model.eval()


class TextEncoder(lf.QwenImage21Encoder):
    """The fixtures' attribute layout with the device a full pipeline asks its modules for."""

    @property
    def device(self):
        return self.model.device


def transformer(width):
    from diffusers import QwenImage21Transformer2DModel

    model = QwenImage21Transformer2DModel(num_layers=2, attention_head_dim=128, num_attention_heads=2,
                                          context_in_dim=width, axes_dims_rope=(16, 56, 56),
                                          causal_condition=True).eval()
    plan = rw.Plan(SEED)
    for name, t in model.state_dict().items():
        a, c = rw.init_rule(name, tuple(t.shape))
        for part, (fa, cc) in BOOST.items():
            if part in name:
                a, c = a * fa, c if cc is None else cc
        plan.add_random("model.diffusion_model." + name, tuple(t.shape), a, c)
    manifest = plan.manifest("F32")
    values = rw.regenerate_from_manifest(manifest)
    prefix = "model.diffusion_model."
    model.load_state_dict({k[len(prefix):]: torch.from_numpy(np.ascontiguousarray(v)) for k, v in values.items()},
                          strict=True)
    return model, manifest


def run(pipe, prompt):
    seen = {}

    def keep(p, i, t, kw):
        seen["latents"] = kw["latents"].clone()
        return {}

    with torch.no_grad():
        image = pipe(prompt=prompt, height=fl.SIZE, width=fl.SIZE, sigmas=fl.SIGMAS[:-1], output_type="np",
                     generator=torch.Generator("cpu").manual_seed(fl.SEED), use_kv_cache=False,
                     callback_on_step_end=keep, callback_on_step_end_tensor_inputs=["latents"]).images[0]
    side = fl.SIZE // 16
    latent = seen["latents"][0].transpose(0, 1).reshape(-1, side, side)
    return latent, (image * 255).round().astype(np.uint8)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    msm.quiet()
    from diffusers import AutoencoderKLQwenImage21, FlowMatchEulerDiscreteScheduler, QwenImage21Pipeline

    os.makedirs(os.path.join(args.out, "models"), exist_ok=True)
    llm = text_model()
    model, manifest = transformer(llm.config.hidden_size)
    vae = AutoencoderKLQwenImage21(base_dim=16, decoder_base_dim=24).eval()
    wvf.build("qwen21", vae, wvf.original_nested)
    sched = FlowMatchEulerDiscreteScheduler(num_train_timesteps=1000, shift=1.0, use_dynamic_shifting=False)
    pipe = QwenImage21Pipeline(scheduler=sched, vae=vae, text_encoder=TextEncoder(llm),
                               processor=lf.TextProcessor(lf.qwen_tokenizer()), transformer=model)
    pipe.set_progress_bar_config(disable=True)
    latent, image = run(pipe, PROMPT)
    _, image_b = run(pipe, PROMPT_B)
    np.savez(os.path.join(args.out, "qwen_image_2_1_text.npz"), latent=latent.numpy().astype("<f4"), image=image,
             image_b=image_b)
    fl.gz_json(manifest, os.path.join(args.out, "models", "qwen_image_2_1_transformer.manifest.json.gz"))
    print(f"qwen_image_2_1: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. "
          f"{float(latent.max()):.3f}, image {image.shape}")


if __name__ == "__main__":
    main()
