#!/usr/bin/env bash
# Installs what the build and the tests need (Debian 12 packages) and the
# locales the tests use. Safe to run again: it installs only what is missing.
set -euo pipefail

packages=(
  build-essential cmake g++ pkg-config ninja-build ccache
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  clang libclang-rt-dev
  locales gettext python3
  libfmt-dev libcli11-dev libinih-dev libsqlite3-dev
  libsdbus-c++-dev libsdbus-c++-bin dbus-daemon dbus-user-session libexpat1-dev python3-dbus libsystemd-dev
  qt6-base-dev xvfb xauth fonts-dejavu-core
  fonts-dejavu-extra
  dpkg-dev file help2man man-db lintian
  ser2net
  libmosquitto-dev mosquitto nlohmann-json3-dev
  openssl
  libcpp-httplib-dev chromium chromium-driver python3-selenium
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update
  "${sudo_cmd[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
fi

# Locales the tests use: decimal comma and "." dates (ru_RU, uk_UA), decimal
# point and "/" dates (en_US).
need_locales=()
for l in ru_RU uk_UA en_US; do
  if ! locale -a 2>/dev/null | grep -qi "^${l}\.utf-\?8$"; then need_locales+=("$l"); fi
done
if [ ${#need_locales[@]} -gt 0 ]; then
  for l in "${need_locales[@]}"; do
    if grep -q "^# *${l}.UTF-8 UTF-8" /etc/locale.gen; then
      "${sudo_cmd[@]}" sed -i "s/^# *\(${l}.UTF-8 UTF-8\)/\1/" /etc/locale.gen
    elif ! grep -q "^${l}.UTF-8 UTF-8" /etc/locale.gen; then
      echo "${l}.UTF-8 UTF-8" | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
    fi
  done
  "${sudo_cmd[@]}" locale-gen
fi
echo "setup: done"
