#!/usr/bin/env bash
# Runs bench_unet and, when PyTorch and diffusers are importable, the same step in PyTorch, at one
# thread count. Usage: bench/model/compare_unet.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
threads="${2:-4}"
python="${PYTHON:-python3}"

echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_unet"
if "$python" -c "import torch, diffusers" 2>/dev/null; then
  echo "== PyTorch, threads $threads"
  "$python" "$root/bench/model/torch_unet_reference.py" "$threads"
else
  echo "== PyTorch or diffusers not installed ($python); set PYTHON to an interpreter that has them"
fi
