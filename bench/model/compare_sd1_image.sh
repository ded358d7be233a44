#!/usr/bin/env bash
# Runs bench_sd1_image and, when PyTorch and diffusers are importable, the same image in PyTorch
# (float32; bfloat16 too with TAVRIN_BENCH_BF16=1), at one thread count, each in its own process.
# Usage: bench/model/compare_sd1_image.sh [build dir (default build/release)] [threads (default 4)]
# The full-size model comes from tools/models/make_slow_reference.sh ($TAVRIN_REFMODELS/full/sd1).
# TAVRIN_BENCH_PEERS (e.g. "openvino-f32 openvino onnxruntime") runs the image on those runtimes too
# (UNet and decoder there, bench/common/peers.py), TAVRIN_BENCH_ROUNDS (default 1) repeats
# everything in interleaved rounds, each figure with the load average. TAVRIN_BENCH_SAVE_DIR=DIR
# writes every side's first-round image there (tavrin.ppm, torch-float32.png, <peer>.png) and prints
# the PSNR of each against ours (tools/models/psnr.py).
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"

rounds="${TAVRIN_BENCH_ROUNDS:-1}"
save_dir="${TAVRIN_BENCH_SAVE_DIR:-}"
[ -z "$save_dir" ] || mkdir -p "$save_dir"
# The path a side saves its image to in round $1 (empty: not saved).
save_path() {
  [ -n "$save_dir" ] && [ "$1" = 1 ] && echo "$save_dir/$2"
  return 0
}
for round in $(seq 1 "$rounds"); do
  [ "$rounds" = 1 ] || echo "== round $round of $rounds"
  compare_load
  echo "== tavrin (ggml CPU backend), threads $threads"
  TAVRIN_BENCH_SAVE="$(save_path "$round" tavrin.ppm)" TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_sd1_image"
  compare_load
  TAVRIN_BENCH_SAVE="$(save_path "$round" torch-float32.png)" \
    compare_reference "torch,diffusers" "PyTorch" "$root/bench/model/torch_sd1_image_reference.py" "$threads" float32
  if [ "${TAVRIN_BENCH_BF16:-0}" = 1 ]; then
    compare_load
    compare_reference "torch,diffusers" "PyTorch bfloat16" "$root/bench/model/torch_sd1_image_reference.py" "$threads" bfloat16
  fi
  for peer in ${TAVRIN_BENCH_PEERS:-}; do
    compare_load
    TAVRIN_BENCH_SAVE="$(save_path "$round" "$peer.png")" \
      compare_reference "torch,diffusers,transformers" "$peer" "$root/bench/model/torch_sd1_image_reference.py" \
      "$threads" float32 "--runtime=$peer"
  done
done
compare_load
if [ -n "$save_dir" ]; then
  for image in "$save_dir"/*.png; do
    [ -f "$image" ] || continue
    echo "== PSNR of $(basename "$image") against ours: $("$python" "$root/tools/models/psnr.py" "$save_dir/tavrin.ppm" "$image") dB"
  done
fi
