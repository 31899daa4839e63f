#!/usr/bin/env bash
# The compatibility suite: real programs that nobody here wrote, bound to
# qorn.dll with qorn-bind, each run as shipped and bound. A case passes when
# both runs give the same standard output, standard error, exit code and
# files, and the loader attached qorn.dll to the bound run only. The filter
# cases show the module at work inside the programs: a blocked DLL the
# program loads is refused and the program takes its own error path; a
# protected system DLL it finds beside itself comes from the system directory.
#
#   run.sh BUILD [full|short]    one line per check; exit 0 only when all hold
#
# Needs WINEPREFIX (./dev compat makes a fresh one) and 7-Zip (and Biome)
# from ./dev setup compat. Every program is an extension process (its own
# name). The ARM64 programs, when the build has the ARM64 module, run through
# Wine for arm64 under qemu in a prefix of their own, made while the other
# cases run.
set -uo pipefail
BUILD="$(cd "$1" && pwd)"
MODE="${2:-full}"
HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/../.." && pwd)"
# shellcheck source=programs.sh
. "$HERE/programs.sh"
# shellcheck source=../../tools/arm64/rig.sh
. "$ROOT/tools/arm64/rig.sh"
WORK="$BUILD/compat/work"
LIST_KEY='HKCU\Software\Dravelin\Tolvane\6.0\plugins\qorn'
rm -rf "$WORK"
mkdir -p "$WORK"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"

# The ARM64 module of the build and the rig that runs it, when both are there.
qorn_for_arm64() { [ -f "$BUILD/arm64/bin/qorn.dll" ] && [ -x "$(arm64_wine)" ] && echo "$BUILD/arm64/bin/qorn.dll"; }
COMPAT_ARM64_PREFIX="$BUILD/arm64/compatprefix"
ARM64_PREFIX_JOB=""
if [ -n "$(qorn_for_arm64)" ]; then
  arm64_fresh_prefix "$COMPAT_ARM64_PREFIX" >"$WORK/arm64-prefix.log" 2>&1 &
  ARM64_PREFIX_JOB=$!
  trap 'wait "$ARM64_PREFIX_JOB" 2>/dev/null; arm64_stop_prefix "$COMPAT_ARM64_PREFIX"' EXIT
fi

checks=0
failed=0
# check NAME STATUS [DETAIL]: one line; STATUS 0 is a pass.
check() {
  checks=$((checks + 1))
  if [ "$2" -eq 0 ]; then
    printf 'ok    %s\n' "$1"
  else
    failed=$((failed + 1))
    printf 'FAIL  %s%s\n' "$1" "${3:+: $3}"
  fi
}

# Registry edits through the prefix's own reg, quietly.
reg_set() { wine reg add "$1" /v "$2" /d "$3" /f >/dev/null 2>&1 </dev/null; }
reg_default() { wine reg add "$1" /ve /d "$2" /f >/dev/null 2>&1 </dev/null; }
reg_drop() { wine reg delete "$1" /v "$2" /f >/dev/null 2>&1 </dev/null || true; }

