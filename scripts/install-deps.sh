#!/usr/bin/env bash
# Installs every Debian package that building, testing and running the suite need.
# Idempotent: it only calls apt-get when a package is missing, and updates the
# package lists once in that case.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config git
  # libraries
  qt6-base-dev libgl-dev libboost-dev libcurl4-openssl-dev nlohmann-json3-dev
  libspdlog-dev libfmt-dev libplist-dev libplist++-dev libsecret-1-dev
  libglib2.0-dev libssl-dev libp11-kit-dev libsqlite3-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dbus dbus-daemon gnome-keyring libsecret-tools softhsm2 opensc zip unzip
  clang libclang-rt-14-dev xvfb openssl ca-certificates procps python3-dbusmock
  # the browser bridge's real-browser test
  chromium
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  sudo_cmd=()
  if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi
