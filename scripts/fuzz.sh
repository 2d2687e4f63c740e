#!/usr/bin/env bash
# Runs every fuzz target under fuzz/ for a given time each:
#
#   scripts/fuzz.sh [SECONDS] [TARGET...]
#
# SECONDS (default 60) is the time per target. Without TARGET names every
# fuzz/<name>_fuzz.cpp is a target (so targets added later are run too).
# Each target starts from its seed corpus, fuzz/seeds/<target>/ (also found
# as fuzz/seeds/<name>/ or with dashes for underscores), and keeps what it
# learns in build-fuzz/corpus/<target>/, out of git. A finding (crash, leak,
# undefined behaviour, time-out) is saved in build-fuzz/findings/<target>/
# and fails the script; turn it into a regression test (a seed file and a
# case in the target's test) before fixing it.
#
# The build: clang with libFuzzer, ASan and UBSan, in build-fuzz/ (BUILD_DIR
# overrides); only the fuzz targets are built, not the rest of the tree. The
# targets run side by side, JOBS (2) at a time, each for the full SECONDS.
# The summary names each target, how long it ran, the runs and whether it
# found anything.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  sed -n '2,19p' "$0" | sed 's/^# \{0,1\}//'
}
case "${1:-}" in
  -h | --help) usage; exit 0 ;;
esac

seconds=${1:-60}
if ! [[ "$seconds" =~ ^[0-9]+$ ]] || [ "$seconds" -lt 1 ]; then
  echo "fuzz: SECONDS must be a whole number of seconds, got '$seconds'" >&2
  usage >&2
  exit 2
fi
shift || true

build=${BUILD_DIR:-build-fuzz}
jobs=${JOBS:-2}

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*_fuzz.cpp; do
    [ -e "$src" ] || continue
    targets+=("$(basename "$src" .cpp)")
  done
fi
if [ ${#targets[@]} -eq 0 ]; then
  echo "fuzz: no fuzz targets under fuzz/" >&2
  exit 2
fi

echo "fuzz: building ${targets[*]} in $build"
mkdir -p "$build"
CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DEKVO_BUILD_FUZZ=ON -DEKVO_BUILD_TESTS=OFF -DEKVO_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 ||
  { cat "$build/configure.log" >&2; exit 1; }
cmake --build "$build" -j"$jobs" --target "${targets[@]}"

# The seed folder of a target: fuzz/seeds/<target>, fuzz/seeds/<name> or the
# same with dashes.
seeds_of() {
  local t=$1 name=${1%_fuzz}
  for d in "fuzz/seeds/$t" "fuzz/seeds/$name" "fuzz/seeds/${t//_/-}" "fuzz/seeds/${name//_/-}"; do
    if [ -d "$d" ]; then
      echo "$d"
      return
    fi
  done
}

# One target's run: its summary line goes to $build/summary-<target>, and
# its exit status says whether it found something.
run_target() {
  local t=$1 exe="$build/fuzz/$1" corpus="$build/corpus/$1" findings="$build/findings/$1"
  local log="$build/fuzz-$1.log" seeds start took runs status=0
  mkdir -p "$corpus" "$findings"
  seeds=$(seeds_of "$t")
  if [ -z "$seeds" ]; then echo "fuzz: warning: $t has no seed corpus under fuzz/seeds/" >&2; fi
  echo "fuzz: $t for ${seconds}s (seeds: ${seeds:-none}; log: $log)"
  start=$(date +%s)
  "$exe" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$findings/" "$corpus" ${seeds:+"$seeds"} >"$log" 2>&1 || status=$?
  took=$(($(date +%s) - start))
  runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$' || true)
  if [ "$status" -ne 0 ] || [ -n "$(ls -A "$findings")" ]; then
    echo "$t: FINDING after ${took}s (exit $status), see $findings and $log" >"$build/summary-$t"
    tail -n 40 "$log" >&2
    return 1
  fi
  echo "$t: ${took}s, ${runs:-?} runs, no finding" >"$build/summary-$t"
}

# The targets run side by side, JOBS at a time, each for its full time.
failed=0
running=0
for t in "${targets[@]}"; do
  rm -f "$build/summary-$t"
  if [ ! -x "$build/fuzz/$t" ]; then
    echo "fuzz: $t was not built" >&2
    echo "$t: not built" >"$build/summary-$t"
    failed=1
    continue
  fi
  if [ "$running" -ge "$jobs" ]; then
    wait -n || failed=1
    running=$((running - 1))
  fi
  run_target "$t" &
  running=$((running + 1))
done
while [ "$running" -gt 0 ]; do
  wait -n || failed=1
  running=$((running - 1))
done

echo "fuzz: summary ($(date -u '+%Y-%m-%d %H:%M UTC'), ${seconds}s per target)"
for t in "${targets[@]}"; do echo "  $(cat "$build/summary-$t")"; done
exit "$failed"
