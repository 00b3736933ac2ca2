#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Adds the licence lines to every tracked source file that lacks them, in the
# comment syntax of its kind: after a #! line or a man page's '\" line.
set -euo pipefail
root=$(git rev-parse --show-toplevel)
. "$root/tests/licence/source_files.sh"
spdx='SPDX-License-Identifier: Apache-2.0'
copyright="Copyright $(date +%Y) The kestrum authors"
licensed_sources "$root" | while IFS= read -r file; do
  path=$root/$file
  grep -q "$spdx" <(head -n 4 "$path") && continue
  case $file in
    *.cpp|*.h|*.hpp|*.c) lead='//' ;;
    *.1.in) lead='.\"' ;;
    *) lead='#' ;;
  esac
  first=$(head -n 1 "$path")
  tmp=$(mktemp)
  if [[ $first == '#!'* || $first == "'\\\""* ]]; then
    { printf '%s\n' "$first"; printf '%s %s\n%s %s\n' "$lead" "$spdx" "$lead" "$copyright"; tail -n +2 "$path"; } >"$tmp"
  else
    { printf '%s %s\n%s %s\n' "$lead" "$spdx" "$lead" "$copyright"; cat "$path"; } >"$tmp"
  fi
  cat "$tmp" >"$path"; rm -f "$tmp"
  echo "added: $file"
done
