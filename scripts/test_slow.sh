#!/usr/bin/env bash
# Builds and runs the slow-labelled tests (references at published sizes, whole images against
# PyTorch) and compiles the benchmarks, in the test command's build tree (build/test, sanitizers as
# there), so the engine libraries it already built are reused. The references come from
# TAVRIN_REFMODELS (default /tmp/tavrin-models, made by tools/models/) and from PyTorch through
# TAVRIN_PYTHON; a test whose inputs are missing reports itself skipped, and the summary names them.
#
# Usage: scripts/test_slow.sh [ctest arguments...]   (e.g. -R Flux)
# Environment: TAVRIN_TEST_BUILD_DIR (default build/test), TAVRIN_JOBS (build and test jobs).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${TAVRIN_TEST_BUILD_DIR:-$root/build/test}"
bash "$root/scripts/build.sh" "$build" -DTAVRIN_SANITIZE=address,undefined -DTAVRIN_TSAN_VARIANTS=ON \
  -DTAVRIN_BUILD_BENCH=ON -DTAVRIN_BUILD_SLOW_TESTS=ON -DTAVRIN_WERROR=ON
bash "$root/scripts/run_ctest.sh" "$build" -L slow -j "${TAVRIN_JOBS:-$(nproc)}" "$@"
