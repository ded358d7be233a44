#!/usr/bin/env python3
"""Times the matrix products of bench_ggml's BM_MulMat in PyTorch on this machine: an activation
[M, K] times a weight [K, N] (torch's order), F32, F16 and BF16, in GFLOP/s. PyTorch has no CPU
product for ggml's q8_0 and q4_0 blocks, so those rows stay ggml's alone.

With --linear, times torch.nn.functional.linear in float32 and bfloat16 on the layer shapes of
bench_ggml's BM_MulMat/linear_* rows (an SD3-sized MMDiT block: 4096 tokens, 3072 -> 12288 and
12288 -> 3072) instead.

With --dit, the same on the shapes of bench_ggml's BM_MulMat/dit_* rows (the linear layers of a
Flux-sized DiT step: width 3072, 4096 image and 512 text tokens); with --dit3840 on those of its
dit3840_* rows (a single-stream DiT of width 3840 with a SwiGLU of 10240, Z-Image's, over 4352
tokens); with --qwen on those of its qwen_* rows (a Qwen Image 2.1 step: width 4096, feed-forward
12288, 8448 tokens).
With --int8, float32 and bfloat16 linear and torch._int_mm (int8 x int8 -> int32, where this torch
runs it on the CPU) on the shapes of bench_ggml's BM_Int8Linear rows (4096 rows, 3072 -> 3072 and
3072 -> 12288).
With --quant, on the shapes of its quant_* rows (three DiT layers: 4096 tokens, 3072 -> 3072,
3072 -> 12288, 12288 -> 3072), the float32 side of the quantised weight types' rows.
--bf16 times bfloat16 alone, --f32 float32 alone, --filter=TEXT only the shapes whose "M:../N:../K:.." name holds TEXT.

Run by hand: python3 bench/ggml/torch_matmul_reference.py [threads]
[--linear | --dit | --dit3840 | --qwen | --quant | --int8] [--bf16 | --f32] [--filter=TEXT]
"""

import sys
import time

import torch

SIZES = [(512, 512, 512), (1024, 1024, 1024), (2048, 2048, 2048), (4096, 4096, 4096), (77, 3072, 768)]
DTYPES = [("f32", torch.float32), ("f16", torch.float16), ("bf16", torch.bfloat16)]
LINEAR_SIZES = [(4096, 12288, 3072), (4096, 3072, 12288)]
DIT_SIZES = [
    (4608, 21504, 3072),
    (4608, 3072, 15360),
    (4608, 18432, 3072),
    (4096, 9216, 3072),
    (4096, 3072, 3072),
    (4096, 12288, 3072),
    (4096, 3072, 12288),
    (512, 9216, 3072),
]
QWEN_SIZES = [(8448, 4096, 4096), (8448, 12288, 4096), (8448, 4096, 12288)]
INT8_SIZES = [(4096, 3072, 3072), (4096, 12288, 3072)]
QUANT_SIZES = [(4096, 3072, 3072), (4096, 12288, 3072), (4096, 3072, 12288)]
DIT3840_SIZES = [
    (4352, 11520, 3840),
    (4352, 3840, 3840),
    (4352, 10240, 3840),
    (4352, 3840, 10240),
]


def linear_rate(m, n, k, dtype, min_seconds=2.0):
    gen = torch.Generator().manual_seed(42)
    x = torch.randn(m, k, generator=gen).to(dtype)
    w = torch.randn(n, k, generator=gen).to(dtype)
    torch.nn.functional.linear(x, w)  # warm-up
    runs = 0
    start = time.perf_counter()
    while True:
        torch.nn.functional.linear(x, w)
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return 2.0 * m * n * k * runs / elapsed / 1e9, elapsed / runs * 1e3


def int_mm_rate(m, n, k, min_seconds=2.0):
    gen = torch.Generator().manual_seed(42)
    x = torch.randint(-127, 128, (m, k), generator=gen, dtype=torch.int8)
    w = torch.randint(-127, 128, (k, n), generator=gen, dtype=torch.int8)
    try:
        torch._int_mm(x, w)
    except RuntimeError as e:
        return None, str(e).splitlines()[0]
    runs = 0
    start = time.perf_counter()
    while True:
        torch._int_mm(x, w)
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return 2.0 * m * n * k * runs / elapsed / 1e9, elapsed / runs * 1e3


def rate(m, n, k, dtype, min_seconds=0.5):
    gen = torch.Generator().manual_seed(42)
    x = torch.randn(m, k, generator=gen).to(dtype)
    w = torch.randn(k, n, generator=gen).to(dtype)
    x @ w  # warm-up
    runs = 0
    start = time.perf_counter()
    while True:
        x @ w
        runs += 1
        elapsed = time.perf_counter() - start
        if elapsed >= min_seconds:
            return 2.0 * m * n * k * runs / elapsed / 1e9


def main():
    flags = ("--linear", "--dit", "--dit3840", "--qwen", "--quant", "--bf16", "--f32", "--int8")
    args = [a for a in sys.argv[1:] if a not in flags and not a.startswith("--filter=")]
    wanted = [a[len("--filter="):] for a in sys.argv[1:] if a.startswith("--filter=")]
    threads = int(args[0]) if args else torch.get_num_threads()
    torch.set_num_threads(threads)
    print(f"torch {torch.__version__}, {threads} threads")
    layer_sets = {
        "--linear": LINEAR_SIZES,
        "--dit": DIT_SIZES,
        "--dit3840": DIT3840_SIZES,
        "--qwen": QWEN_SIZES,
        "--int8": INT8_SIZES,
        "--quant": QUANT_SIZES,
    }
    chosen = [sizes for flag, sizes in layer_sets.items() if flag in sys.argv]
    if chosen:
        dtypes = [("f32", torch.float32), ("bf16", torch.bfloat16)]
        if "--bf16" in sys.argv:
            dtypes = [("bf16", torch.bfloat16)]
        elif "--f32" in sys.argv:
            dtypes = [("f32", torch.float32)]
        for name, dtype in dtypes:
            for m, n, k in chosen[0]:
                shape = f"M:{m}/N:{n}/K:{k}"
                if wanted and not any(w in shape for w in wanted):
                    continue
                gflops, ms = linear_rate(m, n, k, dtype)
                print(f"linear/{name}/{shape}  {ms:8.1f} ms  {gflops:8.1f} GFLOP/s")
        if "--int8" in sys.argv:
            for m, n, k in INT8_SIZES:
                gops, ms = int_mm_rate(m, n, k)
                shape = f"M:{m}/N:{n}/K:{k}"
                print(f"int_mm/{shape}  " + (f"{ms:8.1f} ms  {gops:8.1f} GOP/s" if gops else f"not run: {ms}"))
        return
    for name, dtype in DTYPES:
        for m, n, k in SIZES:
            print(f"BM_MulMat/{name}/M:{m}/N:{n}/K:{k}  {rate(m, n, k, dtype):8.1f} GFLOP/s")


if __name__ == "__main__":
    main()
