#!/usr/bin/env python3
"""Per-step cost of k-diffusion's samplers on a 1x4x128x128 latent with a no-op model, the
reference for bench_runtime's BM_SamplerStep (same latent, 20 steps of the same VE schedule).

The model returns a copy of a prepared prediction (as the engine's benchmark callback does).
Noise: torch's CPU generator (k-diffusion's default sampler, or its torchsde Brownian tree).
Run by hand: python3 bench/runtime/torch_sampler_reference.py [threads ...]
"""

import importlib.util
import os
import sys
import time
import types

import torch

_kd_dir = os.path.dirname(importlib.util.find_spec("k_diffusion").origin)
_pkg = types.ModuleType("k_diffusion")
_pkg.__path__ = [_kd_dir]
sys.modules["k_diffusion"] = _pkg
from k_diffusion import sampling as K  # noqa: E402

STEPS = 20


def schedule():
    return torch.tensor([14.6 * (1 - i / STEPS) ** 3 for i in range(STEPS + 1)], dtype=torch.float32)


def methods(sigmas):
    return [
        ("euler", lambda m, x: K.sample_euler(m, x, sigmas, disable=True)),
        ("euler_a", lambda m, x: K.sample_euler_ancestral(m, x, sigmas, disable=True)),
        ("heun", lambda m, x: K.sample_heun(m, x, sigmas, disable=True)),
        ("dpm2", lambda m, x: K.sample_dpm_2(m, x, sigmas, disable=True)),
        ("dpm++2s_a", lambda m, x: K.sample_dpmpp_2s_ancestral(m, x, sigmas, disable=True)),
        ("dpm++2m", lambda m, x: K.sample_dpmpp_2m(m, x, sigmas, disable=True)),
        ("dpm++2m_sde (iid)",
         lambda m, x: K.sample_dpmpp_2m_sde(m, x, sigmas, noise_sampler=lambda s, t: torch.randn_like(x),
                                            disable=True)),
        ("dpm++2m_sde (torchsde tree)", lambda m, x: K.sample_dpmpp_2m_sde(m, x, sigmas, disable=True)),
        ("lms", lambda m, x: K.sample_lms(m, x, sigmas, disable=True)),
    ]


def main():
    threads = [int(a) for a in sys.argv[1:]] or [1, 4]
    print(f"torch {torch.__version__}, 1x4x128x128 float32, {STEPS} steps, time per step")
    sigmas = schedule()
    for t in threads:
        torch.set_num_threads(t)
        torch.manual_seed(0)
        pred = torch.randn(1, 4, 128, 128)
        x0 = torch.randn(1, 4, 128, 128)
        calls = [0]

        def model(x, sigma):
            calls[0] += 1
            return pred.clone()

        for name, run in methods(sigmas):
            run(model, x0.clone())  # warm-up
            repeats = 0
            start = time.perf_counter()
            while True:
                run(model, x0.clone())
                repeats += 1
                if time.perf_counter() - start > 0.5:
                    break
            per_step = (time.perf_counter() - start) / (repeats * STEPS)
            print(f"threads={t} {name:28s} {per_step * 1e6:9.1f} us/step")


if __name__ == "__main__":
    main()
