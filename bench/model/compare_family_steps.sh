#!/usr/bin/env bash
# One denoising call per network family at the published widths cut to a few blocks (the step
# benchmarks of each family), side by side: ours with F16 weights and with Q8_0 weights on the
# default settings, ours with the same Q8_0 weights on ggml's product (TAVRIN_BENCH_LINEAR=ggml:
# every linear layer through ggml's mul_mat, its activations quantised to Q8_0 blocks), PyTorch
# float32 (the family's torch_*_reference.py) and OpenVINO float32 (openvino_family_step.py: the
# same diffusers network converted whole; "does not convert" where its converter fails). PyTorch
# bfloat16 is timed only with TAVRIN_BENCH_BF16=1 (meaningful only where the CPU has BF16
# arithmetic: AMX or AVX-512 BF16). Every configuration runs in a process of its own, one timed
# call after a warm-up on each side; the configurations are interleaved round by round and
# bench/common/family_steps_table.py prints the medians over the rounds and the ratios.
#   Usage: bench/model/compare_family_steps.sh [build dir (default build/release)] [threads (default 8)]
#          [rounds (default 3)] [families (default all: flux chroma flux3 sd3 qwen_image z_image wan ltx2 hunyuan)]
# OpenVINO runs for the families of TAVRIN_BENCH_OPENVINO_FAMILIES (default "sd3": converting
# a float32 network of more than about a billion weights, Wan 1.3B's, holds the torch module, the
# traced graph and OpenVINO's copy at once and was killed for memory on a 24 GiB machine shared with
# other work; name more families where the memory is there); TAVRIN_BENCH_OPENVINO=0 leaves it out
# altogether. TAVRIN_BENCH_TORCH=0 leaves PyTorch out. TAVRIN_BENCH_CPUS (a taskset list, e.g.
# "0-7") pins every process, ours and the peers alike, to those cores; each process's affinity is
# printed beside its figure either way, so a log shows that both sides saw the same cores. The log goes
# to standard output; its "@@ family column ms" lines are what the table reads:
#   bench/model/compare_family_steps.sh build/release 8 3 | tee /tmp/steps.log
#   python3 bench/common/family_steps_table.py /tmp/steps.log
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "${1:-}" "${2:-8}"
rounds="${3:-3}"
families="${4:-flux chroma flux3 sd3 qwen_image z_image wan ltx2 hunyuan}"
out="$(mktemp -d /tmp/tavrin-family-steps.XXXXXX)"
pin=()
if [ -n "${TAVRIN_BENCH_CPUS:-}" ]; then
  pin=(taskset -c "$TAVRIN_BENCH_CPUS")
fi
# The cores a process started the way the configurations are started may run on.
cores() {
  "${pin[@]}" "$python" -c 'import os; c = sorted(os.sched_getaffinity(0)); print(f"{len(c)} cores {c[0]}-{c[-1]}" if c == list(range(c[0], c[-1] + 1)) else f"{len(c)} cores {c}")'
}
trap 'rm -rf "$out"' EXIT

# family -> "binary filter-without-type-argument torch-script torch-args..."
ours_bin() {
  case "$1" in
    flux | chroma | flux3) echo bench_flux ;;
    sd3) echo bench_mmdit ;;
    qwen_image) echo bench_qwen_image ;;
    z_image) echo bench_z_image ;;
    wan) echo bench_wan ;;
    ltx2) echo bench_ltxav ;;
    hunyuan) echo bench_hunyuan ;;
  esac
}
# The benchmark filter for the family and the weights' type argument (0 F16, 1 Q8_0).
ours_filter() {
  case "$1" in
    flux) echo "BM_FluxStep/$2/" ;;
    chroma) echo "BM_ChromaStep/$2/" ;;
    flux3) echo "BM_Flux3Step/$2/" ;;
    sd3) echo "BM_SD3Step/$2/" ;;
    qwen_image) echo "BM_QwenImageStep/$2/" ;;
    z_image) echo "BM_ZImageStep/$2/" ;;
    wan) echo "BM_WanStep/$2/0/" ;;
    ltx2) echo "BM_LTXAVStep/$2/" ;;
    hunyuan) echo "BM_HunyuanStep/$2/" ;;
  esac
}
# The PyTorch reference's command line (threads, one timed call after a warm-up) for a dtype.
torch_args() {
  local m="$root/bench/model" dtype="$2"
  case "$1" in
    flux) echo "$m/torch_flux_reference.py $threads $dtype 1 step" ;;
    chroma) echo "$m/torch_flux_reference.py $threads $dtype 1 chroma_step" ;;
    flux3) echo "$m/torch_flux_reference.py $threads $dtype 1 flux3" ;;
    sd3) echo "$m/torch_mmdit_reference.py $threads 1 step" ;;
    qwen_image) echo "$m/torch_qwen_image_reference.py $threads $dtype 1" ;;
    z_image) echo "$m/torch_z_image_reference.py $threads $dtype 1" ;;
    wan) echo "$m/torch_wan_reference.py $threads $dtype 1 1.3b" ;;
    ltx2) echo "$m/torch_ltxav_reference.py step $threads $dtype 1" ;;
    hunyuan) echo "$m/torch_hunyuan_reference.py $threads $dtype 1" ;;
  esac
}

