#!/usr/bin/env bash
# Runs every benchmark program of the build under wine (prefix from
# WINEPREFIX) and writes build/bench/results.json, machine.json, a table, a
# plot and docs/performance.md. A benchmark never fails the run: a program
# that crashes or reports nothing leaves its figures out, and says so.
set -uo pipefail
BUILD="$1"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
OUT="$BUILD/bench"
mkdir -p "$OUT"
lines="$OUT/figures.txt"
: >"$lines"
export WINEDEBUG="${WINEDEBUG:--all}"

for exe in "$BUILD"/bin/bench_*.exe; do
  [ -e "$exe" ] || continue
  name="$(basename "$exe" .exe)"
  echo "bench: $name" >&2
  # Through a file, not a pipe: wine's helper processes may inherit a pipe
  # and hold it open long after the program ended.
  raw="$OUT/$name.out"
  (cd "$BUILD/bin" && wine "$exe" >"$raw" 2>"$OUT/$name.err" </dev/null)
  rc=$?
  tr -d '\r' <"$raw" | grep '^FIGURE ' | sed 's/^FIGURE //' >>"$lines"
  tr -d '\r' <"$raw" | grep '^NOTE ' | sed "s/^NOTE /bench: $name: /" >&2
  [ "$rc" -eq 0 ] || echo "bench: $name ended with $rc; its remaining figures are missing" >&2
done
# Figures that are timed from the Linux side, one JSON object a line.
if [ -x "$ROOT/bench/startup.sh" ]; then
  bash "$ROOT/bench/startup.sh" "$BUILD" >>"$lines" || true
fi

# Whole runs of real programs with and without the module.
if [ -f "$ROOT/bench/compat/run.sh" ]; then
  bash "$ROOT/bench/compat/run.sh" "$BUILD" >>"$lines" || true
fi

python3 "$ROOT/bench/report.py" "$lines" "$OUT" "$ROOT/docs/performance.md" "$BUILD/bin/qorn.dll" || true
exit 0
