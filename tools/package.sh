#!/usr/bin/env bash
# Writes the release zip from finished builds:
#   package.sh ROOT OUT VERSION ARCH=BINDIR [ARCH=BINDIR...]
# OUT/qorn-<VERSION>-windows.zip holds, under qorn-<VERSION>-windows/:
#   <arch>/            qorn.dll, the tools (qorn-bind.exe when built), and the
#                      PDB beside each
#   symbols/           the PDBs as a symbol server lays them out,
#                      <name>.pdb/<GUID><age>/<name>.pdb, and the files
#                      themselves as <name>/<time stamp><image size>/<name>
#   README.md, docs/   the documentation
#   policy/            the administrative templates, qorn.admx and its
#                      languages' folders (en-US/qorn.adml), laid out as a
#                      PolicyDefinitions folder
#   SHA256SUMS         the SHA-256 of every other file of the package
# The GUID and age come from each file's CodeView debug record and must match
# the PDB beside it.
set -euo pipefail
ROOT="$1" OUT="$2" VERSION="$3"
shift 3
SHIPPED=(qorn.dll qorn-config.exe qorn-plugins.exe)
# Shipped when the build has them.
OPTIONAL=(qorn-bind.exe)
NAME="qorn-$VERSION-windows"
STAGE="$OUT/$NAME"
ZIP="$OUT/$NAME.zip"

fail() { echo "package: $*" >&2; exit 1; }

# "<GUID><age>" of a PE file's CodeView record, upper-case hex as symbol
# servers key PDBs: objdump prints the GUID in its text order already.
# An aarch64 file, which binutils cannot read, is read by LLVM's readobj
# (READOBJ set): the same fields under other names.
pdb_key() {
  local dump record signature age
  if [ -n "${READOBJ:-}" ]; then
    dump="$("$READOBJ" --coff-debug-directory "$1")"
    local b
    # The GUID's bytes as stored; its text order reverses the first three fields.
    read -r -a b <<<"$(sed -nE 's/^ *PDBGUID: \(([0-9A-Fa-f ]+)\)$/\1/p' <<<"$dump" | head -n 1)"
    age="$(sed -nE 's/^ *PDBAge: ([0-9]+)$/\1/p' <<<"$dump" | head -n 1)"
    [ ${#b[@]} -eq 16 ] && [ -n "$age" ] || fail "$1 has no CodeView record"
    signature="${b[3]}${b[2]}${b[1]}${b[0]}${b[5]}${b[4]}${b[7]}${b[6]}"
    signature+="$(printf '%s' "${b[@]:8}")"
    printf '%s%X\n' "${signature^^}" "$age"
    return
  fi
  dump="$("$OBJDUMP" -p "$1")"
  record="$(grep -m1 -E '\(format RSDS signature [0-9a-f]{32} age [0-9]+ ' <<<"$dump")" ||
    fail "$1 has no CodeView record"
  signature="$(sed -E 's/.*signature ([0-9a-f]{32}) .*/\1/' <<<"$record")"
  age="$(sed -E 's/.* age ([0-9]+) .*/\1/' <<<"$record")"
  printf '%s%X\n' "${signature^^}" "$age"
}

# The PDB file name that the record names.
pdb_name() {
  local dump
  if [ -n "${READOBJ:-}" ]; then
    "$READOBJ" --coff-debug-directory "$1" | sed -nE 's/^ *PDBFileName: (.*)$/\1/p' | head -n 1
    return
  fi
  dump="$("$OBJDUMP" -p "$1")"
  grep -m1 'format RSDS' <<<"$dump" | sed -E 's/.* pdb (.*)\)$/\1/'
}

# "<time stamp><image size>" of a PE file, as symbol servers key binaries.
image_key() {
  local dump stamp size
  if [ -n "${READOBJ:-}" ]; then
    dump="$("$READOBJ" --file-headers "$1")"
    stamp="$(sed -nE 's/^ *TimeDateStamp: .*\(0x([0-9A-Fa-f]+)\)$/\1/p' <<<"$dump" | head -n 1)"
    size="$(sed -nE 's/^ *SizeOfImage: ([0-9]+)$/\1/p' <<<"$dump" | head -n 1)"
    printf '%08X%x\n' "$((16#$stamp))" "$size"
    return
  fi
  dump="$("$OBJDUMP" -p "$1")"
  stamp="$(awk '/^Time\/Date/ { print $2; exit }' <<<"$dump")"
  size="$(awk '/^SizeOfImage/ { print $2; exit }' <<<"$dump")"
  printf '%08X%x\n' "$((16#$stamp))" "$((16#$size))"
}

# GUID and age as the PDB itself records them, in the same form.
pdb_own_key() {
  local summary guid age
  summary="$(llvm-pdbutil-14 dump -summary "$1")"
  guid="$(sed -nE 's/^ *GUID: \{([0-9A-Fa-f-]+)\}.*/\1/p' <<<"$summary")"
  age="$(sed -nE 's/^ *Age: ([0-9]+).*/\1/p' <<<"$summary")"
  [ -n "$guid" ] && [ -n "$age" ] || fail "cannot read GUID and age of $1"
  guid="${guid//-/}"
  printf '%s%X\n' "${guid^^}" "$age"
}

rm -rf "$STAGE" "$ZIP"
mkdir -p "$STAGE/docs" "$STAGE/symbols"
for entry in "$@"; do
  arch="${entry%%=*}" bin="${entry#*=}"
  OBJDUMP=i686-w64-mingw32-objdump READOBJ=""
  [ "$arch" = x64 ] && OBJDUMP=x86_64-w64-mingw32-objdump
  [ "$arch" = arm64 ] && READOBJ=llvm-readobj-14
  mkdir -p "$STAGE/$arch"
  files=("${SHIPPED[@]}")
  for file in "${OPTIONAL[@]}"; do
    [ -f "$bin/$file" ] && files+=("$file")
  done
  for file in "${files[@]}"; do
    [ -f "$bin/$file" ] || fail "$bin/$file is missing"
    pdb="$(pdb_name "$bin/$file")"
    [ "$pdb" = "${file%.*}.pdb" ] || fail "$file names $pdb, not ${file%.*}.pdb"
    [ -f "$bin/$pdb" ] || fail "$bin/$pdb is missing"
    key="$(pdb_key "$bin/$file")"
    [ "$key" = "$(pdb_own_key "$bin/$pdb")" ] || fail "$bin/$pdb does not belong to $file"
    cp "$bin/$file" "$bin/$pdb" "$STAGE/$arch/"
    mkdir -p "$STAGE/symbols/$pdb/$key" "$STAGE/symbols/$file/$(image_key "$bin/$file")"
    cp "$bin/$pdb" "$STAGE/symbols/$pdb/$key/$pdb"
    cp "$bin/$file" "$STAGE/symbols/$file/$(image_key "$bin/$file")/$file"
  done
done
cp "$ROOT/README.md" "$STAGE/"
cp "$ROOT"/docs/* "$STAGE/docs/"
cp -R "$ROOT/policy" "$STAGE/"
cp "$ROOT/VERSION" "$STAGE/"

# Fixed time stamps and order, so that the zip of one commit is one file.
(cd "$STAGE" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | LC_ALL=C sort |
  xargs sha256sum >SHA256SUMS)
find "$STAGE" -exec touch -h -d '2000-01-01 00:00:00 UTC' {} +
(cd "$OUT" && find "$NAME" | LC_ALL=C sort | TZ=UTC zip -q -X -D -@ "$NAME.zip")
echo "package: $ZIP"
(cd "$OUT" && unzip -l "$NAME.zip" | tail -n 1)
