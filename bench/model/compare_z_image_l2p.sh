#!/usr/bin/env bash
# Runs bench_z_image_l2p (one Z-Image L2P call at the published trunk width cut to 1 + 1 refiners
# and 2 joint layers, with the full local decoder, 1024 x 1024 image, 77-token caption; F16 and
# Q8_0) and, when PyTorch and diffusers are importable, the fixture script's torch module of the
# same network in float32 and bfloat16, at one thread count; every configuration in a process of its
# own so that each peak resident size is its own, the configurations interleaved round by round,
# with the load average.
# Usage: bench/model/compare_z_image_l2p.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for arg in 0 1; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_z_image_l2p" --benchmark_filter="BM_ZImageL2PStep/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_z_image_l2p_reference.py" "$threads" \
      "$dtype" 1
  done
done
compare_load
