#!/usr/bin/env bash
# Runs the autoencoder decode benchmark and, when PyTorch with diffusers is importable, the same
# decode in PyTorch, at one thread count.
# Usage: bench/model/compare_vae.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"

echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter=Sd1Decode --benchmark_counters_tabular=true
compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_vae_reference.py" "$threads"
