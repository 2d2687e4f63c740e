#!/usr/bin/env bash
# Soak of `ekvo goods sync` under kill -9 and line faults, through real
# processes: paced simulated registers (ekvo-sim --pace) of models 700.01,
# 800.02 and 800.01 (keyboard, --capacity to keep its walks short), each with
# a journal of its own (--db); the kill cases and the fault cases of each
# model run at the same time, on registers of their own (about 20 minutes in
# all). Not part of the test suite; it builds nothing.
#
#   scripts/soak_sync.sh [BUILD_DIR]        # default build/
#
# SOAK_SEED=N repeats the random delays and kill moments (printed at the
# start); SOAK_MODELS="700.01" plays only some models, SOAK_CASES="kill
# fault stale" only some cases; SOAK_KILLS=N changes the number of killed
# syncs (20); SOAK_KEEP=1 keeps the work folder.
#
# What it checks: no ekvo command says success (exit 0), nor "unchanged", for
# an article the register does not hold as the goods file has it.
# After every plain `ekvo goods sync FILE` that exits 0 (and after any other
# command that exits 0 where it should have left the register equal to
# FILE), the proof: `ekvo goods sync --verify --dry-run FILE` reads the whole
# goods base back and must say "0 new, 0 changed", and `ekvo goods list
# --csv` must hold every article of FILE with the fields the model keeps.
# The cases, per model, on small goods files (A and B: two versions of the
# prices; C: A with one article's name changed in the middle of the file):
#   kill   SOAK_KILLS syncs, alternately of B and A, killed with kill -9 after
#          a random delay, each followed by a plain sync of the same file;
#   fault  ekvo-sim --script faults of each kind the model's family plays
#          (binary: nak, bad-checksum, syn, short, silent, drop; keyboard:
#          answer E5, short, silent, drop), at an early and a late command
#          of a `goods load B` and of a `goods sync B` over a register and a
#          journal that hold A; then a plain sync of B. After silent and drop
#          the line is dead: the simulator is started again, with an empty
#          goods base (it keeps no base across a restart), and the plain
#          sync must make it equal to B all the same;
#   stale  a whole `goods load C` (it marks the port in the journal), then a
#          `goods sync A` killed while it reads the goods base back, then a
#          plain sync of A (twice, from the same start).
# A plain sync that fails is run again (three times at most); one that never
# succeeds on a healthy line is a failure too. Every command runs under a
# time limit (240 s); every step is logged in the work folder.
# Output: the differences found, with the commands that led to them, and a
# summary table (model, case, outcome). Exit status 1 when any case failed.
set -uo pipefail

build=${1:-build}
ekvo=$(realpath "$build/cli/ekvo" 2>/dev/null)
sim=$(realpath "$build/sim/ekvo-sim" 2>/dev/null)
if [ ! -x "$ekvo" ] || [ ! -x "$sim" ]; then
  echo "soak_sync: no ekvo and ekvo-sim in $build (cmake --build $build --target ekvo ekvo-sim)" >&2
  exit 2
fi
seed=${SOAK_SEED:-$(( $(date +%s) % 100000 ))}
kills=${SOAK_KILLS:-20}
read -r -a models <<< "${SOAK_MODELS:-700.01 800.02 800.01}"
cases=" ${SOAK_CASES:-kill fault stale} "
wanted() { [[ $cases == *" $1 "* ]]; }
root=$(mktemp -d /tmp/soak-sync.XXXXXX)
limit=240

# ---------------------------------------------------------------- one model
# Everything below runs in the model's own process, in $dir.

# The goods files. A and B differ in the price of every third article
# (the first among them); C is A with the name of one article in the middle
# changed, an article whose price A and B share.
make_files() {
  local n=$1 columns=$2
  local renamed=$((n / 2))
  [ $((renamed % 3)) -eq 1 ] && renamed=$((renamed + 1))
  for version in A B C; do
    awk -v n="$n" -v v="$version" -v columns="$columns" -v renamed="$renamed" 'BEGIN {
      print columns
      for (i = 1; i <= n; ++i) {
        price = 10 + i + 0.25
        if (v == "B" && i % 3 == 1) price += 1.10
        name = "ART " i
        if (v == "C" && i == renamed) name = "ART " i " NEW"
        code = 4820000000000 + i * 7
        quantity = sprintf("%d.%03d", i, (i * 37) % 1000)
        if (columns ~ /department,tax_group/) {
          printf "%d,%.0f,%s,%.2f,%s,%d,%d,%d\n", i, code, name, price, quantity, i % 5 + 1, i % 3 + 1, i % 4 == 0
        } else if (columns ~ /department/) {
          printf "%d,%.0f,%s,%.2f,%s,%d\n", i, code, name, price, quantity, i % 5 + 1
        } else {
          printf "%d,%.0f,%s,%.2f,%s,%d\n", i, code, name, price, quantity, i % 3 + 1
        }
      }
    }' > "$dir/$version.csv"
  done
}

