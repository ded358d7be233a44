#!/usr/bin/env python3
"""Reference image of Mage Flow through its real text path, written from the model's description
(no diffusers pipeline exists for Mage Flow).

  /work/venv/bin/python tools/models/make_mage_flow_references.py [--out DIR]

The prompt is encoded as the Qwen-Image pipelines do (the "Describe the image ..." system turn, the
user turn, the assistant turn; the last hidden state with the 34 template tokens in front dropped)
by the tiny Qwen3-VL text model of the LLM conditioner's fixtures
(tests/fixtures/conditioning/llm/qwen3vl.safetensors, 16 wide) and the Qwen tokenizer.json of
scripts/setup_vocab.sh. The network is the tiny MageFlow of tools/fixtures/make_mage_flow_fixtures.py
(tests/fixtures/model/diffusion/mage_flow.manifest.json.gz, driven by that script's forward: the
bfloat16 timestep projection, the centred position ids) and the autoencoder the reduced Mage
autoencoder (tests/fixtures/model/mage_vae.manifest.json.gz, tools/fixtures/mage_vae_reference.py).
Run: 256 x 256 (a 16 x 16 latent), seed 42, the noise from torch.Generator("cpu"), sigmas 1, 0.75,
0.5, 0.25, 0 with Euler steps of the flow (t = 1000 sigma), no guidance; the decoded image mapped
from [-1, 1] to [0, 1]. Writes tests/fixtures/sd_reference/mage_flow_text.npz: latent (the
sampler's final latent [128, 16, 16]) and image (uint8 [256, 256, 3]).

The network's manifest is the fixture's with two text-only weights drawn wider, written as
tests/fixtures/sd_reference/models/mage_flow_text_transformer.manifest.json.gz: the text values'
projection ("attn.add_v_proj.weight", 8 times its rule's scale) and the text keys' RMS-norm scale
("attn.norm_added_k.weight", 4 times its rule's offset and scale). With the fixture's weights the
16 image tokens attend the caption almost uniformly and a changed word moved the image by 0.08
levels on average (59 dB); with these the prompt reaches the image (a changed word about 26 dB).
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
import make_llm_conditioner_fixtures as lf  # noqa: E402
import make_mage_flow_fixtures as mf  # noqa: E402
import make_qwen_image_2_1_references as q21  # noqa: E402
import mage_vae_reference as mv  # noqa: E402
import random_weights as rw  # noqa: E402

PROMPT = lf.PROMPTS["krea2"]  # "An astronaut riding a horse on the moon, 35mm film"
PROMPT_B = PROMPT.replace("moon", "cliff")
SYSTEM = ("<|im_start|>system\nDescribe the image by detailing the color, shape, size, texture, quantity, text, "
          "spatial relationships of the objects and background:<|im_end|>\n<|im_start|>user\n")
TURN = "<|im_end|>\n<|im_start|>assistant\n"
DROP = 34
SIZE, SEED, SIGMAS = 256, 42, [1.0, 0.75, 0.5, 0.25, 0.0]


TEXT_GAINS = {"attn.add_v_proj.weight": 8.0, "attn.norm_added_k.weight": 4.0}


def text_manifest(path, out):
    """The network manifest at `path` with the text-only weights of TEXT_GAINS drawn wider (offset
    and scale multiplied), written to `out` as the test reads it."""
    with gzip.open(path) as f:
        manifest = json.load(f)
    for e in manifest["tensors"]:
        for suffix, gain in TEXT_GAINS.items():
            if e["name"].endswith(suffix):
                e["a"] = float(np.float32(e["a"] * gain))
                e["c"] = e["c"] * gain
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "wb") as raw, gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as g:
        g.write(json.dumps(manifest, separators=(",", ":")).encode())
    return out


def manifest_state(path, strip=""):
    """The weights of a manifest. `strip` is cut from every name before the values are drawn: the
    test writes the autoencoder file with the names users find in it (without "first_stage_model."),
    and a manifest's values are drawn per name."""
    with gzip.open(path) as f:
        manifest = json.load(f)
    for e in manifest["tensors"]:
        assert e["name"].startswith(strip)
        e["name"] = e["name"][len(strip):]
        if "same_as" in e:
            e["same_as"] = e["same_as"][len(strip):]
    return {k: torch.from_numpy(np.ascontiguousarray(v)).float() for k, v in rw.regenerate_from_manifest(manifest).items()}


@torch.no_grad()
def encode(tok, llm, prompt):
    ids = torch.tensor([tok(SYSTEM + prompt + TURN)["input_ids"]])
    return llm(input_ids=ids, output_hidden_states=True).hidden_states[-1][:, DROP:]


@torch.no_grad()
def draw(net, vae, ctx):
    x = torch.randn(1, 128, SIZE // 16, SIZE // 16, generator=torch.Generator("cpu").manual_seed(SEED))
    for s, s_next in zip(SIGMAS[:-1], SIGMAS[1:]):
        v = mf.forward(net, mf.TINY["axes_dims_rope"], x, ctx, torch.tensor([s * 1000.0]))
        x = x + (s_next - s) * v
    img = ((vae.decode(x) + 1) / 2).clamp(0, 1)[0].permute(1, 2, 0)
    return x[0], (img * 255).round().to(torch.uint8).numpy()


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--out", default=os.path.join(ROOT, "tests", "fixtures", "sd_reference"))
    args = ap.parse_args()
    torch.set_num_threads(1)
    from diffusers import QwenImageTransformer2DModel

    tok = lf.qwen_tokenizer()
    llm = q21.text_model()
    net = QwenImageTransformer2DModel(**mf.TINY).eval()
    network = text_manifest(os.path.join(ROOT, "tests/fixtures/model/diffusion/mage_flow.manifest.json.gz"),
                            os.path.join(args.out, "models", "mage_flow_text_transformer.manifest.json.gz"))
    net.load_state_dict(manifest_state(network))
    vae = mv.MageVAE(mv.MageVAEConfig(**mf.VAE_TINY)).eval()
    vae.load_state_dict(manifest_state(os.path.join(ROOT, "tests/fixtures/model/mage_vae.manifest.json.gz"),
                                       "first_stage_model."))
    latent, image = draw(net, vae, encode(tok, llm, PROMPT))
    _, image_b = draw(net, vae, encode(tok, llm, PROMPT_B))
    np.savez(os.path.join(args.out, "mage_flow_text.npz"), latent=latent.numpy().astype("<f4"), image=image)
    mse = np.mean((image.astype(np.float64) - image_b) ** 2)
    print(f"mage_flow: latent {tuple(latent.shape)} range {float(latent.min()):.3f} .. {float(latent.max()):.3f}, "
          f"image {image.shape}, the changed prompt's image {10 * np.log10(255 ** 2 / mse):.1f} dB from it")


if __name__ == "__main__":
    main()
