#!/usr/bin/env python3
"""The network of bench/core/runner_bench.cpp in PyTorch, per call, at 1 and 4 threads.

Residual MLP over 16 tokens of width 64: input projection, four blocks h + W2 silu(W1 h + b1) with
hidden width 256, output projection; float32 on the CPU, eager mode, no autograd. Run with
/work/venv/bin/python (or any Python with torch 2.x).
"""

import time

import torch

WIDTH, HIDDEN, TOKENS, BLOCKS = 64, 256, 16, 4


def main():
    torch.manual_seed(7)
    w_in = torch.nn.Linear(WIDTH, WIDTH)
    blocks = [(torch.nn.Linear(WIDTH, HIDDEN), torch.nn.Linear(HIDDEN, WIDTH, bias=False)) for _ in range(BLOCKS)]
    w_out = torch.nn.Linear(WIDTH, WIDTH, bias=False)
    x = torch.randn(TOKENS, WIDTH)

    def forward(x):
        h = w_in(x)
        for fc1, fc2 in blocks:
            h = h + fc2(torch.nn.functional.silu(fc1(h)))
        return w_out(h)

    for threads in (1, 4):
        torch.set_num_threads(threads)
        with torch.inference_mode():
            for _ in range(200):
                forward(x)
            times = []
            for _ in range(7):
                n = 2000
                t0 = time.perf_counter()
                for _ in range(n):
                    forward(x).numpy()
                times.append((time.perf_counter() - t0) / n)
        times.sort()
        print(f"torch {torch.__version__} threads={threads}: {times[len(times) // 2] * 1e6:.1f} us per call (median of 7)")


if __name__ == "__main__":
    main()
