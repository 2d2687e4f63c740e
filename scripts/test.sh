#!/usr/bin/env bash
# The whole set-up, the build and every test: scripts/test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
build=${BUILD_DIR:-build}
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j2
# The tests mostly wait on the register's real pauses: CTEST_PARALLEL_LEVEL
# runs more of them side by side (CI does).
ctest --test-dir "$build" -j"${CTEST_PARALLEL_LEVEL:-2}" --output-on-failure
