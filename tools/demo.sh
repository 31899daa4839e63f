#!/usr/bin/env bash
# The demo: demo.sh BUILD, in the prefix given by WINEPREFIX (x86 and x64).
# Then, when the build has the ARM64 module and the rig is set up, its ARM64
# steps: the ARM64 build's demo driver through Wine for arm64 under qemu, in
# a prefix of its own (BUILD/arm64/demoprefix) made while the first part
# runs. While tests/arm64_not_yet.txt leaves the demo's transcript out on
# ARM64 (the loader's entry points cannot be diverted there yet), the ARM64
# step shows the loads that need diversions without judging them; once the
# transcript passes there, the same step judges them as on x86 and x64.
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
# shellcheck source=arm64/rig.sh
. "$ROOT/tools/arm64/rig.sh"
ARM64_DEMO_PREFIX="$BUILD/arm64/demoprefix"
arm64=""
if [ -f "$BUILD/arm64/bin/qorn_demo.exe" ] && [ -x "$(arm64_wine)" ]; then
  arm64_fresh_prefix "$ARM64_DEMO_PREFIX" >"$BUILD/arm64/demoprefix.log" 2>&1 &
  arm64=$!
  trap 'wait "$arm64" 2>/dev/null; arm64_stop_prefix "$ARM64_DEMO_PREFIX"' EXIT
fi
rc=0
wine "$BUILD/bin/qorn_demo.exe" 2>/dev/null </dev/null | tr -d '\r' || rc=1
[ -n "$arm64" ] || exit $rc
if ! wait "$arm64"; then
  echo "demo: no arm64 prefix for the ARM64 steps" >&2
  cat "$BUILD/arm64/demoprefix.log" >&2
  exit 1
fi
pending=()
grep -qx 'demo.transcript' "$ROOT/tests/arm64_not_yet.txt" && pending=(--diversions-pending)
WINEPREFIX="$ARM64_DEMO_PREFIX" "$(arm64_wine)" "$BUILD/arm64/bin/qorn_demo.exe" --arm64 "${pending[@]}" \
  2>/dev/null </dev/null | tr -d '\r' || rc=1
exit $rc
