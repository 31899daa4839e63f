#!/usr/bin/env python3
"""Turns the benchmark figures into results.json, machine.json, a table, a plot and docs/performance.md.

usage: report.py FIGURE_LINES OUT_DIR DOC_PATH QORN_DLL
"""
import json
import os
import platform
import shutil
import subprocess
import sys

lines_path, out_dir, doc_path, dll_path = sys.argv[1:5]
figures = []
with open(lines_path) as f:
    for line in f:
        line = line.strip()
        if line:
            try:
                figures.append(json.loads(line))
            except json.JSONDecodeError:
                print("bench: unreadable figure line:", line, file=sys.stderr)
figures.sort(key=lambda fig: fig.get("figure") or 99)


def wine_version():
    try:
        return subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "unknown"


def cpu_model():
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


machine = {"cores": os.cpu_count(), "cpu": cpu_model(), "wine": wine_version(),
           "kernel": platform.release(),
           "qorn_dll_bytes": os.path.getsize(dll_path) if os.path.exists(dll_path) else None}


def judged(fig):
    """The value the target bounds: the ratio, or the candidate's own median."""
    if fig.get("target_on") == "candidate":
        return fig.get("candidate_median")
    return fig.get("ratio")


def verdict(fig):
    value = judged(fig)
    if fig.get("target") is None or value is None:
        return None
    if fig["sense"] == "at_most":
        return value <= fig["target"]
    return value >= fig["target"]


for fig in figures:
    fig.setdefault("arch", "x86")
    fig["met"] = verdict(fig)
    # A bound on the candidate's own time is judged on no emulator.
    if fig["arch"] == "arm64" and fig.get("target_on") == "candidate":
        fig["met"] = None
    fig["machine"] = {"cores": machine["cores"], "wine": machine["wine"]}
with open(os.path.join(out_dir, "results.json"), "w") as f:
    json.dump(figures, f, indent=2)
# The 32-bit build's figures make the table and the plot; the 64-bit build's,
# when there are any, stand beside them under the same targets.
x64 = {fig["name"]: fig for fig in figures if fig["arch"] == "x64"}
# The ARM64 build's run under the emulator: its ratios only, since its
# absolute times are qemu's and say nothing about a device.
arm64 = {fig["name"]: fig for fig in figures if fig["arch"] == "arm64"}
figures = [fig for fig in figures if fig["arch"] == "x86"]
with open(os.path.join(out_dir, "machine.json"), "w") as f:
    json.dump(machine, f, indent=2)


def fmt(v, digits=3):
    if v is None:
        return "-"
    if isinstance(v, (int, float)):
        if abs(v) >= 100:
            return f"{v:.0f}"
        if abs(v) >= 10:
            return f"{v:.1f}"
        return f"{v:.{digits}g}"
    return str(v)


rows = ["| # | figure | ratio | target | verdict | candidate (median ± IQR) | baseline (median ± IQR) | baseline is |"
        + (" x64 ratio | x64 verdict | x64 candidate |" if x64 else "")
        + (" arm64 ratio | arm64 verdict |" if arm64 else ""),
        "|---|---|---|---|---|---|---|---|" + ("---|---|---|" if x64 else "") + ("---|---|" if arm64 else "")]


def ratio_cells(other):
    if other is None:
        return " - | |"
    o_ratio = "-" if other.get("ratio") is None else f'{other["ratio"]:.3f}'
    o_met = {None: "", True: "met", False: "**missed**"}[other["met"]]
    return f" {o_ratio} | {o_met} |"


for fig in figures:
    target = "-" if fig.get("target") is None else ("≤ " if fig["sense"] == "at_most" else "≥ ") + fmt(fig["target"])
    if fig.get("target") is not None and fig.get("target_on") == "candidate":
        target += " " + fig.get("unit", "")
        # A bound on the candidate's own time may differ per build.
        other = x64.get(fig["name"])
        if other is not None and other.get("target") not in (None, fig["target"]):
            target += f' (x64: ≤ {fmt(other["target"])} {other.get("unit", "")})'
    unit = fig.get("unit", "ns")
    cand = f'{fmt(fig.get("candidate_median"))} ± {fmt(fig.get("candidate_spread"), 2)} {unit}'
    base = "-" if fig.get("baseline_median") is None else f'{fmt(fig["baseline_median"])} ± {fmt(fig.get("baseline_spread"), 2)} {unit}'
    met = {None: "", True: "met", False: "**missed**"}[fig["met"]]
    ratio = "-" if fig.get("ratio") is None else f'{fig["ratio"]:.3f}'
    row = f'| {fig.get("figure") or "-"} | {fig["name"]} | {ratio} | {target} | {met} | {cand} | {base} | {fig.get("baseline") or "-"} |'
    if x64:
        other = x64.get(fig["name"])
        if other is None:
            row += " - | | - |"
        else:
            o_ratio = "-" if other.get("ratio") is None else f'{other["ratio"]:.3f}'
            o_met = {None: "", True: "met", False: "**missed**"}[other["met"]]
            row += f' {o_ratio} | {o_met} | {fmt(other.get("candidate_median"))} {other.get("unit", "ns")} |'
    if arm64:
        row += ratio_cells(arm64.get(fig["name"]))
    rows.append(row)
