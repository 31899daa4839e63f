#!/usr/bin/env python3
"""Writes the export sweep's figures into docs/interception.md, between the
markers of its generated section: ./dev sweep runs it after the sweep.

usage: report.py DOC WINE_VERSION FIGURES.tsv [FIGURES.tsv ...] [--checks CHECKS.txt ...]
"""
import collections
import datetime
import sys

BEGIN = "<!-- sweep figures: written by ./dev sweep (tests/sweep/report.py) -->"
END = "<!-- end of sweep figures -->"


def read_figures(path):
    rows, refusals, faults, total = [], [], [], {"inside": collections.Counter(), "unwind": [], "branchin": []}
    with open(path, encoding="utf-8", errors="replace") as f:
        header = None
        for line in f:
            cells = line.rstrip("\r\n").split("\t")
            if cells[0] == "#refusal":
                refusals.append(cells[1:])
            elif cells[0] == "#fault":
                faults.append(cells[1:])
            elif cells[0] == "#unwind":
                total["unwind"].append(cells[1:])
            elif cells[0] == "#branchin":
                total["branchin"].append(cells[1:])
            elif cells[0] == "#total_ms":
                total[cells[1]] = total.get(cells[1], 0) + int(cells[2])
            elif cells[0] == "#inside":
                total["inside"][cells[1]] += 1
            elif cells[0] == "#function_table":
                total["table:" + cells[1]] = int(cells[2])
            elif header is None:
                header = cells
            elif len(cells) == len(header):
                rows.append(dict(zip(header, cells)))
    return rows, refusals, faults, total


def opcode(code, arch="x86"):
    """The bytes that name an instruction's kind: a branch or call whose
    displacement differs from entry to entry is one row. An AArch64
    instruction is its word as it stands."""
    if arch == "arm64":
        return code
    parts = code.split()
    if not parts:
        return code
    at = 1 if len(parts) > 1 and 0x40 <= int(parts[0], 16) <= 0x4F else 0  # REX
    first = int(parts[at], 16)
    if first in (0xE8, 0xE9, 0xEB) or 0x70 <= first <= 0x7F:
        return " ".join(parts[:at + 1]) + " ..."
    if first in (0x0F, 0xFF) and len(parts) > at + 1:
        return " ".join(parts[:at + 2]) + " ..."
    return code


FAULTS_SHOWN = 40
INSTRUCTIONS_SHOWN = 6  # the most common deciding instructions of each reason, for function starts


def examples(names, shown=4, longest=48):
    """The first few names, each cut short: C++ names run to hundreds of characters."""
    cut = [n if len(n) <= longest else n[:longest - 3] + "..." for n in names[:shown]]
    return ", ".join(cut) + (f", ... ({len(names) - shown} more)" if len(names) > shown else "")


