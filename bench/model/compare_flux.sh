#!/usr/bin/env bash
# Runs bench_flux (one Flux double and one single block at full width, F16 and Q8_0) and, when
# PyTorch and diffusers are importable, diffusers' blocks in float32 and bfloat16, at one thread
# count; every configuration in a process of its own so that each peak resident size is its own.
# Usage: bench/model/compare_flux.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  compare_load
  for arg in 0 1; do
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_flux" --benchmark_filter="BM_FluxBlocks/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_flux_reference.py" "$threads" "$dtype"
  done
done
