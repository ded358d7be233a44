#!/usr/bin/env bash
# Runs bench_anima (one Anima call at the published widths cut to 4 of 28 blocks with the LLM adapter,
# 1024 x 1024 image, 512 target ids over 256 language-model tokens; F16 and Q8_0) and, when PyTorch
# and diffusers are importable, the same call of CosmosTransformer3DModel and AnimaTextConditioner in
# float32 and bfloat16, at one thread count; every configuration in a process of its own so that
# each peak resident size is its own, the configurations interleaved round by round.
# Usage: bench/model/compare_anima.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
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
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_anima" --benchmark_filter="BM_AnimaStep/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_anima_reference.py" "$threads" "$dtype" 1
  done
done
