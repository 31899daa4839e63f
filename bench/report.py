#!/usr/bin/env python3
"""Turns the benchmark figures into results.json, a table, a plot and docs/performance.md."""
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

def wine_version():
    try:
        return subprocess.run(["wine", "--version"], capture_output=True, text=True).stdout.strip()
    except OSError:
        return "unknown"

machine = {"cores": os.cpu_count(), "wine": wine_version(), "kernel": platform.release(),
           "qorn_dll_bytes": os.path.getsize(dll_path) if os.path.exists(dll_path) else None}
with open(os.path.join(out_dir, "results.json"), "w") as f:
    json.dump(figures, f, indent=2)
with open(os.path.join(out_dir, "machine.json"), "w") as f:
    json.dump(machine, f, indent=2)

def verdict(fig):
    if fig.get("target") is None or fig.get("ratio") is None:
        return ""
    ok = fig["ratio"] <= fig["target"] if fig["sense"] == "at_most" else fig["ratio"] >= fig["target"]
    return "met" if ok else "MISSED"

def fmt(v, digits=2):
    return "-" if v is None else (f"{v:.{digits}f}" if isinstance(v, (int, float)) else str(v))

rows = ["| figure | ratio | target | verdict | candidate (median ± IQR) | baseline (median ± IQR) | baseline is |",
        "|---|---|---|---|---|---|---|"]
for fig in figures:
    target = "-" if fig.get("target") is None else ("≤ " if fig["sense"] == "at_most" else "≥ ") + fmt(fig["target"])
    unit = fig.get("unit", "ns")
    cand = f'{fmt(fig.get("candidate_median"))} ± {fmt(fig.get("candidate_spread"))} {unit}'
    base = "-" if fig.get("baseline_median") is None else f'{fmt(fig["baseline_median"])} ± {fmt(fig.get("baseline_spread"))} {unit}'
    rows.append(f'| {fig["name"]} | {fmt(fig.get("ratio"), 3)} | {target} | {verdict(fig)} | {cand} | {base} | {fig.get("baseline") or "-"} |')
table = "\n".join(rows)
with open(os.path.join(out_dir, "table.md"), "w") as f:
    f.write(table + "\n")
print(table)

plot = os.path.join(out_dir, "ratios.png")
ratio_figs = [f for f in figures if f.get("ratio") is not None]
if shutil.which("gnuplot") and ratio_figs:
    data = os.path.join(out_dir, "ratios.dat")
    with open(data, "w") as f:
        for i, fig in enumerate(ratio_figs):
            f.write(f'{i} {fig["ratio"]} {fig["target"] if fig.get("target") is not None else "NaN"} "{fig["name"]}"\n')
    script = f"""
set terminal pngcairo size 1100,{260 + 24 * len(ratio_figs)} font ",9"
set output "{plot}"
set title "qorn: each figure against its own baseline, same run (bar: ratio; dot: target)"
set xlabel "ratio"
set yrange [-1:{len(ratio_figs)}]
set xrange [0:*]
set style fill solid 0.6
set grid xtics
unset key
plot "{data}" using ($2/2):1:($2/2):(0.35):ytic(4) with boxxyerror lc rgb "#4477aa", \\
     "{data}" using 3:1 with points pt 7 ps 1.2 lc rgb "#cc3311"
"""
    with open(os.path.join(out_dir, "ratios.gp"), "w") as f:
        f.write(script)
    subprocess.run(["gnuplot", os.path.join(out_dir, "ratios.gp")], check=False)

doc = ["# Performance", "",
       "What qorn costs a host process, measured by `./dev bench`. Every ratio is a candidate",
       "against its own baseline, measured side by side in the same run (samples alternate),",
       "because these machines are noisy. Medians and interquartile ranges per operation.", "",
       f'Machine: {machine["cores"]} cores, {machine["wine"]}, Linux {machine["kernel"]}; '
       f'qorn.dll is {machine["qorn_dll_bytes"]} bytes.', "", table, ""]
if os.path.exists(plot):
    shutil.copy(plot, os.path.join(os.path.dirname(doc_path), "performance.png"))
    doc += ["![ratios](performance.png)", ""]
notes = os.path.join(os.path.dirname(os.path.abspath(__file__)), "notes.md")
if os.path.exists(notes):
    doc += [open(notes).read()]
with open(doc_path, "w") as f:
    f.write("\n".join(doc) + "\n")
