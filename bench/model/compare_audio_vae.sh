#!/usr/bin/env bash
# Runs bench_audio_vae and, when PyTorch and diffusers are importable, the same work in diffusers
# (float32), in interleaved rounds at one thread count: tavrin, PyTorch, tavrin, PyTorch, ... Each
# case runs in a process of its own on both sides, so the peak resident memory printed is the
# case's. Each side reports its best repetition; the machine's load is printed before every round.
# CASES (a space-separated subset of the case names, e.g. "LTXDecode10s LTXDecodeBWE10s") narrows
# the run. Usage:
#   bench/model/compare_audio_vae.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 2)]
# TAVRIN_BENCH_ISA=avx2 narrows the program's own kernels to AVX2.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-2}"

cases=(MiniMaxH3Decode10s:minimax_h3.decode MiniMaxH3Encode10s:minimax_h3.encode LTXDecode10s:ltx.decode
  LTXDecodeBWE10s:ltx.decode_bwe)
for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds"
  for c in "${cases[@]}"; do
    ours="${c%%:*}"
    peer="${c##*:}"
    if [ -n "${CASES:-}" ] && [[ " $CASES " != *" $ours "* ]]; then
      continue
    fi
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads"
    TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_audio_vae" --benchmark_filter="BM_${ours}/" \
      --benchmark_repetitions=3 --benchmark_report_aggregates_only=true --benchmark_counters_tabular=true 2>&1 |
      grep -E "Benchmark|min|^-|instruction"
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_audio_vae_reference.py" "$peer" \
      "$threads" 2
  done
done