# ARM64 figures of its own (its own entry forms), ratios only.
x86_names = {fig["name"] for fig in figures}
arm64_own = [fig for name, fig in arm64.items() if name not in x86_names]
if arm64_own:
    rows += ["", "ARM64 figures of its own (ratios only; the build runs under qemu-user):", "",
             "| figure | arm64 ratio | target | arm64 verdict | baseline is |", "|---|---|---|---|---|"]
    for fig in arm64_own:
        target = "-" if fig.get("target") is None else ("≤ " if fig["sense"] == "at_most" else "≥ ") + fmt(fig["target"])
        if fig.get("target") is not None and fig.get("target_on") == "candidate":
            target += " " + fig.get("unit", "") + " (on the emulator's time)"
        o_ratio = "-" if fig.get("ratio") is None else f'{fig["ratio"]:.3f}'
        o_met = {None: "", True: "met", False: "**missed**"}[fig["met"]]
        rows.append(f'| {fig["name"]} | {o_ratio} | {target} | {o_met} | {fig.get("baseline") or "-"} |')
table = "\n".join(rows)
with open(os.path.join(out_dir, "table.md"), "w") as f:
    f.write(table + "\n")
print(table)

plot = os.path.join(out_dir, "ratios.png")
if os.path.exists(plot):
    os.remove(plot)
ratio_figs = [f for f in figures if f.get("ratio") is not None]
targeted = [f for f in ratio_figs if f.get("target") is not None and f.get("target_on") != "candidate"]
others = [f for f in ratio_figs if f not in targeted]


def write_data(path, figs):
    # Top to bottom in figure order; bars coloured by verdict.
    with open(path, "w") as f:
        n = len(figs)
        for i, fig in enumerate(figs):
            label = f'{fig.get("figure") or ""}  {fig["name"]}'.replace('"', "'")
            target = fig["target"] if fig.get("target") is not None and fig.get("target_on") != "candidate" else "NaN"
            colour = {None: 0x4477AA, True: 0x228833, False: 0xCC3311}[fig["met"]]
            f.write(f'{n - 1 - i} {fig["ratio"]} {target} {colour} "{label}"\n')


def panel(data, figs, title, log):
    if not figs:
        return ""
    values = [f["ratio"] for f in figs] + [f["target"] for f in figs if f.get("target") and f.get("target_on") != "candidate"] + [1]
    lo, hi = min(values), max(values)
    if log:
        xrange = f"[{lo / 1.5:.4g}:{hi * 1.5:.4g}]"
    else:
        pad = max(0.05, (hi - lo) * 0.1)
        xrange = f"[{max(0, lo - pad):.4g}:{hi + pad:.4g}]"
    return f"""
set title "{title}"
{"set logscale x" if log else "unset logscale x"}
set yrange [-1:{len(figs)}]
set xrange {xrange}
set arrow 1 from 1, graph 0 to 1, graph 1 nohead dt 2 lc rgb "#555555"
plot "{data}" using 2:1:($2 < 1 ? $2 : 1):($2 < 1 ? 1 : $2):($1 - 0.35):($1 + 0.35):4:ytic(5) with boxxyerror lc rgb variable, \\
     "{data}" using 3:1 with points pt 7 ps 1.3 lc rgb "#000000"
"""


if shutil.which("gnuplot") and ratio_figs:
    top = os.path.join(out_dir, "ratios_targeted.dat")
    bottom = os.path.join(out_dir, "ratios_other.dat")
    write_data(top, targeted)
    write_data(bottom, others)
    rows_top, rows_bottom = len(targeted) + 2, len(others) + 2
    total = rows_top + rows_bottom
    script = f"""
set terminal pngcairo size 1200,{160 + 24 * total} font ",9"
set output "{plot}"
set style fill solid 0.7
set grid xtics mxtics
set lmargin 72
unset key
set multiplot
set size 1,{rows_top / total:.4f}
set origin 0,{rows_bottom / total:.4f}
{panel(top, targeted, "Figures with a target: bar from 1 to the ratio (green met, red missed); black dot: target", False)}
set size 1,{rows_bottom / total:.4f}
set origin 0,0
set xlabel "ratio to the figure's own baseline, same run"
{panel(bottom, others, "Figures without a target (log scale)", True)}
unset multiplot
"""
    with open(os.path.join(out_dir, "ratios.gp"), "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", os.path.join(out_dir, "ratios.gp")], check=False)
