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

# Each architecture's build: the 32-bit one in BUILD, the 64-bit one (when
# there is one) in BUILD/x64. Every figure line is tagged with its
# architecture, so the report sets them side by side.
run_arch() {
  local arch="$1" build="$2" exe name raw rc
  local run=(wine)
  # The ARM64 build through Wine for arm64 under qemu-user, in a prefix of
  # its own (an arm64 one: the amd64 wineserver serves none), each program
  # bounded in time. Its absolute times are the emulator's: the report shows
  # its ratios only.
  if [ "$arch" = arm64 ]; then
    run=(timeout 900 "$ROOT/tools/wine-run-arm64" "$(BUILD="$BUILD"; . "$ROOT/tools/arm64/rig.sh"; arm64_wine)")
  fi
  for exe in "$build"/bin/bench_*.exe; do
    [ -e "$exe" ] || continue
    name="$(basename "$exe" .exe)"
    echo "bench: $arch $name" >&2
    # Through a file, not a pipe: wine's helper processes may inherit a pipe
    # and hold it open long after the program ended.
    raw="$OUT/$arch-$name.out"
    (cd "$build/bin" && "${run[@]}" "$exe" >"$raw" 2>"$OUT/$arch-$name.err" </dev/null)
    rc=$?
    tr -d '\r' <"$raw" | grep '^FIGURE ' | sed "s/^FIGURE {/{\"arch\": \"$arch\", /" >>"$lines"
    tr -d '\r' <"$raw" | grep '^NOTE ' | sed "s/^NOTE /bench: $arch $name: /" >&2
    [ "$rc" -eq 0 ] || echo "bench: $arch $name ended with $rc; its remaining figures are missing" >&2
  done
}
run_arch x86 "$BUILD"
[ -d "$BUILD/x64/bin" ] && run_arch x64 "$BUILD/x64"
if [ -x "$BUILD/arm64/bin/bench_checksum.exe" ] && [ -z "${QORN_BENCH_NO_ARM64:-}" ]; then
  arm64_prefix="$BUILD/arm64/benchprefix"
  (BUILD="$BUILD" ROOT="$ROOT"; . "$ROOT/tools/arm64/rig.sh"; arm64_fresh_prefix "$arm64_prefix")
  WINEPREFIX="$arm64_prefix" run_arch arm64 "$BUILD/arm64"
  (BUILD="$BUILD" ROOT="$ROOT"; . "$ROOT/tools/arm64/rig.sh"; arm64_stop_prefix "$arm64_prefix")
fi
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
