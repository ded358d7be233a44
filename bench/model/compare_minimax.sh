#!/usr/bin/env bash
# Runs bench_minimax (one MiniMax-H3 call at the released width cut to 2 blocks, 512 x 768 x 22
# frames with sound; F16 and Q8_0, each with the F32 and the BF16 product) and, when PyTorch and
# diffusers are importable, diffusers' MiniMaxH3Transformer3DModel(num_layers=2) in float32 and
# bfloat16, at one thread count; every configuration in a process of its own so that each peak
# resident size is its own, the configurations interleaved round by round.
# Usage: bench/model/compare_minimax.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  compare_load
  for type in 0 1; do
    for product in f32 bf16; do
      echo "== tavrin (ggml CPU backend), threads $threads, $product product"
      TAVRIN_BENCH_CPU_PRODUCT="$product" TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_minimax" \
        --benchmark_filter="BM_MiniMaxH3Step/$type/" --benchmark_counters_tabular=true
    done
  done
  for dtype in float32 bfloat16; do
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_minimax_reference.py" "$threads" \
      "$dtype" 2
  done
done
