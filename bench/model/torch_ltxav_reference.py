#!/usr/bin/env python3
"""The work of bench_ltxav in PyTorch, random weights, one dtype per process (float32 or bfloat16),
at a given thread count. Prints the best time and the process's peak resident size.

  connectors  LTX2TextConnectors' default configuration: its video and audio connectors (3840 wide,
              30 heads of 128, 2 layers, 128 registers) over a 1024-token context with every token
              valid (the input projection, which belongs to the conditioner, is not timed)
  step        one call of LTX2VideoTransformer3DModel(num_layers=2) (video 4096 = 32 heads of 128,
              audio 2048 = 32 of 64, the caption projections from 3840, split rotary halves as the
              LTX-2 checkpoints use) on 512 x 768 x 25 frames (1536 video tokens), 25 audio latent
              frames (1 s) and 1024 context tokens

  python bench/model/torch_ltxav_reference.py connectors|step [threads (default 4)]
                                              [dtype float32|bfloat16] [repeats (default 2)]
"""
import inspect
import os
import resource
import sys

import torch
from diffusers import LTX2VideoTransformer3DModel
from diffusers.models.condition_embedders.condition_embedder_ltx2 import LTX2ConnectorTransformer1d, LTX2TextConnectors

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from timing import best_ms  # noqa: E402
from torch_weights import fill_uniform_fan_in  # noqa: E402

TEXT_TOKENS = 1024


def randomise(module, dtype):
    fill_uniform_fan_in(module)
    return module.to(dtype).eval()


def connectors(dtype):
    # The two connectors as LTX2TextConnectors builds them with its defaults (its 188160 x 3840 input
    # projection, 2.9 GB in float32, is the conditioner's and is not built here).
    d = inspect.signature(LTX2TextConnectors.__init__).parameters
    made = [randomise(LTX2ConnectorTransformer1d(
        num_attention_heads=d[f"{s}_connector_num_attention_heads"].default,
        attention_head_dim=d[f"{s}_connector_attention_head_dim"].default,
        num_layers=d[f"{s}_connector_num_layers"].default,
        num_learnable_registers=d[f"{s}_connector_num_learnable_registers"].default,
        rope_type="split"), dtype) for s in ("video", "audio")]
    x = torch.randn(1, TEXT_TOKENS, 3840, dtype=dtype)
    mask = torch.zeros(1, 1, 1, TEXT_TOKENS, dtype=dtype)  # additive: every token valid

    def run():
        for m in made:
            m(x, mask)
    return run


def step(dtype):
    model = randomise(LTX2VideoTransformer3DModel(num_layers=2, rope_type="split"), dtype)
    frames, height, width, audio_frames = 4, 16, 24, 25
    kwargs = dict(hidden_states=torch.randn(1, frames * height * width, 128, dtype=dtype),
                  audio_hidden_states=torch.randn(1, audio_frames, 128, dtype=dtype),
                  encoder_hidden_states=torch.randn(1, TEXT_TOKENS, 3840, dtype=dtype),
                  audio_encoder_hidden_states=torch.randn(1, TEXT_TOKENS, 3840, dtype=dtype),
                  timestep=torch.tensor([500.0], dtype=dtype), num_frames=frames, height=height, width=width,
                  fps=24.0, audio_num_frames=audio_frames, return_dict=False)
    return lambda: model(**kwargs)


def main():
    what = sys.argv[1] if len(sys.argv) > 1 else "step"
    threads = int(sys.argv[2]) if len(sys.argv) > 2 else 4
    dtype = getattr(torch, sys.argv[3]) if len(sys.argv) > 3 else torch.float32
    repeats = int(sys.argv[4]) if len(sys.argv) > 4 else 2
    torch.set_num_threads(threads)
    with torch.no_grad():
        run = {"connectors": connectors, "step": step}[what](dtype)
        ms = best_ms(run, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"LTXAV {what:10s} {str(dtype):15s} threads {threads}: {ms:9.1f} ms, peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
