#!/usr/bin/env bash
# Runs bench_wan (one Wan2.1-T2V-1.3B call, and the 14B width cut to 2 blocks: F16, Q8_0, and F16
# with the BF16 product option) and, when PyTorch and diffusers are importable, the same
# WanTransformer3DModel calls in float32 and bfloat16, at one thread count; every configuration in a process of its own so that each peak
# resident size is its own, the configurations interleaved round by round.
# Usage: bench/model/compare_wan.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
# TAVRIN_WAN_BENCH=1.3b or 14b runs one configuration only.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"
what="${TAVRIN_WAN_BENCH:-1.3b 14b}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  compare_load
  for config in $what; do
    shape=0
    if [ "$config" = "14b" ]; then shape=1; fi
    for type in 0 1; do
      echo "== tavrin (ggml CPU backend), threads $threads"
      TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_wan" --benchmark_filter="BM_WanStep/$type/$shape/" \
        --benchmark_counters_tabular=true
    done
    echo "== tavrin (ggml CPU backend, BF16 product), threads $threads"
    TAVRIN_BENCH_CPU_PRODUCT=bf16 TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_wan" \
      --benchmark_filter="BM_WanStep/0/$shape/" --benchmark_counters_tabular=true
    for dtype in float32 bfloat16; do
      compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_wan_reference.py" "$threads" "$dtype" \
        1 "$config"
    done
  done
done
