#!/usr/bin/env bash
# Runs bench_wan_s2v (the Wan speech-to-video audio encoder and one injection at the 14B width, F16,
# Q8_0, and F16 with the BF16 product option) and, when PyTorch is importable, the fixture's torch
# modules in float32 and bfloat16, at one thread count; every configuration in a process of its own
# so that each peak resident size is its own, the configurations interleaved round by round.
# Usage: bench/model/compare_wan_s2v.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  compare_load
  for bm in BM_WanS2VAudioEncoder BM_WanS2VInjection; do
    for arg in 0 1; do
      echo "== tavrin (ggml CPU backend), threads $threads"
      TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_wan_s2v" --benchmark_filter="$bm/$arg/" \
        --benchmark_counters_tabular=true
    done
    echo "== tavrin (ggml CPU backend, BF16 product), threads $threads"
    TAVRIN_BENCH_CPU_PRODUCT=bf16 TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_wan_s2v" \
      --benchmark_filter="$bm/0/" --benchmark_counters_tabular=true
  done
  for what in encoder injection; do
    for dtype in float32 bfloat16; do
      compare_reference "torch" "PyTorch" "$root/bench/model/torch_wan_s2v_reference.py" "$threads" "$dtype" 3 "$what"
    done
  done
done
