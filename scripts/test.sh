#!/usr/bin/env bash
# Installs what is missing, builds everything (project code under AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs every fast test, and the ThreadSanitizer variants of
# the multi-threaded tests (same build tree, ggml built once).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install_deps.sh"
build="${TAVRIN_TEST_BUILD_DIR:-$root/build/test}"
bash "$root/scripts/build.sh" "$build" -DTAVRIN_SANITIZE=address,undefined -DTAVRIN_TSAN_VARIANTS=ON \
  -DTAVRIN_BUILD_BENCH=ON
cd "$build"
ctest --output-on-failure -L 'fast|tsan' -j "${TAVRIN_JOBS:-$(nproc)}"
