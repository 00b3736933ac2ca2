#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# Fails, naming each file, when a tracked source file lacks the licence line
# and the copyright line among its first lines (after a #! line or a man
# page's preprocessor line). Skipped outside a git checkout.
set -euo pipefail
root=$1
. "$(dirname "$0")/source_files.sh"
git -C "$root" rev-parse --is-inside-work-tree >/dev/null 2>&1 || { echo "not a git checkout"; exit 77; }
status=0
while IFS= read -r file; do
  [ -f "$root/$file" ] || continue   # deleted in the work tree, not yet committed
  head=$(head -n 4 "$root/$file")
  if ! grep -q 'SPDX-License-Identifier: Apache-2.0$' <<<"$head" ||
     ! grep -q 'Copyright [0-9]\{4\}.* The kestrum authors$' <<<"$head"; then
    echo "missing licence lines: $file"
    status=1
  fi
done < <(licensed_sources "$root")
[ -s "$root/LICENSE" ] || { echo "missing LICENSE"; status=1; }
grep -q 'The kestrum authors' "$root/NOTICE" || { echo "NOTICE does not name the authors"; status=1; }
exit $status
