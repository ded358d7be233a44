#!/usr/bin/env bash
# Installs what is missing (Debian packages; the pinned real-client Python packages in a venv under
# .deps), checks the formatting and that no include points up the building order
# (scripts/layers.txt), builds what it runs (project code under AddressSanitizer and
# UndefinedBehaviorSanitizer, warnings as errors; no slow tests and no benchmarks, which
# scripts/test_slow.sh and the release build compile) and runs every fast test, the CPU-kernel tests
# (label ggml) and the ThreadSanitizer variants of the multi-threaded tests (same build tree, ggml
# built once), then names the skipped ones; then
# builds the fuzzers with clang and runs each for a few seconds (TAVRIN_FUZZ_SECONDS, default 5;
# 0 skips them).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# The wall time of each phase, printed as it ends (the figures of the README's test section).
phase_start=$SECONDS
phase_done() {
  echo "[time] $1: $((SECONDS - phase_start)) s"
  phase_start=$SECONDS
}
bash "$root/scripts/install_deps.sh"
bash "$root/scripts/check_format.sh"
python3 "$root/scripts/check_layers.py"
build="${TAVRIN_TEST_BUILD_DIR:-$root/build/test}"
client_python="$(bash "$root/scripts/setup_test_clients.sh")"
phase_done "dependencies and checks"
bash "$root/scripts/build.sh" "$build" -DTAVRIN_SANITIZE=address,undefined -DTAVRIN_TSAN_VARIANTS=ON \
  -DTAVRIN_BUILD_BENCH=OFF -DTAVRIN_BUILD_SLOW_TESTS=OFF -DTAVRIN_WERROR=ON \
  ${client_python:+-DTAVRIN_CLIENT_PYTHON="$client_python"}
phase_done "build"
bash "$root/scripts/run_ctest.sh" "$build" -L 'fast|tsan|ggml' -j "${TAVRIN_JOBS:-$(nproc)}"
phase_done "tests"

fuzz_seconds="${TAVRIN_FUZZ_SECONDS:-5}"
if [ "$fuzz_seconds" != "0" ]; then
  TAVRIN_FUZZ_BUILD_DIR="${TAVRIN_FUZZ_BUILD_DIR:-$(dirname "$build")/fuzz}" \
    bash "$root/scripts/fuzz.sh" --seconds "$fuzz_seconds"
  phase_done "fuzzers"
fi
echo "[time] total: $SECONDS s"
