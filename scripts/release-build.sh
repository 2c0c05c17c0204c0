#!/usr/bin/env bash
# Configures and builds the optimised configuration of every target (the one
# the benchmarks run): -O2 finds faults a Debug build does not, such as
# -Werror=maybe-uninitialized. Usage: scripts/release-build.sh [build folder]
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-${NUV_BUILD_DIR:-build/release}}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
