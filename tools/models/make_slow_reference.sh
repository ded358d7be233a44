#!/usr/bin/env bash
# The references of the slow full-size SD 1.x checks (tests/pipeline/reference_images_slow_test.cpp):
# makes the full-size random SD 1.x model unless it exists, writes the requests the test reads
# (text-to-image, and image-to-image from a synthetic input image), and runs them through diffusers. Needs torch and diffusers (default /work/venv/bin/python, or $PYTHON).
# Models go to $TAVRIN_REFMODELS (default /tmp/tavrin-models); delete $TAVRIN_REFMODELS/full when done.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
python="${PYTHON:-/work/venv/bin/python}"
models="${TAVRIN_REFMODELS:-/tmp/tavrin-models}"
sd1="$models/full/sd1"

if [ ! -f "$sd1/sd1.safetensors" ]; then
  "$python" "$root/tools/models/make_sd_models.py" --full --models sd1 --out "$models"
fi
mkdir -p "$sd1/ref"
cat > "$sd1/ref/request.json" <<JSON
{"model": "$sd1/sd1.safetensors", "config": "$sd1/diffusers",
 "prompt": "a photo of a cat", "negative_prompt": "blurry", "width": 256, "height": 256,
 "seed": 42, "guidance_scale": 7.0, "sampler": "euler",
 "sigmas": [14.6146, 8.0, 4.5, 2.5, 1.4, 0.75, 0.38, 0.13, 0.0],
 "output": "$sd1/ref/cat"}
JSON
"$python" "$root/tools/models/reference_pipelines.py" "$sd1/ref/request.json" --threads "${THREADS:-4}"

# Image-to-image at strength 0.6 over the same sigmas. The engine keeps int(8 x 0.6) + 1 = 5 steps
# and draws its noise from the seed's stream again after sampling the autoencoder's posterior, so the
# reference runs the same cut ("strength_rule") and the same draws ("noise_draw").
"$python" - "$sd1/ref" <<'PY'
import sys

import numpy as np
from PIL import Image

# A pure function of the pixel position: smooth ramps and a ripple, no flat areas.
y, x = np.mgrid[0:256, 0:256].astype(np.float64)
rgb = np.stack([x, y, 128 + 100 * np.sin(x / 11.0 + y / 17.0)], -1)
rgb = np.clip(np.round(rgb), 0, 255).astype(np.uint8)
Image.fromarray(rgb).save(sys.argv[1] + "/init.png")
np.save(sys.argv[1] + "/init.npy", rgb)
PY
cat > "$sd1/ref/img2img.json" <<JSON
{"model": "$sd1/sd1.safetensors", "config": "$sd1/diffusers",
 "prompt": "a photo of a cat", "negative_prompt": "blurry", "width": 256, "height": 256,
 "seed": 42, "guidance_scale": 7.0, "sampler": "euler",
 "sigmas": [14.6146, 8.0, 4.5, 2.5, 1.4, 0.75, 0.38, 0.13, 0.0],
 "init_image": "$sd1/ref/init.png", "strength": 0.6,
 "strength_rule": "a1111", "noise_draw": "reseeded",
 "output": "$sd1/ref/img2img"}
JSON
"$python" "$root/tools/models/reference_pipelines.py" "$sd1/ref/img2img.json" --threads "${THREADS:-4}"
