#!/bin/bash
# Records the golden transcripts anew from the simulator: for each row of
# cases.txt, ekvo-sim plays the model, `ekvo` runs the row's command with a
# wire trace, and the trace becomes <family>/<case>.trace, the command's
# output (standard output and error) <family>/<case>.out. Time stamps are rounded to 10 ms between lines
# and the simulator's temporary port folder is written as $EKVO_PORTS_DIR,
# so a new recording differs from the old one where the traffic does.
#
#   tests/golden/regenerate.sh BUILD_DIR [FAMILY/CASE]
set -euo pipefail
build=${1:?usage: tests/golden/regenerate.sh BUILD_DIR [FAMILY/CASE]}
only=${2:-}
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "$build" && pwd)
work=$(mktemp -d)
sim_pid=
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT

while read -r family name model rest; do
  [[ -z "$family" || "$family" == \#* ]] && continue
  [[ -n "$only" && "$only" != "$family/$name" ]] && continue
  simopts=()
  for word in ${rest%%|*}; do
    if [[ "$word" == script:* ]]; then
      printf '%s\n' "${word#script:}" | tr '_' ' ' > "$work/faults.txt"
      simopts+=(--script "$work/faults.txt")
    else
      simopts+=("$word")
    fi
  done
  read -r -a args <<< "${rest#*|}"
  echo "golden: $family/$name: ekvo ${args[*]}"

  rm -f "$work/sim.env" "$work/raw.trace"
  (cd "$here" && exec "$build/sim/ekvo-sim" --model "$model" "${simopts[@]}" --ready-file "$work/sim.env") \
    > "$work/sim.out" 2>&1 &
  sim_pid=$!
  while [ ! -f "$work/sim.env" ]; do
    kill -0 "$sim_pid" 2>/dev/null || { cat "$work/sim.out" >&2; exit 1; }
    sleep 0.05
  done
  status=0
  (set -a; . "$work/sim.env"; set +a
   cd "$here" && EKVO_LOG_DIR="$work" EKVO_TRACE="$work/raw.trace" "$build/cli/ekvo" "${args[@]}") \
    > "$work/out" 2>&1 || status=$?
  ports_dir=$(sed -n "s/^EKVO_PORTS_DIR='\(.*\)'$/\1/p" "$work/sim.env")
  kill "$sim_pid"
  wait "$sim_pid" || true
  sim_pid=

  mkdir -p "$here/$family"
  {
    echo "# EkvoLink wire trace, format 1"
    echo "# golden: ekvo ${args[*]}"
    echo "# status: $status"
    echo "# register: ekvo-sim --model $model ${rest%%|*}"
    awk -v dir="$ports_dir" '
      /^#/ { next }
      {
        split($1, t, ".")
        us = t[1] * 1000000 + t[2]
        if (NR > 0 && seen) { d = us - prev; acc += int((d + 5000) / 10000) * 10000 }
        seen = 1; prev = us
        line = $0
        sub(/^[^ ]+ /, "", line)
        gsub(dir, "$EKVO_PORTS_DIR", line)
        printf "%d.%06d %s\n", int(acc / 1000000), acc % 1000000, line
      }' "$work/raw.trace"
  } > "$here/$family/$name.trace"
  cp "$work/out" "$here/$family/$name.out"
done < "$here/cases.txt"
