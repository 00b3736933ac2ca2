#!/bin/bash
# The man page renders without a warning, and its synopsis and options are the
# ones the program's help screen gives, word for word.
# Usage: man_page_test.sh MAN_PAGE BINARY
set -euo pipefail
page=$1 binary=$2

for tool in man col; do
  command -v $tool >/dev/null || { echo "skipped: $tool is missing (Debian package man-db)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Rendered as `man` shows it on an 80-column terminal, and in plain ASCII for
# the comparisons below.
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" > /dev/null 2> "$work/warnings"
if [ -s "$work/warnings" ]; then
  echo "rendering $page warns:"
  cat "$work/warnings"
  exit 1
fi
LC_ALL=C MANWIDTH=80 MAN_KEEP_FORMATTING= man -l "$page" | col -bx | sed 's/^ *//; s/ *$//' > "$work/page"

"$binary" --help > "$work/help"
status=0
usage=$(sed -n '1s/^Usage: //p' "$work/help")
grep -qxF -- "$usage" "$work/page" || { echo "synopsis lacks: $usage"; status=1; }

# Each option of the help screen, "    ENTRY  HELP TEXT", must stand in the page
# as a tag line ENTRY followed by a line that begins with HELP TEXT.
while IFS= read -r line; do
  entry=$(sed -E 's/^ +//; s/  +.*//' <<< "$line")
  text=$(sed -E 's/^ +[^ ]+( [^ ]+)* {2,}//' <<< "$line")
  if ! awk -v entry="$entry" -v text="$text" \
      'prev == entry && index($0, text) == 1 { found = 1 } { prev = $0 } END { exit !found }' \
      "$work/page"; then
    echo "option missing or different: $entry  $text"
    status=1
  fi
done < <(grep '^    -' "$work/help")
exit $status
