#!/usr/bin/env bash
# Tests the Debian packages that scripts/package.sh wrote:
#   tests/package/check_packages.sh PACKAGE_DIR [BUILD_DIR]
# - each package holds what it must (library with its SONAME links, header,
#   pkg-config file, CMake package, D-Bus files, manual pages), and only the
#   window's package needs Qt;
# - unpacked with dpkg-deb -x into an empty folder, the unpacked ekvo talks
#   to the unpacked ekvo-sim, and a C program built with
#   `pkg-config --cflags --libs ekvolink` (and one built with
#   find_package(EkvoLink)) against the unpacked tree calls the link;
# - with BUILD_DIR: `cmake --install BUILD_DIR --prefix DIR` gives a tree
#   whose activation file lets a private session bus start the installed
#   EkvoServer for a caller (no -RegServer);
# - man -l renders every manual page;
# - lintian finds no error.
# Any failure ends it with exit status 1.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
dir=${1:?usage: check_packages.sh PACKAGE_DIR [BUILD_DIR]}
build=${2:-}
dir=$(cd "$dir" && pwd)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)
arch=$(dpkg --print-architecture)
version=2.1.0

fail() {
  echo "check_packages: FAIL: $*" >&2
  exit 1
}
step() { echo "== $*"; }

source "$here/../../scripts/lib/sim_work.sh"

deb() { echo "$dir/${1}_${version}_${arch}.deb"; }
for p in libekvolink2 libekvolink-dev ekvo ekvo-demo; do
  [ -f "$(deb "$p")" ] || fail "no package $(basename "$(deb "$p")") in $dir"
done

# ---- file lists -------------------------------------------------------------
step "file lists"
# Each listed path must be in the package; "a -> b" is a symbolic link.
expect() {
  local package=$1
  shift
  dpkg-deb -c "$(deb "$package")" | awk '{ $1=$2=$3=$4=$5=""; sub(/^ +/, ""); print }' > "$work/$package.list"
  for entry in "$@"; do
    grep -qxF "./$entry" "$work/$package.list" || fail "$package lacks $entry"
  done
}
lib=usr/lib/$ma
expect libekvolink2 \
  "$lib/libEkvoLink.so.$version" "$lib/libEkvoLink.so.2 -> libEkvoLink.so.$version" \
  "$lib/libAutomation.so.$version" "$lib/libAutomation.so.2 -> libAutomation.so.$version" \
  usr/share/doc/libekvolink2/copyright
expect libekvolink-dev \
  usr/include/EkvoLink.h "$lib/libEkvoLink.so -> libEkvoLink.so.2" "$lib/libAutomation.so -> libAutomation.so.2" \
  "$lib/pkgconfig/ekvolink.pc" "$lib/cmake/EkvoLink/EkvoLinkConfig.cmake" \
  "$lib/cmake/EkvoLink/EkvoLinkConfigVersion.cmake" usr/share/man/man3/EkvoLink.3.gz \
  "usr/share/man/man3/OpenSes.3.gz -> EkvoLink.3.gz"
expect ekvo \
  usr/bin/ekvo usr/bin/ekvo-sim usr/bin/EkvoServer usr/bin/autocall "$lib/ekvolink/libAutomationClient.so.$version" \
  "$lib/ekvolink/libAutomationClient.so.${version%.*} -> libAutomationClient.so.$version" \
  usr/share/dbus-1/services/EkvoServer.OffLine.service usr/share/dbus-1/interfaces/EkvoServer.IOffLine.xml \
  usr/share/man/man1/ekvo.1.gz usr/share/man/man1/ekvo-sim.1.gz usr/share/man/man1/EkvoServer.1.gz \
  usr/share/man/man1/autocall.1.gz usr/share/doc/ekvo/examples/goods.csv usr/share/doc/ekvo/examples/goods-ru.csv \
  usr/share/doc/ekvo/examples/99-ekvo.rules \
  usr/share/dbus-1/system.d/EkvoServer.OffLine.conf usr/lib/systemd/system/ekvoserver.service \
  usr/lib/systemd/system/ekvo-agent.service usr/lib/sysusers.d/ekvo.conf usr/libexec/ekvo/ekvo-agent \
  usr/share/locale/ru/LC_MESSAGES/ekvo.mo usr/share/locale/uk/LC_MESSAGES/ekvo.mo \
  usr/share/man/ru/man1/ekvo.1.gz usr/share/man/ru/man1/ekvo-sim.1.gz \
  usr/share/ekvo/mosquitto/mosquitto.conf usr/share/ekvo/mosquitto/mosquitto-dynsec.conf \
  usr/share/ekvo/mosquitto/ekvo.acl usr/share/ekvo/mosquitto/ekvo-broker-logins
