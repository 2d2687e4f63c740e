#!/bin/bash
# Replays one golden transcript through the real serial path: ekvo-sim
# --replay plays the register's side of tests/golden/FAMILY/CASE.trace, the
# `ekvo` command of its "# golden:" line runs against it, and the test
# passes when ekvo's exit status and output are those recorded and the
# replay met every turn of the trace.
#
#   tests/golden/replay.sh BUILD_DIR FAMILY/CASE
set -uo pipefail
. "$(dirname "$0")/../environment/clean_environment.sh"
build=${1:?usage: tests/golden/replay.sh BUILD_DIR FAMILY/CASE}
case=${2:?usage: tests/golden/replay.sh BUILD_DIR FAMILY/CASE}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
trace="$here/$case.trace"
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT

read -r -a args <<< "$(sed -n 's/^# golden: ekvo //p' "$trace")"
want_status=$(sed -n 's/^# status: //p' "$trace")
[ ${#args[@]} -gt 0 ] && [ -n "$want_status" ] || { echo "$trace: no \"# golden:\" or \"# status:\" line"; exit 1; }

"$build/sim/ekvo-sim" --replay "$trace" --ready-file "$work/sim.env" > "$work/sim.out" 2> "$work/sim.err" &
sim_pid=$!
while [ ! -f "$work/sim.env" ]; do
  if ! kill -0 "$sim_pid" 2>/dev/null; then cat "$work/sim.err"; exit 1; fi
  sleep 0.05
done
status=0
(set -a; . "$work/sim.env"; set +a
 cd "$here" && EKVO_LOG_DIR="$work" "$build/cli/ekvo" "${args[@]}") > "$work/out" 2>&1 || status=$?
# The replay ends by itself once the trace is played and the port closed.
# An ekvo that stopped before the end of the trace leaves it waiting for a
# turn that never comes: after a generous grace it is stopped, and it says
# where the trace stood.
for _ in $(seq 600); do
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.05
done
kill -TERM "$sim_pid" 2>/dev/null
wait "$sim_pid"
sim_status=$?
sim_pid=
failed=0
if [ "$sim_status" -ne 0 ]; then
  echo "the replay of $case did not match:"; cat "$work/sim.err"; failed=1
fi
if [ "$status" != "$want_status" ]; then
  echo "ekvo ${args[*]} exited $status, recorded $want_status"; failed=1
fi
if ! diff -u "$here/$case.out" "$work/out"; then
  echo "ekvo ${args[*]} printed something else than recorded"; failed=1
fi
exit $failed
