#!/usr/bin/env python3
"""Checks every plain-form trampoline of a sweep against objdump's decoding
of the bytes it was made from: the moved instructions end exactly where the
library's decoder said, each one is in the trampoline as it stands or, for a
relative branch, as a branch of the same kind to the same address (for a
RIP-relative operand, the same address), and the trampoline then jumps back
to the first byte after them. It also counts the moved calls whose return
address lies inside the bytes the patch replaces: a thread in the callee
when the patch is made returns into the jump.

usage: check_trampolines.py FIGURES.tsv OBJDUMP OUT.txt
Writes one summary line to OUT.txt and every difference to stdout; exit 1
when any trampoline differs.
"""
import re
import subprocess
import sys
import tempfile

SLOT = 128  # each blob (at most 64 bytes) followed by int3, on which objdump resynchronises
LINE = re.compile(r"^\s*([0-9a-f]+):\t([0-9a-f ]+?)\s*\t(.*)$")
FLOW_ENDS = ("ret", "jmp", "ljmp", "iret")
PREFIX_WORDS = ("bnd", "notrack")
# Addresses wrap at the width of the architecture being checked (objdump
# prints a backward branch from low offsets of the blob as a wrapped address).
MASK = [0xFFFFFFFF]


def decode(objdump, machine, blobs):
    """objdump's instructions of each blob: (offset, length, mnemonic, operands, comment)."""
    data = bytearray()
    for b in blobs:
        data += b + b"\xcc" * (SLOT - len(b))
    with tempfile.NamedTemporaryFile(suffix=".bin") as f:
        f.write(data)
        f.flush()
        text = subprocess.run([objdump, "-D", "-w", "-b", "binary", "-m", machine, f.name],
                              capture_output=True, text=True, check=True).stdout
    out = [[] for _ in blobs]
    for line in text.splitlines():
        m = LINE.match(line)
        if not m:
            continue
        offset = int(m.group(1), 16)
        length = len(m.group(2).split())
        body, _, comment = m.group(3).partition("#")
        parts = body.split(None, 1)
        # A prefix objdump prints as a word of its own (rex.W jmp, bnd jmp).
        while len(parts) > 1 and (parts[0].startswith("rex") or parts[0] in PREFIX_WORDS):
            parts = parts[1].split(None, 1)
        mnemonic = parts[0] if parts else ""
        operands = parts[1].strip() if len(parts) > 1 else ""
        slot, at = divmod(offset, SLOT)
        if slot < len(out):
            out[slot].append((at, length, mnemonic, operands, comment.strip()))
    return out


def branch_target(ins, slot_base, real_base):
    """The real address a relative branch goes to, or None."""
    _, _, mnemonic, operands, _ = ins
    if not (mnemonic.startswith("j") or mnemonic.startswith("call")) or "*" in operands:
        return None
    m = re.match(r"^0x([0-9a-f]+)", operands)
    if not m:
        return None
    return (int(m.group(1), 16) - slot_base + real_base) & MASK[0]


def rip_target(ins, slot_base, real_base):
    _, _, _, operands, comment = ins
    if "(%rip)" not in operands:
        return None
    m = re.match(r"^0x([0-9a-f]+)", comment)
    return (int(m.group(1), 16) - slot_base + real_base) & MASK[0] if m else None


def same_kind(a, b):
    # jcc rel8 comes back as jcc rel32, jmp rel8 as jmp rel32: objdump names both alike.
    return a.rstrip("sq") == b.rstrip("sq") or a == b


