#!/usr/bin/env python3
"""Checks every AArch64 trampoline of a sweep against LLVM's decoding of the
instructions it was made from: each moved instruction that does not depend
on its address is in the trampoline as it stands, in order; each one that
does (adr, adrp, literal loads, branches) has its absolute target in the
trampoline, as a 64-bit literal or as a branch's target; and the trampoline
goes on to the first instruction after the moved ones the same way, unless
the moved code ends in a branch of its own. It also counts the moved calls
(bl, blr) whose return address lies inside the bytes the patch replaces: a
thread in the callee when the patch is made returns into the branch.

usage: check_arm64_trampolines.py FIGURES.tsv OBJDUMP OBJCOPY OUT.txt
Writes one summary line to OUT.txt and every difference to stdout; exit 1
when any trampoline differs.
"""
import os
import re
import subprocess
import sys
import tempfile

SLOT = 256  # each blob (at most 128 bytes) at its own offset of one file
LINE = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} ){3}[0-9a-f]{2})\s+(\S+)\s*(.*)$")
MASK = (1 << 64) - 1
BRANCHES = ("b", "bl", "cbz", "cbnz", "tbz", "tbnz")
LITERAL_LOADS = ("ldr", "ldrsw", "prfm")
FLOW_ENDS = ("b", "br", "ret")


def decode(objdump, objcopy, blobs):
    """LLVM's instructions of each blob, by offset: {offset: (mnemonic, operands)}."""
    data = bytearray()
    for b in blobs:
        data += b + bytes(SLOT - len(b))
    with tempfile.TemporaryDirectory() as folder:
        raw, obj = os.path.join(folder, "blobs.bin"), os.path.join(folder, "blobs.o")
        with open(raw, "wb") as f:
            f.write(data)
        subprocess.run([objcopy, "-I", "binary", "-O", "elf64-littleaarch64", raw, obj], check=True)
        text = subprocess.run([objdump, "-D", "-j", ".data", obj], capture_output=True, text=True,
                              check=True).stdout
    out = [{} for _ in blobs]
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        at = int(m.group(1), 16)
        slot, offset = divmod(at, SLOT)
        if slot < len(out):
            out[slot][offset] = (m.group(3), m.group(4).split("//")[0].strip())
    return out


def address_target(ins, blob_at, real_at):
    """The real address an address-dependent instruction names, or None for
    one that names none. blob_at: where it lay in the decoded file; real_at:
    where it lies in the process."""
    mnemonic, operands = ins
    base = mnemonic.split(".")[0]
    if base == "adr":
        m = re.search(r"#(-?(?:0x)?[0-9a-f]+)\s*$", operands)
        return (real_at + int(m.group(1), 0)) & MASK if m else None
    m = re.search(r"(?:^|,\s*)0x([0-9a-f]+)(?:\s*<[^>]*>)?\s*$", operands)
    if not m:
        return None
    printed = int(m.group(1), 16)
    if base == "adrp":
        return ((real_at & ~0xFFF) + printed - (blob_at & ~0xFFF)) & MASK
    if base in BRANCHES or (base in LITERAL_LOADS and "[" not in operands):
        return (real_at + printed - blob_at) & MASK
    return None


def reaches(code, decoded, slot_at, real_at, address):
    """True when the trampoline holds `address` as a literal or branches to it."""
    for i in range(0, len(code) - 7, 4):
        if int.from_bytes(code[i:i + 8], "little") == address:
            return True
    for offset, ins in decoded.items():
        base = ins[0].split(".")[0]
        if base in BRANCHES and address_target(ins, slot_at + offset, real_at + offset) == address:
            return True
    return False


def check(entries, objdump, objcopy):
    moved = decode(objdump, objcopy, [bytes.fromhex(e["moved"]) for e in entries])
    trampolines = decode(objdump, objcopy, [bytes.fromhex(e["code"]) for e in entries])
    differ, relocated, inside = [], 0, []
    for k, e in enumerate(entries):
        at = k * SLOT
        source, code = bytes.fromhex(e["moved"]), bytes.fromhex(e["code"])
        words = [code[i:i + 4] for i in range(0, len(code) - 3, 4)]
        problems, next_word, rebuilt = [], 0, False
        last = None
        for offset in range(0, len(source), 4):
            ins = moved[k].get(offset)
            if ins is None:
                problems.append(f"moved word at +{offset} ({source[offset:offset + 4].hex()}) not decoded")
                continue
            last = ins
            target = address_target(ins, at + offset, e["target"] + offset)
            if target is not None:
                rebuilt = True
                if not reaches(code, trampolines[k], at, e["trampoline"], target):
                    problems.append(f"{ins[0]} {ins[1]} -> {target:#x} not in the trampoline")
                continue
            word = source[offset:offset + 4]
            try:
                next_word = words.index(word, next_word) + 1
            except ValueError:
                problems.append(f"{ins[0]} {ins[1]} not in the trampoline as it stands")
        relocated += rebuilt
        changed = e.get("changed") or len(source)
        if any(moved[k].get(o, ("",))[0] in ("bl", "blr", "blraa", "blraaz", "blrab", "blrabz")
               and o + 4 < changed for o in range(0, len(source), 4)):
            inside.append(e)
        ends_flow = last is not None and last[0] in FLOW_ENDS
        back = e["target"] + len(source)
        if not problems and not ends_flow and not reaches(code, trampolines[k], at, e["trampoline"], back):
            problems.append(f"no branch back to entry+{len(source)}")
        if problems:
            differ.append((e, problems))
    return differ, relocated, inside


def examples(entries, shown=4):
    names = [f"{e['dll']}!{e['name']}" for e in entries[:shown]]
    return ", ".join(names) + (f", ... ({len(entries) - shown} more)" if len(entries) > shown else "")


def main(argv):
    figures, objdump, objcopy, out_path = argv[1:5]
    entries = []
    with open(figures, encoding="utf-8", errors="replace") as f:
        for line in f:
            cells = line.rstrip("\r\n").split("\t")
            if cells[0] != "#trampoline" or len(cells) < 8 or cells[1] != "arm64":
                continue
            entries.append({"dll": cells[2], "name": cells[3], "target": int(cells[4], 16),
                            "moved": cells[5].replace(" ", ""), "trampoline": int(cells[6], 16),
                            "code": cells[7].replace(" ", ""),
                            "changed": int(cells[8]) if len(cells) > 8 and cells[8].isdigit() else 0})
    differ, relocated, inside = check(entries, objdump, objcopy) if entries else ([], 0, [])
    several = sum(len(e["moved"]) > 8 for e in entries)
    line = (f"arm64: {len(entries)} trampolines compared with LLVM's decoding of the moved "
            f"instructions ({relocated} with an address-dependent instruction rebuilt, {several} "
            f"moving four instructions): {len(differ)} differ. {len(inside)} move a call whose return "
            "address lies inside the bytes the patch replaces" +
            (f" ({examples(inside)})." if inside else "."))
    for e, problems in differ:
        print(f"arm64 {e['dll']}!{e['name']}: " + "; ".join(problems))
    with open(out_path, "w", encoding="utf-8") as f:
        f.write(line + "\n")
    print(line)
    return 1 if differ else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
