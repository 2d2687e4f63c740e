#!/bin/bash
# No command exits 0 for what the register did not send or does not hold.
# Each case plays one fault of ekvo-sim --script at one point of an ekvo
# command through the real serial path. The command either fails, or says
# exactly what it says against a clean line: info and goods list print the
# same; after a load or a sync, the register holds what a clean line's load
# or sync leaves (its goods list --csv read back over a clean stretch of the
# line). The cases: points chosen by hand, and every rule of the family at
# the first, the middle and the last command of an identification, a
# listing, a load and a sync on every model of the family.
#
#   tests/faults/wire_truth.sh BUILD_DIR FAMILY
#   FAMILY: binary (700.01, 800.02) or keys (the keyboard models)
set -uo pipefail
. "$(dirname "$0")/../environment/clean_environment.sh"
build=$(cd "${1:?BUILD_DIR}" && pwd)
family=${2:?FAMILY}
src=$(cd "$(dirname "$0")/../.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
goods="$src/tests/golden/goods.csv"
load="$src/tests/golden/load.csv"
# A command that runs longer than this is held by what came on the line;
# one that does not end on SIGTERM then is killed 10 s later.
bound=120
# The ekvo under test (TEST_EKVO: another build's, to see a fault on older
# code; the clean environment above leaves no EKVO_ variable).
ekvo=${TEST_EKVO:-$build/cli/ekvo}

# Starts a simulator in folder $1 (model $2, script file $3); its
# environment is then in $1/sim.env and its process id in $1/sim.pid.
start_sim() {
  local dir=$1 model=$2 script=$3
  # A keyboard register's listing and sync walk its whole goods base: a
  # small one keeps the walks short.
  local size=()
  [ "$family" = keys ] && size=(--capacity 20)
  "$build/sim/ekvo-sim" --model "$model" "${size[@]}" --goods "$goods" --script "$script" \
    --ready-file "$dir/sim.env" > "$dir/sim.out" 2> "$dir/sim.err" &
  echo $! > "$dir/sim.pid"
  while [ ! -f "$dir/sim.env" ]; do
    kill -0 "$(cat "$dir/sim.pid")" 2>/dev/null || { cat "$dir/sim.err"; return 1; }
    sleep 0.05
  done
}
stop_sim() { kill "$(cat "$1/sim.pid")" 2>/dev/null; wait "$(cat "$1/sim.pid")" 2>/dev/null; }

# Runs ekvo with the arguments after $1 against the simulator of folder $1;
# stdout to $1/out.N, status in $1/status.N (N counts the runs).
run_ekvo() {
  local dir=$1; shift
  local n=$(( $(cat "$dir/runs" 2>/dev/null || echo 0) + 1 ))
  echo "$n" > "$dir/runs"
  local status=0
  (set -a; . "$dir/sim.env"; set +a
   EKVO_LOG_DIR="$dir" XDG_STATE_HOME="$dir/state" EKVO_TRACE="$dir/trace" \
     timeout -k 10 "$bound" "$ekvo" "$@") > "$dir/out.$n" 2> "$dir/err.$n" || status=$?
  echo "$status" > "$dir/status.$n"
}

# The command of a case by its word: what it runs, and what is compared.
command_of() {
  case $1 in
    info) echo "info" ;;
    list) echo "goods list --csv" ;;
    load) echo "goods load $load" ;;
    sync) echo "goods sync $load" ;;
  esac
}

# The commands the link sent in the wire trace $1, as the simulator's
# script counts them: frames on the binary models, command lines on the
# keyboard models (not the lone CRs of the wake-up).
commands_in() {
  if [ "$family" = binary ]; then
    grep -cE '^[0-9.]+ > 10 02' "$1"
  else
    grep -E '^[0-9.]+ > ' "$1" | grep -cvE '^[0-9.]+ > 0D  '
  fi
}

# What a clean line gives for command word $2 on model $1, in $work/clean.$1.$2:
# the command's output, or for load and sync the goods list read after it.
clean() {
  local model=$1 word=$2 dir="$work/clean.$1.$2"
  [ -d "$dir" ] && return 0
  mkdir -p "$dir"
  : > "$dir/none.txt"
  start_sim "$dir" "$model" "$dir/none.txt" || return 1
  # shellcheck disable=SC2046
  run_ekvo "$dir" $(command_of "$word")
  commands_in "$dir/trace" > "$dir/commands"
  [ "$word" = load ] || [ "$word" = sync ] && run_ekvo "$dir" goods list --csv
  stop_sim "$dir"
  local last; last=$(cat "$dir/runs")
  [ "$(cat "$dir/status.$last")" = 0 ] || { echo "clean $model $word failed"; cat "$dir/err.$last"; return 1; }
  cp "$dir/out.$last" "$dir/expected"
}

