#!/bin/bash
# A malformed line of a trace is named by its number: `ekvo trace show`
# reports it on stderr, shows the lines around it and exits 1; ekvo-sim
# --replay refuses the trace before it starts (exit 2).
#
#   tests/trace/malformed.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/../environment/clean_environment.sh"
build=$(cd "${1:?BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

cat > "$work/t" <<'TRACE'
# EkvoLink wire trace, format 1
0.000000 call OpenSes(1, 9600, "700.01", "7101")
0.001000 open port 1 9600 baud channel C /dev/null

0.002000 > 10 02 01 0G 10 03
0.003000 < 06
TRACE

status=0
"$build/cli/ekvo" trace show "$work/t" > "$work/out" 2> "$work/err" || status=$?
[ "$status" -eq 1 ] || fail "trace show exits $status, not 1"
grep -qxF "ekvo: trace show: $work/t: line 5: bad bytes: 0.002000 > 10 02 01 0G 10 03" "$work/err" ||
  { cat "$work/err"; fail "trace show names no line 5"; }
grep -q 'open port 1 9600 baud channel C' "$work/out" || { cat "$work/out"; fail "the line before it is not shown"; }
grep -q '<  ACK$' "$work/out" || { cat "$work/out"; fail "the line after it is not shown"; }

status=0
"$build/sim/ekvo-sim" --replay "$work/t" > "$work/sim" 2>&1 || status=$?
[ "$status" -eq 2 ] || { cat "$work/sim"; fail "ekvo-sim --replay exits $status, not 2"; }
grep -qF "$work/t: line 5: bad bytes: 0.002000 > 10 02 01 0G 10 03" "$work/sim" ||
  { cat "$work/sim"; fail "ekvo-sim names no line 5"; }
echo "malformed: all good"