elif not shutil.which("gnuplot"):
    print("bench: gnuplot not found, no plot", file=sys.stderr)

dll_size = machine["qorn_dll_bytes"]


def size_breakdown(map_path):
    """KiB of qorn.dll's kept input sections by where they come from, from the link map."""
    import re
    if not os.path.exists(map_path):
        return []
    groups = {}
    kinds = [("the module's own code", ("libqorn_core.a", "libqorn_intercept.a", "objects.a")),
             ("libstdc++ (C++ runtime)", ("libstdc++.a",)),
             ("unwinder and compiler support (libgcc, libgcc_eh)", ("libgcc.a", "libgcc_eh.a")),
             ("mingwex (C99 library)", ("libmingwex.a",)),
             ("winpthread", ("libwinpthread.a", "libpthread.a")),
             ("C runtime start-up and import stubs", ("dllcrt2.o", "crtbegin.o", "crtend.o", "libmingw32.a",
                                                     "libmoldname.a", "libmsvcrt.a", "libkernel32.a",
                                                     "libadvapi32.a"))]
    # lld's map: "VMA Size Align Out In Symbol"; an input section's line
    # names its file (an archive member as "lib.a(member.o)") and the section.
    # lld names an archive's member without its archive: the members of the
    # runtime's archives, from the archives themselves.
    members = {}
    archive_label = {os.path.basename(a): label for label, files in kinds for a in files if a.endswith(".a")}
    for triple in ("i686-w64-mingw32", "x86_64-w64-mingw32"):
        for folder in (f"/usr/lib/gcc/{triple}/12-posix", f"/usr/{triple}/lib"):
            for archive, label in archive_label.items():
                path = os.path.join(folder, archive)
                if not os.path.exists(path):
                    continue
                listing = subprocess.run([shutil.which("ar") or "ar", "t", path], capture_output=True,
                                         text=True).stdout.split()
                for member in listing:
                    members.setdefault(member, label)
    line_re = re.compile(r"^\s*[0-9a-f]+\s+([0-9a-f]+)\s+\d+\s+(\S.*):\((\.[^)]*)\)\s*$")
    with open(map_path, errors="replace") as f:
        for line in f:
            m = line_re.match(line)
            if not m:
                continue
            section = m.group(3)
            if section.startswith(".debug") or section.startswith(".stab"):
                continue
            size = int(m.group(1), 16)
            source = m.group(2).strip()
            base = os.path.basename(source.split("(")[0])
            name = "other"
            for label, files in kinds:
                if base in files:
                    name = label
                    break
            else:
                if base.endswith(".obj"):
                    name = kinds[0][0]  # the module's own objects
                elif base in members:
                    name = members[base]
            groups[name] = groups.get(name, 0) + size
    return sorted(groups.items(), key=lambda kv: -kv[1])


def startup_breakdown(figs):
    """The module's start-up split into its parts, from figures of the same run:
    (label, µs, floor µs or None) rows."""
    by_name = {f["name"]: f for f in figs}
    total = by_name.get("module start-up in LoadLibraryW, 1,000-line INI")
    mapping = by_name.get("start-up part: image mapping and relocation (nothing bound or run)")
    settings = by_name.get("settings construction and release, 1,000-line INI")
    attach = by_name.get("attach transaction, hot-patch form")
    # Each step timed as it runs in a process of its own (bench_startup's steps host),
    # and its floor: the same system work alone, without the module (its floor host).
    steps = [f for f in figs if f["name"].startswith("start-up step: ")]
    floors = {f["name"][len("start-up floor: "):]: f["candidate_median"]
              for f in figs if f["name"].startswith("start-up floor: ")}
    if not total or total.get("baseline_median") is None:
        return []
    extra = total["candidate_median"] - total["baseline_median"]
    rows = [("the module's start-up beyond the empty DLL's load", extra, None)]
    rest = extra
    if mapping and mapping.get("baseline_median") is not None:
        part = mapping["candidate_median"] - mapping["baseline_median"]
        rows.append(("image mapping and relocation, beyond the empty DLL's", part, None))
        rest -= part
    if steps:
        for step in steps:
            name = step["name"][len("start-up step: "):]
            rows.append((name, step["candidate_median"], floors.get(name)))
            rest -= step["candidate_median"]
        # The steps are timed in processes of their own: on a busy machine they can
        # add up to more than the whole, which then tells nothing of the rest.
        label = "the rest: imports bound, the runtime's own initialisation, the loader's work for a larger image"
        if rest < 0:
            label += " (none left to tell: this run's steps, timed in processes of their own, add up to more)"
        rows.append((label, max(rest, 0), None))
        rows.append(("the steps above, added up (beside them: their floors, added up)",
                     sum(step["candidate_median"] for step in steps),
                     sum(floors.get(step["name"][len("start-up step: "):]) or 0 for step in steps)))
        return rows
    if settings:
        rows.append(("settings construction (1,000-line INI; measured in process, release included)",
                     settings["candidate_median"], None))
        rest -= settings["candidate_median"]
    if attach:
        part = 10 * attach["candidate_median"]
        rows.append(("the ten attaches (10 times one attach transaction)", part, None))
        rest -= part
    rows.append(("the rest: imports bound, static initialisation of the runtime and the module, DllMain", rest, None))
    return rows


