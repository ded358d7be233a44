#!/usr/bin/env bash
# The reference of the slow full-size SD 1.x check (tests/pipeline/reference_images_slow_test.cpp):
# makes the full-size random SD 1.x model unless it exists, writes the request the test reads, and
# runs it through diffusers. Needs torch and diffusers (default /work/venv/bin/python, or $PYTHON).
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
