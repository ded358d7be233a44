#!/usr/bin/env bash
# Runs bench_clip_vision and, when PyTorch is importable, the same work in transformers, at one
# thread count. Both report the best of their repetitions; the machine's load is printed first.
# Usage: bench/model/compare_clip_vision.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
threads="${2:-4}"
python="${PYTHON:-python3}"

echo "== load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"
echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_clip_vision" --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true 2>&1 | grep -E "Benchmark|min|median|^-"
if "$python" -c "import torch, transformers" 2>/dev/null; then
  echo "== PyTorch, threads $threads"
  "$python" "$root/bench/model/torch_clip_vision_reference.py" "$threads"
else
  echo "== PyTorch or transformers not installed ($python); set PYTHON to an interpreter that has them"
fi
