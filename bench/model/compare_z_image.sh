#!/usr/bin/env bash
# Runs bench_z_image (one Z-Image call at the published width cut to 1 + 1 refiners and 2 joint
# layers, 1024 x 1024 image, 77-token caption; F16 and Q8_0) and, when PyTorch and diffusers are
# importable, the same call of ZImageTransformer2DModel in float32 and bfloat16, at one thread
# count; every configuration in a process of its own so that each peak resident size is its own,
# the configurations interleaved round by round.
# Usage: bench/model/compare_z_image.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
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
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_z_image" --benchmark_filter="BM_ZImageStep/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_z_image_reference.py" "$threads" "$dtype" 1
  done
done
