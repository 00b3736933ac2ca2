#!/usr/bin/env python3
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
"""README.md and docs/ say what the programs do: their links lead somewhere,
the relay's help screen is quoted whole, every option of both programs is
told and every option quoted on a command line of theirs exists, every
variable of the relay's man page is told, every `make` target named is one,
and the client library's examples compile against its headers.

    docs_test.py SOURCE-DIR KESTRUM KESTRUM-PEER C++-COMPILER
"""
import glob
import os
import re
import subprocess
import sys
import tempfile

source, kestrum, kestrum_peer, cxx = sys.argv[1:5]
os.chdir(source)
documents = ["README.md"] + sorted(glob.glob("docs/*.md"))
failures = []


def check(condition, what):
    if not condition:
        failures.append(what)


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def blocks(text):
    """(language, body) of each fenced code block."""
    return re.findall(r"^```(\w*)\n(.*?)^```$", text, re.S | re.M)


def prose(text):
    return re.sub(r"^```.*?^```$", "", text, flags=re.S | re.M)


def slug(heading):
    """The anchor of a heading, as GitHub makes it."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


texts = {path: read(path) for path in documents}

# Links between the documents are relative, to a file that is there and, when
# they name one, to a heading of it.
for path, text in texts.items():
    for target in re.findall(r"\]\(([^)\s]+)\)", prose(text)):
        if re.match(r"\w+:", target):
            continue
        file, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file)) if file else path
        if not os.path.isfile(linked):
            check(False, f"{path}: the link {target} leads to no file")
        elif anchor and linked.endswith(".md"):
            anchors = {slug(h) for h in re.findall(r"^#+ (.*)$", prose(read(linked)), re.M)}
            check(anchor in anchors, f"{path}: the link {target} names no heading of {linked}")

everything = "\n".join(texts.values())
helps = {name: subprocess.run([program, "--help"], capture_output=True, text=True).stdout
         for name, program in (("kestrum", kestrum), ("kestrum-peer", kestrum_peer))}

# The relay's help screen, as it prints it.
check(any(body.rstrip() == helps["kestrum"].rstrip() for _, body in blocks(everything)),
      "no document quotes `kestrum --help` as it is:\n" + helps["kestrum"])

# Every option of each help screen is told, and each option on a command line
# that runs one of the programs is one of its options.
for name, help_text in helps.items():
    options = set(re.findall(r"^ +(?:-\w, )?(--[\w-]+)", help_text, re.M))
    check(options, f"no options in `{name} --help`")
    for option in options:
        check(f"`{option}" in everything or f"{option} " in everything,
              f"no document tells {name}'s option {option}")
    for _, body in blocks(everything):
        for line in body.splitlines():
            # A command line runs the program when it is the first word after
            # the prompt and the variables set for it.
            words = re.sub(r"^\$ ", "", line.split(" #")[0].strip()).split()
            while words and re.match(r"^[A-Z_]+=", words[0]):
                words.pop(0)
            if not words or os.path.basename(words[0]) != name:
                continue
            for option in re.findall(r"(?<![\w-])(--[a-z][\w-]*)", " ".join(words[1:])):
                # An option quoted to show its refusal is not one.
                refused = f"no such flag: `{option}`" in body
                check(option in options or refused, f"`{line.strip()}`: {name} has no option {option}")

# Every variable of the relay's man page is told.
page = read("dist/kestrum.1.in")
environment = page.split("\n.SH ENVIRONMENT\n", 1)[1].split("\n.SH ", 1)[0]
for variable in set(re.findall(r"^\.BR? (KESTRUM_[A-Z_]+)\b(?!=)", environment, re.M)):
    check(f"`{variable}" in everything, f"no document tells {variable}, which the man page does")

# Every `make TARGET` names a target of the Makefile.
makefile = read("Makefile")
targets = set()
for rule in re.findall(r"^([\w%. -]+):(?!=)", makefile, re.M):
    targets.update(rule.split())
named = re.findall(r"`make ([a-z][\w-]*)", prose(everything))
for _, body in blocks(everything):
    named += re.findall(r"^(?:\$ )?make ([a-z][\w-]*)", body, re.M)
for target in set(named):
    check(target in targets, f"`make {target}`: the Makefile has no such target")

# The client library's examples compile against its headers, each wrapped in a
# function after its includes.
examples = [(language, body) for language, body in blocks(texts["docs/client.md"])
            if language in ("c", "cpp") and "kestrum/peer.h" in body]
check(len({language for language, _ in examples}) == 2, "docs/client.md lacks the C or the C++ example")
with tempfile.TemporaryDirectory() as work:
    for number, (language, body) in enumerate(examples):
        lines = body.splitlines()
        head = [line for line in lines if line.startswith(("#include", "namespace"))]
        rest = [line for line in lines if line not in head]
        program = "\n".join(["#include <stdio.h>"] + head + ["int main(void) {"] + rest + ["}"])
        path = os.path.join(work, f"example{number}.{language}")
        with open(path, "w") as f:
            f.write(program + "\n")
        compiler = [cxx, "-std=c++20"] if language == "cpp" else [cxx, "-x", "c", "-std=c11"]
        flags = ["-fsyntax-only", "-Wall", "-Werror=implicit-function-declaration", "-Iinclude"]
        run = subprocess.run(compiler + flags + [path], capture_output=True, text=True)
        check(run.returncode == 0, f"the {language} example of docs/client.md:\n{run.stderr}")

for failure in failures:
    print(failure)
sys.exit(1 if failures else 0)
