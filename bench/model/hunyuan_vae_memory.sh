#!/usr/bin/env bash
# Peak resident memory of the Hunyuan Video 1.5 decoder at its real widths (BM_HunyuanDecode17x256:
# 5 latent frames of 16x16 to 17 frames of 256x256, random F16 weights), whole (side 0) and in
# stateful temporal tiles of N latent frames (side N), each decode in a process of its own so that
# each peak is its own, in TAVRIN_BENCH_ROUNDS (default 3) interleaved rounds of the sides in
# TAVRIN_BENCH_SIDES (default "0 1 4"; 4 is the default tile length): every round's figures, then
# the median of each side beside the load average, the thread count and the instruction family.
# Usage: bench/model/hunyuan_vae_memory.sh [build dir (default build/release)] [threads (default 4)]
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../common/compare.sh"
compare_args "$@"
rounds="${TAVRIN_BENCH_ROUNDS:-3}"
sides="${TAVRIN_BENCH_SIDES:-0 1 4}"
isa="${TAVRIN_BENCH_ISA:-the widest the processor runs}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

# run SIDE ROUND: one decode (0 whole, 1 tiled) in its own process, its JSON kept.
run() {
  TAVRIN_BENCH_THREADS="$threads" "$build/bin/bench_model" --benchmark_filter="HunyuanDecode17x256/$1/" \
    --benchmark_format=json >"$out/$1.$2.json"
}

for round in $(seq 1 "$rounds"); do
  echo "== round $round of $rounds"
  for side in $sides; do
    compare_load
    run "$side" "$round"
  done
done
compare_load
"$python" - "$out" "$rounds" "$threads" "$isa" $sides <<'PY'
import json, statistics, sys
out, rounds, threads, isa = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
sides = [int(s) for s in sys.argv[5:]]
names = {s: "whole" if s == 0 else f"tiles of {s} latent frames" for s in sides}
medians = {}
for side in sides:
    peaks, times = [], []
    for r in range(1, rounds + 1):
        with open(f"{out}/{side}.{r}.json") as f:
            b = json.load(f)["benchmarks"][0]
        if b.get("error_occurred"):
            sys.exit(f"{names[side]}, round {r}: {b.get('error_message')}")
        peaks.append(b["peak_RSS_MiB"])
        times.append(b["real_time"] / 1000.0)
    medians[side] = statistics.median(peaks)
    print(f"{names[side]:>24}: peak RSS MiB {', '.join(f'{p:.0f}' for p in peaks)} (median {medians[side]:.0f}); "
          f"seconds {', '.join(f'{t:.1f}' for t in times)} (median {statistics.median(times):.1f})")
ratios = ", ".join(f"{names[s]} {medians[s] / medians[0]:.2f}" for s in sides if s != 0 and 0 in medians)
print(f"threads {threads}, ISA {isa}; peak / whole: {ratios}")
PY