def check(entries, objdump, machine):
    originals = decode(objdump, machine, [bytes.fromhex(e["moved"]) for e in entries])
    trampolines = decode(objdump, machine, [bytes.fromhex(e["code"]) for e in entries])
    differ = []
    relocated = 0
    several = 0
    inside = []
    for k, e in enumerate(entries):
        base = k * SLOT
        moved_len = len(bytes.fromhex(e["moved"]))
        problems = []
        orig = [i for i in originals[k] if i[0] < moved_len]
        changed = e.get("changed") or moved_len
        if any(o[2].startswith("call") and o[0] + o[1] < changed for o in orig):
            inside.append(e)
        if not orig or orig[-1][0] + orig[-1][1] != moved_len:
            problems.append("moved bytes do not end on an instruction boundary")
        tramp = trampolines[k]
        several += len(orig) > 1
        if any(branch_target(o, base, 0) is not None or rip_target(o, base, 0) is not None
               for o in orig):
            relocated += 1
        for n, o in enumerate(orig):
            if n >= len(tramp):
                problems.append(f"instruction {n} ({o[2]}) missing")
                break
            t = tramp[n]
            ob = branch_target(o, base, e["target"])
            if ob is not None:
                tb = branch_target(t, base, e["trampoline"])
                if not same_kind(o[2], t[2]) or tb != ob:
                    problems.append(f"{o[2]} {o[3]} -> {ob:#x} became {t[2]} {t[3]} -> "
                                    f"{tb if tb is None else hex(tb)}")
                continue
            orip = rip_target(o, base, e["target"])
            if orip is not None:
                trip = rip_target(t, base, e["trampoline"])
                strip = lambda s: re.sub(r"-?0x[0-9a-f]+\(%rip\)", "(%rip)", s)
                if o[2] != t[2] or trip != orip or strip(o[3]) != strip(t[3]):
                    problems.append(f"{o[2]} {o[3]} -> {orip:#x} became {t[2]} {t[3]}")
                continue
            if (o[2], o[3]) != (t[2], t[3]):
                problems.append(f"{o[2]} {o[3]} became {t[2]} {t[3]}")
        if not problems and orig and not orig[-1][2].startswith(FLOW_ENDS):
            back = tramp[len(orig)] if len(orig) < len(tramp) else None
            dest = branch_target(back, base, e["trampoline"]) if back else None
            if back and back[2] == "jmp" and "*" in back[3] and "(%rip)" in back[3]:
                # jmp [rip+d]: the absolute address stored behind the jump.
                code = bytes.fromhex(e["code"])
                at = back[0] + back[1]
                dest = int.from_bytes(code[at:at + 8], "little") if len(code) >= at + 8 else None
            if dest != e["target"] + moved_len:
                problems.append(f"no jump back to entry+{moved_len}")
        if problems:
            differ.append((e, problems))
    return differ, relocated, several, inside


def examples(entries, shown=4):
    names = [f"{e['dll']}!{e['name']}" for e in entries[:shown]]
    return ", ".join(names) + (f", ... ({len(entries) - shown} more)" if len(entries) > shown else "")


def main(argv):
    figures, objdump, out_path = argv[1], argv[2], argv[3]
    by_arch = {}
    with open(figures, encoding="utf-8", errors="replace") as f:
        for line in f:
            cells = line.rstrip("\r\n").split("\t")
            if cells[0] != "#trampoline" or len(cells) < 8:
                continue
            by_arch.setdefault(cells[1], []).append({
                "dll": cells[2], "name": cells[3], "target": int(cells[4], 16),
                "moved": cells[5].replace(" ", ""), "trampoline": int(cells[6], 16),
                "code": cells[7].replace(" ", ""),
                "changed": int(cells[8]) if len(cells) > 8 and cells[8].isdigit() else 0,
            })
    lines, bad = [], 0
    for arch, entries in by_arch.items():
        machine = "i386:x86-64" if arch == "x64" else "i386"
        MASK[0] = (1 << 64) - 1 if arch == "x64" else 0xFFFFFFFF
        differ, relocated, several, inside = check(entries, objdump, machine)
        bad += len(differ)
        lines.append(f"{arch}: {len(entries)} trampolines (plain, generalised hot-patch and "
                     f"short-function forms) compared with objdump's decoding of the moved bytes "
                     f"({relocated} with a relocated branch or address): {len(differ)} differ. "
                     f"{several} of them move more than one instruction: their commits held the "
                     "process's other threads and moved any stopped between those instructions "
                     "into the trampoline. "
                     f"{len(inside)} move a call whose return address lies inside the bytes the patch "
                     "replaces" + (f" ({examples(inside)})." if inside else "."))
        for e, problems in differ:
            print(f"{arch} {e['dll']}!{e['name']}: " + "; ".join(problems))
    with open(out_path, "w", encoding="utf-8") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
