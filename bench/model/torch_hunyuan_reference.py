#!/usr/bin/env python3
"""The work of bench_hunyuan in PyTorch: one call of diffusers' HunyuanVideo15Transformer3DModel at
the published widths (2048, 16 heads of 128, text width 3584, image width 1152, 65 input and 32
output channels, patch 1) cut to 4 of 54 double blocks, random weights, on a 320 x 512 x 17-frame
text-to-video request (latent [1, 65, 5, 20, 32] with its concat channels: 3200 video tokens), 512
text tokens and 128 ByT5 tokens (one zero image token, which the model masks out as it does for
text-to-video), in one dtype per process (float32 or bfloat16), at a given thread count. Prints
the best time and the process's peak resident size.

  python bench/model/torch_hunyuan_reference.py [threads (default 4)] [dtype float32|bfloat16]
                                                [repeats (default 2)]
"""
import os
import resource
import sys

import torch
from diffusers import HunyuanVideo15Transformer3DModel

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "common"))
from timing import best_ms  # noqa: E402
from torch_weights import fill_uniform_fan_in  # noqa: E402

LATENT, TEXT_TOKENS, BYT5_TOKENS = (1, 65, 5, 20, 32), 512, 128


def randomise(module, dtype):
    fill_uniform_fan_in(module)
    return module.to(dtype).eval()


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype = getattr(torch, sys.argv[2]) if len(sys.argv) > 2 else torch.float32
    repeats = int(sys.argv[3]) if len(sys.argv) > 3 else 2
    torch.set_num_threads(threads)
    with torch.no_grad():
        model = randomise(HunyuanVideo15Transformer3DModel(num_layers=4), dtype)
        x = torch.randn(*LATENT, dtype=dtype)
        kwargs = dict(hidden_states=x, timestep=torch.tensor([500.0], dtype=dtype),
                      encoder_hidden_states=torch.randn(1, TEXT_TOKENS, 3584, dtype=dtype),
                      encoder_attention_mask=torch.ones(1, TEXT_TOKENS),
                      encoder_hidden_states_2=torch.randn(1, BYT5_TOKENS, 1472, dtype=dtype),
                      encoder_attention_mask_2=torch.ones(1, BYT5_TOKENS),
                      image_embeds=torch.zeros(1, 1, 1152, dtype=dtype), return_dict=False)
        ms = best_ms(lambda: model(**kwargs), repeats)
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    print(f"Hunyuan step    {str(dtype):15s} threads {threads}: {ms:9.1f} ms, peak RSS {peak:.0f} MiB")


if __name__ == "__main__":
    main()
