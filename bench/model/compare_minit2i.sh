#!/usr/bin/env bash
# Runs bench_minit2i (one MiniT2I call of the 1248-wide variant cut to 4 double blocks, 1024 x 1024
# image, 256 text positions; F16 and Q8_0) and, when PyTorch is importable, the same call of the
# fixture script's torch module in float32 and bfloat16, at one thread count; every configuration in
# a process of its own so that each peak resident size is its own, the configurations interleaved
# round by round, with the load average. TAVRIN_BENCH_CPU_PRODUCT=bf16 and TAVRIN_BENCH_ISA are
# passed on to bench_minit2i; TAVRIN_BENCH_MINIT2I_SIDE (default 1024) sets the image side of both.
# Usage: bench/model/compare_minit2i.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"
side="${TAVRIN_BENCH_MINIT2I_SIDE:-1024}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for arg in 0 1; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" TAVRIN_BENCH_MINIT2I_SIDE="$side" "$build/bin/bench_minit2i" \
      --benchmark_filter="BM_MiniT2IStep/$arg/" --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch" "PyTorch" "$root/bench/model/torch_minit2i_reference.py" "$threads" "$dtype" 1 "$side"
  done
done
compare_load