log() { echo "[$(date -u +%H:%M:%S)] $*" >> "$dir/steps.log"; }

# Starts the register: start_sim [--goods FILE] [--script FILE]. The port
# folder is the model's own; the environment goes to $dir/sim.env.
sim_pid=
start_sim() {
  rm -f "$dir/sim.env"
  "$sim" --model "$model" --pace "${sim_options[@]}" --ports-dir "$dir/ports" --ready-file "$dir/sim.env" "$@" \
    >> "$dir/sim.out" 2>&1 &
  sim_pid=$!
  log "ekvo-sim --model $model --pace${sim_options[*]:+ ${sim_options[*]}} $* (pid $sim_pid)"
  while [ ! -s "$dir/sim.env" ]; do
    if ! kill -0 "$sim_pid" 2>/dev/null; then
      echo "ekvo-sim did not start: $(tail -3 "$dir/sim.out")" >> "$dir/errors"
      sim_pid=
      return 1
    fi
    sleep 0.05
  done
  set -a
  . "$dir/sim.env"
  set +a
}

stop_sim() {
  [ -n "$sim_pid" ] || return 0
  kill "$sim_pid" 2>/dev/null
  wait "$sim_pid" 2>/dev/null
  sim_pid=
}

# new_case NAME: a folder of its own for the case's outputs and traces.
casedir=
steps=0
cases_begun=0
new_case() {
  cases_begun=$((cases_begun + 1))
  casedir=$dir/cases/$(printf '%02d' "$cases_begun")-$(echo "$1" | tr -c 'A-Za-z0-9.\n' '-' | tr -s '-')
  mkdir -p "$casedir"
  steps=0
  : > "$dir/history"
  log "== case: $1 ($casedir)"
}

# run NAME ekvo-arguments...: runs ekvo with a wire trace; its output in
# $out (a numbered file of the case's folder, as is the trace), the exit
# status in $rc, the command in $ran.
rc=0
ran=
out=
run() {
  local name=$1
  shift
  steps=$((steps + 1))
  local base=$casedir/$(printf '%02d' "$steps")-$name
  out=$base.out
  ran="ekvo $*"
  timeout "$limit" "$ekvo" --trace "$base.trace" "$@" > "$out" 2>&1
  rc=$?
  log "$ran -> exit $rc: $(grep -v '^ekvo: .*note:' "$out" | head -2 | tr '\n' ' ')"
}

# What a command printed, in one line, notes left out.
said() { grep -v 'note:' "$1" | head -2 | tr '\n' ' '; }

# The register's goods base against a goods file, by the fields this model
# keeps; prints the differences.
compare_listing() {
  awk -F, -v key="$key" -v fields="$fields" '
    function norm(f, v) { return (f == "price" || f == "quantity") ? sprintf("%.3f", v + 0) : v }
    FNR == 1 { delete col; for (i = 1; i <= NF; ++i) col[$i] = i; nf = split(fields, want, " "); next }
    /^#/ { print "listing: " $0; next }
    {
      k = $col[key]; s = ""
      for (j = 1; j <= nf; ++j) s = s (j > 1 ? "," : "") norm(want[j], $col[want[j]])
      if (FILENAME == ARGV[1]) file[k] = s; else held[k] = s
    }
    END {
      for (k in file) {
        if (!(k in held)) print key " " k ": file " file[k] ", register: none"
        else if (held[k] != file[k]) print key " " k ": file " file[k] ", register " held[k]
      }
      for (k in held) if (!(k in file)) print key " " k ": not in the file, register " held[k]
    }' "$1" "$2"
}

