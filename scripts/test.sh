#!/usr/bin/env bash
# Sets up, builds and runs every test and the benchmark smoke checks, in a
# build with AddressSanitizer and UndefinedBehaviorSanitizer, and compiles the
# optimised configuration of every target. The CTest summary ends the output.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${NUV_TEST_BUILD_DIR:-build/test}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUV_SANITIZE=ON -DNUV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"
# The optimised configuration of every target is compiled too (not run): it
# is what the benchmarks build.
bash scripts/release-build.sh

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}"
export LSAN_OPTIONS="${LSAN_OPTIONS:-suppressions=$PWD/cmake/lsan.supp:print_suppressions=0}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}"
# The libFuzzer targets: one clang build, each fuzzer run at most 30 s from
# its seeds; a finding stops the test command with the fuzzer's report.
fuzzbuild=${NUV_FUZZ_BUILD_DIR:-build/fuzz}
CC=clang CXX=clang++ cmake -S . -B "$fuzzbuild" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DNUV_FUZZ=ON \
  -DNUV_BUILD_TESTS=OFF >/dev/null
cmake --build "$fuzzbuild" -j "$(nproc)" --target nuv_fuzzers
while IFS=$'\t' read -r fuzzer seeds; do
  [ -n "$fuzzer" ] || continue
  work=$(mktemp -d)
  mkdir "$work/corpus"
  echo "fuzzing $(basename "$fuzzer") for 30 s"
  if ! (cd "$work" && "$fuzzer" -max_total_time=30 -timeout=10 -rss_limit_mb=2048 \
          "$work/corpus" ${seeds:+"$seeds"} >"$work/log" 2>&1); then
    tail -n 60 "$work/log"
    echo "fuzzer $(basename "$fuzzer") found a fault; its input is in $work"
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$work/log" || true
  rm -rf "$work"
done <"$fuzzbuild/fuzzers.txt"

cd "$build"
exec ctest --output-on-failure --timeout 900 -j "$(nproc)"
