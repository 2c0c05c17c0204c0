#!/usr/bin/env bash
# Sets up, builds and runs every test and the benchmark smoke checks, in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer. The CTest summary
# ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${NUV_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUV_SANITIZE=ON -DNUV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/cmake/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
cd "$build"
exec ctest --output-on-failure --timeout 900 -j "$(nproc)"
