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


def verdict(fig):
    if fig.get("target") is None or fig.get("ratio") is None:
        return None
    if fig["sense"] == "at_most":
        return fig["ratio"] <= fig["target"]
    return fig["ratio"] >= fig["target"]


for fig in figures:
    fig["met"] = verdict(fig)
    fig["machine"] = {"cores": machine["cores"], "wine": machine["wine"]}
with open(os.path.join(out_dir, "results.json"), "w") as f:
    json.dump(figures, f, indent=2)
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


rows = ["| # | figure | ratio | target | verdict | candidate (median ± IQR) | baseline (median ± IQR) | baseline is |",
        "|---|---|---|---|---|---|---|---|"]
for fig in figures:
    target = "-" if fig.get("target") is None else ("≤ " if fig["sense"] == "at_most" else "≥ ") + fmt(fig["target"])
    unit = fig.get("unit", "ns")
    cand = f'{fmt(fig.get("candidate_median"))} ± {fmt(fig.get("candidate_spread"), 2)} {unit}'
    base = "-" if fig.get("baseline_median") is None else f'{fmt(fig["baseline_median"])} ± {fmt(fig.get("baseline_spread"), 2)} {unit}'
    met = {None: "", True: "met", False: "**missed**"}[fig["met"]]
    ratio = "-" if fig.get("ratio") is None else f'{fig["ratio"]:.3f}'
    rows.append(f'| {fig.get("figure") or "-"} | {fig["name"]} | {ratio} | {target} | {met} | {cand} | {base} | {fig.get("baseline") or "-"} |')
table = "\n".join(rows)
with open(os.path.join(out_dir, "table.md"), "w") as f:
    f.write(table + "\n")
print(table)

plot = os.path.join(out_dir, "ratios.png")
if os.path.exists(plot):
    os.remove(plot)
ratio_figs = [f for f in figures if f.get("ratio") is not None]
targeted = [f for f in ratio_figs if f.get("target") is not None]
others = [f for f in ratio_figs if f.get("target") is None]


def write_data(path, figs):
    # Top to bottom in figure order; bars coloured by verdict.
    with open(path, "w") as f:
        n = len(figs)
        for i, fig in enumerate(figs):
            label = f'{fig.get("figure") or ""}  {fig["name"]}'.replace('"', "'")
            target = fig["target"] if fig.get("target") is not None else "NaN"
            colour = {None: 0x4477AA, True: 0x228833, False: 0xCC3311}[fig["met"]]
            f.write(f'{n - 1 - i} {fig["ratio"]} {target} {colour} "{label}"\n')


def panel(data, figs, title, log):
    if not figs:
        return ""
    values = [f["ratio"] for f in figs] + [f["target"] for f in figs if f.get("target")] + [1]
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
if os.path.exists(plot):
    shutil.copy(plot, os.path.join(os.path.dirname(doc_path), "performance.png"))
    doc += ["![ratios](performance.png)", ""]
notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")
if os.path.exists(notes):
    with open(notes) as f:
        doc += [f.read()]
with open(doc_path, "w") as f:
    f.write("\n".join(doc).rstrip("\n") + "\n")
