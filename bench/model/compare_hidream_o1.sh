#!/usr/bin/env bash
# Runs bench_hidream_o1 (one HiDream-O1 call at the published widths cut to 4 of 36 layers,
# 1024 x 1024 image, 100-token prompt; F16 and Q8_0) and, when PyTorch and transformers are
# importable, the same call with transformers' Qwen3VLTextModel layers in float32 and bfloat16, at
# one thread count; every configuration in a process of its own so that each peak resident size is
# its own, the configurations interleaved round by round, with the load average.
# TAVRIN_BENCH_CPU_PRODUCT=bf16 is passed on to bench_hidream_o1.
# Usage: bench/model/compare_hidream_o1.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for arg in 0 1; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_hidream_o1" --benchmark_filter="BM_HiDreamO1Step/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch,transformers" "PyTorch" "$root/bench/model/torch_hidream_o1_reference.py" "$threads" "$dtype" 1
  done
done
compare_load