# One case; its findings in $work/N/report, its status says whether it
# failed.
run_case() {
  local n=$1 model=$2 word=$3 script=$4 dir="$work/$n"
  mkdir -p "$dir"
  exec > "$dir/report" 2>&1
  local began=$SECONDS
  printf '%b\n' "$script" > "$dir/faults.txt"
  start_sim "$dir" "$model" "$dir/faults.txt" || { echo "FAILED: $model: ekvo-sim did not start"; return 1; }
  # shellcheck disable=SC2046
  run_ekvo "$dir" $(command_of "$word")
  local status; status=$(cat "$dir/status.1")
  local what="$model $word \"$script\""
  local bad=0
  # 124: stopped at the bound; 137: killed 10 s later, as it did not end
  # on SIGTERM.
  if [ "$status" = 124 ] || [ "$status" = 137 ]; then
    echo "FAILED: $what: still running after $bound s"; bad=1
  elif [ "$status" = 0 ]; then
    local got="$dir/out.1"
    if [ "$word" = load ] || [ "$word" = sync ]; then
      # What the register holds, read once the scripted faults are past.
      run_ekvo "$dir" goods list --csv
      got="$dir/out.2"
      [ "$(cat "$dir/status.2")" = 0 ] || { echo "FAILED: $what: exit 0, and the read-back failed"; bad=1; }
    fi
    if ! cmp -s "$got" "$work/clean.$model.$word/expected"; then
      echo "FAILED: $what: exit 0 with what the register did not send or does not hold:"
      diff "$work/clean.$model.$word/expected" "$got"
      bad=1
    fi
  fi
  stop_sim "$dir"
  echo "$((SECONDS - began)) $what" > "$dir/took"
  [ "$bad" = 0 ] || { echo "--- stderr"; cat "$dir/err.1"; touch "$dir/failed"; }
  return $bad
}

# model | command | script. The points are commands of the session (the
# identification at the start counts: OpenSes and the first queries).
if [ "$family" = binary ]; then
  cases=$(cat <<'CASES'
700.01|info|after 0 commands: behind
700.01|info|after 1 commands: double
700.01|info|after 0 commands: other
700.01|info|after 1 commands: other
700.01|list|after 0 commands: double
700.01|list|after 1 commands: behind
700.01|list|after 2 commands: other
700.01|list|after 1 commands: late 10
700.01|load|after 0 commands: late 10
700.01|load|after 0 commands: double
700.01|load|after 1 commands: other
700.01|load|after 1 commands: lost
700.01|sync|after 3 commands: other
700.01|sync|after 4 commands: behind
700.01|sync|after 5 commands: late 10
800.02|info|after 0 commands: double
800.02|info|after 1 commands: behind
800.02|info|after 0 commands: other
800.02|info|after 2 commands: other
800.02|list|after 3 commands: double
800.02|list|after 4 commands: behind
800.02|list|after 5 commands: other
800.02|list|after 3 commands: late 10
800.02|load|after 1 commands: late 10
800.02|load|after 1 commands: other
800.02|load|after 1 commands: double
800.02|load|after 2 commands: lost
800.02|sync|after 9 commands: double
800.02|sync|after 10 commands: behind
800.02|sync|after 11 commands: other
800.02|sync|after 12 commands: late 10
CASES
)
else
  cases=$(cat <<'CASES'
800.01|info|after 1 commands: short 6
800.01|info|after 2 commands: answer TEXT
800.01|info|after 3 commands: short 2
800.01|list|after 6 commands: short 8
800.01|list|after 7 commands: answer ROW
800.01|list|after 6 commands: short 2
700.02|list|after 6 commands: short 12
700.02|info|after 3 commands: short 5
800.01|load|after 4 commands: lost
800.01|load|after 4 commands: burst 6
800.01|load|after 8 commands: lost
800.01|load|after 8 commands: burst 3
700.02|load|after 4 commands: burst 6
700.02|load|after 5 commands: lost
800.01|sync|after 6 commands: lost
800.01|sync|after 7 commands: burst 6
CASES
)
fi

# The sweep: on every model of the family, every rule at the first, the
# middle and the last command of each command word (counted on a clean
# line), besides the points chosen above (which keep "behind" in a sync at
# points where the sync fails).
if [ "$family" = binary ]; then
  models="700.01 800.02"
  rules=("behind" "double" "other" "late 10" "lost" "short 5")
else
  models="700.02 700.03 800.01 800.04 800.05"
  rules=("late 10" "lost" "burst 6" "short 6" "short 2" "answer TEXT")
