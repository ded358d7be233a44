#!/usr/bin/env bash
# Runs bench_unet and, when PyTorch and diffusers are importable, the same step in PyTorch, at one
# thread count. Usage: bench/model/compare_unet.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"

echo "== tavrin (ggml CPU backend), threads $threads"
TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_unet"
compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_unet_reference.py" "$threads"
