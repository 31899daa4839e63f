#!/usr/bin/env bash
# Builds and runs the native fuzz targets (called by ./dev).
#   run.sh smoke BUILD            every target for a few seconds on its seeds (ctest)
#   run.sh fuzz BUILD SECONDS [TARGET...]
#                                 each target for SECONDS, growing a corpus in
#                                 BUILD/fuzz/corpus/<target>; a crash, leak or
#                                 timeout input is saved beside the seeds in
#                                 corpus/<target>/, where the short run of
#                                 ./dev test replays it until it is fixed.
#                                 Then the lines of src/ that the corpus reaches.
set -euo pipefail
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
JOBS="${JOBS:-$(nproc 2>/dev/null || echo 2)}"
CXX_NATIVE="${QORN_FUZZ_CXX:-clang++-14}"
LLVM_SUFFIX="${QORN_LLVM_SUFFIX:--14}"

configure_and_build() {
  local dir="$1"; shift
  cmake -S "$HERE" -B "$dir" -DCMAKE_CXX_COMPILER="$CXX_NATIVE" "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

cmd_smoke() {
  local build="$1"
  configure_and_build "$build/fuzz"
  (cd "$build/fuzz" && ctest --output-on-failure -j "$JOBS")
}

# One line per target from its libFuzzer log.
summarise() {
  local target="$1" log="$2" rc="$3"
  local runs cov ft corp finding
  runs="$(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | awk '{print $2}' | tail -1)"
  cov="$(grep -oE 'cov: [0-9]+' "$log" | tail -1 | awk '{print $2}')"
  ft="$(grep -oE 'ft: [0-9]+' "$log" | tail -1 | awk '{print $2}')"
  corp="$(grep -oE 'corp: [0-9]+/[0-9]+[a-zA-Z]*' "$log" | tail -1 | awk '{print $2}')"
  finding="none"
  if [ "$rc" -ne 0 ]; then
    finding="$(grep -oE 'Test unit written to .*' "$log" | tail -1 | sed 's/Test unit written to //')"
    finding="FOUND ${finding:-(exit $rc, see $log)}"
  fi
  printf '%-22s runs %-10s edges %-6s features %-7s corpus %-12s finding %s\n' \
    "$target" "${runs:-?}" "${cov:-?}" "${ft:-?}" "${corp:-?}" "$finding"
}

# Line and branch coverage of src/ over every kept input of each target.
coverage_report() {
  local build="$1"; shift
  local cov_dir="$build/fuzz-coverage"
  local profdata="llvm-profdata$LLVM_SUFFIX" llvmcov="llvm-cov$LLVM_SUFFIX"
  if ! command -v "$llvmcov" >/dev/null; then
    echo "fuzz: $llvmcov missing, no coverage figures"
    return 0
  fi
  configure_and_build "$cov_dir" -DQORN_FUZZ_COVERAGE=ON >/dev/null
  local objects=() target
  rm -f "$cov_dir"/*.profraw
  for target in "$@"; do
    LLVM_PROFILE_FILE="$cov_dir/$target.profraw" "$cov_dir/fuzz_$target" -runs=0 \
      "$build/fuzz/corpus/$target" "$HERE/corpus/$target" >/dev/null 2>&1 || true
    objects+=(-object "$cov_dir/fuzz_$target")
  done
  "$profdata" merge -sparse "$cov_dir"/*.profraw -o "$cov_dir/all.profdata"
  echo "coverage of src/ over the kept inputs:"
  "$llvmcov" report "${objects[@]:1}" -instr-profile="$cov_dir/all.profdata" \
    "$(cd "$HERE/../../src" && pwd)" | sed 's|^.*/src/|src/|'
}

# Files of src/ that build natively (no platform header) but no target covers.
untargeted_pure_files() {
  local build="$1" src file
  src="$(cd "$HERE/../../src" && pwd)"
  while IFS= read -r file; do
    file="${file#"$src"/}"
    grep -qxF "$file" "$build/fuzz/sources.txt" && continue
    "$CXX_NATIVE" -std=c++20 -fsyntax-only -I"$src" "$src/$file" 2>/dev/null && echo "  src/$file"
  done < <(find "$src" -name '*.cpp' | sort)
  return 0
}

cmd_fuzz() {
  local build="$1" seconds="${2:-60}"; shift 2 || shift $#
  configure_and_build "$build/fuzz" >/dev/null
  local targets=("$@")
  if [ ${#targets[@]} -eq 0 ]; then
    mapfile -t targets < <(grep -v '^$' "$build/fuzz/targets.txt")
  fi
  mkdir -p "$build/fuzz/logs"
  echo "fuzz: ${#targets[@]} targets, ${seconds} s each, $JOBS at a time"
  local target running=0
  for target in "${targets[@]}"; do
    local exe="$build/fuzz/fuzz_$target"
    [ -x "$exe" ] || { echo "fuzz: no target $target" >&2; exit 2; }
    mkdir -p "$build/fuzz/corpus/$target"
    rm -f "$build/fuzz/logs/$target.rc"
    local dict=()
    [ -f "$HERE/dict/$target.dict" ] && dict=(-dict="$HERE/dict/$target.dict")
    (
      rc=0
      "$exe" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 -use_value_profile=1 \
        "${dict[@]}" -artifact_prefix="$HERE/corpus/$target/" \
        "$build/fuzz/corpus/$target" "$HERE/corpus/$target" \
        >"$build/fuzz/logs/$target.log" 2>&1 || rc=$?
      echo "$rc" >"$build/fuzz/logs/$target.rc"
    ) &
    running=$((running + 1))
    if [ "$running" -ge "$JOBS" ]; then
      wait -n || true
      running=$((running - 1))
    fi
  done
  wait
  local failed=0 rc
  for target in "${targets[@]}"; do
    rc="$(cat "$build/fuzz/logs/$target.rc" 2>/dev/null || echo 1)"
    summarise "$target" "$build/fuzz/logs/$target.log" "$rc"
    [ "$rc" -eq 0 ] || failed=1
  done
  coverage_report "$build" "${targets[@]}"
  echo "pure files of src/ without a fuzz target:"
  untargeted_pure_files "$build"
  return $failed
}

[ $# -ge 2 ] || { echo "usage: run.sh smoke|fuzz BUILD [SECONDS] [TARGET...]" >&2; exit 2; }
sub="$1"; shift
case "$sub" in
  smoke) cmd_smoke "$@" ;;
  fuzz) cmd_fuzz "$@" ;;
  *) echo "run.sh: unknown command $sub" >&2; exit 2 ;;
esac