fi
words="info list load sync"

# The clean lines first, all at once.
pids=()
for model in $models; do
  for word in $words; do
    clean "$model" "$word" > "$work/clean.$model.$word.log" 2>&1 &
    pids+=($!)
  done
done
failed=0
for pid in "${pids[@]}"; do wait "$pid" || failed=1; done
if [ "$failed" != 0 ]; then
  cat "$work"/clean.*.log
  exit 1
fi

sweep=$(
  for model in $models; do
    for word in $words; do
      last=$(( $(cat "$work/clean.$model.$word/commands") - 1 ))
      for point in $(printf '%s\n' 0 $((last / 2)) "$last" | sort -nu); do
        for rule in "${rules[@]}"; do
          # A register that has fallen behind stays behind: what a load or
          # a sync left cannot be read back over its line.
          [ "$rule" = behind ] && { [ "$word" = load ] || [ "$word" = sync ]; } && continue
          echo "$model|$word|after $point commands: $rule"
        done
      done
    done
  done
)
cases=$(printf '%s\n%s\n' "$cases" "$sweep" | grep -v '^$' | sort -u)

# The cases side by side, so many at a time: each mostly waits on its
# line's time-outs.
parallel=${WIRE_TRUTH_JOBS:-48}
n=0
while IFS='|' read -r model word script; do
  [ -z "$model" ] && continue
  n=$((n + 1))
  while [ "$(jobs -rp | wc -l)" -ge "$parallel" ]; do wait -n; done
  run_case "$n" "$model" "$word" "$script" &
done <<< "$cases"
wait
for i in $(seq 1 "$n"); do
  [ -f "$work/$i/failed" ] && failed=1
  [ -f "$work/$i/took" ] || { echo "FAILED: case $i left no result"; cat "$work/$i/report"; failed=1; continue; }
  cat "$work/$i/report"
done
echo "$n cases; the longest:"
cat "$work"/*/took | sort -rn | head -3

if [ "$family" = binary ]; then
  # A factory number shorter than ten characters carries no NUL bytes.
  dir="$work/short-number"
  mkdir -p "$dir"
  : > "$dir/none.txt"
  "$build/sim/ekvo-sim" --model 800.02 --factory-number 12345 --ready-file "$dir/sim.env" > /dev/null 2>&1 &
  echo $! > "$dir/sim.pid"
  while [ ! -f "$dir/sim.env" ]; do sleep 0.05; done
  run_ekvo "$dir" info --json
  if ! grep -qF '"factory_number": "12345"' "$dir/out.1"; then
    echo "FAILED: 800.02 factory number 12345:"; cat "$dir/out.1"; failed=1
  fi
  stop_sim "$dir"
  # A register that answers every command with another command's frame,
  # the first of the session (OpenSes' own) included: the message says
  # frames came, none the answer, not that nothing came.
  for model in 700.01 800.02; do
    dir="$work/other-$model"
    mkdir -p "$dir"
    for i in $(seq 0 40); do echo "after $i commands: other"; done > "$dir/faults.txt"
    start_sim "$dir" "$model" "$dir/faults.txt" || { failed=1; continue; }
    run_ekvo "$dir" info
    if [ "$(cat "$dir/status.1")" = 0 ] || ! grep -qF "but none was the answer to the command sent" "$dir/err.1" ||
      grep -qF "not even a first byte" "$dir/err.1"; then
      echo "FAILED: $model info, another command's frame on every answer:"; cat "$dir/err.1"; failed=1
    fi
    stop_sim "$dir"
  done
  # The daily error log is never written through a symbolic link planted in
  # the log folder: neither a link's target nor a dangling link's.
  run_ekvo "$dir" --model 700.01 info
  daily=$(cd "$dir" && ls EcrOffline.*.error 2>/dev/null | head -1)
  if [ -z "$daily" ]; then
    echo "FAILED: a failed info wrote no daily error log"; failed=1
  else
    for target in "$dir/target" "$dir/dangling"; do
      rm -f "$dir/$daily" "$dir/EcrOffline.LastError"
      [ "$target" = "$dir/target" ] && echo kept > "$target"
      ln -s "$target" "$dir/$daily"
      run_ekvo "$dir" --model 700.01 info
      if [ "$target" = "$dir/target" ] && [ "$(cat "$target")" != kept ]; then
        echo "FAILED: the error log was appended to the target of a symbolic link"; failed=1
      fi
      if [ "$target" = "$dir/dangling" ] && [ -e "$target" ]; then
        echo "FAILED: the error log created the target of a dangling symbolic link"; failed=1
      fi
    done
  fi
  stop_sim "$dir"
fi
exit $failed
