#!/usr/bin/env bash
# Checks that a README example is what scripts/demo prints: the first
# fenced block of its "A worked example" section, line for line; or, given
# a SECTION, every fenced block of that section, one after another.
# Usage: check_readme_example.sh README DEMO_OUTPUT [SECTION]
set -euo pipefail
readme=$1
demo=$2
section=${3-}
example=$(awk -v section="${section:-A worked example}" -v all="${section:+1}" '
  /^## / { in_section = ($0 == "## " section) }
  in_section && /^```/ {
    if (in_block) { in_block = 0; if (!all) exit; next }
    in_block = 1; next
  }
  in_section && in_block { print }
' "$readme")
name=${section:-A worked example}
[[ -n $example ]] || { echo "no \"$name\" example in $readme"; exit 1; }
if ! diff -u <(printf '%s\n' "$example") "$demo"; then
  echo "README's \"$name\" example (-) differs from what scripts/demo printed (+)"
  exit 1
fi
echo "README's \"$name\" example is what the demo prints"