# The loader's cache comes from libc's ldconfig trigger, no maintainer script.
dpkg-deb -I "$(deb libekvolink2)" triggers | grep -qx "activate-noawait ldconfig" || fail "libekvolink2 has no ldconfig trigger"
for p in libekvolink2 libekvolink-dev ekvo ekvo-demo; do
  for script in preinst postinst prerm postrm; do
    ! dpkg-deb -I "$(deb "$p")" "$script" 2>/dev/null | grep -q ldconfig || fail "$p: its $script calls ldconfig"
  done
done
# The system-bus mode's user and group are made when the package is configured.
dpkg-deb -I "$(deb ekvo)" postinst | grep -q "systemd-sysusers ekvo.conf" || fail "ekvo makes no user for its unit"
expect ekvo-demo usr/bin/EkvoDemo usr/share/man/man1/EkvoDemo.1.gz
# Development links belong to -dev only, the window to its own package.
! grep -q "libEkvoLink.so ->" "$work/libekvolink2.list" || fail "libekvolink2 holds the development link"
! grep -q "EkvoDemo" "$work/ekvo.list" || fail "ekvo holds the window"

# Dependencies: computed ones for the system libraries, ours between ours,
# Qt for the window alone.
depends() { dpkg-deb -f "$(deb "$1")" Depends; }
for p in libekvolink2 ekvo ekvo-demo; do
  depends "$p" | grep -q "libc6" || fail "$p: no computed dependencies: $(depends "$p")"
done
depends ekvo | grep -q "libekvolink2 (= $version)" || fail "ekvo does not depend on libekvolink2: $(depends ekvo)"
depends libekvolink-dev | grep -q "libekvolink2 (= $version)" || fail "libekvolink-dev: $(depends libekvolink-dev)"
depends ekvo-demo | grep -q "ekvo (= $version)" || fail "ekvo-demo does not depend on ekvo: $(depends ekvo-demo)"
depends ekvo-demo | grep -qi "qt6" || fail "ekvo-demo has no Qt dependency: $(depends ekvo-demo)"
for p in libekvolink2 libekvolink-dev ekvo; do
  ! depends "$p" | grep -qi "qt" || fail "$p pulls Qt: $(depends "$p")"
done

# ---- the unpacked tree --------------------------------------------------------
step "unpacked into $work/root"
root=$work/root
mkdir "$root"
for p in libekvolink2 libekvolink-dev ekvo ekvo-demo; do dpkg-deb -x "$(deb "$p")" "$root"; done

readelf -d "$root/$lib/libEkvoLink.so.$version" | grep -q 'SONAME.*\[libEkvoLink\.so\.2\]' ||
  fail "libEkvoLink has no SONAME libEkvoLink.so.2"
# The private client library: a soname of its release (no stable C++ ABI).
readelf -d "$root/$lib/ekvolink/libAutomationClient.so.$version" | grep SONAME | grep -qF "[libAutomationClient.so.${version%.*}]" ||
  fail "libAutomationClient has no SONAME libAutomationClient.so.${version%.*}"
grep -qx "Exec=/usr/bin/EkvoServer -Automation" "$root/usr/share/dbus-1/services/EkvoServer.OffLine.service" ||
  fail "activation file: $(cat "$root/usr/share/dbus-1/services/EkvoServer.OffLine.service")"
