#!/bin/sh
# help-text.sh PROGRAM [ARG]...: runs PROGRAM with ARGs and prints what it
# prints, with its "Usage:" paragraph in the shape help2man reads as a
# synopsis: a form wrapped over several lines joined into one line, and each
# further form ("krel batch ... --video FILE ...") on a line "  or: ...".
# Nothing else changes. The man pages' build rules (man/CMakeLists.txt) hand
# this script to help2man as the program to run.
set -e
program=$(basename "$1")
# The program's own failure is this script's (help2man then stops), not a
# page made from half a text.
text=$("$@")
printf '%s\n' "${text}" | awk -v program="${program}" '
  function flush() { if (usage != "") print usage; usage = "" }
  /^Usage: / { flush(); usage = $0; in_usage = 1; next }
  in_usage && /^[ \t]+[^ \t]/ {
    text = $0
    sub(/^[ \t]+/, "", text)
    if (index(text, program " ") == 1) { flush(); usage = "  or: " text } else { usage = usage " " text }
    next
  }
  { in_usage = 0; flush(); print }
  END { flush() }'
