#!/usr/bin/env python3
"""Times Pillow on the work of bench_common: the same 1024x1024 image encoded as PNG (zlib level 1)
and JPEG (quality 90 with 4:2:0, quality 95 with 4:4:4), and the PNG decoded. One thread."""
import io
import time

from PIL import Image

SIDE = 1024


def test_image():
    data = bytearray(SIDE * SIDE * 3)
    state = 1
    i = 0
    for y in range(SIDE):
        for x in range(SIDE):
            for c in range(3):
                state = (state * 1664525 + 1013904223) & 0xFFFFFFFF
                data[i] = ((x * (c + 1) + y * (3 - c)) // 8 + (state >> 29)) & 0xFF
                i += 1
    return Image.frombytes("RGB", (SIDE, SIDE), bytes(data))


def best_of(fn, repeats=20):
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best * 1000


def main():
    im = test_image()
    png = io.BytesIO()
    im.save(png, "PNG", compress_level=1)
    png_bytes = png.getvalue()

    def encode(fmt, **kw):
        buf = io.BytesIO()
        im.save(buf, fmt, **kw)
        return buf

    print(f"Pillow {Image.__version__}, {SIDE}x{SIDE} RGB, best of 20")
    print(f"encode PNG level 1   {best_of(lambda: encode('PNG', compress_level=1)):8.2f} ms  {len(png_bytes)} bytes")
    print(f"encode JPEG q90 420  {best_of(lambda: encode('JPEG', quality=90, subsampling=2)):8.2f} ms")
    print(f"encode JPEG q95 444  {best_of(lambda: encode('JPEG', quality=95, subsampling=0)):8.2f} ms")
    print(f"decode PNG           {best_of(lambda: Image.open(io.BytesIO(png_bytes)).load()):8.2f} ms")


if __name__ == "__main__":
    main()
