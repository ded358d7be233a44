#!/usr/bin/env python3
"""Compares an output with its reference: PSNR and the largest absolute difference.

  /work/venv/bin/python tools/models/compare.py ours.png reference.png [--min-psnr 45]
  /work/venv/bin/python tools/models/compare.py ours.latent.npy reference.latent.npy

Images (8-bit files, or .npy images in [0, 1]) use psnr.py's definition. Other .npy arrays
(latents, noise) are compared with the reference's value range (max - min) as the peak, and the
largest absolute difference is also given relative to that range. With --min-psnr the exit status
is 1 when the PSNR is below the bound, so a slow test can call it.
"""

import argparse
import sys

import numpy as np

import psnr as P


def load(path):
    if path.endswith(".npy"):
        a = np.load(path).astype(np.float64)
        is_image = a.ndim == 3 and a.shape[-1] == 3 and a.min() >= 0.0 and a.max() <= 1.0
        return a, (1.0 if is_image else None)
    return P.load(path)


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("ours")
    ap.add_argument("reference")
    ap.add_argument("--min-psnr", type=float, default=None)
    args = ap.parse_args()
    a, pa = load(args.ours)
    b, pb = load(args.reference)
    if a.shape != b.shape:
        sys.exit(f"shapes differ: {a.shape} and {b.shape}")
    peak = pb if pb is not None else float(b.max() - b.min()) or 1.0
    value = P.psnr(a, b, peak)
    diff = float(np.abs(a - b).max())
    unit = "" if pb == 255.0 else f" ({diff / peak:.3g} of the {'range' if pb is None else 'peak'})"
    print(f"PSNR {value:.2f} dB, max abs diff {diff:.6g}{unit}, mean abs diff {float(np.abs(a - b).mean()):.6g}")
    if args.min_psnr is not None and value < args.min_psnr:
        print(f"below the bound of {args.min_psnr} dB")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
