#!/usr/bin/env bash
# Runs README's system-wide install routes exactly as written, each fenced
# block of its "Install" section in turn, checks what each installed, and
# takes it away again. For a throw-away machine: it needs root (CI), where
# sudo may be missing and is then only a prefix.
# Usage: check_readme_routes.sh (from the top of a clone, after a build)
set -euo pipefail
[[ $(id -u) -eq 0 ]] || { echo "needs root: skipped"; exit 0; }
version=$(sed -n 's/^project(mbport VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
scratch=$(mktemp -d "${TMPDIR:-/tmp}/mbport-routes-XXXXXX")
trap 'rm -rf "$scratch"' EXIT

# The blocks, one file each, in README's order.
awk -v dir="$scratch" '
  /^## / { in_section = ($0 == "## Install") }
  in_section && /^```/ { if (in_block) { in_block = 0 } else { in_block = 1; n++ }; next }
  in_section && in_block { print > (dir "/route" n ".sh") }
' README.md
[[ -f $scratch/route1.sh && -f $scratch/route2.sh ]] ||
  { echo "README's Install section lacks its two routes"; exit 1; }
shim=""
command -v sudo >/dev/null || shim='sudo() { "$@"; }'

echo "== README's install"
cat "$scratch/route1.sh"
bash -euo pipefail -c "$shim"$'\n'"$(cat "$scratch/route1.sh")"
bash tests/check_install.sh /usr/local "$version"
xargs rm -f <build/install_manifest.txt

echo "== README's package"
cat "$scratch/route2.sh"
bash -euo pipefail -c "$shim"$'\n'"$(cat "$scratch/route2.sh")"
dpkg-query -W -f='${Status}\n' mbport | grep -qx "install ok installed" ||
  { echo "the package is not installed"; exit 1; }
dpkg -L mbport | grep -q "^/usr/share/man/man1/mbctl.1.gz$"
METABASE_DB=$scratch/store.db /usr/bin/mbctl add /Packaged
[[ $(METABASE_DB=$scratch/store.db /usr/bin/mbctl --version) == "mbctl $version" ]]
apt-get remove -y -qq mbport >/dev/null
echo "routes ok"
