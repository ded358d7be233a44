#!/usr/bin/env bash
# Runs bench_mmdit (one full-size SD3-medium MMDiT step, 512x512 batch 2, from the FP8 checkpoint of
# bench/model/make_mmdit_fp8.py: FP8 kept one byte a value, widened to F16, widened to BF16; and the
# int8 ConvRot group-256 file of bench/model/make_mmdit_int8.py) and, when PyTorch
# and diffusers are importable, the same step in diffusers float32, at one thread count, in
# interleaved rounds with the load average; every configuration in a process of its own so that
# each peak resident size is its own. TAVRIN_BENCH_TORCH=0 leaves PyTorch out (it needs about 9 GB).
# Usage: bench/model/compare_mmdit.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for arg in 0 1 2 3; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_mmdit" --benchmark_filter="BM_MMDiTStep/$arg/" \
      --benchmark_counters_tabular=true
  done
  if [ "${TAVRIN_BENCH_TORCH:-1}" != 0 ]; then
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_mmdit_reference.py" "$threads"
  fi
done
compare_load
