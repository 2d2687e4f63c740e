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
# printed; bench/figures.md, how each figure is made, follows the table.
# --no-write prints the document instead of writing it. BUILD_DIR
# overrides the build folder (build), JOBS the parallel build jobs (2).
set -euo pipefail
cd "$(dirname "$0")/.."

write=1
case "${1:-}" in
  -h | --help) sed -n '2,13p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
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

$(cat bench/figures.md)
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
