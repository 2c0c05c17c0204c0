#!/usr/bin/env bash
# Sets up a fresh Debian 12 machine, builds what the demonstration needs
# (optimised: the installer, whose payload is the suite, and the cloud
# stand-in), then runs it: scripts/demo.sh installs the suite with the
# installer, opens a file of the cloud
# stand-in in Nuv Edit through Nuv Local Com Server, as a web page asks, and
# uploads the scripted editor's save as its version 2.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${NUV_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)" --target NuvToolsInstaller nuv-cloud-standin
exec bash scripts/demo.sh "$build"