# prove FILE: whether the register holds FILE. Returns 0 when it does, 1
# when it differs (what differs in $dir/differs), 2 when the proof could not
# be made (a script or simulator problem, not a finding).
prove() {
  local file=$1
  : > "$dir/differs"
  local verify_differs=0 list_differs=0
  run proof-verify goods sync --verify --dry-run --db "$db" "$file"
  if [ "$rc" -ne 0 ]; then
    echo "the proof could not run: $ran -> exit $rc: $(tail -3 "$out")" >> "$dir/differs"
    return 2
  fi
  if ! grep -q '^dry run: 0 new, 0 changed,' "$out"; then
    verify_differs=1
    { echo "$ran:"; sed 's/^/    /' "$out"; } >> "$dir/differs"
  fi
  local listing=$casedir/listing-$((steps + 1)).csv
  run proof-list goods list --csv "${list_options[@]}" -o "$listing"
  if [ "$rc" -ne 0 ] || [ ! -s "$listing" ]; then
    echo "the proof could not run: $ran -> exit $rc: $(tail -3 "$out")" >> "$dir/differs"
    return 2
  fi
  compare_listing "$file" "$listing" > "$dir/listing.diff"
  if [ -s "$dir/listing.diff" ]; then
    list_differs=1
    { echo "$ran, against $(basename "$file"):"; sed 's/^/    /' "$dir/listing.diff"; } >> "$dir/differs"
  fi
  if [ "$verify_differs" -ne "$list_differs" ]; then
    echo "(the two proofs disagree: one of them read the goods base wrongly; see the traces)" >> "$dir/differs"
  fi
  [ -s "$dir/differs" ] && return 1
  return 0
}

outcome() { echo "$model|$1|$2" >> "$dir/results"; }

# A finding: what was run (the case's history) and what differed.
report_failure() {
  local case=$1 claim=$2
  {
    echo "FAIL: model $model, case $case (seed $seed): $claim exited 0, but the register differs from the file"
    echo "  what was run:"
    sed 's/^/    /' "$dir/history"
    echo "  what differed:"
    sed 's/^/    /' "$dir/differs"
    echo "  outputs and wire traces: $casedir"
    echo
  } >> "$dir/failures"
}

history() { echo "$*" >> "$dir/history"; }

# After a command that exited 0 and should have left the register equal to
# FILE: the proof. Sets $verdict: ok, FAIL or ERROR.
verdict=
check_claim() {
  local case=$1 claim=$2 file=$3
  prove "$file"
  case $? in
    0) verdict=ok ;;
    1) verdict=FAIL; history "  proof: the register differs"; report_failure "$case" "$claim" ;;
    *) verdict=ERROR; cat "$dir/differs" >> "$dir/errors" ;;
  esac
}

# The plain sync that follows a fault, run again while it fails (three times
# at most), then the proof. Sets $verdict and $tries.
tries=0
settle() {
  local case=$1 file=$2
  tries=0
  while [ "$tries" -lt 3 ]; do
    tries=$((tries + 1))
    run plain goods sync --db "$db" "$file"
    history "$ran -> exit $rc: $(said "$out")"
    if [ "$rc" -eq 0 ]; then
      check_claim "$case" "the plain sync '$ran'" "$file"
      return
    fi
  done
  verdict=UNSETTLED
  {
    echo "UNSETTLED: model $model, case $case (seed $seed): three plain syncs on a healthy line failed"
    sed 's/^/    /' "$dir/history"
    sed 's/^/    /' "$out"
    echo "  outputs and wire traces: $casedir"
    echo
  } >> "$dir/failures"
}

# run_killed MS ekvo-arguments...: runs ekvo (with a wire trace, in the
# case's folder) and kills it with kill -9 after MS milliseconds; the exit
# status in $rc (137 when it was killed), its output in $out.
run_killed() {
  local ms=$1
  shift
  steps=$((steps + 1))
  local base=$casedir/$(printf '%02d' "$steps")-killed
  out=$base.out
  ran="ekvo $*"
  "$ekvo" --trace "$base.trace" "$@" > "$out" 2>&1 &
  local pid=$!
  sleep "$(printf '%d.%03d' $((ms / 1000)) $((ms % 1000)))"
  kill -9 "$pid" 2>/dev/null
  wait "$pid" 2>/dev/null
  rc=$?
  log "$ran, killed with kill -9 after $ms ms -> exit $rc: $(said "$out")"
  history "$ran &  # killed with kill -9 after $ms ms -> exit $rc: $(said "$out")"
}

