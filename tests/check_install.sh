#!/usr/bin/env bash
# Checks an installed tree (PREFIX as cmake --install made it, under a
# staging DESTDIR or not): every file a user gets is there, and the
# programs run from there. With "only", PREFIX must hold nothing else (a
# staging folder).
# Usage: check_install.sh PREFIX VERSION [only]
set -euo pipefail
prefix=$1
version=$2
only=${3:-}
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mbport-install-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

expected="bin/mbctl
bin/mbport
share/bash-completion/completions/mbctl
share/bash-completion/completions/mbport
share/doc/mbport/changelog.gz
share/doc/mbport/copyright
share/man/man1/mbctl.1.gz
share/man/man1/mbport.1.gz"
if [[ $only == only ]]; then
  installed=$(cd "$prefix" && find . -type f | sed 's|^\./||' | sort)
  if [[ $installed != "$expected" ]]; then
    diff -u <(echo "$expected") <(echo "$installed") || true
    echo "the installed files (+) are not the expected ones (-)"
    exit 1
  fi
fi
while read -r file; do
  [[ -f $prefix/$file ]] || { echo "missing $prefix/$file"; exit 1; }
done <<<"$expected"
for page in mbport mbctl; do
  zcat "$prefix/share/man/man1/$page.1.gz" | grep -q "^\.TH" ||
    { echo "$page.1.gz is no manual page"; exit 1; }
done

export METABASE_DB=$scratch/store.db
[[ $("$prefix/bin/mbctl" --version) == "mbctl $version" ]] ||
  { echo "mbctl --version does not say $version"; exit 1; }
"$prefix/bin/mbctl" add /Installed/Key
status=0
"$prefix/bin/mbport" -e /Installed "$scratch/x.dat" >/dev/null || status=$?
[[ $status -eq 1 ]] || { echo "mbport -e exited $status, not 1"; exit 1; }
status=0
"$prefix/bin/mbport" -i /Copy "$scratch/x.dat" >/dev/null || status=$?
[[ $status -eq 1 ]] || { echo "mbport -i exited $status, not 1"; exit 1; }
[[ $("$prefix/bin/mbctl" ls /Copy) == Key ]] ||
  { echo "the import did not make /Copy/Key"; exit 1; }
echo "install ok: $prefix"
