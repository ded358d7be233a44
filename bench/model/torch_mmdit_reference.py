#!/usr/bin/env python3
"""The work of bench_mmdit in PyTorch: one step of diffusers' SD3Transformer2DModel at the
SD3-medium configuration (24 joint blocks, width 1536) on a 64x64x16 latent, batch 2, 154 text
tokens of 4096, random weights, float32, at a given thread count; prints the best time and the
process's peak resident size (about 9 GB: the float32 weights alone are 8.3 GB).

  python bench/model/torch_mmdit_reference.py [threads (default 4)] [repeats (default 2)] [step]

"step" is the work of BM_SD3Step instead: the same widths cut to 4 of the 24 joint blocks
(SD3Transformer2DModel(num_layers=4)), one call over a 1024 x 1024 image (128 x 128 latent, 4096
tokens), batch 1, 154 text tokens, random weights (uniform with fan-in scaling), float32.
"""
import os
import resource
import sys

import torch
from diffusers import SD3Transformer2DModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402
from torch_weights import fill_uniform_fan_in  # noqa: E402

CONFIG = dict(sample_size=128, patch_size=2, in_channels=16, num_layers=24, attention_head_dim=64,
              num_attention_heads=24, joint_attention_dim=4096, caption_projection_dim=1536,
              pooled_projection_dim=2048, out_channels=16, pos_embed_max_size=192)


def make_step_model(blocks=4):
    """SD3Transformer2DModel at SD3 medium's widths cut to `blocks` joint blocks, random weights."""
    return fill_uniform_fan_in(SD3Transformer2DModel(**dict(CONFIG, num_layers=blocks)).eval())


def run_step(threads, repeats):
    model = make_step_model()
    x = torch.randn(1, 16, 128, 128)
    ctx = torch.randn(1, 154, 4096)
    y = torch.randn(1, 2048)
    t = torch.tensor([800.0])
    with torch.inference_mode():
        ms = best_ms(lambda: model(x, encoder_hidden_states=ctx, pooled_projections=y, timestep=t), repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"torch {torch.__version__} SD3Transformer2DModel(num_layers=4) (SD3 medium widths), 1024x1024 batch 1, "
          f"float32, threads {threads}: best call {ms:.0f} ms over {repeats}, peak resident {peak:.0f} MiB")


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    repeats = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    torch.set_num_threads(threads)
    if len(sys.argv) > 3 and sys.argv[3] == "step":
        run_step(threads, repeats)
        return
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
