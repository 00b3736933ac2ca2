#!/bin/bash
# SPDX-License-Identifier: Apache-2.0
# Copyright 2026 The kestrum authors
# A man page renders without a warning, and its synopsis and options are the
# ones the program's help screen gives, word for word.
# Usage: man_page_test.sh MAN_PAGE PROGRAM
set -euo pipefail
page=$1 program=$2

for tool in man col; do
  command -v $tool >/dev/null || { echo "skipped: $tool is missing (Debian package man-db)"; exit 77; }
done

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# As `man` shows it on an 80-column terminal.
LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$page" > /dev/null 2> "$work/warnings"
if [ -s "$work/warnings" ]; then
  echo "rendering $page warns:"
  cat "$work/warnings"
  exit 1
fi

# For the comparisons: plain ASCII, wide enough that no paragraph of the help
# texts is broken or hyphenated, blanks trimmed and runs of them collapsed.
LC_ALL=C MANWIDTH=250 man -l "$page" | col -bx | sed -E 's/^ +//; s/ +$//; s/ {2,}/ /g' > "$work/page"
"$program" --help > "$work/help"

# The usage line, in the synopsis.
usage=$(sed -n '1s/^Usage: //p' "$work/help")
status=0
awk -v usage="$usage" '/^SYNOPSIS$/ { on = 1; next } /^[A-Z]/ { on = 0 } on { text = text " " $0 }
                       END { exit index(text, usage) == 0 }' "$work/page" ||
  { echo "the synopsis lacks: $usage"; status=1; }

# Each option of the help screen, an indented entry, two or more blanks and its
# text (continued on further indented lines), stands in the page as a tag line
# with the entry and a paragraph that begins with the text.
awk '/^ +-/ { if (entry != "") print entry "\t" text
              sub(/^ +/, ""); entry = $0; sub(/  .*/, "", entry)
              text = $0; sub(/^[^ ]+( [^ ]+)*   */, "", text); next }
     entry != "" && /^         *[^ -]/ { sub(/^ +/, ""); text = text " " $0; next }
     { if (entry != "") print entry "\t" text; entry = "" }
     END { if (entry != "") print entry "\t" text }' "$work/help" > "$work/options"
[ -s "$work/options" ] || { echo "no options found in the help screen"; exit 1; }
while IFS=$'\t' read -r entry text; do
  if ! awk -v entry="$entry" -v text="$text" '
      $0 == entry { collecting = 1; paragraph = ""; next }
      collecting && $0 == "" { if (index(paragraph, text) == 1) found = 1; collecting = 0 }
      collecting { paragraph = paragraph (paragraph == "" ? "" : " ") $0 }
      END { exit !found }' "$work/page"; then
    echo "the page lacks the option: $entry  $text"
    status=1
  fi
done < "$work/options"
exit $status
