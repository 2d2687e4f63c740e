#!/usr/bin/env bash
# Runs every benchmark under bench/ and writes docs/PERFORMANCE.md: the
# machine, the date and one results table, each goal met or the gap stated.
#
#   scripts/bench.sh [--no-write]
#
# Every program the build puts under build/bench/ is run (benchmarks added
# later included). A program that prints table rows ("| what | figure | goal
# | verdict |") gets them into the table; the output of any other program
# (for instance a Google Benchmark one) is kept below the table as it was
# printed. --no-write prints the document instead of writing it. BUILD_DIR
# overrides the build folder (build), JOBS the parallel build jobs (2).
set -euo pipefail
cd "$(dirname "$0")/.."

write=1
case "${1:-}" in
  -h | --help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
  --no-write) write=0 ;;
  "") ;;
  *) echo "bench: unknown argument '$1' (see --help)" >&2; exit 2 ;;
esac

build=${BUILD_DIR:-build}
jobs=${JOBS:-2}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEKVO_BUILD_BENCH=ON >/dev/null
cmake --build "$build" -j"$jobs"

if [ ! -d "$build/bench" ]; then
  echo "bench: no benchmarks were built (is libbenchmark-dev installed?)" >&2
  exit 1
fi

mapfile -t programs < <(find "$build/bench" -type f -executable ! -name '*.so*' ! -path '*/CMakeFiles/*' | sort)
if [ ${#programs[@]} -eq 0 ]; then
  echo "bench: no benchmark programs under $build/bench" >&2
  exit 1
fi

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
rows=""
raw=""
failed=0
for p in "${programs[@]}"; do
  name=$(basename "$p")
  echo "bench: running $name" >&2
  status=0
  out=$("$p" 2>&1) || status=$?
  if [ "$status" -ne 0 ]; then
    failed=1
    rows+="| $name | failed (exit status $status) | | not met: the benchmark did not finish |"$'\n'
    raw+=$'\n'"### $name (failed)"$'\n\n```\n'"$out"$'\n```\n'
    continue
  fi
  table=$(grep '^| ' <<<"$out" || true)
  if [ -n "$table" ]; then
    rows+="$table"$'\n'
  else
    raw+=$'\n'"### $name"$'\n\n```\n'"$out"$'\n```\n'
  fi
done

cpu=$(grep -m1 'model name' /proc/cpuinfo | sed 's/.*: //' || echo unknown)
doc=$(cat <<EOF
# Performance

Measured by \`scripts/bench.sh\`, which builds and runs every benchmark under
\`bench/\` and rewrites this file. Speed and memory goals live here, never in
timed test assertions.

- Date: $(date -u '+%Y-%m-%d %H:%M UTC')
- Machine: $(nproc) processors, ${cpu}; $(uname -sr)
- Load average (1, 5, 15 min) before the run: ${load_before}; after: $(cut -d' ' -f1-3 /proc/loadavg)
- Build: RelWithDebInfo, $(${CXX:-c++} --version | head -n1)
- Commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)$(git diff --quiet 2>/dev/null || echo " (with local changes)")

## Results

| What | Figure | Goal | Verdict |
|---|---|---|---|
${rows%$'\n'}

## How the figures are made

- **Line overhead** (\`bench/link/line_overhead.cpp\`): the simulated register
  paces every byte at the session's rate (10 bits per byte) both ways and
  gives each answer after a fixed think time. A run of calls is timed against
  the minimum computed from the recorded traffic: the wire time of every byte
  both ways, the think time of every answer, the pauses the protocol makes
  the link take, and any line the register sent on its own time. The only
  such pauses on these calls, 12 ms before the model query and 15 ms before
  the indicator query of the keyboard-command identification, fall within
  the register's think time over the lone CR that ended the exchange
  before, so they add nothing. Calls follow each other at once, as in a
  walk over articles, so the keyboard-command exchanges run without the
  idle reopen. What a run takes beyond the minimum is given per answer of
  the register, in two parts: the link's own turnaround, from its read of
  an answer's last byte to its write of the next byte by its own time
  stamps (the serial device's observer), and the simulated register's
  side, the rest (its thread, its pacing of the line, the pseudo-terminal).
  A missed goal names the part that took the time and no cause beyond it.
- **Network line** (\`bench/link/network_overhead.cpp\`): the same register,
  paced as above, reached through a real \`ser2net\` on loopback, in raw
  TCP and in Telnet with the COM-PORT option, against its own
  pseudo-terminal, in one run: the identification repeated and a walk over
  30 articles, each timed by the wall clock, and the ratio of the two
  times given. The converter is set as the README advises
  (\`chardelay: false\`); one more row per call shows what ser2net's
  default, which holds the line's bytes for two characters' time after
  each byte to fill its packets, costs every turn of the exchange.
- **ekvo detect** (\`bench/cli/detect_bench.cpp\`): four simulated
  registers on pseudo-terminals, paced, each at its own rate (a link at
  another rate hears only noise): a 700.01 at 19200 Bd, an 800.02 at 57600,
  an 800.01 at 38400, and a port where nothing answers. \`ekvo detect\` on
  each port alone, then on the four at once; the whole run is set against
  the slowest port alone. That is the port where nothing answers: every
  probe runs to its bound, 10 binary-frame probes (700.01 at 4 rates,
  800.02 at 6) of 2 s and 4 keyboard-command probes of 6 s, 44 s, plus the
  start of the probes' processes.
- **Goods sync and several registers** (\`bench/sync/sync_bench.cpp\`): the
  \`ekvo\` tool itself, as processes, against simulated 700.01 registers
  paced as above. A register holding 2000 articles that the journal knows
  gets a file with 1 % of the prices changed: \`ekvo goods sync\` (20
  articles sent, plus the identity query and the spot check) is timed
  against \`ekvo goods load\` of the same file (2000 sent), and the ratio of
  the times is set against the ratio of the articles sent. Then one file is
  loaded into four registers at once (\`--port\` four times, one process
  each) and into one.
- **CPU per exchange** (\`bench/link/cpu.cpp\`): user + system time of the
  calling thread (the link has no threads; the simulated register's thread
  is left out) against a register that answers at once.
- **CPU while waiting**: the same clock over one call that waits for a slow
  or silent register; the link sleeps in \`poll\` with a deadline, so next
  to nothing is spent.
EOF
)
if [ -n "$raw" ]; then
  doc+=$'\n\n## Output of the other benchmark programs\n'"$raw"
fi

if [ "$write" -eq 1 ]; then
  mkdir -p docs
  printf '%s\n' "$doc" >docs/PERFORMANCE.md
  echo "bench: wrote docs/PERFORMANCE.md" >&2
else
  printf '%s\n' "$doc"
fi
exit "$failed"
