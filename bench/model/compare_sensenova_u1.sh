#!/usr/bin/env bash
# Runs bench_sensenova_u1 (SenseNova U1.5 at the published widths cut to 4 of 42 layers: the prompt
# pass over 300 tokens, the generation pass of 1024 image tokens against it, one 1024 x 1024 step;
# F16 and Q8_0) and, when PyTorch is importable, the same passes on the fixture script's torch module
# in float32 and bfloat16, at one thread count; every configuration in a process of its own so that
# each peak resident size is its own, the configurations interleaved round by round, with the load
# average. TAVRIN_BENCH_CPU_PRODUCT=bf16 is passed on to bench_sensenova_u1.
# Usage: bench/model/compare_sensenova_u1.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for pass in Prefix:prefix Generation:generation Step:step; do
    for arg in 0 1; do
      compare_load
      echo "== tavrin (ggml CPU backend), threads $threads"
      TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_sensenova_u1" \
        --benchmark_filter="BM_SenseNovaU1${pass%%:*}/$arg/" --benchmark_counters_tabular=true
    done
    for dtype in float32 bfloat16; do
      compare_load
      compare_reference "torch" "PyTorch" "$root/bench/model/torch_sensenova_u1_reference.py" "$threads" "$dtype" \
        "${pass##*:}" 1
    done
  done
done
compare_load
