#!/usr/bin/env bash
# Runs bench_video (Wan2.1-T2V-1.3B text-to-video through generate_video: 320 x 512, 17 frames, 10
# steps) with the F32 and the BF16 product and, when PyTorch and diffusers are importable,
# WanPipeline on the same files in float32 (bfloat16 too with TAVRIN_BENCH_BF16=1), at one thread
# count, each in its own process, interleaved round by round (ours F32, PyTorch, ours BF16, ...),
# each figure with the load average. TAVRIN_BENCH_PRODUCTS (default "f32 bf16") lists our products.
# TAVRIN_BENCH_MODEL=ltxav runs the LTX-2 audio-video case instead (512 x 768, 25 frames at 24 fps
# with about 1 s of audio, the transformer at its released widths cut to 2 blocks) beside
# LTX2Pipeline on the same weights.
# Usage: bench/model/compare_video.sh [build dir (default build/release)] [threads (default 4)] [rounds (default 1)]
# The files: python bench/model/torch_video_reference.py make ($TAVRIN_REFMODELS/full/wan_video), or
# make-ltxav ($TAVRIN_REFMODELS/full/ltxav_video).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${3:-1}"
products="${TAVRIN_BENCH_PRODUCTS:-f32 bf16}"
peer=()
if [ "${TAVRIN_BENCH_MODEL:-wan}" = ltxav ]; then
  peer=(ltxav)
fi

for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds"
  first=1
  for product in $products; do
    compare_load
    echo "== tavrin (ggml CPU backend), threads $threads, $product product"
    TAVRIN_BENCH_CPU_PRODUCT="$product" TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_video"
    if [ "$first" = 1 ]; then
      first=0
      compare_load
      compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_video_reference.py" "${peer[@]}" "$threads" float32
    fi
  done
  if [ "${TAVRIN_BENCH_BF16:-0}" = 1 ]; then
    compare_load
    compare_reference "torch,diffusers" "PyTorch bfloat16" "$root/bench/model/torch_video_reference.py" "${peer[@]}" "$threads" bfloat16
  fi
done
compare_load
