#!/usr/bin/env bash
# The Debian packages, in one command: scripts/package.sh [--check]
#
# Installs what is missing (scripts/setup.sh), builds in ${BUILD_DIR:-build}
# for the prefix /usr and writes libekvolink2, libekvolink-dev, ekvo and
# ekvo-demo (.deb) into ${BUILD_DIR:-build}/packages/. With --check it then
# tests them (tests/package/check_packages.sh): file lists, an unpacked tree
# that works, the manual pages, lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
check=0
for a in "$@"; do
  case "$a" in
    --check) check=1 ;;
    -h|--help) sed -n '2,8s/^# \{0,1\}//p' "$0"; exit 0 ;;
    *) echo "package.sh: unknown argument \"$a\" (--check, --help)" >&2; exit 2 ;;
  esac
done
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_INSTALL_PREFIX=/usr
cmake --build "$build" -j2
rm -rf "$build/packages"
(cd "$build" && cpack -G DEB)
ls -l "$build"/packages/*.deb
if [ "$check" = 1 ]; then
  tests/package/check_packages.sh "$build/packages" "$build"
fi
