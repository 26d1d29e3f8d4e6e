#!/usr/bin/env bash
# check_man_page.sh PAGE PROGRAM [ARG]...
# A built man page against the program it was made from: groff renders it
# with every warning enabled and says nothing, its NAME line names the page,
# and every flag that `PROGRAM ARG... --help` prints appears in the rendered
# text as a word of its own.
set -euo pipefail
page=$1
shift
name=$(basename "${page}" .1)
fail() { echo "FAIL ${name}(1): $*" >&2; exit 1; }

[[ -s ${page} ]] || fail "${page} is missing or empty"

warnings=$(groff -man -Tutf8 -ww -z "${page}" 2>&1) || fail "groff failed: ${warnings}"
[[ -z ${warnings} ]] || fail "groff warns:"$'\n'"${warnings}"

# Plain text: no hyphenation, lines long enough that no flag is broken, no
# bold or underline, and groff's minus and hyphen signs back to ASCII.
text=$(groff -man -Tutf8 -rHY=0 -rLL=2000n -P-cbou "${page}" 2>/dev/null | sed 's/\xe2\x88\x92/-/g; s/\xe2\x80\x90/-/g')
grep -qE "^ +${name} - [^ ]" <<<"${text}" ||
  fail "no NAME line \"${name} - ...\"; the page begins:"$'\n'"$(grep -v '^ *$' <<<"${text}" | head -4 | cut -c1-120)"

help=$("$@" --help) || fail "$* --help failed"
mapfile -t flags < <(grep -oE '(^|[^A-Za-z0-9_/-])--?[A-Za-z][A-Za-z0-9-]*' <<<"${help}" | sed -E 's/^[^-]+//' | sort -u)
((${#flags[@]} > 0)) || fail "no flag found in the output of $* --help"
missing=()
for flag in "${flags[@]}"; do
  grep -qE -- "(^|[^A-Za-z0-9-])${flag}([^A-Za-z0-9-]|$)" <<<"${text}" || missing+=("${flag}")
done
((${#missing[@]} == 0)) || fail "flags of $* --help missing from the page: ${missing[*]}"
echo "${name}(1): renders without warnings, names all ${#flags[@]} flags of --help: ${flags[*]}"
