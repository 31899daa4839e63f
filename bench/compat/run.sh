#!/usr/bin/env bash
# Whole runs of real programs bound to qorn.dll against the same programs as
# shipped (the compatibility suite's copies), timed from Linux: the two runs
# of each pair follow each other, pairs alternate which goes first, and the
# figure is the median of the pairs' ratios. Prints one JSON figure a line,
# in the form of bench/harness.h, for bench/run.sh.
#
#   run.sh BUILD [PAIRS]     needs WINEPREFIX; PAIRS defaults to 12
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
PAIRS="${2:-12}"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
# shellcheck source=../../tests/compat/programs.sh
. "$ROOT/tests/compat/programs.sh"
WORK="$BUILD/bench/compat"
rm -rf "$WORK"
mkdir -p "$WORK/data"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

note() { echo "bench: compat: $*" >&2; }

programs=()
if compat_7za_verified 2>/dev/null && compat_prepare "$WORK" 7za "$(compat_7za_ia32)"; then
  programs+=(7za)
else
  note "7za.exe missing or refused, its figure is left out (./dev setup compat)"
fi
if [ -f "$BUILD/x64/bin/qorn.dll" ] && compat_7za_verified x64 2>/dev/null &&
  compat_prepare "$WORK" 7za-x64 "$(compat_7za_x64)" "$BUILD/x64/bin/qorn.dll"; then
  programs+=(7za-x64)
fi
for name in cmd cscript reg xcopy; do
  source="$(compat_wine_program "$name")"
  if [ -n "$source" ] && compat_prepare "$WORK" "$name" "$source"; then
    programs+=("$name")
  else
    note "$name.exe not bound, its figure is left out"
  fi
done

# What each program does in one timed run, from WORK/data.
python3 - "$WORK/data/tree" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(16)
for i in range(30):
    sub = os.path.join(root, ["a", "b", "a/c"][i % 3])
    os.makedirs(sub, exist_ok=True)
    with open(os.path.join(sub, "f%02d.bin" % i), "wb") as f:
        f.write(bytes(rnd.getrandbits(8) for _ in range(rnd.choice([10, 5000, 40000]))))
PY
cp "$ROOT"/tests/compat/scripts/* "$WORK/data/"
command_of() {
  case "$1" in
    7za | 7za-x64) echo "a -mx=5 -mmt=2 -y out.7z tree" ;;
    cmd) echo "/c shell.cmd one two" ;;
    cscript) echo "//nologo com_objects.vbs result.txt" ;;
    reg) echo "query HKCU\\Software /s" ;;
    xcopy) echo "tree copy /e /i /y /q" ;;
  esac
}
describe() {
  case "$1" in
    7za) echo "7za compressing 30 files" ;;
    7za-x64) echo "7za (x64) compressing 30 files" ;;
    cmd) echo "cmd running a batch script" ;;
    cscript) echo "cscript creating COM objects" ;;
    reg) echo "reg query /s of HKCU\\Software" ;;
    xcopy) echo "xcopy of 30 files" ;;
  esac
}

# One timed run in milliseconds, output to files.
timed_run() {
  local variant="$1" name="$2" start end
  rm -rf "$WORK/data/out.7z" "$WORK/data/copy" "$WORK/data/made" "$WORK/data/made-vbs"
  start="$(date +%s%N)"
  local exe
  for exe in "$WORK/$variant/$name"/*.exe; do break; done
  (cd "$WORK/data" && COMPAT_WORD=x wine "$exe" $(command_of "$name") \
    >"$WORK/$name.out" 2>&1 </dev/null)
  end="$(date +%s%N)"
  echo "$(( (end - start) / 1000 ))" | awk '{printf "%.3f\n", $1 / 1000}'
}

for name in "${programs[@]}"; do
  note "$name: $PAIRS pairs"
  # One warm-up run of each: the first start of a program pays for the disk cache.
  timed_run plain "$name" >/dev/null
  timed_run bound "$name" >/dev/null
  : >"$WORK/$name.samples"
  for ((i = 0; i < PAIRS; i++)); do
    if ((i % 2 == 0)); then
      p="$(timed_run plain "$name")"
      b="$(timed_run bound "$name")"
    else
      b="$(timed_run bound "$name")"
      p="$(timed_run plain "$name")"
    fi
    echo "$b $p" >>"$WORK/$name.samples"
  done
  python3 - "$name" "$(describe "$name")" "$WORK/$name.samples" <<'PY'
import json, statistics, sys
name, what, path = sys.argv[1:4]
pairs = [tuple(map(float, line.split())) for line in open(path) if line.strip()]
def quantile(values, q):
    v = sorted(values)
    pos = q * (len(v) - 1)
    lo = int(pos)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (pos - lo)
bound = [b for b, _ in pairs]
plain = [p for _, p in pairs]
ratios = [b / p for b, p in pairs if p > 0]
print(json.dumps({
    "figure": 9, "name": "whole run of a real program: " + what, "ratio": round(statistics.median(ratios), 4),
    "target": None, "sense": "at_most", "baseline": "the same program without qorn.dll",
    "unit": "ms", "candidate_median": round(quantile(bound, 0.5), 2),
    "candidate_spread": round(quantile(bound, 0.75) - quantile(bound, 0.25), 2),
    "baseline_median": round(quantile(plain, 0.5), 2),
    "baseline_spread": round(quantile(plain, 0.75) - quantile(plain, 0.25), 2),
    "samples": len(pairs)}))
PY
done
exit 0
