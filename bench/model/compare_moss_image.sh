#!/usr/bin/env bash
# Runs bench_moss_image (one MOSS-Image call at the published width cut to 4 layers, 64 x 64 latent,
# 256 text tokens; F16 and Q8_0; without a reference, the first call with one 64 x 64 reference and
# the later, cached calls) and, when PyTorch is importable, the same calls of the fixture's torch
# module in float32 and bfloat16, at one thread count; every configuration in a process of its own
# so that each peak resident size is its own, the configurations interleaved round by round, with
# the load average. TAVRIN_BENCH_CPU_PRODUCT=bf16, TAVRIN_BENCH_ISA, TAVRIN_BENCH_MOSS_SIDE and
# TAVRIN_BENCH_MOSS_LAYERS are passed on.
# Usage: bench/model/compare_moss_image.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"
modes=(none first cached)

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for mode in 0 1 2; do
    for type in 0 1; do
      compare_load
      echo "== tavrin (ggml CPU backend), threads $threads"
      TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_moss_image" --benchmark_filter="BM_MOSSImageStep/$type/$mode/" \
        --benchmark_counters_tabular=true
    done
    for dtype in float32 bfloat16; do
      compare_load
      compare_reference "torch" "PyTorch" "$root/bench/model/torch_moss_image_reference.py" "$threads" "$dtype" 1 \
        "${modes[$mode]}"
    done
  done
done
compare_load
