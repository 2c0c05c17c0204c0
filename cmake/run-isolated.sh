#!/bin/sh
# Runs one test binary in a sandbox of its own: a temporary HOME and XDG
# folders, a private session bus and an unlocked gnome-keyring Secret Service,
# so that binaries run in parallel never share a bus, a keyring or a folder.
set -eu

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/nuv-test.XXXXXX")
cleanup() { rm -rf "$sandbox"; }
trap cleanup EXIT INT TERM

export HOME="$sandbox/home"
export XDG_CONFIG_HOME="$HOME/.config"
export XDG_DATA_HOME="$HOME/.local/share"
export XDG_STATE_HOME="$HOME/.local/state"
export XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$sandbox/run"
export XDG_CONFIG_DIRS="$sandbox/etc/xdg"
export XDG_DATA_DIRS="${NUV_TEST_XDG_DATA_DIRS:-/usr/share}"
export NUV_SYSTEM_ROOT="$sandbox/opt/Nuv"
export QT_QPA_PLATFORM=offscreen
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY XDG_DESKTOP_DIR LANGUAGE LC_ALL LC_MESSAGES
mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" \
         "$XDG_CONFIG_DIRS" "$NUV_SYSTEM_ROOT"
mkdir -m 700 "$XDG_RUNTIME_DIR"
cd "$sandbox"

status=0
dbus-run-session -- sh -c '
  printf "%s" nuv-test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  "$@"' nuv-test "$@" || status=$?
exit "$status"
