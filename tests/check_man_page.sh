#!/usr/bin/env bash
# Renders a manual page as man would and fails on any warning.
set -euo pipefail
page=$1
out=$(groff -ww -z -man "$page" 2>&1)
if [[ -n $out ]]; then
  echo "$out"
  exit 1
fi
# Every section a user looks for is there.
for section in NAME SYNOPSIS DESCRIPTION "EXIT STATUS" DIAGNOSTICS ENVIRONMENT FILES EXAMPLES; do
  grep -q "^\.SH \"\?$section\"\?$" "$page" || { echo "no $section in $page"; exit 1; }
done
