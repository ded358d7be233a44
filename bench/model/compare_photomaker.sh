#!/usr/bin/env bash
# Runs bench_photomaker (F32 weights) and, when PyTorch is importable, the same work in PyTorch
# float32, in interleaved rounds at one thread count: tavrin, PyTorch, tavrin, PyTorch, ... Each
# side reports its best repetition and its peak resident memory; the machine's load is printed
# before every round; the per-operation profile follows the first round's tavrin run. Usage:
#   bench/model/compare_photomaker.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 3)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-3}"

for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds"
  compare_load
  echo "== tavrin (ggml CPU backend), threads $threads"
  profile=0
  [ "$round" = 1 ] && profile=1
  TAVRIN_BENCH_PROFILE="$profile" TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_photomaker" \
    --benchmark_filter='weights:32' --benchmark_repetitions=3 --benchmark_report_aggregates_only=true \
    --benchmark_counters_tabular=true 2>&1 | grep -E "Benchmark|min|^-|^==|^  "
  compare_reference "torch,transformers" "PyTorch" "$root/bench/model/torch_photomaker_reference.py" "$threads" 3
done
