#!/usr/bin/env python3
"""The work of bench_sd1_image in PyTorch: diffusers' StableDiffusionPipeline on the same full-size
random SD 1.x files (the single file with its diffusers folder as the configuration), 512x512,
20 Euler steps (EulerDiscreteScheduler, the folder's schedule), CFG 7, seed 42, one dtype per run so
that the peak resident size (getrusage) is that dtype's own.

  python bench/model/torch_sd1_image_reference.py [threads (4)] [float32|bfloat16] [model file]
TAVRIN_BENCH_SIZE and TAVRIN_BENCH_STEPS change the size and the step count.
"""
import os
import resource
import sys
import time

import torch
from diffusers import EulerDiscreteScheduler, StableDiffusionPipeline


def main():
    threads = int(sys.argv[1]) if len(sys.argv) > 1 else 4
    dtype_name = sys.argv[2] if len(sys.argv) > 2 else "float32"
    models = os.environ.get("TAVRIN_REFMODELS", "/tmp/tavrin-models")
    model = sys.argv[3] if len(sys.argv) > 3 else f"{models}/full/sd1/sd1.safetensors"
    config = os.path.join(os.path.dirname(os.path.abspath(model)), "diffusers")
    size = int(os.environ.get("TAVRIN_BENCH_SIZE", "512"))
    steps = int(os.environ.get("TAVRIN_BENCH_STEPS", "20"))
    dtype = {"float32": torch.float32, "bfloat16": torch.bfloat16}[dtype_name]
    torch.set_num_threads(threads)

    start = time.perf_counter()
    pipe = StableDiffusionPipeline.from_single_file(model, config=config, local_files_only=True, dtype=dtype)
    pipe.scheduler = EulerDiscreteScheduler.from_config(pipe.scheduler.config)
    pipe.set_progress_bar_config(disable=True)
    load_s = time.perf_counter() - start
    rss_after_load = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0

    start = time.perf_counter()
    with torch.inference_mode():
        pipe(prompt="a photo of a cat", negative_prompt="blurry", width=size, height=size,
             num_inference_steps=steps, guidance_scale=7.0, generator=torch.Generator("cpu").manual_seed(42))
    gen_s = time.perf_counter() - start
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0
    weights = os.path.getsize(model) / (1024.0 * 1024.0)
    print(f"PyTorch {torch.__version__} {dtype_name}, {threads} threads, {size}x{size}, {steps} steps euler, CFG 7")
    print(f"  load {load_s:.1f} s, seconds per image {gen_s:.1f} ({gen_s / steps:.2f} s per step)")
    print(f"  peak RSS {peak:.0f} MiB (after loading {rss_after_load:.0f} MiB), weights on disk {weights:.0f} MiB, "
          f"ratio {peak / weights:.2f}")


if __name__ == "__main__":
    main()
