#!/usr/bin/env bash
# check_commands_have_pages.sh KREL MAN_DIR
# Every command that `krel --help` lists under "Commands:" has its page
# krel-COMMAND.1 in MAN_DIR, so a new command cannot ship without one.
set -euo pipefail
krel=$1
man_dir=$2
mapfile -t commands < <("${krel}" --help | awk '/^Commands:/ { on = 1; next } on && /^$/ { exit } on && /^  [a-z]/ { print $1 }')
((${#commands[@]} > 0)) || { echo "FAIL: no command found in krel --help" >&2; exit 1; }
missing=()
for command in "${commands[@]}"; do
  [[ -s ${man_dir}/krel-${command}.1 ]] || missing+=("krel-${command}.1")
done
((${#missing[@]} == 0)) || { echo "FAIL: commands without a page in ${man_dir}: ${missing[*]}" >&2; exit 1; }
echo "every command of krel --help has its page: ${commands[*]}"
