#!/usr/bin/env bash
# Runs bench_ming_image (one Ming-Image call at the published width cut to 1 + 1 refiners and 2
# joint layers, 1024 x 1024 image, 256 query + 77 direct tokens; F16 and Q8_0) and, when PyTorch and
# diffusers are importable, the closest published stand-in, ZImageTransformer2DModel of the same
# shape over a 333-token caption, in float32 and bfloat16, at one thread
# count; every configuration in a process of its own so that each peak resident size is its own,
# the configurations interleaved round by round.
# Usage: bench/model/compare_ming_image.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  compare_load
  for arg in 0 1; do
    echo "== tavrin (ggml CPU backend), threads $threads"
    compare_load
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_ming_image" --benchmark_filter="BM_MingImageStep/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_ming_image_reference.py" "$threads" "$dtype" 1
  done
done
