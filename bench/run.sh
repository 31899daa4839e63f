#!/usr/bin/env bash
# Runs every benchmark program of the build under wine (prefix from
# WINEPREFIX) and writes build/bench/results.json, a table, a plot and
# docs/performance.md. A benchmark never fails the run.
set -uo pipefail
BUILD="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$BUILD/bench"
mkdir -p "$OUT"
lines="$OUT/figures.txt"
: >"$lines"

for exe in "$BUILD"/bin/bench_*.exe; do
  [ -e "$exe" ] || continue
  echo "bench: $(basename "$exe")" >&2
  (cd "$BUILD/bin" && wine "$exe" "$@" 2>/dev/null) | tr -d '\r' | grep '^FIGURE ' | sed 's/^FIGURE //' >>"$lines" || true
done
# Start-up figures time whole processes from the Linux side.
if [ -x "$ROOT/bench/startup.sh" ]; then
  bash "$ROOT/bench/startup.sh" "$BUILD" >>"$lines" || true
fi

python3 "$ROOT/bench/report.py" "$lines" "$OUT" "$ROOT/docs/performance.md" "$BUILD/bin/qorn.dll"
