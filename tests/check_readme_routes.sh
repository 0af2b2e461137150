#!/usr/bin/env bash
# Runs README's install routes exactly as written, each ```sh block of its
# "Install" section in turn: the install under /usr/local, its uninstall,
# the package's install and removal, and the build of the programs alone.
# Checks what each did. For a throw-away machine: it needs root (CI), and
# runs the blocks as root, where sudo may be missing (the blocks must not
# need it there).
# Usage: check_readme_routes.sh (from the top of a clone, after a build)
set -euo pipefail
[[ $(id -u) -eq 0 ]] || { echo "needs root: skipped"; exit 0; }
version=$(sed -n 's/^project(mbport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mbport-routes-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The blocks, one file each, in README's order.
awk -v dir="$scratch" '
  /^## / { in_section = ($0 == "## Install") }
  in_section && /^```sh$/ { in_block = 1; n++; next }
  in_section && in_block && /^```$/ { in_block = 0; next }
  in_section && in_block { print > (dir "/route" n ".sh") }
' README.md
for n in 1 2 3 4 5; do
  [[ -f $scratch/route$n.sh ]] ||
    { echo "README's Install section lacks its route $n"; exit 1; }
done
[[ ! -f $scratch/route6.sh ]] ||
  { echo "README's Install section has a route this check does not know"; exit 1; }
route() { # N: runs route N as written
  echo "== README's route $1"
  cat "$scratch/route$1.sh"
  bash -euo pipefail "$scratch/route$1.sh"
}

# What the install puts under /usr/local, to see that the uninstall takes
# it all away and nothing else.
files="/usr/local/bin/mbctl /usr/local/bin/mbport
/usr/local/share/bash-completion/completions/mbctl
/usr/local/share/bash-completion/completions/mbport
/usr/local/share/doc/mbport/changelog.gz /usr/local/share/doc/mbport/copyright
/usr/local/share/man/man1/mbctl.1.gz /usr/local/share/man/man1/mbport.1.gz"
before=$(find /usr/local -xdev ! -type d | sort)
route 1
bash tests/check_install.sh /usr/local "$version"
route 2
for file in $files; do
  [[ ! -e $file ]] || { echo "the uninstall left $file"; exit 1; }
done
after=$(find /usr/local -xdev ! -type d | sort)
if [[ $after != "$before" ]]; then
  diff -u <(echo "$before") <(echo "$after") || true
  echo "the uninstall did not leave /usr/local as it was (+: left over)"
  exit 1
fi

route 3
dpkg-query -W -f='${Status}\n' mbport | grep -qx "install ok installed" ||
  { echo "the package is not installed"; exit 1; }
dpkg -L mbport | grep -q "^/usr/share/man/man1/mbctl.1.gz$"
METABASE_DB=$scratch/store.db /usr/bin/mbctl add /Packaged
[[ $(METABASE_DB=$scratch/store.db /usr/bin/mbctl --version) == "mbctl $version" ]]
route 4
! dpkg-query -W -f='${Status}\n' mbport 2>/dev/null | grep -q "ok installed" ||
  { echo "the package is still installed"; exit 1; }

# The programs alone, in a copy of the clone (its build/ is the one above).
copy=$scratch/clone
mkdir "$copy"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$copy"
(cd "$copy" && route 5 >/dev/null)
for program in mbport mbctl; do
  [[ -x $copy/build/$program ]] || { echo "route 5 built no $program"; exit 1; }
done
for other in mbport_tests mbport_e2e_tests mbbench mbfleet; do
  [[ ! -e $copy/build/$other ]] || { echo "route 5 built $other"; exit 1; }
done
echo "routes ok"
