#!/usr/bin/env bash
# Runs bench_model and, when PyTorch is importable, the same work in PyTorch, at one thread count.
# Usage: bench/model/compare_blocks.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"

echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_counters_tabular=true
compare_reference "torch" "PyTorch" "$root/bench/model/torch_blocks_reference.py" "$threads"
