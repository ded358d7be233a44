#!/usr/bin/env bash
# Runs bench_ltxav (the two text connectors at the released widths over 1024 tokens, and one call
# of the released widths cut to 2 blocks on 512 x 768 x 25 frames with 1 s of audio; F16 and Q8_0,
# each with the F32 and the BF16 product) and, when PyTorch and diffusers are importable, the same
# work of diffusers' LTX2TextConnectors and LTX2VideoTransformer3DModel(num_layers=2) in float32 and
# bfloat16, at one thread count; every configuration in a process of its own so that each peak
# resident size is its own, the configurations interleaved round by round.
# Usage: bench/model/compare_ltxav.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
#        [what: connectors, step or both (default both)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"
what="${4:-both}"
case "$what" in
  both) parts="connectors step" ;;
  *) parts="$what" ;;
esac

for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for part in $parts; do
    compare_load
    bench="BM_LTXAVStep"
    [ "$part" = connectors ] && bench="BM_LTXAVConnectors"
    for type in 0 1; do
      for product in f32 bf16; do
        echo "== tavrin (ggml CPU backend), $part, threads $threads, $product product"
        TAVRIN_BENCH_CPU_PRODUCT="$product" TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_ltxav" \
          --benchmark_filter="$bench/$type/" --benchmark_counters_tabular=true
      done
    done
    for dtype in float32 bfloat16; do
      compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_ltxav_reference.py" "$part" \
        "$threads" "$dtype" 2
    done
  done
done