# ours FAMILY COLUMN TYPE-ARG [env...]: one benchmark process; prints its log and the "@@" line.
ours() {
  local family="$1" column="$2" arg="$3"
  shift 3
  local json="$out/ours.json"
  rm -f "$json"
  echo "== tavrin $family $column, threads $threads, $(cores)"
  "${pin[@]}" env "$@" TAVRIN_BENCH_BLOCK_PROFILE=off TAVRIN_BENCH_THREADS="$threads" "$build/bin/$(ours_bin "$family")" \
    --benchmark_filter="$(ours_filter "$family" "$arg")" --benchmark_out="$json" --benchmark_out_format=json 2>&1 |
    grep -v '^\*\*\*' || true
  python3 - "$json" "$family" "$column" <<'PY' || echo "@@ $family $column failed"
import json, sys
runs = [b for b in json.load(open(sys.argv[1]))["benchmarks"] if "error_message" not in b]
print(f"@@ {sys.argv[2]} {sys.argv[3]} {runs[0]['real_time']:.1f}" if runs else f"@@ {sys.argv[2]} {sys.argv[3]} failed")
PY
}

# peer FAMILY COLUMN COMMAND...: a reference process; its "threads N: [best [call]] X ms" figure.
peer() {
  local family="$1" column="$2"
  shift 2
  echo "== $column $family, threads $threads, $(cores)"
  "${pin[@]}" "$@" >"$out/peer.log" 2>&1 || true
  grep -v -i "warning" "$out/peer.log" | tail -n 3
  python3 - "$out/peer.log" "$family" "$column" <<'PY'
import re, sys
text = open(sys.argv[1]).read()
m = re.findall(r"threads \d+:\s*(?:best (?:call )?)?([\d.]+) ms", text)
bad = "does not convert" in text
print(f"@@ {sys.argv[2]} {sys.argv[3]} {float(m[-1]):.1f}" if m else
      f"@@ {sys.argv[2]} {sys.argv[3]} {'unconverted' if bad else 'failed'}")
PY
}

echo "== threads $threads, ISA: $(grep -o -w -E 'avx512f|avx512_bf16|avx512_vnni|amx_tile|avx2|fma|avx_vnni' /proc/cpuinfo | sort -u | tr '\n' ' ')"
echo "== CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2-)"
for round in $(seq 1 "$rounds"); do
  echo "== round $round"
  for family in $families; do
    compare_load
    ours "$family" ours_f16 0
    ours "$family" ours_q8 1
    ours "$family" ggml_q8 1 TAVRIN_BENCH_LINEAR=ggml
    if [ "${TAVRIN_BENCH_TORCH:-1}" != 0 ] && "$python" -c "import torch, diffusers" 2>/dev/null; then
      # shellcheck disable=SC2046
      peer "$family" torch_f32 "$python" $(torch_args "$family" float32)
      if [ "${TAVRIN_BENCH_BF16:-0}" = 1 ] && [ "$family" != sd3 ]; then
        # shellcheck disable=SC2046
        peer "$family" torch_bf16 "$python" $(torch_args "$family" bfloat16)
      fi
    fi
    if [ "${TAVRIN_BENCH_OPENVINO:-1}" != 0 ] && [[ " ${TAVRIN_BENCH_OPENVINO_FAMILIES:-sd3} " == *" $family "* ]] &&
      "$python" -c "import openvino, torch, diffusers" 2>/dev/null; then
      peer "$family" openvino_f32 "$python" "$root/bench/model/openvino_family_step.py" "$family" "$threads" 1
    fi
  done
done
compare_load
