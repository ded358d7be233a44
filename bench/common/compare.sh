# Frame shared by the compare_*.sh scripts, sourced after `set -euo pipefail`.
# compare_args [build dir (default build/release)] [threads (default 4)] sets root, build, threads
# and python (PYTHON, else python3).
compare_args() {
  root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
  build="${1:-$root/build/release}"
  threads="${2:-4}"
  python="${PYTHON:-python3}"
}

# compare_reference "MODULES" "LABEL" SCRIPT [ARGS...]: runs a reference script when every module
# of the comma-separated list imports, else says which interpreter lacks them.
compare_reference() {
  local modules="$1" label="$2"
  shift 2
  if "$python" -c "import $modules" 2>/dev/null; then
    echo "== $label, threads $threads"
    "$python" "$@"
  else
    echo "== $modules not importable by $python; set PYTHON to an interpreter that has them"
  fi
}

# The machine's load, to stand beside the figures (benchmarks on a shared machine are noisy): the
# load average counts the whole machine, so the cores named are all of its cores, not the ones a
# taskset leaves the script.
compare_load() {
  echo "== load: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc --all) cores"
}
