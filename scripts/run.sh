#!/usr/bin/env bash
# Sets up and builds the suite (optimised), then runs its main job.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${NUV_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

echo
echo "Built everything into $build: the platform core, Mardel, the bus services, the metrics library"
echo "and collector, the device identifier and Nuv Edit's foundations."
echo "No program of the suite exists yet, so there is no main job to run."
