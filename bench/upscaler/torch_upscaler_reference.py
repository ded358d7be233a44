#!/usr/bin/env python3
"""The upscaler benchmark's work in PyTorch (float32, spandrel's networks with random weights):
4x upscaling of a 256 x 256 image with ESRGAN (23 blocks) and MoSR (24 blocks), untiled and in
tiles of 128 input pixels with 32 pixels of overlap (the tiles are run, their blending is not).
Usage: torch_upscaler_reference.py [threads]"""
import sys
import time

import torch
from spandrel.architectures.ESRGAN import ESRGAN
from spandrel.architectures.MoSR import MoSR

threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
torch.set_num_threads(threads)
torch.manual_seed(0)


def tiles(n, tile, overlap):
    step = tile - overlap
    starts = list(range(0, max(n - tile, 0) + 1, step))
    if starts[-1] + tile < n:
        starts.append(n - tile)
    return starts


def run(model, x, tile):
    with torch.inference_mode():
        if tile == 0:
            return model(x)
        for y0 in tiles(x.shape[2], tile, tile // 4):
            for x0 in tiles(x.shape[3], tile, tile // 4):
                model(x[:, :, y0:y0 + tile, x0:x0 + tile])


def bench(name, model, tile, iterations):
    x = torch.rand(1, 3, 256, 256)
    run(model, x, tile)
    t0 = time.perf_counter()
    for _ in range(iterations):
        run(model, x, tile)
    ms = (time.perf_counter() - t0) / iterations * 1000
    print(f"{name:<28} {ms:10.0f} ms   threads {threads}")


esrgan = ESRGAN(in_nc=3, out_nc=3, num_filters=64, num_blocks=23, scale=4).eval()
mosr = MoSR(in_ch=3, upscale=4, n_block=24, dim=64, upsampler="ps").eval()
bench("esrgan_x4_256_untiled", esrgan, 0, 1)
bench("esrgan_x4_256_tile128", esrgan, 128, 1)
bench("mosr_x4_256_untiled", mosr, 0, 1)
bench("mosr_x4_256_tile128", mosr, 128, 1)
