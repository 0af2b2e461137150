#!/usr/bin/env bash
# Builds the Debian package from a finished build, unpacks it into a scratch
# root and runs the programs from there.
set -euo pipefail
build=$1
version=$2
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mbport-package-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

(cd "$build" && cpack -G DEB -B "$scratch/out" >/dev/null)
deb=$(ls "$scratch"/out/mbport_"$version"_*.deb)
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
[[ $depends == *libsqlite3-0* ]] || { echo "no libsqlite3 dependency"; exit 1; }

dpkg -x "$deb" "$scratch/root"
for f in usr/bin/mbport usr/bin/mbctl usr/share/man/man1/mbport.1.gz \
         usr/share/man/man1/mbctl.1.gz \
         usr/share/bash-completion/completions/mbctl; do
  [[ -e $scratch/root/$f ]] || { echo "missing $f"; exit 1; }
done
export METABASE_DB=$scratch/store.db
"$scratch/root/usr/bin/mbctl" --version | grep -qx "mbctl $version"
"$scratch/root/usr/bin/mbctl" add /Pkg
status=0
"$scratch/root/usr/bin/mbport" -e /Pkg "$scratch/pkg.dat" >/dev/null || status=$?
[[ $status -eq 1 ]] || { echo "mbport exited $status, not 1"; exit 1; }
"$scratch/root/usr/bin/mbctl" dump "$scratch/pkg.dat" | grep -q "^0 key /Pkg$"
echo "package ok"
