#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
"""Draws the benchmarks' results as an SVG chart, with bench/chart.gp.

    chart.py RESULTS.json [--soak SOAK.json] OUTPUT.svg

RESULTS.json is what kestrum_bench writes. Its bars are every ratio that has a
target: the side-by-side ones (a "ratio" and a "target" such as "ratio >= 0.9")
and the registry's (unit "ratio", a "target" such as "<= 1.5"). SOAK.json,
when given and present, adds a panel of the soak's steady round:

    {"steady_state": {"probe_latency_us": {"p50": 80, "p99": 400, "max": 2100},
                      "probe_latency_limit_us": 10000,
                      "probes_lost": 0, "relay_drops": 0}}

Without gnuplot, or without a ratio to draw, it says the chart was skipped and
exits with status 0.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import textwrap

GREEN, RED = 0x2E8B57, 0xC0392B


def ratios(results):
    """(label, ratio, target, colour, label's second line) of each ratio with a target."""
    for m in results:
        found = re.search(r"([<>]=) *([0-9.]+)", m.get("target") or "")
        side_by_side = "ratio" in m
        ratio = m.get("ratio") if side_by_side else m.get("value")
        if not found or ratio is None or not (side_by_side or m.get("unit") == "ratio"):
            continue
        label = m["name"] + (" ÷ " + m["reference"] if side_by_side else "")
        rule = found.group(1).replace("<=", "≤").replace(">=", "≥") + "\u00a0" + found.group(2)
        # At most two lines of a label, the second "-" when it fits in one (an
        # empty last column is not read as empty).
        lines = textwrap.wrap(f"{label}  ({rule})", 64, max_lines=2, placeholder=" …") + ["-"]
        yield lines[0], ratio, float(found.group(2)), GREEN if m.get("met") else RED, lines[1]


def soak_rows(path):
    """The steady round's latency and drop rows, or None without the file."""
    if not path or not os.path.exists(path):
        return None
    try:
        steady = json.load(open(path))["steady_state"]
        latency = steady["probe_latency_us"]
        limit = steady.get("probe_latency_limit_us", 0)
        return ([(q, float(latency[q]), float(limit)) for q in ("p50", "p99", "max")],
                [(what, int(steady[key])) for what, key in (("probes lost", "probes_lost"),
                                                            ("relay socket drops", "relay_drops"))])
    except (KeyError, TypeError, ValueError) as error:
        print(f"{path}: no steady round in it ({error!r}), so no panel of it", file=sys.stderr)
        return None


def write(path, rows):
    with open(path, "w") as out:
        for row in rows:
            out.write("\t".join(str(cell) for cell in row) + "\n")


def main(argv):
    soak = None
    if "--soak" in argv:
        at = argv.index("--soak")
        soak = argv[at + 1]
        del argv[at:at + 2]
    if len(argv) != 3:
        sys.exit(__doc__.split("\n\n")[1])
    results, output = argv[1], argv[2]
    if os.path.exists(output):  # never a chart of an earlier run beside these results
        os.remove(output)
    if shutil.which("gnuplot") is None:
        print("chart skipped: gnuplot is missing (Debian package gnuplot-nox)", file=sys.stderr)
        return 0
    bars = list(ratios(json.load(open(results))))
    if not bars:  # say, a run of a few benchmarks (--only)
        print(f"chart skipped: no ratio with a target in {results}", file=sys.stderr)
        return 0
    steady = soak_rows(soak)
    with tempfile.TemporaryDirectory() as data:
        write(os.path.join(data, "ratios.tsv"), bars)
        if steady:
            write(os.path.join(data, "latency.tsv"), steady[0])
            write(os.path.join(data, "drops.tsv"), steady[1])
        script = os.path.join(os.path.dirname(os.path.abspath(__file__)), "chart.gp")
        subprocess.run(["gnuplot", "-c", script, data, output, "1" if steady else "0"],
                       check=True)
    print(f"chart written to {output}" + ("" if steady else " (no soak results: no steady round panel)"),
          file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
