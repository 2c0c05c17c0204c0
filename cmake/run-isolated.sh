#!/bin/sh
# Runs one test binary in a sandbox of its own: a temporary HOME and XDG
# folders, a private session bus and an unlocked gnome-keyring Secret Service,
# so that binaries run in parallel never share a bus, a keyring or a folder.
set -eu

sandbox=$(mktemp -d "${TMPDIR:-/tmp}/nuv-test.XXXXXX")
# gnome-keyring-daemon detaches from the bus session that started it and has
# been seen to outlive it, keeping the runner's descriptors open: end the one
# that runs for this sandbox.
stop_keyring() {
  for proc in /proc/[0-9]*; do
    [ "$(cat "$proc/comm" 2>/dev/null)" = gnome-keyring-d ] || continue
    if tr '\0' '\n' 2>/dev/null <"$proc/environ" | grep -qxF "HOME=$sandbox/home"; then
      kill "${proc#/proc/}" 2>/dev/null || true
    fi
  done
}
cleanup() { stop_keyring; rm -rf "$sandbox"; }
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
