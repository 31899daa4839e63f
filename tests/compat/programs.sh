# Real programs for the compatibility suite and its benchmark, each as two
# copies under the program's own file name: WORK/plain/NAME/ as shipped, and
# WORK/bound/NAME/ written by qorn-bind, with qorn.dll beside it.
# Sourced by tests/compat/run.sh and bench/compat/run.sh; needs BUILD and a
# WINEPREFIX.

# 7-Zip's command-line program comes from npm, pinned, and is checked
# against the digest of the file we tested with before it is ever run.
COMPAT_7ZIP_PACKAGE="7zip-bin@5.2.0"
COMPAT_7ZA_IA32_SHA256="31fd52f8996986623cf52c3b4d0f7ac74a9dec63fc16c902cef673eed550c435"
COMPAT_7ZA_X64_SHA256="b0cfdeaf429f5cc53f85123dd8f5a5feb92c19d31aa34df257edf9a26be05f95"
# The same package's ARM64 build (MSVC).
COMPAT_7ZA_ARM64_SHA256="81f67048b7366870e5d49f00a8c570570c6a0dd11c05df7a09a8c52870cc83bd"
compat_npm_dir() { echo "$BUILD/compat/npm"; }
compat_7za_ia32() { echo "$(compat_npm_dir)/node_modules/7zip-bin/win/ia32/7za.exe"; }
compat_7za_x64() { echo "$(compat_npm_dir)/node_modules/7zip-bin/win/x64/7za.exe"; }
compat_7za_arm64() { echo "$(compat_npm_dir)/node_modules/7zip-bin/win/arm64/7za.exe"; }

# A second ARM64 program, from another toolchain: Biome's command line
# (Rust, MSVC target), 1.5.3. Later builds import bcryptprimitives.dll, as
# every program of a newer Rust does, which Wine 8.0 lacks. The package
# declares os win32 and cpu arm64, so npm would not install it here: it is
# fetched with npm pack (npm checks the registry's SHA-512), and the tarball
# and the program must have the pinned SHA-256 before either is used.
COMPAT_BIOME_PACKAGE="@biomejs/cli-win32-arm64@1.5.3"
COMPAT_BIOME_TARBALL="biomejs-cli-win32-arm64-1.5.3.tgz"
COMPAT_BIOME_TARBALL_SHA256="f109007fb91fa2719b0398431b6a0e82070c1cc9a512ddf46c1204a7b7f1c65a"
COMPAT_BIOME_SHA256="04261e136529a5714504c27a6c0b580a5f52b40d1e8b31bfbb2126b00d4331d9"
compat_biome_dir() { echo "$BUILD/compat/biome-arm64"; }
compat_biome() { echo "$(compat_biome_dir)/biome.exe"; }

# Installs the pinned package into the build folder (./dev setup compat).
compat_install_7zip() {
  local exe
  exe="$(compat_7za_ia32)"
  if [ ! -f "$exe" ]; then
    mkdir -p "$(compat_npm_dir)"
    npm install --silent --no-save --no-audit --no-fund --ignore-scripts \
      --prefix "$(compat_npm_dir)" "$COMPAT_7ZIP_PACKAGE" >/dev/null || return 1
  fi
  compat_7za_verified && compat_7za_verified x64 && compat_7za_verified arm64
}

# Biome for ARM64 into the build folder (./dev setup compat).
compat_install_biome() {
  local dir work got
  dir="$(compat_biome_dir)"
  if [ ! -f "$(compat_biome)" ]; then
    work="$dir/download"
    rm -rf "$dir"
    mkdir -p "$work"
    npm pack --silent --pack-destination "$work" "$COMPAT_BIOME_PACKAGE" >/dev/null 2>&1 ||
      { echo "compat: npm could not fetch $COMPAT_BIOME_PACKAGE" >&2; return 1; }
    got="$(sha256sum "$work/$COMPAT_BIOME_TARBALL" 2>/dev/null | cut -d' ' -f1)"
    if [ "$got" != "$COMPAT_BIOME_TARBALL_SHA256" ]; then
      echo "compat: $COMPAT_BIOME_TARBALL has digest ${got:-none}, not the pinned $COMPAT_BIOME_TARBALL_SHA256" >&2
      rm -rf "$dir"
      return 1
    fi
    tar -xzf "$work/$COMPAT_BIOME_TARBALL" -C "$dir" --strip-components=1 package/biome.exe
    rm -rf "$work"
  fi
  compat_biome_verified
}