def function_section(rows, refusals, unwinds, branchins, origin_of):
    """Every function start of the Windows-built programs: the forms, the
    refusals by reason, the wrong unwinds by what the system found, and the
    patches over bytes a branch lands in, by architecture and origin."""
    if not rows:
        return []
    out = ["Every function start of the function tables (`.pdata`) of the Windows-built programs "
           "(an x64 chained entry or an ARM64 fragment continues a function and is no start), "
           "attached, checked and detached as the exports are; each trampoline is unwound from its "
           "jump back and the original from the first instruction after the moved ones "
           "(`RtlVirtualUnwind` over the same made-up stack and registers), and every direct "
           "branch of the module's functions is checked against the bytes each patch replaces.",
           "",
           "| arch | origin | DLL | table entries | continuing | function starts | hot-patch | "
           "generalised hot-patch | plain | short function | one instruction | several instructions | "
           "holding threads | refused | crashes | hangs | changed after detach | unwinds compared | "
           "not compared | wrong unwinds | over a branch's target | ms |",
           "|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|"]
    num = ["exports", "data", "code", "hot", "general", "plain", "short", "one", "several", "stops", "refused",
           "crashes", "hangs", "changed", "unwinds", "unwinds_not_compared", "wrong_unwinds", "branched_into", "ms"]
    sums = collections.defaultdict(collections.Counter)
    rows = sorted(rows, key=lambda r: (r["arch"], r["origin"]))
    for r in rows:
        out.append("| {} | {} | {} | {} |".format(r["arch"], r["origin"], r["dll"], " | ".join(r[k] for k in num)))
        for k in num + ["other", "protection", "returns_inside"]:
            sums[(r["arch"], r["origin"])][k] += int(r[k])
    for (arch, origin), t in sums.items():
        out.append("| **{}** | **{}** | **all** | {} |".format(arch, origin, " | ".join(f"**{t[k]}**" for k in num)))
    out.append("")
    reasons = collections.defaultdict(collections.Counter)
    for x in refusals:
        if x[-1] == "functions":
            reasons[(x[0], origin_of.get((x[0], x[1]), "?"))][x[3]] += 1
    kinds = collections.defaultdict(collections.Counter)
    for u in unwinds:
        if len(u) >= 4:
            kinds[(u[0], origin_of.get((u[0], u[1]), "?"))][u[3]] += 1
    branched = collections.Counter((b[0], origin_of.get((b[0], b[1]), "?")) for b in branchins)
    for (arch, origin), t in sums.items():
        attached = t["hot"] + t["general"] + t["plain"] + t["short"] + t["one"] + t["several"]
        why = "; ".join(f"{k} {v}" for k, v in sorted(reasons[(arch, origin)].items())) or "none"
        how = "; ".join(f"{k} {v}" for k, v in sorted(kinds[(arch, origin)].items())) or "none"
        out.append(f"- {arch}, {origin}, function starts: {t['code']} swept, {attached} attached, "
                   f"{t['refused']} refused ({why}); {t['crashes']} crashes, {t['hangs']} hangs, "
                   f"{t['changed']} entries left changed, {t['protection']} page protections changed, "
                   f"{t['other']} other faults; {t['unwinds']} unwinds compared ({t['unwinds_not_compared']} "
                   f"not), {t['wrong_unwinds']} wrong ({how}); {branched[(arch, origin)]} patches over "
                   f"bytes a branch of the module lands in; {t['returns_inside']} moving a call that "
                   "returns inside the replaced bytes.")
    out.append("")
    # The deciding instructions of the function starts' refusals, the most common of each reason.
    groups = collections.defaultdict(list)
    for x in refusals:
        if x[-1] != "functions":
            continue
        arch, dll, name, reason, offset, code = x[:6]
        groups[(arch, reason)].append((f"{offset}: `{opcode(code, arch)}`", f"{dll}!{name}"))
    if groups:
        out.append("Refused function starts, by reason and the most common instructions that decided it:")
        out.append("")
        out.append("| arch | reason | instruction | entries | examples |")
        out.append("|---|---|---|--:|---|")
        for (arch, reason), items in sorted(groups.items()):
            by = collections.OrderedDict()
            for ins, name in items:
                by.setdefault(ins, []).append(name)
            ranked = sorted(by.items(), key=lambda kv: -len(kv[1]))
            for ins, names in ranked[:INSTRUCTIONS_SHOWN]:
                out.append(f"| {arch} | {reason} | {ins} | {len(names)} | {examples(names)} |")
            rest = ranked[INSTRUCTIONS_SHOWN:]
            if rest:
                out.append(f"| {arch} | {reason} | {len(rest)} more instructions | "
                           f"{sum(len(n) for _, n in rest)} | |")
        out.append("")
    if unwinds:
        out.append("Wrong unwinds (exports and function starts), by what the system found at the jump back "
                   "and the first register that differs (original / trampoline):")
        out.append("")
        out.append("| arch | found | register | entries | examples |")
        out.append("|---|---|---|--:|---|")
        by = collections.defaultdict(list)
        for u in unwinds:
            if len(u) >= 5:
                by[(u[0], u[3], u[4].split()[0])].append(f"{u[1]}!{u[2]}")
        for (arch, how, reg), names in sorted(by.items(), key=lambda kv: (kv[0][0], -len(kv[1]))):
            out.append(f"| {arch} | {how} | {reg} | {len(names)} | {examples(names)} |")
        out.append("")
    if branchins:
        out.append("Patches over bytes a branch of the module lands in (branches, replaced bytes):")
        out.append("")
        for b in branchins[:20]:
            out.append(f"- {b[0]} {b[1]}!{b[2]}: {b[3]} branches into its {b[4]} replaced bytes")
        if len(branchins) > 20:
            out.append(f"- ... and {len(branchins) - 20} more")
        out.append("")
    return out


