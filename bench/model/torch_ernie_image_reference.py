#!/usr/bin/env python3
"""The work of bench_ernie_image in PyTorch: one call of diffusers' ErnieImageTransformer2DModel at
the published ERNIE-Image width (4096, 32 heads of 128, feed-forward 12288, caption width 3072)
truncated to 4 layers, over a 64 x 64 latent of 128 channels (4096 image tokens) and a 256-token
caption, random weights (uniform with fan-in scaling), in one dtype per process (float32 or
bfloat16) at a given thread count. The layers are timed through forward hooks. Prints the best call
and the process's peak resident size.

  python bench/model/torch_ernie_image_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import resource
import sys

import torch
from diffusers import ErnieImageTransformer2DModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_call_in_modules  # noqa: E402
from torch_weights import fill_uniform_fan_in  # noqa: E402

LAYERS = 4


def make_model(dtype):
    with torch.device("meta"):
        model = ErnieImageTransformer2DModel(hidden_size=4096, num_attention_heads=32, num_layers=LAYERS,
                                             ffn_hidden_size=12288, in_channels=128, out_channels=128, patch_size=1,
                                             text_in_dim=3072, rope_theta=256, rope_axes_dim=(32, 48, 48)).to(dtype)
    model = model.to_empty(device="cpu").eval()
    fill_uniform_fan_in(model)
    return model


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    model = make_model(dtype)
    x = torch.randn(1, 128, 64, 64, dtype=dtype)
    text = torch.randn(1, 256, 3072, dtype=dtype)
    lens = torch.tensor([256])
    t = torch.tensor([750.0], dtype=dtype)
    with torch.inference_mode():
        total, layers = best_call_in_modules(
            lambda: model(hidden_states=x, timestep=t, text_bth=text, text_lens=lens, return_dict=False),
            model.layers, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} ErnieImageTransformer2DModel (published width, {LAYERS} layers), "
          f"4096 + 256 tokens, {str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over "
          f"{repeats}; layer {layers / LAYERS * 1000:.0f} ms, prelude + head {(total - layers) * 1000:.0f} ms; "
          f"peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