compat_biome_verified() {
  local exe sum
  exe="$(compat_biome)"
  [ -f "$exe" ] || { echo "compat: $exe missing (./dev setup compat installs it)" >&2; return 1; }
  sum="$(sha256sum "$exe" | cut -d' ' -f1)"
  if [ "$sum" != "$COMPAT_BIOME_SHA256" ]; then
    echo "compat: $exe has digest $sum, not the pinned $COMPAT_BIOME_SHA256" >&2
    return 1
  fi
}

# compat_7za_verified [x64|arm64]: the file is there and is the one we pinned.
compat_7za_verified() {
  local exe sum want
  case "${1:-}" in
    x64) exe="$(compat_7za_x64)" want="$COMPAT_7ZA_X64_SHA256" ;;
    arm64) exe="$(compat_7za_arm64)" want="$COMPAT_7ZA_ARM64_SHA256" ;;
    *) exe="$(compat_7za_ia32)" want="$COMPAT_7ZA_IA32_SHA256" ;;
  esac
  [ -f "$exe" ] || { echo "compat: $exe missing (./dev setup compat installs it)" >&2; return 1; }
  sum="$(sha256sum "$exe" | cut -d' ' -f1)"
  if [ "$sum" != "$want" ]; then
    echo "compat: $exe has digest $sum, not the pinned $want" >&2
    return 1
  fi
}

# Wine's own 32-bit programs, as the package installed them.
compat_wine_program() {
  local name="$1" dir
  for dir in /usr/lib/i386-linux-gnu/wine/i386-windows /usr/lib/wine/i386-windows; do
    [ -f "$dir/$name.exe" ] && { echo "$dir/$name.exe"; return 0; }
  done
  dpkg -S "i386-windows/$name.exe" 2>/dev/null | sed -n '1s/^[^:]*:[^:]*: //p'
}

# Wine's own 64-bit programs (wine64).
compat_wine_program64() {
  local name="$1" dir
  for dir in /usr/lib/x86_64-linux-gnu/wine/x86_64-windows /usr/lib/wine/x86_64-windows; do
    [ -f "$dir/$name.exe" ] && { echo "$dir/$name.exe"; return 0; }
  done
  dpkg -S "x86_64-windows/$name.exe" 2>/dev/null | sed -n '1s/^[^:]*:[^:]*: //p'
}

# Wine loads its own copy of a program whose DOS stub carries this marker,
# whatever file was asked for; the copies must be loaded as the files they are.
compat_clear_builtin_marker() {
  local file="$1" at
  at="$(grep -obUaF 'Wine builtin DLL' "$file" | head -n 1 | cut -d: -f1)"
  [ -n "$at" ] || return 0
  [ "$at" -lt 512 ] || return 0
  printf '\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0' | dd of="$file" bs=1 seek="$at" conv=notrunc status=none
}

# compat_prepare WORK NAME SOURCE [MODULE]: the two copies of one program,
# in folders NAME under the source's file name, MODULE (the x86 qorn.dll
# unless given) beside the bound one; the binder's report goes to
# WORK/bind-NAME.txt. Fails when qorn-bind refuses.
compat_prepare() {
  local work="$1" name="$2" source="$3" module="${4:-$BUILD/bin/qorn.dll}" exe
  exe="$(basename "$source")"
  mkdir -p "$work/plain/$name" "$work/bound/$name"
  cp "$source" "$work/plain/$name/$exe"
  chmod u+w "$work/plain/$name/$exe"
  compat_clear_builtin_marker "$work/plain/$name/$exe"
  cp "$module" "$work/bound/$name/qorn.dll"
  (cd "$work" && wine "$BUILD/bin/qorn-bind.exe" "plain/$name/$exe" "bound/$name/$exe" \
    >"$work/bind-$name.txt" 2>&1 </dev/null)
}

