#!/usr/bin/env python3
"""The work of bench_mmdit in PyTorch: one step of diffusers' SD3Transformer2DModel at the
SD3-medium configuration (24 joint blocks, width 1536) on a 64x64x16 latent, batch 2, 154 text
tokens of 4096, random weights, float32, at a given thread count; prints the best time and the
process's peak resident size (about 9 GB: the float32 weights alone are 8.3 GB).

  python bench/model/torch_mmdit_reference.py [threads (default 4)] [repeats (default 2)]
"""
import os
import resource
import sys

import torch
from diffusers import SD3Transformer2DModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402

CONFIG = dict(sample_size=128, patch_size=2, in_channels=16, num_layers=24, attention_head_dim=64,
              num_attention_heads=24, joint_attention_dim=4096, caption_projection_dim=1536,
              pooled_projection_dim=2048, out_channels=16, pos_embed_max_size=192)


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    model = SD3Transformer2DModel(**CONFIG).eval()
    x = torch.randn(2, 16, 64, 64)
    ctx = torch.randn(2, 154, 4096)
    y = torch.randn(2, 2048)
    t = torch.tensor([800.0, 800.0])

    def step():
        model(x, encoder_hidden_states=ctx, pooled_projections=y, timestep=t)

    with torch.inference_mode():
        ms = best_ms(step, repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} SD3Transformer2DModel (SD3 medium), 512x512 batch 2, float32, "
          f"threads {threads}: best {ms:.0f} ms over {repeats}, peak resident {peak:.0f} MiB")


if __name__ == "__main__":
    main()
