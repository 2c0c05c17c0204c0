#!/usr/bin/env bash
# Runs the benchmarks for real, in an optimised build.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${NUV_BUILD_DIR:-build/release}
bash scripts/release-build.sh "$build"
# Each benchmark runs in the same sandbox as the tests (its own bus and folders).
for bench in "$build"/logging/benchmarks/mardel_benchmarks "$build"/platform/platform_bus_benchmarks \
             "$build"/platform/platform_code_signing_benchmarks \
             "$build"/NuvLocalComServer/server_benchmarks \
             "$build"/Lirvane/lirvane_cloud_transfer_benchmarks \
             "$build"/platform/platform_smartcard_benchmarks \
             "$build"/Lirvane/lirvane_smartcard_road_benchmarks \
             "$build"/Lirvane/lirvane_editing_benchmarks \
             "$build"/NuvLocalComServer/NuvToolsSafariExtension/bridge_benchmarks \
             "$build"/nuv-device-trust/device_trust_benchmarks \
             "$build"/Lirvane/nuv_edit_program_benchmarks; do
  echo "== $bench"
  cmake/run-isolated.sh "$(realpath "$bench")" "$@"
done
