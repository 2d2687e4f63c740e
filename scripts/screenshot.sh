#!/usr/bin/env bash
# Takes the picture of the demonstration window for the README: starts a
# simulated register, a private session bus and an X server (Xvfb), opens a
# session from the window, programs an article, reads it back and saves the
# window as a PNG.
#
#   scripts/screenshot.sh [BUILD_DIR] [OUT.png]     (defaults: build docs/EkvoDemo.png)
#
# Needs the build of EkvoServer, ekvodemo-shot and ekvo-sim, and the Debian
# packages xvfb, xauth and dbus-daemon (scripts/setup.sh installs them).
set -euo pipefail

if [ "${1:-}" = "--help" ] || [ "${1:-}" = "-h" ]; then
  sed -n '2,10p' "$0" | sed 's/^# \{0,1\}//'
  exit 0
fi

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
out=${2:-$root/docs/EkvoDemo.png}
mkdir -p "$(dirname "$out")"
out=$(cd "$(dirname "$out")" && pwd)/$(basename "$out")

for program in "$build/server/EkvoServer" "$build/demo/ekvodemo-shot" "$build/sim/ekvo-sim"; do
  if [ ! -x "$program" ]; then
    echo "screenshot: $program is missing; build it first (cmake --build $build)" >&2
    exit 1
  fi
done

source "$root/scripts/lib/sim_work.sh"

export EKVO_PORTS_DIR="$work/ports" EKVO_LOG_DIR="$work/logs" XDG_DATA_HOME="$work/data"
mkdir -p "$EKVO_PORTS_DIR" "$EKVO_LOG_DIR" "$XDG_DATA_HOME"
# The window's texts and decimal comma as an operator there sees them.
export LC_ALL=ru_RU.UTF-8

# The register on port 1; it says "ready <port>" when it serves.
"$build/sim/ekvo-sim" --port 1 --model 700.02 >"$work/sim.out" 2>&1 &
sim_pid=$!
for _ in $(seq 100); do
  if grep -q '^ready ' "$work/sim.out" || ! kill -0 "$sim_pid" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! grep -q '^ready ' "$work/sim.out"; then
  cat "$work/sim.out" >&2
  echo "screenshot: the simulated register did not start" >&2
  exit 1
fi

# A private session bus for the server, and an X server for the window.
dbus-run-session -- bash -c '
  set -e
  "$1/server/EkvoServer" -RegServer
  xvfb-run -a -s "-screen 0 800x600x24" "$1/demo/ekvodemo-shot" --port 1 --model 700.02 --version 7208 "$2"
' _ "$build" "$out"