# The broker's logins script runs from where the package puts it.
"$root/usr/share/ekvo/mosquitto/ekvo-broker-logins" --help | grep -q "logins = per-client" ||
  fail "ekvo-broker-logins does not run from $root/usr/share/ekvo/mosquitto"
# The programs load the libraries of the tree they are in.
for program in bin/ekvo bin/ekvo-sim bin/EkvoServer bin/autocall bin/EkvoDemo libexec/ekvo/ekvo-agent; do
  env -u LD_LIBRARY_PATH ldd "$root/usr/$program" > "$work/ldd"
  if grep -E "not found|libEkvoLink|libAutomation" "$work/ldd" | grep -v "=> $root/" | grep -q .; then
    fail "$program does not load its libraries from the unpacked tree: $(cat "$work/ldd")"
  fi
done

# Only the agent's program carries the page's HTTP server (and its TLS
# start-up): every other command of ekvo starts without it.
readelf -d "$root/usr/bin/ekvo" > "$work/needed.ekvo"
readelf -d "$root/usr/libexec/ekvo/ekvo-agent" > "$work/needed.agent"
grep NEEDED "$work/needed.ekvo" | grep -q httplib && fail "ekvo loads the HTTP library"
grep NEEDED "$work/needed.agent" | grep -q httplib || fail "ekvo-agent has no HTTP library"

export EKVO_LOG_DIR=$work/logs
mkdir "$EKVO_LOG_DIR"
coproc SIM {
  exec env -u LD_LIBRARY_PATH "$root/usr/bin/ekvo-sim" --model 700.01 \
    --goods "$root/usr/share/doc/ekvo/examples/goods.csv" --ready-file "$work/sim.env"
}
sim_pid=$SIM_PID
read -r ready <&"${SIM[0]}" || fail "the unpacked ekvo-sim did not start"
echo "ekvo-sim: $ready"
set -a
. "$work/sim.env"
set +a

step "unpacked ekvo info, goods list"
env -u LD_LIBRARY_PATH "$root/usr/bin/ekvo" info > "$work/info" || fail "ekvo info: $(cat "$work/info")"
cat "$work/info"
grep -q "700.01" "$work/info" || fail "ekvo info shows no model 700.01"
env -u LD_LIBRARY_PATH "$root/usr/bin/ekvo" goods list --csv > "$work/goods.csv" || fail "ekvo goods list failed"
# Every article of the sample file comes back.
want=$(($(grep -c . "$root/usr/share/doc/ekvo/examples/goods.csv") - 1))
got=$(($(grep -c . "$work/goods.csv") - 1))
[ "$got" = "$want" ] || fail "ekvo goods list gave $got articles, the file has $want"
# The unpacked tree speaks from its own catalogues.
env -u LD_LIBRARY_PATH -u LC_ALL LANGUAGE=ru "$root/usr/bin/ekvo" goods load --check "$root/usr/share/doc/ekvo/examples/goods.csv" \
  > "$work/check.ru" || fail "ekvo goods load --check: $(cat "$work/check.ru")"
grep -q "артикул" "$work/check.ru" || fail "the unpacked ekvo speaks no Russian: $(cat "$work/check.ru")"

step "unpacked ekvo agent"
# ekvo hands the command over to the agent's program of its own tree, which
# reads the configuration: a file without [agent] is its refusal.
: > "$work/empty.conf"
if EKVO_CONFIG=$work/empty.conf env -u LD_LIBRARY_PATH "$root/usr/bin/ekvo" agent --foreground 2> "$work/agent"; then
  fail "ekvo agent ran without an [agent] section"
fi
grep -qF "has no [agent] section" "$work/agent" || fail "ekvo agent: $(cat "$work/agent")"

