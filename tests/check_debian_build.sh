#!/usr/bin/env bash
# Builds the Debian package from debian/ as a packager does
# (dpkg-buildpackage, which configures, builds and runs the tests with
# debhelper's cmake build system), in a copy of the tracked files so that
# nothing is written beside the clone. Then lintian on what it built (no
# error, no warning), the control fields that debian/control promises, and
# the programs run from the unpacked package.
# Usage: check_debian_build.sh (from the top of a clone) [JOBS]
set -euo pipefail
jobs=${1:-$(nproc)}
version=$(sed -n 's/^project(mbport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mbport-debian-XXXXXX")
trap 'rm -rf "$scratch"' EXIT
# The StoreFailuresTest cases run as nobody, who must reach the build's
# test folders.
chmod 755 "$scratch"

source=$scratch/mbport-$version
mkdir "$source"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$source"
echo "== dpkg-buildpackage in $source"
(cd "$source" && dpkg-buildpackage -us -uc -j"$jobs" >"$scratch/build.log" 2>&1) || {
  tail -n 80 "$scratch/build.log"
  echo "dpkg-buildpackage failed (the last lines of its log are above)"
  exit 1
}
# Built with the packager's flags (hardening, -O2), still without a warning.
if grep "warning:" "$scratch/build.log"; then
  echo "the package build warns (see above)"
  exit 1
fi
grep -E "tests passed|tests failed" "$scratch/build.log" || {
  echo "the package build ran no tests"
  exit 1
}

changes=$(ls "$scratch"/mbport_"$version"_*.changes)
deb=$(ls "$scratch"/mbport_"$version"_*.deb)
lint=$(lintian --allow-root --no-override --fail-on none "$changes" 2>&1) || {
  echo "$lint"
  echo "lintian could not check $changes"
  exit 1
}
[[ -z $lint ]] || echo "$lint"
if grep -qE '^[EW]: ' <<<"$lint"; then
  echo "lintian found errors or warnings in the package build"
  exit 1
fi

recommends=$(dpkg-deb -f "$deb" Recommends)
[[ $recommends == libpq5 ]] ||
  { echo "Recommends is \"$recommends\", not libpq5"; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
[[ $depends == *libsqlite3-0* ]] ||
  { echo "Depends lacks libsqlite3-0: $depends"; exit 1; }
# Every hardening flag: position-independent, bound at once, read-only
# relocations (lintian checks the fortified functions and the stack
# protector above).
dpkg-deb -x "$deb" "$scratch/root"
for program in mbport mbctl; do
  elf=$(readelf -d -h "$scratch/root/usr/bin/$program")
  grep -q "DYN (Position-Independent Executable file)" <<<"$elf" ||
    { echo "$program is not position-independent"; exit 1; }
  grep -q "BIND_NOW" <<<"$elf" || { echo "$program is not bound now"; exit 1; }
  readelf -l "$scratch/root/usr/bin/$program" | grep -q GNU_RELRO ||
    { echo "$program has no read-only relocations"; exit 1; }
done
bash tests/check_install.sh "$scratch/root/usr" "$version" only
echo "debian package ok: $(basename "$deb")"
