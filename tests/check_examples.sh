#!/usr/bin/env bash
# Runs the EXAMPLES of a manual page as written, in sequence, in an empty
# scratch folder with no store, and checks that each command prints just
# what the page shows after it (standard output and error together).
# The section is one transcript: "$ command" lines, each followed by what
# it prints.
# Usage: check_examples.sh PAGE BUILD_DIR (PAGE a configured page, e.g.
# build/man/mbctl.1; BUILD_DIR holds mbport and mbctl)
set -euo pipefail
page=$1
build_dir=$(cd "$2" && pwd)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mbport-examples-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The section as man shows it, wide enough that nothing wraps, without
# emphasis; its lines from the first command on, the indent taken off.
groff -man -Tascii -P-cbou -rLL=250n "$page" 2>/dev/null |
  awk '
    /^[A-Z][A-Z ]*$/ { in_section = ($0 == "EXAMPLES"); next }
    in_section { print }
  ' >"$scratch/section"
awk '
  !started && /^ *\$ / { started = 1; match($0, /^ */); indent = RLENGTH }
  started { print substr($0, indent + 1) }
' "$scratch/section" |
  sed -e :a -e '/^\n*$/{$d;N;ba' -e '}' >"$scratch/shown"
[[ -s $scratch/shown ]] || { echo "no examples in $page"; exit 1; }

# The same commands, run in one shell, each shown as "$ command".
{
  # $? in a command is the status of the command before it, as at a
  # prompt.
  echo 'status=0'
  echo 'run() { printf "\$ %s\n" "$1"; (exit "$status"); eval "$1" 2>&1; status=$?; }'
  while IFS= read -r line; do
    [[ $line == '$ '* ]] && printf 'run %q\n' "${line#\$ }"
  done <"$scratch/shown"
} >"$scratch/script"
mkdir "$scratch/work"
(cd "$scratch/work" &&
  env -u METABASE_DB -u XDG_DATA_HOME HOME="$scratch/work" \
    PATH="$build_dir:$PATH" bash "$scratch/script") >"$scratch/ran"
if ! diff -u "$scratch/shown" "$scratch/ran"; then
  echo "$page: the EXAMPLES (-) are not what they print when run (+)"
  exit 1
fi
echo "$page: every example runs as shown"
