#!/usr/bin/env bash
# Builds the Debian package from a finished build, checks it with lintian,
# unpacks it into a scratch root and runs the programs from there.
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

# lintian: no error, and no warning except the tags in kept_warnings, each
# of which must say there why it stays. None is kept today. --no-override
# makes this list the only way to keep one: an override file shipped in the
# package hides nothing. lintian refuses to run as root (CI) without
# --allow-root.
kept_warnings=()
command -v lintian >/dev/null || { echo "lintian is not installed"; exit 1; }
lint_status=0
lint=$(lintian --allow-root --no-override --fail-on none "$deb" 2>&1) ||
  lint_status=$?
[[ -z $lint ]] || echo "$lint"
[[ $lint_status -eq 0 ]] || { echo "lintian exited $lint_status"; exit 1; }
bad=0
while IFS= read -r line; do
  # Tag lines read "E: mbport: tag-name [context]" (W: for warnings).
  [[ $line =~ ^([EW]):\ [^:]+:\ ([a-z0-9][a-z0-9+.-]*) ]] || continue
  level=${BASH_REMATCH[1]} tag=${BASH_REMATCH[2]}
  if [[ $level == W ]]; then
    for kept in "${kept_warnings[@]}"; do
      [[ $tag == "$kept" ]] && continue 2
    done
  fi
  echo "lintian $level not allowed: $tag"
  bad=1
done <<<"$lint"
[[ $bad -eq 0 ]] || exit 1

dpkg -x "$deb" "$scratch/root"
for f in usr/bin/mbport usr/bin/mbctl usr/share/man/man1/mbport.1.gz \
         usr/share/man/man1/mbctl.1.gz \
         usr/share/bash-completion/completions/mbctl \
         usr/share/doc/mbport/copyright usr/share/doc/mbport/changelog.gz; do
  [[ -e $scratch/root/$f ]] || { echo "missing $f"; exit 1; }
done
# The newest changelog entry is this version, so the changelog is bumped
# along with project().
changelog=$(zcat "$scratch/root/usr/share/doc/mbport/changelog.gz")
[[ ${changelog%%$'\n'*} == "mbport ($version) "* ]] ||
  { echo "changelog's newest entry is not version $version"; exit 1; }
export METABASE_DB=$scratch/store.db
"$scratch/root/usr/bin/mbctl" --version | grep -qx "mbctl $version"
"$scratch/root/usr/bin/mbctl" add /Pkg
status=0
"$scratch/root/usr/bin/mbport" -e /Pkg "$scratch/pkg.dat" >/dev/null || status=$?
[[ $status -eq 1 ]] || { echo "mbport exited $status, not 1"; exit 1; }
"$scratch/root/usr/bin/mbctl" dump "$scratch/pkg.dat" | grep -q "^0 key /Pkg$"
echo "package ok"
