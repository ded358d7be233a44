#!/usr/bin/env python3
"""PSNR between two images of the same size.

  /work/venv/bin/python tools/models/psnr.py a.png b.png      # prints the PSNR in dB

8-bit images (PNG, JPEG; alpha dropped) compare on 0..255 with peak 255; .npy arrays of floats
compare with peak 1 (images in [0, 1]). PSNR = 10 log10(peak^2 / MSE) over every pixel and
channel; identical images give inf.
"""

import math
import sys

import numpy as np


def load(path):
    """(array, peak) of an image file or a .npy array."""
    if path.endswith(".npy"):
        return np.load(path).astype(np.float64), 1.0
    from PIL import Image

    return np.asarray(Image.open(path).convert("RGB"), dtype=np.float64), 255.0


def psnr(a, b, peak):
    a = np.asarray(a, dtype=np.float64)
    b = np.asarray(b, dtype=np.float64)
    if a.shape != b.shape:
        raise ValueError(f"shapes differ: {a.shape} and {b.shape}")
    mse = float(np.mean((a - b) ** 2))
    return math.inf if mse == 0 else 10.0 * math.log10(peak * peak / mse)


def main(argv):
    if len(argv) != 3:
        sys.exit(__doc__)
    (a, pa), (b, pb) = load(argv[1]), load(argv[2])
    if pa != pb:
        sys.exit("compare two images of the same kind (both 8-bit files or both .npy)")
    print(f"{psnr(a, b, pa):.2f}")


if __name__ == "__main__":
    main(sys.argv)
