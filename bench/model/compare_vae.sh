#!/usr/bin/env bash
# Runs the autoencoder decode benchmark and, when PyTorch with diffusers is importable, the same
# decode in PyTorch, at one thread count.
# Usage: bench/model/compare_vae.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
threads="${2:-4}"
python="${PYTHON:-python3}"

echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter=Sd1Decode --benchmark_counters_tabular=true
if "$python" -c "import torch, diffusers" 2>/dev/null; then
  echo "== PyTorch, threads $threads"
  "$python" "$root/bench/model/torch_vae_reference.py" "$threads"
else
  echo "== PyTorch or diffusers not installed ($python); set PYTHON to an interpreter that has them"
fi
