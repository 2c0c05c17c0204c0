#!/usr/bin/env bash
# Sets up and builds the suite (optimised), then runs Nuv Local Com Server in
# the foreground, on a private session bus when none is running. Ctrl-C ends it.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh
build=${NUV_BUILD_DIR:-build/release}
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DNUV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "$(nproc)"

server="$build/Applications/Nuv Local Com Server.app/Contents/MacOS/Nuv Local Com Server"
cat <<'TEXT'

Nuv Local Com Server runs below on 127.0.0.1 and ::1, port 17223 (17224 when 17223 is taken).
Reach it from another terminal:

  curl -i -H 'Origin: https://app.nuv.example' http://127.0.0.1:17223/status
  curl -i -X OPTIONS -H 'Origin: https://app.nuv.example' 'http://127.0.0.1:17223/application_request?application=NuvEdit'
  curl -i -H 'Origin: https://app.nuv.example' -d '{"command_type":"launch_application"}' \
       'http://127.0.0.1:17223/application_request?application=NuvEdit'

Relayed requests (the last one) answer 500 until Nuv Edit is installed: the server first tries to
start it and waits about four seconds. A request without an allowed Origin gets 403. Ctrl-C ends it.

TEXT
if [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] || [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  exec "$server"
fi
echo "(no session bus is running: the server gets a private one)"
exec dbus-run-session -- "$server"
