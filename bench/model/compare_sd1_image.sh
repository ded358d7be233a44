#!/usr/bin/env bash
# Runs bench_sd1_image and, when PyTorch and diffusers are importable, the same image in PyTorch
# (float32; bfloat16 too with TAVRIN_BENCH_BF16=1), at one thread count, each in its own process.
# Usage: bench/model/compare_sd1_image.sh [build dir (default build/release)] [threads (default 4)]
# The full-size model comes from tools/models/make_slow_reference.sh ($TAVRIN_REFMODELS/full/sd1).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
threads="${2:-4}"
python="${PYTHON:-python3}"

echo "== load: $(uptime)"
echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_sd1_image"
if "$python" -c "import torch, diffusers" 2>/dev/null; then
  echo "== PyTorch, threads $threads"
  "$python" "$root/bench/model/torch_sd1_image_reference.py" "$threads" float32
  if [ "${TAVRIN_BENCH_BF16:-0}" = 1 ]; then
    "$python" "$root/bench/model/torch_sd1_image_reference.py" "$threads" bfloat16
  fi
else
  echo "== PyTorch or diffusers not installed ($python); set PYTHON to an interpreter that has them"
fi
echo "== load: $(uptime)"