def breakdown_table(builds):
    """One table of the start-up's parts: per build its µs and each step's floor beside it;
    the ARM64 build (an emulator's times) as the step's time over its floor only."""
    labels, cells = [], {}
    for arch, rows in builds:
        for label, value, floor in rows:
            if label not in cells:
                labels.append(label)
                cells[label] = {}
            cells[label][arch] = (value, floor)
    head = ["part"]
    for arch, _ in builds:
        head += ["ARM64 step / floor"] if arch == "arm64" else [f"{arch} µs", f"{arch} floor µs"]
    lines = ["| " + " | ".join(head) + " |", "|" + "---|" * len(head)]
    for label in labels:
        row = [label]
        for arch, _ in builds:
            value, floor = cells[label].get(arch, (None, None))
            if arch == "arm64":
                row.append(fmt(value / floor) if value is not None and floor else "-")
            else:
                row += [fmt(value), fmt(floor)]
        lines.append("| " + " | ".join(row) + " |")
    return lines


doc = ["# Performance", "",
       "What qorn costs a host process, measured by `./dev bench` (written by the run; do not edit).",
       "Every ratio is a candidate against its own baseline, measured side by side in the same",
       "run with their samples alternating, because these machines are noisy. The ratio is the",
       "median of the ratios of samples taken next to each other (so it can differ a little from",
       "the quotient of the two medians shown); for throughput it is candidate over baseline",
       "throughput, for everything else candidate over baseline time. Medians and",
       "interquartile ranges are per operation.", "",
       f'Machine: {machine["cores"]} cores ({machine["cpu"]}), {machine["wine"]}, Linux {machine["kernel"]}.'
       + (f" qorn.dll is {dll_size} bytes ({dll_size / 1024:.0f} KiB)." if dll_size else ""), "",
       table, ""]
breakdown = startup_breakdown(figures)
builds = [(arch, rows) for arch, rows in
          (("x86", breakdown), ("x64", startup_breakdown(list(x64.values()))),
           ("arm64", startup_breakdown(list(arm64.values())))) if rows]
if breakdown:
    doc += ["Where the module's start-up goes (microseconds, medians of this run; each step timed",
            "as it runs once in a process of its own, with the same INI file; beside it its floor,",
            "the same step's system work alone in a process without the module, timed the same way",
            "in the same rounds, so that the module's own share of a step is its time less its",
            "floor; the rest is the remainder once the measured parts are taken off):", ""]
    doc += breakdown_table(builds) + [""]
sizes = size_breakdown(os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(dll_path))), "qorn.map"))
if sizes:
    empty_kib = next((f["candidate_median"] for f in figures if f["name"] == "size of the empty DLL"), None)
    doc += ["What makes up qorn.dll (KiB of code and data in the image, from the link map"
            + (f"; the empty DLL is {fmt(empty_kib)} KiB in all" if empty_kib else "") + "):", "",
            "| from | KiB |", "|---|---|"]
    doc += [f"| {label} | {size / 1024:.1f} |" for label, size in sizes] + [""]
    with open(os.path.join(out_dir, "size_breakdown.json"), "w") as f:
        json.dump([{"from": label, "bytes": size} for label, size in sizes], f, indent=2)
if breakdown:
    with open(os.path.join(out_dir, "startup_breakdown.json"), "w") as f:
        json.dump([{"arch": arch, "part": label, "us": value, "floor_us": floor}
                   for arch, rows in builds for label, value, floor in rows], f, indent=2)
if os.path.exists(plot):
    shutil.copy(plot, os.path.join(os.path.dirname(doc_path), "performance.png"))
    doc += ["![ratios](performance.png)", ""]
notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")
if os.path.exists(notes):
    with open(notes) as f:
        doc += [f.read()]
with open(doc_path, "w") as f:
    f.write("\n".join(doc).rstrip("\n") + "\n")
