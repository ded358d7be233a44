#!/usr/bin/env bash
# Installs what is missing, builds the release configuration and runs the server with the
# arguments given (see the README for the options).
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
bash "$root/scripts/install_deps.sh"
build="$root/build/release"
# Only the target the server needs: the folder's tests and benchmarks stay configured as they are.
TAVRIN_BUILD_TARGET=tavrin_serve bash "$root/scripts/build.sh" "$build"
if [ -x "$build/bin/tavrin-server" ]; then
  exec "$build/bin/tavrin-server" "$@"
fi
echo "[serve] built the engine libraries in $build; the HTTP server is not part of this build yet"
