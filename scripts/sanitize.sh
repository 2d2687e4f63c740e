#!/usr/bin/env bash
# Builds the test suite and the programs it starts with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan/ and runs the suite:
#
#   scripts/sanitize.sh [CTEST-ARGS...]      e.g. scripts/sanitize.sh -R faults
#
# Every finding fails the run, also one in a process a test starts (the
# simulator, the server): each sanitizer report goes to a file under
# build-asan/sanitizer-reports/, and any such file fails the script after
# the tests. Known noise of third-party libraries is suppressed by the
# narrow files in scripts/sanitizers/, each entry with its reason.
#
# BUILD_DIR overrides the build folder, SAN_CC/SAN_CXX the compilers (gcc
# by default; clang works too), JOBS the build's parallel jobs (2) and
# CTEST_PARALLEL_LEVEL the tests run side by side (JOBS).
set -euo pipefail
cd "$(dirname "$0")/.."

case "${1:-}" in
  -h | --help) sed -n '2,15p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
esac

build=${BUILD_DIR:-build-asan}
jobs=${JOBS:-2}
cc=${SAN_CC:-gcc}
cxx=${SAN_CXX:-g++}
flags="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
supp="$PWD/scripts/sanitizers"

mkdir -p "$build"
# -O1, as the sanitizers' own guides advise, and line tables only (-g1):
# all a report's stack needs, and about half the compiling of -O2 -g.
opt="-O1 -g1 -DNDEBUG"
CC=$cc CXX=$cxx cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="$opt" -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="$opt" \
  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DCMAKE_SHARED_LINKER_FLAGS="-fsanitize=address,undefined" \
  -DEKVO_BUILD_BENCH=OFF >"$build/configure.log" 2>&1 || { cat "$build/configure.log" >&2; exit 1; }

reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"

# The options reach every process the tests start, test discovery included.
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan:log_exe_name=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:suppressions=$supp/ubsan.supp:log_path=$reports/ubsan:log_exe_name=1"
export LSAN_OPTIONS="suppressions=$supp/lsan.supp:print_suppressions=0"

# The suite and the programs it starts (ekvo_tests), not the window
# program, the manual pages or the benchmarks.
cmake --build "$build" -j"$jobs" --target ekvo_tests

status=0
ctest --test-dir "$build" -j"${CTEST_PARALLEL_LEVEL:-$jobs}" --output-on-failure "$@" || status=$?

if [ -n "$(ls -A "$reports")" ]; then
  echo "sanitize: findings:" >&2
  for f in "$reports"/*; do
    echo "==== $f" >&2
    cat "$f" >&2
  done
  status=1
fi
if [ "$status" -eq 0 ]; then
  echo "sanitize: the suite passed with no finding"
fi
exit "$status"
