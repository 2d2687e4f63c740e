#!/usr/bin/env bash
# The main job, from a fresh Debian 12 machine: installs what is missing,
# builds the tools, starts a simulated register (ekvo-sim), programs the
# sample goods file into it with `ekvo goods load`, shows `ekvo info` and
# `ekvo goods list`, and stops the register.
#
#   scripts/try.sh                    # model 700.01
#   EKVO_MODEL=800.01 scripts/try.sh  # any model ekvo-sim plays
#   GOODS=my.csv scripts/try.sh       # another goods file
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j2 --target ekvo ekvo-sim

model=${EKVO_MODEL:-700.01}
goods=${GOODS:-examples/goods.csv}
source scripts/lib/sim_work.sh
export EKVO_LOG_DIR=$work  # the link's error logs

# The register: ready when it has printed its ready line; its environment
# (EKVO_PORTS_DIR, EKVO_PORT, EKVO_MODEL, EKVO_VERSION) is in sim.env.
coproc SIM { exec "$build/sim/ekvo-sim" --model "$model" --ready-file "$work/sim.env"; }
sim_pid=$SIM_PID
if ! read -r ready <&"${SIM[0]}"; then
  echo "try: ekvo-sim did not start" >&2
  exit 1
fi
echo "== ekvo-sim: $ready"
set -a
. "$work/sim.env"
set +a
ekvo=$build/cli/ekvo

# The sample's names have "ё" and «», which the keys of the keyboard models
# cannot type: there --transliterate types them as "Е" and '"' (on 700.01
# and 800.02 it changes nothing). A file of your own is loaded as it is.
load_options=()
[ -z "${GOODS:-}" ] && load_options=(--transliterate)
echo "== ekvo goods load ${load_options[*]} $goods"
"$ekvo" goods load "${load_options[@]}" "$goods"
echo
echo "== ekvo info"
"$ekvo" info
echo
echo "== ekvo goods list"
"$ekvo" goods list
echo
echo "== stopping ekvo-sim"
stop_sim
