#!/usr/bin/env bash
# Runs bench_mage_flow (one Mage Flow call at the published widths cut to 4 of the 12 blocks,
# 1024x1024 with 256 text tokens, F16 and Q8_0) and, when PyTorch and diffusers are importable, the
# same call of QwenImageTransformer2DModel at those widths in float32 and bfloat16, at one thread count; every
# configuration in a process of its own so that each peak resident size is its own, the
# configurations interleaved round by round, with the load average.
# Usage: bench/model/compare_mage_flow.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for arg in 0 1; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_mage_flow" --benchmark_filter="BM_MageFlowStep/$arg/" \
      --benchmark_counters_tabular=true
  done
  for dtype in float32 bfloat16; do
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_mage_flow_reference.py" "$threads" "$dtype" 1
  done
done
compare_load
