#!/usr/bin/env python3
"""The work of bench_mage_flow in PyTorch: one call of diffusers' QwenImageTransformer2DModel at Mage
Flow's widths (3072: 24 heads of 128, context 2560, 128 channels in and out, no patching) cut to 4 of
its 12 blocks, over a 1024 x 1024 image (4096 image tokens of 128) and 256 text tokens, random
weights, in one dtype per process (float32 or bfloat16), at a given thread count; timed block by
block (the forward spelled out as diffusers writes it; diffusers' own timestep projection and rotary
table stand in for Mage Flow's, the same amount of work) and extrapolated to 12 blocks. Prints the
best call and the process's peak resident size. No diffusers class exists for Mage Flow itself.

  python bench/model/torch_mage_flow_reference.py [threads (default 4)] [dtype float32|bfloat16] [repeats (default 1)]
"""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from torch_qwen_image_reference import run  # noqa: E402

CONFIG = dict(patch_size=1, in_channels=128, out_channels=128, attention_head_dim=128, num_attention_heads=24,
              joint_attention_dim=2560)

if __name__ == "__main__":
    run(sys.argv, full_blocks=12, config=CONFIG, what="QwenImageTransformer2DModel(num_layers=4, Mage Flow widths)")
