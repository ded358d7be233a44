#!/usr/bin/env python3
"""Times the work of bench_model in PyTorch on the CPU: attention over 1024 and 4096 tokens
(8 heads of 64 and of 40, batch 1) with scaled_dot_product_attention (its fused CPU kernel) and as an
explicit softmax(q k^T / sqrt(d)) v, the cross-attention of 4096 queries to 77 keys (sdpa), a 3x3
convolution of a 1x320x64x64 map to 320 channels, the 3x3 convolutions of the SD 1.x UNet's levels at
batch 2 (BM_Conv3x3Unet), its linear layers (BM_Linear, float32 weights where bench_model's are F16)
group norm + SiLU (BM_GroupNormSilu), the rotary embedding of DiT queries (BM_RopeApply) and the
SITU gate (BM_Situ). All float32.

Run: python3 bench/model/torch_blocks_reference.py [threads]   (default 4)
"""

import math
import os
import sys

import torch
import torch.nn.functional as F

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from timing import best_ms  # noqa: E402


@torch.no_grad()
def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    torch.set_num_threads(threads)
    torch.manual_seed(0)
    print(f"torch {torch.__version__}, CPU, threads {threads}")
    for d in (64, 40):
        for L in (1024, 4096):
            q, k, v = (torch.randn(1, 8, L, d) for _ in range(3))
            repeats = 10 if L == 1024 else 3
            fused = best_ms(lambda: F.scaled_dot_product_attention(q, k, v), repeats)

            def explicit():
                w = torch.softmax(q @ k.transpose(-1, -2) / math.sqrt(d), dim=-1)
                return w @ v

            plain = best_ms(explicit, repeats)
            print(f"attention L={L} d_head={d}: sdpa {fused:.2f} ms, explicit softmax {plain:.2f} ms")
    # Cross-attention of 4096 queries to a 77-token prompt, heads of 40 (BM_AttentionKernel/.../77).
    q = torch.randn(1, 8, 4096, 40)
    k, v = (torch.randn(1, 8, 77, 40) for _ in range(2))
    cross = best_ms(lambda: F.scaled_dot_product_attention(q, k, v), 10)
    print(f"cross-attention L=4096 keys=77 d_head=40: sdpa {cross:.2f} ms")
    x = torch.randn(1, 320, 64, 64)
    w = torch.randn(320, 320, 3, 3)
    b = torch.randn(320)
    conv = best_ms(lambda: F.conv2d(x, w, b, padding=1), 10)
    xl = x.contiguous(memory_format=torch.channels_last)
    conv_cl = best_ms(lambda: F.conv2d(xl, w, b, padding=1), 10)
    print(f"conv 3x3 64x64x320: {conv:.2f} ms (channels_last {conv_cl:.2f} ms)")
    for side, ic, oc in ((64, 320, 320), (32, 640, 640), (16, 1280, 1280), (8, 1280, 1280)):
        x = torch.randn(2, ic, side, side)
        w = torch.randn(oc, ic, 3, 3)
        b = torch.randn(oc)
        ms = best_ms(lambda: F.conv2d(x, w, b, padding=1), 5)
        gflops = 2.0 * side * side * 2 * ic * oc * 9 / ms / 1e6
        print(f"conv 3x3 batch 2 {side}x{side}x{ic} -> {oc}: {ms:.2f} ms ({gflops:.0f} GFLOP/s)")
    for m, n, k in ((8192, 2560, 320), (8192, 320, 1280), (8192, 320, 320), (2048, 640, 640), (512, 1280, 1280),
                    (2048, 5120, 640), (512, 10240, 1280), (2048, 640, 2560), (512, 1280, 5120), (154, 320, 768)):
        x = torch.randn(m, k)
        w = torch.randn(n, k)
        b = torch.randn(n)
        ms = best_ms(lambda: F.linear(x, w, b), 5)
        print(f"linear M={m} N={n} K={k}: {ms:.3f} ms ({2.0 * m * n * k / ms / 1e6:.0f} GFLOP/s)")
    for side, c, n in ((64, 320, 2), (512, 128, 1)):
        x = torch.randn(n, c, side, side)
        w = torch.randn(c)
        b = torch.randn(c)
        ms = best_ms(lambda: F.silu(F.group_norm(x, 32, w, b, 1e-6)), 5)
        print(f"group norm + SiLU [{side}, {side}, {c}, {n}]: {ms:.2f} ms")
    # Rotary embedding of DiT queries (BM_RopeApply): [1, 4096 tokens, 24 heads, 128] moved to the
    # per-head layout and rotated as diffusers does (interleaved pairs, or the two halves).
    x = torch.randn(1, 4096, 24, 128)
    cos, sin = torch.randn(4096, 128), torch.randn(4096, 128)

    def rope(interleaved):
        q = x.transpose(1, 2)
        if interleaved:
            re, im = q.reshape(*q.shape[:-1], -1, 2).unbind(-1)
            rotated = torch.stack([-im, re], dim=-1).flatten(3)
        else:
            a, b = q.chunk(2, dim=-1)
            rotated = torch.cat([-b, a], dim=-1)
        return (q * cos + rotated * sin).contiguous()

    for interleaved in (True, False):
        ms = best_ms(lambda: rope(interleaved), 5)
        print(f"rope [128, 24, 4096] {'interleaved' if interleaved else 'halves'}: {ms:.2f} ms")
    # SITU over [4096, 8192] (BM_Situ).
    a = torch.randn(4096, 8192)

    def situ():
        h, g = a[:, :4096], a[:, 4096:]
        return (torch.tanh(g * 0.25) * 4.0 * torch.sigmoid(g)) * (torch.tanh(h * 0.04) * 25.0)

    print(f"SITU [8192, 4096]: {best_ms(situ, 5):.2f} ms")


if __name__ == "__main__":
    main()
