#!/usr/bin/env bash
# Checks that README's worked example is what scripts/demo prints: the
# first fenced block of its "A worked example" section, line for line.
# Usage: check_readme_example.sh README DEMO_OUTPUT
set -euo pipefail
readme=$1
demo=$2
example=$(awk '
  /^## / { in_section = ($0 == "## A worked example") }
  in_section && /^```/ { if (in_block) exit; in_block = 1; next }
  in_section && in_block { print }
' "$readme")
[[ -n $example ]] || { echo "no worked example in $readme"; exit 1; }
if ! diff -u <(printf '%s\n' "$example") "$demo"; then
  echo "README's worked example (-) differs from what scripts/demo printed (+)"
  exit 1
fi
echo "README's worked example is what the demo prints"
