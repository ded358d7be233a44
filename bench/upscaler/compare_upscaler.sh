#!/usr/bin/env bash
# Runs bench_upscaler and, when PyTorch and spandrel are importable, the same work in PyTorch, at
# one thread count. Usage: bench/upscaler/compare_upscaler.sh [build dir (default build/release)] [threads (default 4)]
# TAVRIN_BENCH_MODEL=ltx compares the LTX latent upsampler instead (bench_ltx_upsampler beside
# diffusers' LTX2LatentUpsamplerModel in float32) in TAVRIN_BENCH_ROUNDS interleaved rounds (default
# 1), with the load average beside each run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
build="${1:-$root/build/release}"
threads="${2:-4}"
python="${PYTHON:-python3}"

if [ "${TAVRIN_BENCH_MODEL:-}" = "ltx" ]; then
  source "$root/bench/common/compare.sh"
  for round in $(seq 1 "${TAVRIN_BENCH_ROUNDS:-1}"); do
    echo "== round $round"
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_ltx_upsampler" --benchmark_counters_tabular=true
    compare_load
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/upscaler/torch_ltx_upsampler_reference.py" "$threads"
  done
  compare_load
  exit 0
fi

echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_upscaler" --benchmark_counters_tabular=true
if "$python" -c "import torch, spandrel" 2>/dev/null; then
  echo "== PyTorch float32 (spandrel), threads $threads"
  "$python" "$root/bench/upscaler/torch_upscaler_reference.py" "$threads"
else
  echo "== PyTorch or spandrel not installed ($python); set PYTHON to an interpreter that has them"
fi
