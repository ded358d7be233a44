#!/usr/bin/env bash
# Runs bench_model and, when PyTorch is importable, the same work in PyTorch, at one thread count.
# Usage: bench/model/compare_blocks.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
threads="${2:-4}"
python="${PYTHON:-python3}"

echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_counters_tabular=true
if "$python" -c "import torch" 2>/dev/null; then
  echo "== PyTorch, threads $threads"
  "$python" "$root/bench/model/torch_blocks_reference.py" "$threads"
else
  echo "== PyTorch not installed ($python); set PYTHON to an interpreter that has it"
fi
