#!/usr/bin/env python3
"""The work of BM_LTXUpsample32x24x9 in PyTorch on the CPU: diffusers' LTX2LatentUpsamplerModel at
its default configuration (mid 1024, 4 residual blocks per stage, the rational resampler at x2;
random float32 weights) upsampling a [1, 128, 9, 24, 32] latent, with the process's peak resident
size. Usage: torch_ltx_upsampler_reference.py [threads (default 4)] [--bf16]
(--bf16 runs the model in bfloat16, for reference.)"""
import os
import sys

import torch
from diffusers import LTX2LatentUpsamplerModel

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import peers  # noqa: E402
from timing import best_ms  # noqa: E402


@torch.no_grad()
def main():
    bf16 = "--bf16" in sys.argv
    args = [a for a in sys.argv[1:] if a != "--bf16"]
    threads = int(args[0]) if args else 4
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    dtype = torch.bfloat16 if bf16 else torch.float32
    model = LTX2LatentUpsamplerModel().eval().to(dtype)
    params = sum(p.numel() for p in model.parameters()) / 1e6
    z = torch.randn(1, 128, 9, 24, 32, dtype=dtype)
    print(f"torch {torch.__version__}, CPU ({torch.backends.cpu.get_cpu_capability()}), {dtype}, threads {threads}, "
          f"{params:.1f} M parameters")
    ms = best_ms(lambda: model(z), 1)
    print(f"LTX2LatentUpsamplerModel [1,128,9,24,32] -> [1,128,9,48,64]: {ms:.0f} ms (best of 1 after a warm-up), "
          f"peak RSS {peers.peak_rss_mib():.0f} MiB")


if __name__ == "__main__":
    main()