# compat_run DIR EXE OUT [ARGS...]: runs EXE in the folder DIR with its
# output in files (wine's services inherit standard handles, so a pipe could
# stay open): OUT.txt (stdout), OUT.err (stderr without the loader's trace
# lines, which go to OUT.trace), OUT.rc.
compat_run() {
  local dir="$1" exe="$2" out="$3"
  shift 3
  local rc=0
  (cd "$dir" && WINEDEBUG="-all,+loaddll" wine "$exe" "$@" >"$out.out" 2>"$out.raw" <"${COMPAT_STDIN:-/dev/null}") ||
    rc=$?
  compat_sort_output "$out" "$rc"
}

# The run's files from OUT.out and OUT.raw (see compat_run).
compat_sort_output() {
  local out="$1" rc="$2"
  echo "$rc" >"$out.rc"
  tr -d '\r' <"$out.out" >"$out.txt"
  grep -a ':trace:loaddll:' "$out.raw" >"$out.trace" || true
  grep -av ':trace:loaddll:' "$out.raw" | tr -d '\r' >"$out.err" || true
  rm -f "$out.out" "$out.raw"
}

# compat_arm64_wine DIR PROGRAM [ARGS...]: PROGRAM run in DIR through Wine
# for arm64 in the prefix COMPAT_ARM64_PREFIX. One that has not ended after
# COMPAT_ARM64_SECONDS is stuck: on a heavily loaded machine the prefix's
# services once never finished starting, and every process started after
# that waited for them. The prefix's server is stopped, which ends them all,
# and the program is run once more, standard input read again from the start.
COMPAT_ARM64_SECONDS="${COMPAT_ARM64_SECONDS:-420}"
compat_arm64_wine() {
  local dir="$1" input rc=0
  shift
  input="$(mktemp)"
  cat >"$input"
  (cd "$dir" && WINEPREFIX="$COMPAT_ARM64_PREFIX" timeout -k 10 "$COMPAT_ARM64_SECONDS" \
    "$(arm64_wine)" "$@" <"$input") || rc=$?
  if [ "$rc" -eq 124 ] || [ "$rc" -eq 137 ]; then
    echo "$* in $dir did not end in $COMPAT_ARM64_SECONDS s: its prefix's server stopped, run again" \
      >>"${WORK:-/tmp}/arm64-stuck.log"
    arm64_stop_prefix "$COMPAT_ARM64_PREFIX"
    rc=0
    (cd "$dir" && WINEPREFIX="$COMPAT_ARM64_PREFIX" timeout -k 10 "$COMPAT_ARM64_SECONDS" \
      "$(arm64_wine)" "$@" <"$input") || rc=$?
  fi
  rm -f "$input"
  return "$rc"
}

# compat_run_arm64 DIR EXE OUT [ARGS...]: compat_run for an ARM64 program,
# through Wine for arm64 under qemu (tools/arm64/rig.sh) in the prefix
# COMPAT_ARM64_PREFIX. Debian builds that Wine's own code with GCC's default
# register use, in which x18 is a scratch register, and some of its functions
# (RtlMultiByteToUnicodeN, RtlTimeToTimeFields, the locale functions, ...)
# return to the program with x18 changed. Code from a Windows toolchain keeps
# the thread's TEB in x18 and reads it for thread-local data and stack probes,
# so a program from MSVC faults at its first such read after one of those
# calls. Wine's relay channel puts a thunk between the program and every
# function of Wine's it calls, and that thunk gives x18 back: with it (its
# lines left out of the compared output) the programs run. Both copies run
# the same way.
compat_run_arm64() {
  local dir="$1" exe="$2" out="$3"
  shift 3
  local rc=0
  WINEDEBUG="-all,+loaddll,+relay" compat_arm64_wine "$dir" "$exe" "$@" \
    >"$out.out" 2>"$out.relay" <"${COMPAT_STDIN:-/dev/null}" || rc=$?
  # The relay lines share standard error with the program, which may write
  # it a character at a time: each is cut out wherever it begins, newline and
  # all, so that what the program wrote joins up again.
  perl -0777 -pe 's/[0-9a-f]{4}:(?:Call |Ret  |Starting thread proc |Starting process |trace:relay:)[^\n]*\n//g' \
    "$out.relay" >"$out.raw"
  rm -f "$out.relay"
  compat_sort_output "$out" "$rc"
}
