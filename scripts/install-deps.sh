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
  libglib2.0-dev shared-mime-info libssl-dev libp11-kit-dev libsqlite3-dev zlib1g-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev googletest libbenchmark-dev
  dbus dbus-daemon gnome-keyring libsecret-tools softhsm2 opensc zip unzip
  clang libclang-rt-14-dev xvfb xauth libxcb1-dev openssl ca-certificates procps locales python3-dbusmock curl shared-mime-info
  # the demonstration (gdbus; the rest is listed above)
  libglib2.0-bin
  # the browser bridge's real-browser test
  chromium
)

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
else
  echo "install-deps: all packages present"
fi

# A locale whose decimal separator is a comma, for the tests that check that
# numbers are read and written the same under any locale.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  echo "install-deps: generating the de_DE.UTF-8 locale"
  if ! grep -qx 'de_DE.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'de_DE.UTF-8 UTF-8' | "${sudo_cmd[@]}" tee -a /etc/locale.gen >/dev/null
  fi
  "${sudo_cmd[@]}" locale-gen >/dev/null
fi
