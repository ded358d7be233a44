#!/usr/bin/env bash
# Makes the Python interpreter of the real-client check (tests/server/real_clients.py): a virtual
# environment outside the tracked tree holding the official `openai` package, `webuiapi` and
# Pillow at the versions and SHA-256 hashes of tests/server/client_requirements.txt (pip refuses
# any file whose hash differs). Prints the interpreter's path; prints nothing and exits 0 when no
# such environment can be made here (no venv module, no network, another Python than the pins'),
# so the check reports itself skipped instead of failing the build.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
deps="${TAVRIN_DEPS_DIR:-$root/.deps}"
env="$deps/client-venv"
requirements="$root/tests/server/client_requirements.txt"
stamp="$env/.requirements.sha256"
want="$(sha256sum "$requirements" | cut -d' ' -f1)"

if [ -x "$env/bin/python" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$want" ]; then
  echo "$env/bin/python"
  exit 0
fi
rm -rf "$env"
if ! python3 -m venv "$env" >&2; then
  echo "[clients] no venv module; the real-client check will be skipped" >&2
  rm -rf "$env"
  exit 0
fi
if ! "$env/bin/python" -m pip install --quiet --disable-pip-version-check --no-deps \
    --only-binary=:all: --require-hashes -r "$requirements" >&2; then
  echo "[clients] could not install the pinned client packages; the real-client check will be skipped" >&2
  rm -rf "$env"
  exit 0
fi
echo "$want" > "$stamp"
echo "$env/bin/python"
