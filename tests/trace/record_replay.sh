#!/bin/bash
# EKVO_TRACE=t ekvo info against a simulated register of MODEL writes a
# readable trace without secrets; `ekvo trace show t` decodes it;
# `ekvo-sim --replay t` followed by the same `ekvo info` gives the same
# output; the trace with one byte the link sends changed makes the replay
# report the divergence (trace line, expected and received bytes) and fail.
#
#   tests/trace/record_replay.sh BUILD_DIR MODEL
set -uo pipefail
. "$(dirname "$0")/../environment/clean_environment.sh"
build=$(cd "${1:?BUILD_DIR}" && pwd)
model=${2:?MODEL}
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# Starts ekvo-sim with the arguments given; waits for its ready file.
start_sim() {
  rm -f "$work/sim.env"
  "$build/sim/ekvo-sim" "$@" --ready-file "$work/sim.env" > "$work/sim.out" 2> "$work/sim.err" &
  sim_pid=$!
  while [ ! -f "$work/sim.env" ]; do
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.err"; fail "ekvo-sim $* did not start"; }
    sleep 0.05
  done
}
# ekvo info against the simulator started last, with extra environment.
run_info() {
  (set -a; . "$work/sim.env"; set +a; export EKVO_LOG_DIR="$work"; env "$@" "$build/cli/ekvo" info)
}

# 1. Record.
start_sim --model "$model"
run_info EKVO_TRACE="$work/t" > "$work/info1" 2>&1 || fail "ekvo info against ekvo-sim --model $model: $(cat "$work/info1")"
kill "$sim_pid"; wait "$sim_pid"; sim_pid=
[ "$(stat -c %a "$work/t")" = 600 ] || fail "the trace is not mode 0600"
grep -q '^# EkvoLink wire trace, format 1$' "$work/t" || fail "no format line"
grep -q ' call OpenSes(1, 9600, "'"$model"'", ' "$work/t" || fail "no OpenSes call line"
grep -q ' > ' "$work/t" && grep -q ' < ' "$work/t" || fail "no turns both ways"
if grep -q 'passwords are written in clear' "$work/t"; then fail "secrets in clear without EKVO_TRACE_SECRETS=1"; fi

# 2. Decode.
"$build/cli/ekvo" trace show "$work/t" > "$work/show" 2>&1 || { cat "$work/show"; fail "ekvo trace show"; }
grep -q '^= OpenSes = 1, ErrCode 0: ' "$work/show" || { cat "$work/show"; fail "no summary line of OpenSes"; }
grep -q '^= CloseSes = 1, ErrCode 0: ' "$work/show" || fail "no summary line of CloseSes"
case "$model" in
  700.01|800.02) grep -q '>  frame seq 1: .*, checksum .. ok$' "$work/show" || { cat "$work/show"; fail "no decoded frame"; }
                 grep -q '<  ACK$' "$work/show" || fail "no ACK";;
  *) grep -q '>  "K916=47816=9=29=\\r"$' "$work/show" || { cat "$work/show"; fail "no keyboard line as text"; }
     grep -q '<  block of 20 bytes: ' "$work/show" || fail "no block answer";;
esac

# 3. Replay: the same output, and the replay ends by itself, content.
start_sim --replay "$work/t"
run_info > "$work/info2" 2>&1
wait "$sim_pid"; replay_status=$?; sim_pid=
[ "$replay_status" = 0 ] || { cat "$work/sim.err"; fail "the replay did not match"; }
grep -q 'replay complete' "$work/sim.err" || fail "no word of a complete replay"
diff -u "$work/info1" "$work/info2" || fail "ekvo info printed something else against the replay"

# 4. One byte of the link's first command changed: the replay names the
# line, the expected and the received bytes, and fails.
line=$(grep -n ' > ' "$work/t" | grep -v ' > 0D' | head -1 | cut -d: -f1)
[ -n "$line" ] || fail "no command of the link in the trace"
awk -v n="$line" 'NR == n { i = index($0, " > ") + 3; b = substr($0, i, 2); c = (b == "41") ? "42" : "41";
                            $0 = substr($0, 1, i - 1) c substr($0, i + 2) } { print }' "$work/t" > "$work/t1"
[ "$(cmp -l "$work/t" "$work/t1" | wc -l)" -le 2 ] || fail "the edit changed more than one byte"
start_sim --replay "$work/t1"
run_info > "$work/info3" 2>&1
info3_status=$?
wait "$sim_pid"; replay_status=$?; sim_pid=
[ "$replay_status" = 1 ] || { cat "$work/sim.err"; fail "the replay of the changed trace exited $replay_status"; }
grep -q "^ekvo-sim: replay diverges at trace line $line\$" "$work/sim.err" || { cat "$work/sim.err"; fail "no divergence at line $line"; }
expected=$(sed -n "${line}p" "$work/t1" | sed 's/^[^ ]* > //; s/  .*//')
received=$(sed -n "${line}p" "$work/t" | sed 's/^[^ ]* > //; s/  .*//')
grep -qF "expected from the link: $expected" "$work/sim.err" || { cat "$work/sim.err"; fail "expected bytes not shown"; }
grep -qF "received: $received" "$work/sim.err" || { cat "$work/sim.err"; fail "received bytes not shown"; }
[ "$info3_status" != 0 ] || fail "ekvo info succeeded against a replay that stopped"
echo "ok: $model"
