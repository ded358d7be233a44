#!/usr/bin/env python3
"""The work of bench_pixart in PyTorch: one call of diffusers' PixArtTransformer2DModel at the
PixArt-Sigma size (28 blocks of width 1152, 16 heads of 72, caption width 4096, no micro-conditions),
over a 128 x 128 latent (4096 image tokens) and a 300-token caption, random weights (uniform with
fan-in scaling), in one dtype per process (float32 or bfloat16) at a given thread count. The blocks
are timed through forward hooks. Prints the best call and the process's peak resident size.

  python bench/model/torch_pixart_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import resource
import sys

import torch
from diffusers import PixArtTransformer2DModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_call_in_modules  # noqa: E402
from torch_weights import fill_uniform_fan_in  # noqa: E402


def make_model(dtype):
    with torch.device("meta"):
        model = PixArtTransformer2DModel(caption_channels=4096, use_additional_conditions=False).to(dtype)
    model = model.to_empty(device="cpu").eval()
    fill_uniform_fan_in(model)
    with torch.no_grad():
        # The position table is a buffer made on the meta device: make it again on the CPU.
        pe = model.pos_embed
        from diffusers.models.embeddings import get_2d_sincos_pos_embed
        table = get_2d_sincos_pos_embed(pe.pos_embed.shape[-1], pe.height, base_size=pe.base_size,
                                        interpolation_scale=pe.interpolation_scale, output_type="pt")
        pe.pos_embed = table.float().unsqueeze(0).to(dtype)
    return model


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2] if len(sys.argv) > 2 else "float32")
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 1
    torch.set_num_threads(threads)
    model = make_model(dtype)
    x = torch.randn(1, 4, 128, 128, dtype=dtype)
    cap = torch.randn(1, 300, 4096, dtype=dtype)
    t = torch.tensor([500.0])
    cond = {"resolution": None, "aspect_ratio": None}
    with torch.inference_mode():
        total, blocks = best_call_in_modules(
            lambda: model(x, encoder_hidden_states=cap, timestep=t, added_cond_kwargs=cond, return_dict=False),
            model.transformer_blocks, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} PixArtTransformer2DModel (PixArt-Sigma size), 4096 + 300 tokens, "
          f"{str(dtype).split('.')[-1]}, threads {threads}: best call {total * 1000:.0f} ms over {repeats}; "
          f"block {blocks / 28 * 1000:.0f} ms, prelude + final {(total - blocks) * 1000:.0f} ms; "
          f"peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