# Part 1: syncs killed with kill -9 at random moments.
kill_cases() {
  db=$dir/kill.db
  start_sim || { outcome "kill -9 x$kills" "ERROR (simulator)"; return; }
  local i file delay finished=0 killed=0 ok=0 failed=0
  for ((i = 1; i <= kills; ++i)); do
    file=$dir/B.csv
    [ $((i % 2)) -eq 0 ] && file=$dir/A.csv
    delay=$((RANDOM % max_delay_ms))
    local case="kill $i ($(basename "$file" .csv), ${delay} ms)"
    new_case "$case"
    history "(ekvo-sim --model $model --pace${sim_options[*]:+ ${sim_options[*]}}, started once for all the kill cases; journal $db)"
    run_killed "$delay" goods sync --db "$db" "$file"
    local killed_rc=$rc
    if [ "$killed_rc" -eq 0 ]; then
      finished=$((finished + 1))
      check_claim "$case" "the sync (it ended before the kill)" "$file"
      if [ "$verdict" != ok ]; then
        outcome "$case" "$verdict (the sync that ended before the kill)"
        failed=$((failed + 1))
        continue
      fi
    else
      killed=$((killed + 1))
    fi
    settle "$case" "$file"
    if [ "$verdict" = ok ]; then
      ok=$((ok + 1))
    else
      outcome "$case" "$verdict"
      failed=$((failed + 1))
    fi
  done
  stop_sim
  local summary="$ok of $kills ok ($killed killed mid-run, $finished ended before the kill)"
  [ "$failed" -eq 0 ] && summary="ok: $summary"
  outcome "kill -9 x$kills" "$summary"
}

# One fault case: a register and a journal that hold A, the faulted command
# (load or sync of B), then the plain sync of B and the proof.
fault_case() {
  local command=$1 point=$2 rule=$3
  local case="$command, after $point commands: $rule"
  db=$dir/fault.db
  rm -f "$db" "$db-wal" "$db-shm"
  for side in "" -wal -shm; do
    [ -f "$dir/base.db$side" ] && cp "$dir/base.db$side" "$db$side"
  done
  new_case "$case"
  printf 'after %s commands: %s\n' "$point" "$rule" > "$casedir/script.txt"
  history "ekvo-sim --model $model --pace${sim_options[*]:+ ${sim_options[*]}} --goods A.csv --script script.txt  # after $point commands: $rule"
  history "(journal $db: a copy of one that a sync of A over this register wrote)"
  start_sim --goods "$dir/A.csv" --script "$casedir/script.txt" || { outcome "$case" "ERROR (simulator)"; return; }
  if [ "$command" = load ]; then
    run faulted goods load --db "$db" "$dir/B.csv"
  else
    run faulted goods sync --db "$db" "$dir/B.csv"
  fi
  history "$ran -> exit $rc: $(said "$out")"
  local faulted_rc=$rc
  case $rule in
    silent | drop)
      stop_sim
      history "(the line is dead: ekvo-sim started again, its goods base empty)"
      start_sim || { outcome "$case" "ERROR (simulator)"; return; }
      ;;
  esac
  if [ "$faulted_rc" -eq 0 ] && [ "$rule" != silent ] && [ "$rule" != drop ]; then
    check_claim "$case" "'$ran' (under the fault)" "$dir/B.csv"
    if [ "$verdict" != ok ]; then
      outcome "$case" "$verdict (the faulted command)"
      stop_sim
      return
    fi
  fi
  settle "$case" "$dir/B.csv"
  local how="faulted exit $faulted_rc"
  [ "$tries" -gt 1 ] && how="$how, $tries plain syncs"
  outcome "$case" "$verdict ($how)"
  stop_sim
}

# A goods load marks the port; a sync killed while it reads the base back
# because of that mark; then a plain sync.
stale_case() {
  local rep=$1
  local case="stale: load C, sync A killed in its read-back, sync A (#$rep)"
  db=$dir/stale.db
  rm -f "$db" "$db-wal" "$db-shm"
  for side in "" -wal -shm; do
    [ -f "$dir/base.db$side" ] && cp "$dir/base.db$side" "$db$side"
  done
  new_case "$case"
  history "ekvo-sim --model $model --pace${sim_options[*]:+ ${sim_options[*]}} --goods A.csv"
  history "(journal $db: a copy of one that a sync of A over this register wrote)"
  start_sim --goods "$dir/A.csv" || { outcome "$case" "ERROR (simulator)"; return; }
  run load goods load --db "$db" "$dir/C.csv"
  history "$ran -> exit $rc: $(said "$out")"
  if [ "$rc" -ne 0 ]; then
    outcome "$case" "ERROR (the load failed: $(tail -1 "$out"))"
    stop_sim
    return
  fi
  run_killed "$stale_kill_ms" goods sync --db "$db" "$dir/A.csv"
  local killed_rc=$rc
  settle "$case" "$dir/A.csv"
  outcome "$case" "$verdict (killed sync exit $killed_rc)"
  stop_sim
}

