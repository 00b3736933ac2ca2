#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Reads a Prometheus text exposition on standard input and checks it by
# Prometheus's rules: it must parse with prometheus_client's parser, and every
# family must be named kestrum_*, have HELP and TYPE lines before its samples,
# appear once, and follow the naming conventions (counters end in _total,
# nothing else does). With --dashboard FILE, every kestrum_ metric that the
# Grafana dashboard FILE queries must be in the exposition too. Prints one line
# per fault; exits 1 on any, 77 when the parser is not installed.
import json
import re
import sys

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("skipped: python3-prometheus-client is missing")
    sys.exit(77)

text = sys.stdin.read()
faults = []
if not text.endswith("\n"):
    faults.append("the exposition does not end with a line feed")

name_re = re.compile(r"[a-zA-Z_:][a-zA-Z0-9_:]*$")
seen_help, seen_type, sampled = set(), {}, set()
for number, line in enumerate(text.splitlines(), 1):
    if line.startswith("# HELP "):
        name = line.split(" ", 3)[2]
        if name in seen_help:
            faults.append(f"line {number}: a second HELP for {name}")
        seen_help.add(name)
    elif line.startswith("# TYPE "):
        parts = line.split(" ")
        if len(parts) != 4 or parts[3] not in ("counter", "gauge"):
            faults.append(f"line {number}: unexpected TYPE line {line!r}")
            continue
        if parts[2] not in seen_help:
            faults.append(f"line {number}: TYPE before HELP for {parts[2]}")
        seen_type[parts[2]] = parts[3]
    elif line.startswith("#") or not line:
        faults.append(f"line {number}: unexpected line {line!r}")
    else:
        name = re.split(r"[{ ]", line, maxsplit=1)[0]
        if name not in seen_type:
            faults.append(f"line {number}: sample of {name} before its TYPE")
        sampled.add(name)

for name, kind in seen_type.items():
    if not name_re.match(name) or not name.startswith("kestrum_"):
        faults.append(f"{name}: not a kestrum_ metric name")
    if (kind == "counter") != name.endswith("_total"):
        faults.append(f"{name}: a {kind} {'without' if kind == 'counter' else 'with'} _total")
    if name not in sampled:
        faults.append(f"{name}: no samples")

try:
    families = list(text_string_to_metric_families(text))
except Exception as error:  # the parser's faults are ValueError and others
    faults.append(f"prometheus_client cannot parse it: {error}")
else:
    for family in families:
        for sample in family.samples:
            if sample.value != sample.value or sample.value < 0:
                faults.append(f"{sample.name}: value {sample.value}")

if len(sys.argv) == 3 and sys.argv[1] == "--dashboard":
    with open(sys.argv[2], encoding="utf-8") as file:
        dashboard = json.load(file)
    queried = set()
    for panel in dashboard["panels"]:
        for target in panel.get("targets", []):
            queried.update(re.findall(r"\bkestrum_[a-z_]+", target["expr"]))
    if not queried:
        faults.append("the dashboard queries no kestrum_ metric")
    for name in sorted(queried - sampled):
        faults.append(f"the dashboard queries {name}, which the relay does not export")

for fault in faults:
    print(fault)
sys.exit(1 if faults else 0)
