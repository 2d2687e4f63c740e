#!/bin/bash
# ekvo-sim --script: each fault of the little language, played to ekvo info
# through the real serial path, shows in what the link reports and in the
# bytes of its wire trace; bad scripts are refused with their line.
#
#   tests/trace/script_faults.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/../environment/clean_environment.sh"
build=$(cd "${1:?BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failed=0

# One case, in its own folder $work/N: its findings go to $work/N/report,
# and its exit status says whether it failed.
run_case() {
  local n=$1 model=$2 script=$3 want_status=$4 want_text=$5 want_bytes=$6
  local dir="$work/$n" sim_pid status=0 bad=0
  mkdir "$dir"
  exec > "$dir/report" 2>&1
  printf '%b\n' "$script" > "$dir/faults.txt"
  "$build/sim/ekvo-sim" --model "$model" --script "$dir/faults.txt" --ready-file "$dir/sim.env" \
    > "$dir/sim.out" 2> "$dir/sim.err" &
  sim_pid=$!
  trap 'kill "$sim_pid" 2>/dev/null' EXIT
  while [ ! -f "$dir/sim.env" ]; do
    kill -0 "$sim_pid" 2>/dev/null || { echo "FAILED: $model: ekvo-sim did not start"; cat "$dir/sim.err"; return 1; }
    sleep 0.05
  done
  (set -a; . "$dir/sim.env"; set +a; EKVO_LOG_DIR="$dir" EKVO_TRACE="$dir/t" "$build/cli/ekvo" info) \
    > "$dir/out" 2>&1 || status=$?
  kill "$sim_pid"; wait "$sim_pid"
  local what="$model \"$script\""
  if [ "$status" != "$want_status" ]; then
    echo "FAILED: $what: ekvo info exited $status, not $want_status"; cat "$dir/out"; bad=1
  fi
  if ! grep -qF -- "$want_text" "$dir/out"; then
    echo "FAILED: $what: no \"$want_text\" in"; cat "$dir/out"; bad=1
  fi
  if ! grep -qE -- "$want_bytes" "$dir/t"; then
    echo "FAILED: $what: no /$want_bytes/ in the trace"; cat "$dir/t"; bad=1
  fi
  return $bad
}

# model | script | ekvo info exit status | text in its output | bytes in the trace (grep -E)
# The ACK before an answer frame is a turn of its own in the trace when the
# line was quiet for over 20 ms after it, as on a loaded machine: "(06 )?".
# Each case has a register of its own, so the cases run side by side: the
# time-outs they wait through (up to 15.5 s) overlap instead of adding up.
n=0
pids=()
while IFS='|' read -r model script want_status want_text want_bytes; do
  [ -z "$model" ] && continue
  n=$((n + 1))
  run_case "$n" "$model" "$script" "$want_status" "$want_text" "$want_bytes" &
  pids+=($!)
done <<'CASES'
700.01|after 0 commands: nak|1|503| < 15$
700.01|after 1 commands: bad-checksum|1|509|< (06 )?10 02 02 2B 00 00 00 37 30 30 31 30 30 31 32 33 34 35 00 00 00 00 00 AD 10 03
800.02|# SYN for a second: the link keeps waiting\nafter 1 command: syn 1|0|Register says:   800.02 8201|^[0-9.]+ < 16$
700.01|after 0 commands: short 3|1|513|^[0-9.]+ < (06 )?10 02$
700.01|after 1 commands: drop|1|513| timeout 9000 ms
800.01|after 0 commands: answer E5|0|Register says:   800.01+81-03|< 45 35 0D  "E5\\r"
700.02|after 2 commands: silent|1|4  -| timeout 15500 ms
CASES
for i in "${!pids[@]}"; do
  wait "${pids[$i]}" || failed=1
  cat "$work/$((i + 1))/report"
done

# Refused scripts: exit 2 and the line at fault.
while IFS='|' read -r model script want; do
  printf '%b\n' "$script" > "$work/bad.txt"
  status=0
  "$build/sim/ekvo-sim" --model "$model" --script "$work/bad.txt" > "$work/out" 2>&1 || status=$?
  if [ "$status" != 2 ] || ! grep -qF -- "$want" "$work/out"; then
    echo "FAILED: $model \"$script\" exited $status:"; cat "$work/out"; failed=1
  fi
done <<'CASES'
700.01|after x commands: nak|line 1: a rule reads "after N commands: ACTION"
800.01|# keyboard\nafter 1 commands: nak|line 2: nak is for the binary models
700.01|after 1 commands: frobnicate|line 1: unknown fault "frobnicate"
700.01|after 1 commands: syn|line 1: syn takes the seconds it lasts
700.01|after 1 commands: answer E5|line 1: answer is for the keyboard models
CASES
exit $failed
