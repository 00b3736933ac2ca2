#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
"""The bench's chart script draws a valid SVG from a small results file: a bar
for each ratio with a target and none for the rest, the soak's steady round
only when its results are there, and without gnuplot or without a ratio no
chart but status 0.

    chart_test.py SOURCE-DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ElementTree

source = sys.argv[1]
if shutil.which("gnuplot") is None:
    print("skipped: gnuplot is missing (Debian package gnuplot-nox)")
    sys.exit(77)
script = os.path.join(source, "bench", "chart.py")
fixture = os.path.join(source, "tests", "bench", "chart")
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def draw(work, name, *soak, env=None, results=os.path.join(fixture, "results.json")):
    """The texts of the chart drawn to WORK/NAME, or None when none was drawn."""
    output = os.path.join(work, name)
    run = subprocess.run([sys.executable, script, results, *soak, output],
                         capture_output=True, text=True, env=env)
    check(run.returncode == 0, f"{name}: status {run.returncode}: {run.stderr}")
    if not os.path.exists(output):
        return None, run.stderr
    root = ElementTree.parse(output).getroot()  # raises on a file that is not XML
    check(root.tag == "{http://www.w3.org/2000/svg}svg", f"{name}: the root is {root.tag}")
    texts = [" ".join("".join(text.itertext()).split())
             for text in root.iter("{http://www.w3.org/2000/svg}text")]
    return texts, run.stderr


def shown(texts, label):
    return any(label in text for text in texts)


# The bars: the ratios with a target, each named with what it is compared to
# and its target; not a ratio without a target, one without a value, or a
# measurement with a target that is not a ratio.
bars = ["probe: throughput ÷ reference (≥ 0.9)",
        "probe: throughput ÷ batched reference (≥ 0.9)",
        "probe, one in flight: round trip p99 ÷ reference (≤ 1.1)",
        "probe, relay with metrics on, scraped every 100 ms: throughput ÷",
        "relay with metrics off (≥ 0.98)",
        "registry/lookup/1000000 / registry/chase/1000000 (≤ 1.5)",
        "registry/idle_pass/after_flood / registry/idle_pass/fresh",
        "9.50"]
absent = ["server CPU per request", "ports65535", "add_longest", "requests lost"]
soak_panel = ["probe round trips", "p99", "2650", "relay socket drops"]

with tempfile.TemporaryDirectory() as work:
    texts, _ = draw(work, "with-soak.svg", "--soak", os.path.join(fixture, "soak.json"))
    for label in bars + soak_panel:
        check(texts is not None and shown(texts, label), f"with the soak: no text {label!r}")
    for label in absent:
        check(texts is None or not shown(texts, label), f"with the soak: a bar for {label!r}")

    for name, soak in (("no-soak.svg", []), ("soak-missing.svg", ["--soak", "/nonexistent.json"])):
        texts, _ = draw(work, name, *soak)
        check(texts is not None and all(shown(texts, label) for label in bars),
              f"{name}: not every bar")
        check(texts is None or not shown(texts, "probe round trips"), f"{name}: a soak panel")

    # Without gnuplot on the path, or with nothing to draw (a run of a few
    # benchmarks): no chart, a line that says so, status 0.
    texts, stderr = draw(work, "no-gnuplot.svg", env={"PATH": work})
    check(texts is None, "without gnuplot: a chart was drawn")
    check("chart skipped" in stderr, f"without gnuplot: {stderr!r}")
    unjudged = os.path.join(work, "unjudged.json")
    with open(unjudged, "w") as f:
        f.write('[{"name": "log line", "value": 4200.0, "unit": "ns"}]\n')
    texts, stderr = draw(work, "no-ratio.svg", results=unjudged)
    check(texts is None, "without a ratio: a chart was drawn")
    check("chart skipped" in stderr, f"without a ratio: {stderr!r}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
