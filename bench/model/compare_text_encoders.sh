#!/usr/bin/env bash
# Runs bench_text_encoders and, when PyTorch is importable, the same work in transformers, at one
# thread count (the LTX audio-video text path beside diffusers' normalisation and projections too).
# Both report the best of their repetitions; the machine's load is printed first.
# Usage: bench/model/compare_text_encoders.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"

compare_load
echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_text_encoders" --benchmark_repetitions=10 \
  --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true 2>&1 | grep -E "Benchmark|min|median|^-"
compare_reference "torch,transformers" "PyTorch" "$root/bench/model/torch_text_encoders_reference.py" "$threads"
compare_reference "torch,diffusers" "PyTorch (LTXAV text path)" "$root/bench/model/torch_text_encoders_reference.py" \
  ltxav "$threads" 5