step "a C program built with pkg-config against the unpacked tree"
export PKG_CONFIG_PATH=$root/$lib/pkgconfig
flags=$(pkg-config --define-variable=prefix="$root/usr" --cflags --libs ekvolink) || fail "pkg-config ekvolink"
echo "pkg-config: $flags"
# shellcheck disable=SC2086
cc -std=c11 -pedantic-errors -Wall -Wextra -Werror -o "$work/c_link" "$here/c_link.c" $flags ||
  fail "the C program does not build against the unpacked tree"
LD_LIBRARY_PATH=$root/$lib "$work/c_link" || fail "C program: OpenSes on port 0"
LD_LIBRARY_PATH=$root/$lib "$work/c_link" "$EKVO_PORT" "$EKVO_MODEL" "$EKVO_VERSION" ||
  fail "C program: a session with the unpacked ekvo-sim"
LD_LIBRARY_PATH=$root/$lib ldd "$work/c_link" | grep "libEkvoLink" | grep -q "$root/" ||
  fail "the C program did not load the unpacked library"

step "a C program built with find_package(EkvoLink) against the unpacked tree"
mkdir "$work/cmake-user"
cat > "$work/cmake-user/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.25)
project(user C)
find_package(EkvoLink 2 REQUIRED)
add_executable(c_link "$here/c_link.c")
target_link_libraries(c_link PRIVATE EkvoLink::EkvoLink)
CMAKE
cmake -S "$work/cmake-user" -B "$work/cmake-user/build" -DCMAKE_PREFIX_PATH="$root/usr" > "$work/cmake.log" 2>&1 ||
  fail "find_package(EkvoLink): $(cat "$work/cmake.log")"
cmake --build "$work/cmake-user/build" > "$work/cmake.log" 2>&1 || fail "build with EkvoLink::EkvoLink: $(cat "$work/cmake.log")"
"$work/cmake-user/build/c_link" "$EKVO_PORT" "$EKVO_MODEL" "$EKVO_VERSION" || fail "C program (CMake package)"

if [ -n "$build" ]; then
  step "cmake --install --prefix: the session bus starts the installed server"
  prefix=$work/prefix
  for c in lib tools; do
    cmake --install "$build" --prefix "$prefix" --component "$c" > "$work/install.log" || fail "cmake --install: $(cat "$work/install.log")"
  done
  grep -qxF "Exec=$prefix/bin/EkvoServer -Automation" "$prefix/share/dbus-1/services/EkvoServer.OffLine.service" ||
    fail "activation file: $(cat "$prefix/share/dbus-1/services/EkvoServer.OffLine.service")"
  mkdir "$work/home"
  # Nothing registered for the user: only the installed activation file.
  XDG_DATA_HOME=$work/home XDG_DATA_DIRS=$prefix/share dbus-run-session -- \
    env -u LD_LIBRARY_PATH "$prefix/bin/autocall" --shared EkvoServer.OffLine \
    "OpenSes_($EKVO_PORT, 9600, \"$EKVO_MODEL\", \"$EKVO_VERSION\")" 'EcrType_(&mv)' > "$work/autocall.out" 2>&1 ||
    fail "autocall through the installed server: $(cat "$work/autocall.out")"
  cat "$work/autocall.out"
  grep -q "^mv = .*$EKVO_MODEL" "$work/autocall.out" || fail "the installed server did not read the model"
fi

stop_sim

# ---- manual pages -------------------------------------------------------------------
step "manual pages"
pages=0
while IFS= read -r -d '' page; do
  out=$(MANWIDTH=80 man -l "$page" 2>"$work/man.err") || fail "man -l $page: $(cat "$work/man.err")"
  [ -n "$out" ] || fail "man -l $page renders nothing"
  [ ! -s "$work/man.err" ] || fail "man -l $page: $(cat "$work/man.err")"
  pages=$((pages + 1))
done < <(find "$root/usr/share/man" -name '*.gz' -print0)
echo "$pages pages render"

# ---- lintian ------------------------------------------------------------------------
step "lintian"
lintian --fail-on error "$dir"/*.deb || fail "lintian reports errors"

echo "check_packages: all good"