def main(argv):
    doc, wine = argv[1], argv[2]
    paths, checks = [], []
    target = paths
    for a in argv[3:]:
        if a == "--checks":
            target = checks
            continue
        target.append(a)
    rows, refusals, faults, totals = [], [], [], {}
    inside = collections.Counter()
    unwinds, branchins = [], []
    for p in paths:
        r, x, fa, t = read_figures(p)
        kind = r[0].get("entries", "exports") if r else "exports"
        rows += r
        refusals += [c + [kind] for c in x]
        faults += fa
        inside.update(t.pop("inside"))
        unwinds += t.pop("unwind")
        branchins += t.pop("branchin")
        # One run per origin and architecture: their times and counts add up.
        for key, value in t.items():
            totals[key] = totals.get(key, 0) + value
    for r in rows:
        r.setdefault("origin", "wine")
        # The AArch64 forms; figures written before them have none.
        r.setdefault("one", "0")
        r.setdefault("several", "0")
        # Function starts, unwinds and branch targets; figures written before them have none.
        r.setdefault("entries", "exports")
        for k in ("unwinds", "wrong_unwinds", "unwind_no_entry", "branched_into", "unwinds_not_compared",
                  "returns_inside"):
            r.setdefault(k, "0")
    origin_of = {(r["arch"], r["dll"]): r["origin"] for r in rows}
    function_rows = [r for r in rows if r["entries"] == "functions"]
    rows = [r for r in rows if r["entries"] != "functions"]
    out = [BEGIN, ""]
    out.append(f"Last run: {datetime.date.today().isoformat()}, {wine}. The system DLLs are the "
               "images the process really maps: Wine's builtin PE DLLs (\"builtin\" below), not "
               "the placeholder files in the prefix's system folders. Code built by Windows "
               "toolchains (origin MSVC or clang-cl) is the programs from npm pinned by version and "
               "digest in `tests/sweep/windows_built.sh`: Node.js's `node.exe` (mapped as a DLL: its "
               "exports are the V8, libuv, OpenSSL and N-API functions of the program) and Node.js "
               "add-ons. For arm64, Wine's own DLLs are ELF shared objects (`.dll.so`) that Wine's "
               "loader maps with a PE header and export directory it builds in memory; the arm64 "
               "sweep runs through Wine for arm64 under qemu-user.")
    out.append("")
    for arch in sorted({r["arch"] for r in rows}):
        folders = sorted({r.get("path", "").rsplit("\\", 1)[0] for r in rows
                          if r["arch"] == arch and r["origin"] == "wine"})
        builds = sorted({r["build"] for r in rows if r["arch"] == arch and r["origin"] == "wine"})
        out.append(f"- {arch}: the loader reports the DLLs in {', '.join(f'`{x}`' for x in folders)}; "
                   f"the images mapped are {' and '.join(builds)}.")
    out.append("")
    out.append("| arch | origin | DLL | build | exports | forwarders | data | code entries | hot-patch | "
               "generalised hot-patch | plain | short function | one instruction | several instructions | "
               "holding threads | "
               "refused | called while diverted alone | in batches | crashes | hangs | "
               "changed after detach | protection changed | ms |")
    out.append("|---|---|---|---|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|--:|")
    num = ["exports", "forwarders", "data", "code", "hot", "general", "plain", "short", "one", "several",
           "stops",
           "refused", "called", "called_in_batches", "crashes", "hangs", "changed", "protection", "ms"]
    sums = collections.defaultdict(lambda: collections.Counter())
    # Wine's own DLLs first, then each Windows toolchain's code.
    def group(r):
        return (r["arch"], r["origin"] != "wine", r["origin"])
    rows.sort(key=group)
    for r in rows:
        out.append("| {} | {} | {} | {} | {} |".format(r["arch"], r["origin"], r["dll"], r["build"],
                                                      " | ".join(r[k] for k in num)))
        for k in num + ["other"]:
            sums[(r["arch"], r["origin"])][k] += int(r[k])
    for (arch, origin), s in sums.items():
        out.append("| **{}** | **{}** | **all** | | {} |".format(
            arch, origin, " | ".join(f"**{s[k]}**" for k in num)))
    out.append("")
    for (arch, origin), s in sums.items():
        swept = s["hot"] + s["general"] + s["plain"] + s["short"] + s["one"] + s["several"]
        if arch == "arm64":
            forms = f"{s['one']} one instruction, {s['several']} several instructions"
        else:
            forms = (f"{s['hot']} hot-patch, {s['general']} generalised hot-patch, {s['plain']} plain, "
                     f"{s['short']} short function")
        out.append(f"- {arch}, {origin}: {s['code']} code entries swept "
                   f"(the {len([r for r in rows if (r['arch'], r['origin']) == (arch, origin)])} "
                   f"child processes took {s['ms']} ms); {swept} diverted: {forms}; "
                   f"{s['stops']} of them held the other threads for their writes; "
                   f"{s['refused']} refused; {s['crashes']} crashes, {s['hangs']} hangs, "
                   f"{s['changed']} entries changed after detach, {s['protection']} page "
                   f"protections changed, {s['other']} other faults.")
    for arch in sorted({r["arch"] for r in rows}):
        if arch in totals:
            out.append(f"- {arch}: the whole sweep took {totals[arch]} ms.")
        if f"table:{arch}" in totals:
            padding = "" if arch == "arm64" else ", and no hot-patch padding lay inside any function"
            out.append(f"- {arch}: {totals['table:' + arch]} of the attached "
                       "entries lie in a function of their module's function table (.pdata); for "
                       f"each the patch changed bytes of that function only{padding}; {inside[arch]} "
                       "of them begin inside another function's extent (whose own code could run on "
                       "into the patch).")
    for c in checks:
        with open(c, encoding="utf-8") as f:
            for line in f:
                if line.strip():
                    out.append("- " + line.strip())
    out.append("")
    out += function_section(function_rows, refusals, unwinds, branchins, origin_of)
    refusals = [x for x in refusals if x[-1] != "functions"]
    if refusals:
        out.append("Every refusal of an export, by reason and the instruction that decided it "
                   "(offset from the entry, first bytes):")
        out.append("")
        out.append("| arch | reason | instruction | entries | examples |")
        out.append("|---|---|---|--:|---|")
        groups = collections.OrderedDict()
        for arch, dll, name, reason, offset, code, _ in sorted(refusals, key=lambda x: (x[0], x[3], x[5])):
            groups.setdefault((arch, reason, f"{offset}: `{opcode(code, arch)}`"), []).append(f"{dll}!{name}")
        for (arch, reason, ins), names in groups.items():
            shown = ", ".join(names[:4]) + (f", ... ({len(names) - 4} more)" if len(names) > 4 else "")
            out.append(f"| {arch} | {reason} | {ins} | {len(names)} | {shown} |")
        out.append("")
    if faults:
        out.append("Faults of the last run:")
        out.append("")
        for arch, dll, what in faults[:FAULTS_SHOWN]:
            out.append(f"- {arch} {dll}: {what}")
        if len(faults) > FAULTS_SHOWN:
            out.append(f"- ... and {len(faults) - FAULTS_SHOWN} more (the figures files have all of them)")
        out.append("")
    out.append(END)

    with open(doc, encoding="utf-8") as f:
        text = f.read()
    section = "\n".join(out)
    if BEGIN in text and END in text:
        head = text[:text.index(BEGIN)]
        tail = text[text.index(END) + len(END):]
        text = head + section + tail
    else:
        text = text.rstrip("\n") + "\n\n## Every export of the system's DLLs\n\n" + section + "\n"
    with open(doc, "w", encoding="utf-8") as f:
        f.write(text)


if __name__ == "__main__":
    main(sys.argv)
