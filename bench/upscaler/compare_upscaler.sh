#!/usr/bin/env bash
# Runs bench_upscaler and, when PyTorch and spandrel are importable, the same work in PyTorch, at
# one thread count. Usage: bench/upscaler/compare_upscaler.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
threads="${2:-4}"
python="${PYTHON:-python3}"

echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_upscaler" --benchmark_counters_tabular=true
if "$python" -c "import torch, spandrel" 2>/dev/null; then
  echo "== PyTorch float32 (spandrel), threads $threads"
  "$python" "$root/bench/upscaler/torch_upscaler_reference.py" "$threads"
else
  echo "== PyTorch or spandrel not installed ($python); set PYTHON to an interpreter that has them"
fi