# run_model MODEL PART: the kill cases (PART kill) or the fault and stale
# cases (PART faults) of one model, in a folder, a register and journals of
# their own, so that the parts run at the same time.
run_model() {
  model=$1
  local part=$2
  dir=$root/$model-$part
  mkdir -p "$dir/ports"
  trap 'stop_sim; exit 143' TERM INT
  RANDOM=$((seed + ${#model} + ${model//./}))
  export EKVO_LOG_DIR=$dir
  sim_options=()
  list_options=()
  # early and late: where a fault acts, in the simulator's count of commands
  # (frames on the binary models; command lines on the keyboard models, where
  # a line of exactly 63 characters counts as continued), read from wire
  # traces of these files: 700.01 loads B in 40 frames and syncs it over A in
  # 23 (1, 8 read back, 14 programmed); 800.02 loads it in about 540 and
  # syncs it in about 290 (3 frames an article read, about 26 an article
  # programmed); 800.01 loads it in 14 commands and syncs it in 18 (4 to
  # begin, 8 read back and 2 more after the first, then the programming).
  case $model in
    700.01)
      make_files 40 article,code,name,price,quantity,department,tax_group,single_sale
      key=article fields="code name price quantity department tax_group single_sale"
      max_delay_ms=2000 stale_kill_ms=1500
      early=4 late_load=30 late_sync=14
      rules=(nak bad-checksum "syn 2.5" "short 3" silent drop)
      ;;
    800.02)
      make_files 30 article,code,name,price,quantity,tax_group
      key=code fields="name price quantity tax_group"
      max_delay_ms=7000 stale_kill_ms=2500
      early=4 late_load=400 late_sync=150
      rules=(nak bad-checksum "syn 2.5" "short 3" silent drop)
      ;;
    800.01)
      make_files 30 article,code,name,price,quantity,department
      key=article fields="code name price quantity department"
      sim_options=(--capacity 30)
      list_options=(--capacity 30)
      max_delay_ms=10000 stale_kill_ms=7000
      early=4 late_load=11 late_sync=15
      rules=("answer E5" "short 3" silent drop)
      ;;
  esac

  if [ "$part" = kill ]; then
    kill_cases
    return
  fi

  # The journal of a register that holds A, for the fault cases.
  db=$dir/base.db
  new_case "setup: the journal of a register that holds A"
  start_sim --goods "$dir/A.csv" || { outcome setup "ERROR (simulator)"; return; }
  run base goods sync --db "$db" "$dir/A.csv"
  stop_sim
  if [ "$rc" -ne 0 ] || ! grep -q '^0 new, 0 changed,' "$out"; then
    outcome setup "ERROR (the first sync of A over a register holding A: $(said "$out"))"
    return
  fi

  if wanted fault; then
    local command point rule late
    for command in load sync; do
      for rule in "${rules[@]}"; do
        late=$late_load
        [ "$command" = sync ] && late=$late_sync
        for point in "$early" "$late"; do
          fault_case "$command" "$point" "$rule"
        done
      done
    done
  fi
  if wanted stale; then
    stale_case 1
    stale_case 2
  fi
}

# ------------------------------------------------------------------- main
echo "soak_sync: seed $seed, models ${models[*]}, work folder $root"
started=$(date +%s)
pids=()
workers=()
for m in "${models[@]}"; do
  wanted kill && workers+=("$m-kill")
  { wanted fault || wanted stale; } && workers+=("$m-faults")
done
for w in "${workers[@]}"; do
  ( run_model "${w%-*}" "${w##*-}" ) > "$root/$w.stdout" 2>&1 &
  pids+=($!)
done
stopping() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  exit 130
}
trap stopping INT TERM
for p in "${pids[@]}"; do wait "$p"; done

status=0
for m in "${workers[@]}"; do
  if [ -s "$root/$m/failures" ]; then
    status=1
    cat "$root/$m/failures"
  fi
  if [ -s "$root/$m/errors" ]; then
    status=1
    echo "ERRORS of the soak itself on $m:"
    sed 's/^/  /' "$root/$m/errors"
  fi
  [ -s "$root/$m.stdout" ] && { echo "output of $m's run:"; sed 's/^/  /' "$root/$m.stdout"; }
done
echo
echo "summary (seed $seed, $(( $(date +%s) - started )) s):"
printf '| %-7s | %-62s | %s\n' model case outcome
for m in "${workers[@]}"; do
  [ -f "$root/$m/results" ] || { printf '| %-7s | %-62s | %s\n' "$m" "-" "no result (see $root/$m)"; status=1; continue; }
  while IFS='|' read -r model case result; do
    printf '| %-7s | %-62s | %s\n' "$model" "$case" "$result"
    case $result in ok*) ;; *) status=1 ;; esac
  done < "$root/$m/results"
done
if [ "$status" -eq 0 ] && [ -z "${SOAK_KEEP:-}" ]; then
  rm -rf "$root"
else
  echo "the work folder, with every step's output: $root"
fi
exit $status
