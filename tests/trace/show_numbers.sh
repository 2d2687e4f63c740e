#!/bin/bash
# `ekvo trace show` prints the doubles of a call line in the shortest form
# that reads back as the same value, also from a trace whose link wrote
# them with 17 digits; integers, flags and texts stay as written.
#
#   tests/trace/show_numbers.sh BUILD_DIR
set -uo pipefail
. "$(dirname "$0")/../environment/clean_environment.sh"
build=$(cd "${1:?BUILD_DIR}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

# The arguments as the trace has them | as trace show prints them.
cases=(
  '7, "482", "Хлеб", 5.8300000000000001, 0.10000000000000001, 1, 2, False|7, "482", "Хлеб", 5.83, 0.1, 1, 2, False'
  '7, "482", "Хлеб", 5.83, 0.1, 1, 2, False|7, "482", "Хлеб", 5.83, 0.1, 1, 2, False'
  '1, "1", "A", 0.30000000000000004, 1.0049999999999999, 1, 1, True|1, "1", "A", 0.30000000000000004, 1.005, 1, 1, True'
  '1, "1", "A", 12.5, 1000, 1, 1, False|1, "1", "A", 12.5, 1000, 1, 1, False'
  '1, "1", "A", -0, 9.9999999999999995e-08, 1, 1, False|1, "1", "A", -0, 1e-07, 1, 1, False'
  '-3, "1, 5.8300000000000001", "\"2.5000\", 0.50", 1e+21, 99999.990000000005, 1, 1, False|-3, "1, 5.8300000000000001", "\"2.5000\", 0.50", 1e+21, 99999.99, 1, 1, False'
)
n=0
for c in "${cases[@]}"; do
  written=${c%%|*}
  shown=${c#*|}
  {
    echo '# EkvoLink wire trace, format 1'
    echo "0.000000 call SetGoods($written)"
    echo "0.001000 ret SetGoods = 0, ErrCode 2"
  } > "$work/t$n"
  "$build/cli/ekvo" trace show "$work/t$n" > "$work/show$n" 2>&1 || { cat "$work/show$n"; fail "ekvo trace show (case $n)"; }
  grep -qxF "SetGoods($shown)" "$work/show$n" || { cat "$work/show$n"; fail "case $n: expected SetGoods($shown)"; }
  n=$((n + 1))
done
echo "show_numbers: all good"
