#!/usr/bin/env python3
"""Times torch.randn(16M) on this machine, the reference for bench_runtime's BM_Randn16M.

Run by hand: python3 bench/runtime/torch_randn_reference.py [threads ...]
"""

import sys
import time

import torch

COUNT = 16 << 20


def time_randn(threads, repeats=10):
    torch.set_num_threads(threads)
    torch.manual_seed(42)
    torch.randn(COUNT)  # warm-up
    best = float("inf")
    total = 0.0
    for _ in range(repeats):
        start = time.perf_counter()
        torch.randn(COUNT)
        elapsed = time.perf_counter() - start
        best = min(best, elapsed)
        total += elapsed
    return best, total / repeats


def main():
    threads = [int(a) for a in sys.argv[1:]] or [1, 4]
    print(f"torch {torch.__version__}, torch.randn({COUNT}) float32 on the CPU generator")
    for t in threads:
        best, mean = time_randn(t)
        print(f"threads={t}: best {best * 1e3:.1f} ms, mean {mean * 1e3:.1f} ms")


if __name__ == "__main__":
    main()
