#!/usr/bin/env python3
"""The PyTorch side of bench_model_io's loader benchmarks: the same 2 GiB F16 safetensors file
(64 tensors of 4096 x 4096) loaded into CPU tensors by the safetensors package, warm, beside
`cat file > /dev/null`. Run with the same thread count as the C++ benchmark (torch.set_num_threads
follows OMP_NUM_THREADS).

Usage: python3 bench/model_io/load_reference.py [--tensors 64] [--repeat 5]
Needs torch, numpy and safetensors (PyPI)."""

import argparse
import os
import subprocess
import tempfile
import time

import numpy as np
import torch
from safetensors.torch import load_file, save_file


def best_of(repeat, fn):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--tensors", type=int, default=64)
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, "f16.safetensors")
        rng = np.random.default_rng(0)
        block = torch.from_numpy(rng.standard_normal((4096, 4096), dtype=np.float32)).half()
        save_file({"model.diffusion_model.blocks.%d.weight" % i: block.clone() for i in range(args.tensors)}, path)
        size = os.path.getsize(path)
        subprocess.run("cat '%s' > /dev/null" % path, shell=True, check=True)
        cat = best_of(args.repeat, lambda: subprocess.run("cat '%s' > /dev/null" % path, shell=True, check=True))
        # load_file maps the file; cloning makes the tensors own their data, as the loader's do.
        load = best_of(args.repeat, lambda: [t.clone() for t in load_file(path).values()])
        gib = size / 2 ** 30
        print("file %.2f GiB, torch %s, %d threads" % (gib, torch.__version__, torch.get_num_threads()))
        print("cat > /dev/null            %7.1f ms  %6.2f GiB/s" % (cat * 1e3, gib / cat))
        print("load_file + clone           %7.1f ms  %6.2f GiB/s" % (load * 1e3, gib / load))


if __name__ == "__main__":
    main()