# The copy of program folder NAME: exe_of VARIANT NAME.
exe_of() { local f; for f in "$WORK/$1/$2"/*.exe; do echo "$f"; return; done; }

attached() { grep -q 'qorn\.dll" at [0-9A-Fa-f]*: native' "$1.trace"; }

# What differs between the plain and the bound run of CASE, empty when nothing.
differences() {
  local c="$WORK/$1" what=""
  cmp -s "$c/plain.rc" "$c/bound.rc" || what+="exit code $(cat "$c/plain.rc") vs $(cat "$c/bound.rc"); "
  cmp -s "$c/plain.txt" "$c/bound.txt" || what+="standard output; "
  cmp -s "$c/plain.err" "$c/bound.err" || what+="standard error; "
  diff -r "$c/plain" "$c/bound" >/dev/null || what+="files written; "
  attached "$c/bound" || what+="qorn.dll not attached to the bound run; "
  attached "$c/plain" && what+="qorn.dll attached to the plain run; "
  printf '%s' "${what%; }"
}

# same CASE PROGRAM SETUP DESCRIPTION -- ARGS...: both copies, each in a
# folder of its own that SETUP (a function, or :) fills alike.
same() {
  local name="$1" program="$2" setup="$3" what="$4" variant dir attempt diff
  shift 5
  # Wine now and then fails to start a program at all (seen once for the
  # plain 64-bit cmd: "Application could not be started"): a pair gets up to
  # three runs, as a ctest case does. A real difference shows in all three.
  for attempt in 1 2 3; do
    for variant in plain bound; do
      dir="$WORK/$name/$variant"
      rm -rf "$dir"
      mkdir -p "$dir"
      "$setup" "$dir"
      "${COMPAT_RUNNER:-compat_run}" "$dir" "$(exe_of "$variant" "$program")" "$WORK/$name/$variant" "$@"
    done
    diff="$(differences "$name")"
    [ -n "$diff" ] || break
    echo "compat: $name differed in run $attempt: $diff" >&2
  done
  check "$name: $what: same output, exit code $(cat "$WORK/$name/plain.rc") and files with and without qorn.dll" \
    "$([ -z "$diff" ] && echo 0 || echo 1)" "$diff"
}

# --- the programs -------------------------------------------------------------
programs=(cmd cscript)
[ "$MODE" = full ] && programs+=(reg wscript xcopy findstr)
prepare_all() {
  local name source
  if compat_7za_verified; then
    compat_prepare "$WORK" 7za "$(compat_7za_ia32)"
    check "bind 7za.exe (7-Zip 21.07, $COMPAT_7ZIP_PACKAGE win/ia32)" $? "$(cat "$WORK/bind-7za.txt")"
  else
    check "7za.exe from $COMPAT_7ZIP_PACKAGE present and as pinned" 1 "run ./dev setup compat"
  fi
  for name in "${programs[@]}"; do
    source="$(compat_wine_program "$name")"
    if [ -z "$source" ]; then
      check "bind $name.exe" 1 "Wine's $name.exe not found"
      continue
    fi
    compat_prepare "$WORK" "$name" "$source"
    check "bind $name.exe (Wine's own, builtin marker cleared)" $? "$(cat "$WORK/bind-$name.txt")"
  done
  # The same programs for x64, with the 64-bit module, when the build has it.
  local module64
  module64="$(qorn_for_x64)"
  if [ -n "$module64" ]; then
    if compat_7za_verified x64; then
      compat_prepare "$WORK" 7za-x64 "$(compat_7za_x64)" "$module64"
      check "bind 7za.exe (7-Zip 21.07, $COMPAT_7ZIP_PACKAGE win/x64)" $? "$(cat "$WORK/bind-7za-x64.txt")"
    else
      check "7za.exe x64 from $COMPAT_7ZIP_PACKAGE present and as pinned" 1 "run ./dev setup compat"
    fi
    source="$(compat_wine_program64 cmd)"
    if [ -n "$source" ]; then
      compat_prepare "$WORK" cmd-x64 "$source" "$module64"
      check "bind Wine's 64-bit cmd.exe (builtin marker cleared)" $? "$(cat "$WORK/bind-cmd-x64.txt")"
    fi
  fi
  # The ARM64 programs, with the ARM64 module, when the build has it.
  local module_arm64
  module_arm64="$(qorn_for_arm64)"
  if [ -n "$module_arm64" ]; then
    if compat_7za_verified arm64; then
      compat_prepare "$WORK" 7za-arm64 "$(compat_7za_arm64)" "$module_arm64"
      check "bind 7za.exe (7-Zip 21.07, $COMPAT_7ZIP_PACKAGE win/arm64)" $? "$(cat "$WORK/bind-7za-arm64.txt")"
    else
      check "7za.exe arm64 from $COMPAT_7ZIP_PACKAGE present and as pinned" 1 "run ./dev setup compat"
    fi
    if compat_biome_verified; then
      compat_prepare "$WORK" biome-arm64 "$(compat_biome)" "$module_arm64"
      check "bind biome.exe (Biome 1.5.3, $COMPAT_BIOME_PACKAGE)" $? "$(cat "$WORK/bind-biome-arm64.txt")"
    else
      check "biome.exe from $COMPAT_BIOME_PACKAGE present and as pinned" 1 "run ./dev setup compat"
    fi
  fi
  # The binder's own verdict on both copies.
  local ok=0 out="$WORK/check.txt" p
  for p in "$WORK"/bound/*/*.exe; do
    (cd "$WORK" && wine "$BUILD/bin/qorn-bind.exe" --check "$p" >"$out" 2>&1 </dev/null) || ok=1
  done
  for p in "$WORK"/plain/*/*.exe; do
    (cd "$WORK" && wine "$BUILD/bin/qorn-bind.exe" --check "$p" >"$out" 2>&1 </dev/null) && ok=1
  done
  check "qorn-bind --check: every bound copy bound, every plain copy not" "$ok"
  local rc=0
  (cd "$WORK" && wine "$BUILD/bin/qorn-bind.exe" --check >"$out" 2>&1 </dev/null) || rc=$?
  check "qorn-bind with too few arguments: exit code 2 and the usage" \
    "$([ "$rc" -eq 2 ] && grep -q '^usage: qorn-bind IN OUT' <(tr -d '\r' <"$out") && echo 0 || echo 1)" \
    "exit code $rc"
  # What it must refuse, from real files: a DLL, and a machine without a module.
  refuses "qorn.dll (a DLL)" "$BUILD/bin/qorn.dll" "a DLL"
  local x64cmd=/usr/lib/x86_64-linux-gnu/wine/x86_64-windows/cmd.exe
  if [ -f "$x64cmd" ] && [ -z "$(qorn_for_x64)" ]; then
    refuses "Wine's 64-bit cmd.exe (no x64 qorn.dll)" "$x64cmd" "x64"
  fi
}

# The x64 module of the build, when there is one.
qorn_for_x64() { [ -f "$BUILD/x64/bin/qorn.dll" ] && echo "$BUILD/x64/bin/qorn.dll"; }

# refuses WHAT FILE WORD: qorn-bind ends 1, says why, and writes nothing.
refuses() {
  local rc=0 out="$WORK/refused.txt"
  rm -f "$WORK/refused.exe"
  (cd "$WORK" && wine "$BUILD/bin/qorn-bind.exe" "$2" refused.exe >"$out" 2>&1 </dev/null) || rc=$?
  local detail=""
  [ "$rc" -eq 1 ] || detail+="exit code $rc; "
  grep -q "refused.*$3" "$out" || detail+="said: $(tr -d '\r' <"$out" | head -n 1); "
  [ -e "$WORK/refused.exe" ] && detail+="wrote a copy; "
  check "qorn-bind refuses $1: exit code 1, '$(tr -d '\r' <"$out" | grep -o 'refused.*' | sed 's/^refused [^:]*: //' | head -n 1)'" \
    "$([ -z "$detail" ] && echo 0 || echo 1)" "${detail%; }"
}

# --- cases ----------------------------------------------------------------------
make_tree() {
  local d="$1/tree"
  mkdir -p "$d/docs/deep/deeper" "$d/bin" "$d/with space"
  # The same tree in every folder: bytes from a fixed seed.
  python3 - "$d" <<'PY'
import os, random, sys
root = sys.argv[1]
rnd = random.Random(16)
for i in range(40):
    sub = ["docs", "docs/deep", "docs/deep/deeper", "bin", "with space"][i % 5]
    size = rnd.choice([0, 1, 100, 4096, 70000, 300000])
    data = bytes(rnd.getrandbits(8) for _ in range(size)) if i % 3 else (b"line %d of text\r\n" % i) * (size // 16 + 1)
    with open(os.path.join(root, sub, "file%02d.%s" % (i, ["txt", "bin", "dat"][i % 3])), "wb") as f:
        f.write(data)
PY
  # Fixed times too: an archive records them.
  find "$d" -exec touch -h -d '2024-01-02 03:04:05' {} +
}
copy_scripts() { cp "$HERE"/scripts/* "$1/"; }
tree_and_scripts() { make_tree "$1"; copy_scripts "$1"; }

# case_7za [FOLDER [ARCH [RUNNER]]]: the 32-bit copy unless told otherwise.
case_7za() {
  local name="${1:-7za}" arch="${2:-x86}" run="${3:-compat_run}"
  [ -f "$WORK/bound/$name/7za.exe" ] || return 0
  local variant dir c="$WORK/$name" ok=0 detail=""
  for variant in plain bound; do
    dir="$c/$variant"
    mkdir -p "$dir"
    make_tree "$dir"
    local exe="$WORK/$variant/$name/7za.exe"
    "$run" "$dir" "$exe" "$c/$variant-a" a -mx=7 -mmt=2 archive.7z tree
    "$run" "$dir" "$exe" "$c/$variant-t" t archive.7z
    "$run" "$dir" "$exe" "$c/$variant-x" x -oout archive.7z
    cat "$c/$variant"-{a,t,x}.txt >"$c/$variant.txt"
    cat "$c/$variant"-{a,t,x}.err >"$c/$variant.err"
    cat "$c/$variant"-{a,t,x}.rc | tr '\n' ' ' >"$c/$variant.rc"
    cat "$c/$variant"-{a,t,x}.trace >"$c/$variant.trace"
    diff -r "$dir/tree" "$dir/out/tree" >/dev/null || { ok=1; detail+="$variant: extracted tree differs; "; }
    grep -q '^Everything is Ok' "$c/$variant-t.txt" || { ok=1; detail+="$variant: test did not pass; "; }
  done
  local diff
  diff="$(differences "$name")"
  [ -z "$diff" ] || { ok=1; detail+="$diff"; }
  check "$name ($arch): compress, test and extract a tree of 40 files (2.1 MB): same output, exit codes $(cat "$c/plain.rc")and archive with and without qorn.dll, extracted bytes equal" \
    "$ok" "$detail"
}

# A DLL 7-Zip loads on demand: Mapi32.dll, to mail the archive (-seml).
# Blocked, the bound copy reports its own error; the plain copy loads it. The
# prefix names no mail client, so the mail itself goes nowhere.
case_7za_blocked() {
  local name="${1:-7za}" arch="${2:-x86}"
  [ -f "$WORK/bound/$name/7za.exe" ] || return 0
  local c="$WORK/$name-blocked" variant
  reg_default 'HKLM\Software\Clients\Mail' "No Mail Client"
  reg_set "$LIST_KEY" Extension "mapi32"
  for variant in plain bound; do
    mkdir -p "$c/$variant"
    make_tree "$c/$variant"
    compat_run "$c/$variant" "$WORK/$variant/$name/7za.exe" "$c/$variant" a -seml mail.7z tree
  done
  reg_drop "$LIST_KEY" Extension
  local ok=0 detail=""
  [ "$(cat "$c/plain.rc")" = 0 ] || { ok=1; detail+="plain run ended with $(cat "$c/plain.rc"); "; }
  grep -qi 'mapi32\.dll" at' "$c/plain.trace" || { ok=1; detail+="plain run did not load Mapi32.dll; "; }
  [ "$(cat "$c/bound.rc")" = 2 ] || { ok=1; detail+="bound run ended with $(cat "$c/bound.rc"), not 2; "; }
  grep -q 'cannot load Mapi32.dll' "$c/bound.txt" "$c/bound.err" ||
    { ok=1; detail+="bound run did not report 'cannot load Mapi32.dll'; "; }
  grep -qi 'mapi32\.dll" at' "$c/bound.trace" && { ok=1; detail+="bound run loaded Mapi32.dll; "; }
  check "$name ($arch) -seml with mapi32 blocked: plain copy loads Mapi32.dll and ends 0; bound copy is refused it and ends 2 with 'cannot load Mapi32.dll'" \
    "$ok" "${detail%; }"
}

case_cmd() {
  same cmd cmd copy_scripts "cmd /c shell.cmd (variables, loops, subroutines, files, find, exit /b 3)" -- \
    /c shell.cmd first second
  [ -d "$WORK/bound/cmd-x64" ] || return 0
  same cmd-x64 cmd-x64 copy_scripts "64-bit cmd /c shell.cmd" -- /c shell.cmd first second
}

case_reg() {
  local c="$WORK/reg" variant key='HKCU\Software\QornCompat'
  for variant in plain bound; do
    mkdir -p "$c/$variant"
    local exe="$WORK/$variant/reg/reg.exe" step
    compat_run "$c/$variant" "$exe" "$c/$variant-1" add "$key\\Sub" /v Text /d "a value" /f
    compat_run "$c/$variant" "$exe" "$c/$variant-2" add "$key" /v Count /t REG_DWORD /d 42 /f
    compat_run "$c/$variant" "$exe" "$c/$variant-3" query "$key" /s
    compat_run "$c/$variant" "$exe" "$c/$variant-4" export "$key" saved.reg /y
    compat_run "$c/$variant" "$exe" "$c/$variant-5" delete "$key" /f
    compat_run "$c/$variant" "$exe" "$c/$variant-6" query "$key"
    : >"$c/$variant.txt"; : >"$c/$variant.err"; : >"$c/$variant.rc"; : >"$c/$variant.trace"
    for step in 1 2 3 4 5 6; do
      cat "$c/$variant-$step.txt" >>"$c/$variant.txt"
      cat "$c/$variant-$step.err" >>"$c/$variant.err"
      printf '%s ' "$(cat "$c/$variant-$step.rc")" >>"$c/$variant.rc"
      cat "$c/$variant-$step.trace" >>"$c/$variant.trace"
    done
  done
  local diff
  diff="$(differences reg)"
  check "reg: add, query /s, export, delete, query a missing key: same output, exit codes $(cat "$c/plain.rc")and exported file with and without qorn.dll" \
    "$([ -z "$diff" ] && echo 0 || echo 1)" "$diff"
}

case_cscript() {
  COMPAT_WORD=lantern same cscript-vbs cscript copy_scripts \
    "cscript com_objects.vbs (FileSystemObject, Dictionary, WScript.Shell)" -- //nologo com_objects.vbs result.txt
  COMPAT_WORD=lantern same cscript-js cscript copy_scripts \
    "cscript com_objects.js (JScript, the same objects)" -- //nologo com_objects.js result.txt
}

case_wscript() {
  COMPAT_WORD=lantern same wscript wscript copy_scripts \
    "wscript com_objects.js (the windowed host)" -- com_objects.js result.txt
}

# WScript.Shell is served by wshom.ocx: blocked, the script's own error path
# writes what CreateObject said.
case_cscript_blocked() {
  local c="$WORK/cscript-blocked" variant
  reg_set "$LIST_KEY" Extension "wshom"
  for variant in plain bound; do
    mkdir -p "$c/$variant"
    copy_scripts "$c/$variant"
    COMPAT_WORD=lantern compat_run "$c/$variant" "$WORK/$variant/cscript/cscript.exe" "$c/$variant" \
      //nologo com_objects.vbs result.txt
  done
  reg_drop "$LIST_KEY" Extension
  local ok=0 detail=""
  grep -qx 'shell: lantern' <(tr -d '\r' <"$c/plain/result.txt") ||
    { ok=1; detail+="plain: $(head -n 1 "$c/plain/result.txt" 2>/dev/null); "; }
  grep -qx 'shell: not created, error 1AD' <(tr -d '\r' <"$c/bound/result.txt") ||
    { ok=1; detail+="bound: $(head -n 1 "$c/bound/result.txt" 2>/dev/null); "; }
  grep -qi 'wshom\.ocx" at' "$c/bound.trace" && { ok=1; detail+="bound run loaded wshom.ocx; "; }
  # The rest of the script ran on in both.
  for variant in plain bound; do
    grep -qx 'rows: 5, size: 47' <(tr -d '\r' <"$c/$variant/result.txt") || { ok=1; detail+="$variant did not finish; "; }
    [ "$(cat "$c/$variant.rc")" = 3 ] || { ok=1; detail+="$variant ended with $(cat "$c/$variant.rc"); "; }
  done
  check "cscript with wshom blocked: plain copy creates WScript.Shell; bound copy is refused wshom.ocx, its script records error 1AD and goes on to exit 3" \
    "$ok" "${detail%; }"
}

# A winhttp.dll beside the program (here a DLL that serves no COM class),
# and a registration that names winhttp.dll without a folder, as the search
# order then finds the planted copy first. Wine is told to prefer a DLL file
# over its built-in one, as Windows would.
case_cscript_protected() {
  local c="$WORK/cscript-protected" variant clsid='HKCR\CLSID\{2087C2F4-2CEF-4953-A8AB-66779B670495}\InprocServer32'
  reg_default "$clsid" 'winhttp.dll'
  for variant in plain bound; do
    cp "$BUILD/bin/lf_no_version.dll" "$WORK/$variant/cscript/winhttp.dll"
    mkdir -p "$c/$variant"
    copy_scripts "$c/$variant"
    WINEDLLOVERRIDES="$WINEDLLOVERRIDES;winhttp=n,b" compat_run "$c/$variant" \
      "$WORK/$variant/cscript/cscript.exe" "$c/$variant" //nologo winhttp.vbs result.txt
    rm -f "$WORK/$variant/cscript/winhttp.dll"
  done
  reg_default "$clsid" 'C:\windows\system32\winhttp.dll'
  local ok=0 detail="" planted
  planted="$(printf '%s' "$WORK/plain/cscript/winhttp.dll" | sed 's|/|\\\\\\\\|g')"
  grep -qx 'winhttp: not created, error 1AD' <(tr -d '\r' <"$c/plain/result.txt") ||
    { ok=1; detail+="plain: $(cat "$c/plain/result.txt" 2>/dev/null); "; }
  grep -qi 'cscript\\\\winhttp\.dll" at [0-9A-Fa-f]*: native' "$c/plain.trace" ||
    { ok=1; detail+="plain run did not load the planted winhttp.dll; "; }
  grep -qx 'winhttp: created and opened' <(tr -d '\r' <"$c/bound/result.txt") ||
    { ok=1; detail+="bound: $(cat "$c/bound/result.txt" 2>/dev/null); "; }
  grep -qi 'system32\\\\winhttp\.dll" at' "$c/bound.trace" ||
    { ok=1; detail+="bound run did not load the system directory's winhttp.dll; "; }
  grep -qi 'cscript\\\\winhttp\.dll" at' "$c/bound.trace" &&
    { ok=1; detail+="bound run loaded the planted winhttp.dll; "; }
  check "cscript with a planted winhttp.dll: plain copy loads it and cannot create WinHttpRequest; bound copy gets the system directory's winhttp.dll and can" \
    "$ok" "${detail%; }"
}

# A COM server (built here) that imports menushell.dll, beside it: COM loads
# the server, and the loader maps the import, which no loader entry point is
# asked for. Bound, the import is refused where it is mapped, the server's
# load fails, and the script's own error path records what CreateObject said
# and goes on; plain, the object is created.
case_cscript_blocked_import() {
  local c="$WORK/cscript-import" variant clsid='{6A0E5C1D-93B4-4F27-8E61-2C9D7B0F4A35}'
  local server="$c/server" key view
  mkdir -p "$server"
  cp "$BUILD/bin/compat_com_server.dll" "$BUILD/bin/menushell.dll" "$server/"
  local path
  path="$(winepath -w "$server/compat_com_server.dll" 2>/dev/null)"
  for view in 32 64; do
    wine reg add "HKCR\\QornCompat.Server\\CLSID" /ve /d "$clsid" /f /reg:$view >/dev/null 2>&1 </dev/null
    wine reg add "HKCR\\CLSID\\$clsid\\InprocServer32" /ve /d "$path" /f /reg:$view >/dev/null 2>&1 </dev/null
  done
  for variant in plain bound; do
    mkdir -p "$c/$variant"
    copy_scripts "$c/$variant"
    compat_run "$c/$variant" "$WORK/$variant/cscript/cscript.exe" "$c/$variant" \
      //nologo com_server.vbs result.txt
  done
  for view in 32 64; do
    wine reg delete "HKCR\\QornCompat.Server" /f /reg:$view >/dev/null 2>&1 </dev/null
    wine reg delete "HKCR\\CLSID\\$clsid" /f /reg:$view >/dev/null 2>&1 </dev/null
  done
  local ok=0 detail=""
  grep -qx 'server: created' <(tr -d '\r' <"$c/plain/result.txt") ||
    { ok=1; detail+="plain: $(head -n 1 "$c/plain/result.txt" 2>/dev/null); "; }
  grep -qi 'menushell\.dll" at' "$c/plain.trace" || { ok=1; detail+="plain run did not load menushell.dll; "; }
  grep -qx 'server: not created, error 1AD' <(tr -d '\r' <"$c/bound/result.txt") ||
    { ok=1; detail+="bound: $(head -n 1 "$c/bound/result.txt" 2>/dev/null); "; }
  grep -qi 'menushell\.dll" at' "$c/bound.trace" && { ok=1; detail+="bound run loaded menushell.dll; "; }
  grep -qi 'compat_com_server\.dll" at' "$c/bound.trace" && { ok=1; detail+="bound run loaded the server; "; }
  for variant in plain bound; do
    grep -qx 'dictionary: 2 2' <(tr -d '\r' <"$c/$variant/result.txt") || { ok=1; detail+="$variant did not go on; "; }
    [ "$(cat "$c/$variant.rc")" = 3 ] || { ok=1; detail+="$variant ended with $(cat "$c/$variant.rc"); "; }
  done
  check "cscript with a COM server that imports menushell.dll: plain copy creates the object; bound copy is refused the import where the loader maps it, its script records error 1AD and goes on to exit 3" \
    "$ok" "${detail%; }"
}

# --- ARM64 ---------------------------------------------------------------------
# The ARM64 prefix, made in the background since the start; false when it
# could not be made.
arm64_prefix_ready() {
  [ -n "$ARM64_PREFIX_JOB" ] || return 1
  wait "$ARM64_PREFIX_JOB" || { cat "$WORK/arm64-prefix.log" >&2; ARM64_PREFIX_JOB=""; return 1; }
  ARM64_PREFIX_JOB=""
  [ -d "$COMPAT_ARM64_PREFIX/drive_c" ]
}

# The ARM64 build's own qorn-bind, run under the rig: it writes the copy the
# x86 one wrote, byte for byte, and tells the bound copy from the plain one.
case_arm64_binder() {
  local c="$WORK/arm64-binder" rc=0 detail=""
  mkdir -p "$c"
  cp "$WORK/plain/7za-arm64/7za.exe" "$c/7za.exe"
  compat_arm64_wine "$c" "$BUILD/arm64/bin/qorn-bind.exe" 7za.exe bound.exe >"$c/bind.txt" 2>&1 </dev/null ||
    rc=$?
  [ "$rc" -eq 0 ] || detail+="exit code $rc: $(tr -d '\r' <"$c/bind.txt" | head -n 1); "
  cmp -s "$c/bound.exe" "$WORK/bound/7za-arm64/7za.exe" || detail+="its copy differs from the x86 binder's; "
  compat_arm64_wine "$c" "$BUILD/arm64/bin/qorn-bind.exe" --check bound.exe >"$c/check.txt" 2>&1 </dev/null ||
    detail+="--check of the bound copy failed; "
  grep -q 'bound (ARM64, imports _force_link_qorn from qorn.dll)' "$c/check.txt" ||
    detail+="--check said: $(tr -d '\r' <"$c/check.txt" | head -n 1); "
  compat_arm64_wine "$c" "$BUILD/arm64/bin/qorn-bind.exe" --check 7za.exe >"$c/plain.txt" 2>&1 </dev/null &&
    detail+="--check called the plain copy bound; "
  check "the ARM64 qorn-bind.exe under Wine for arm64: binds 7za.exe (arm64) byte for byte as the x86 one does; --check tells bound from plain" \
    "$([ -z "$detail" ] && echo 0 || echo 1)" "${detail%; }"
}

# Biome formats JavaScript and JSON read from standard input, and refuses
# code it cannot parse (exit code 1).
biome_sources() {
  local d="$1"
  printf '%s\n' 'const a   =  {b:1,c:[1,2,3]}' 'function f(x){ if(x==1){return   "one"} else {return x+1}}' \
    'export default f' >"$d/main.js"
  printf '%s' '{"b":  [1,2,' '3], "a" :{"x":true,   "y": [ ]}}' >"$d/data.json"
  printf '%s\n' 'function (  {' >"$d/broken.js"
  mkdir -p "$d/tree/deep"
  cp "$d/main.js" "$d/tree/main.js"
  cp "$d/data.json" "$d/tree/deep/data.json"
  printf '%s\n' 'export  const  g=(y)=>y*2;;' 'var z = 1' >"$d/tree/deep/util.js"
}

case_biome() {
  [ -f "$WORK/bound/biome-arm64/biome.exe" ] || return 0
  local file
  for file in main.js data.json broken.js; do
    COMPAT_STDIN="$WORK/biome-input/$file" COMPAT_RUNNER=compat_run_arm64 same "biome-$file" biome-arm64 : \
      "biome format --stdin-file-path=$file (from standard input)" -- format "--stdin-file-path=$file"
  done
  # A folder, formatted in place by Biome's worker threads; the summary's
  # time is the one thing that may differ.
  local variant c="$WORK/biome-tree" diff
  for variant in plain bound; do
    mkdir -p "$c/$variant"
    biome_sources "$c/$variant"
    compat_run_arm64 "$c/$variant" "$WORK/$variant/biome-arm64/biome.exe" "$c/$variant" format --write tree
    sed -i -E 's/ in [0-9.]+(ms|s|µs)$/ in (time)/' "$c/$variant.txt"
  done
  diff="$(differences biome-tree)"
  grep -q '^Formatted 3 file(s) in (time)$' "$c/plain.txt" || diff+="${diff:+; }plain said: $(head -n 1 "$c/plain.txt")"
  check "biome-tree: biome format --write over a folder of 3 files: same output, exit code $(cat "$c/plain.rc") and formatted files with and without qorn.dll" \
    "$([ -z "$diff" ] && echo 0 || echo 1)" "$diff"
}

case_arm64() {
  [ -n "$(qorn_for_arm64)" ] || return 0
  if ! arm64_prefix_ready; then
    check "an arm64 prefix for the ARM64 programs ($COMPAT_ARM64_PREFIX)" 1 "arm64_fresh_prefix failed"
    return
  fi
  mkdir -p "$WORK/biome-input"
  biome_sources "$WORK/biome-input"
  [ -f "$WORK/plain/7za-arm64/7za.exe" ] && case_arm64_binder
  case_7za 7za-arm64 arm64 compat_run_arm64
  case_biome
  arm64_stop_prefix "$COMPAT_ARM64_PREFIX"
}

case_xcopy() {
  same xcopy xcopy make_tree "xcopy /e /i of the tree" -- tree copy /e /i
}

case_findstr() {
  same findstr findstr tree_and_scripts "findstr /s /n /i over the tree's text files" -- /s /n /i "LINE 1" "*.txt"
}

prepare_all
case_7za
case_7za_blocked
case_7za 7za-x64 x64
case_7za_blocked 7za-x64 x64
case_cmd
case_cscript
case_cscript_blocked
case_cscript_protected
case_cscript_blocked_import
if [ "$MODE" = full ]; then
  case_reg
  case_wscript
  case_xcopy
  case_findstr
fi
# Last: its prefix was made while the others ran.
case_arm64
echo "compat: $((checks - failed)) of $checks checks hold"
[ "$failed" -eq 0 ]
