#!/usr/bin/env bash
# Runs bench_sd1_image and, when PyTorch and diffusers are importable, the same image in PyTorch
# (float32; bfloat16 too with TAVRIN_BENCH_BF16=1), at one thread count, each in its own process.
# Usage: bench/model/compare_sd1_image.sh [build dir (default build/release)] [threads (default 4)]
# The full-size model comes from tools/models/make_slow_reference.sh ($TAVRIN_REFMODELS/full/sd1).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"

compare_load
echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_sd1_image"
compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_sd1_image_reference.py" "$threads" float32
if [ "${TAVRIN_BENCH_BF16:-0}" = 1 ]; then
  compare_reference "torch,diffusers" "PyTorch bfloat16" "$root/bench/model/torch_sd1_image_reference.py" "$threads" bfloat16
fi
compare_load
