#!/bin/bash
# A replay is complete only when the link did no more than the trace: ekvo
# goods load of two articles is recorded against ekvo-sim --model MODEL, and
# played back to a load of the same two articles and one more. The link then
# sends the third article (binary models) or, on the keyboard models, waits
# for the register with the port open and opens it again; either way the
# replay must fail (exit 1) and say that the link went on after the trace's
# end. The same load as recorded still replays complete.
#
#   tests/trace/replay_beyond.sh BUILD_DIR MODEL
set -uo pipefail
. "$(dirname "$0")/../environment/clean_environment.sh"
build=$(cd "${1:?BUILD_DIR}" && pwd)
model=${2:?MODEL}
here=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

start_sim() {
  rm -f "$work/sim.env"
  "$build/sim/ekvo-sim" "$@" --ready-file "$work/sim.env" > "$work/sim.out" 2> "$work/sim.err" &
  sim_pid=$!
  while [ ! -f "$work/sim.env" ]; do
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err"; fail "ekvo-sim $* did not start"; }
    sleep 0.05
  done
}
run_load() {
  (set -a; . "$work/sim.env"; set +a; export EKVO_LOG_DIR="$work"; env "${@:2}" "$build/cli/ekvo" goods load "$1")
}

two="$here/../golden/load.csv"
three="$work/three.csv"
cp "$two" "$three"
echo '9,4820000000901,СОК,30.00,1.000,1,1,0' >> "$three"

start_sim --model "$model"
run_load "$two" EKVO_TRACE="$work/t" > "$work/load1" 2>&1 || fail "recording: $(cat "$work/load1")"
kill "$sim_pid"; wait "$sim_pid"; sim_pid=

# The load as recorded: complete, and the replay ends by itself.
start_sim --replay "$work/t"
run_load "$two" > "$work/load2" 2>&1 || fail "the load as recorded failed against the replay: $(cat "$work/load2")"
wait "$sim_pid"; status=$?; sim_pid=
[ "$status" = 0 ] || { cat "$work/sim.err"; fail "the replay of the load as recorded exited $status"; }

# One article more than the trace holds.
start_sim --replay "$work/t"
run_load "$three" > "$work/load3" 2>&1
load_status=$?
wait "$sim_pid"; status=$?; sim_pid=
[ "$status" = 1 ] || { cat "$work/sim.err"; fail "the replay of a longer load exited $status"; }
grep -Eq '^ekvo-sim: replay diverges (after the last trace line|at trace line [0-9]+): (the link (sent more|opened the port again)|the trace has ended)' "$work/sim.err" ||
  { cat "$work/sim.err"; fail "no word of the link going on after the trace's end"; }
if grep -q 'replay complete' "$work/sim.err"; then fail "a longer load was called a complete replay"; fi
[ "$load_status" != 0 ] || fail "ekvo goods load succeeded against a replay that had ended"
echo "ok: $model"
