#!/usr/bin/env bash
# The demonstration: the built installer installs the suite as a user's
# silent run does; a web page asks Nuv Edit to open a text file stored on the
# local stand-in of the cloud service; a scripted editor changes it and saves
# it; Nuv Edit uploads the save as the file's version 2; at the end the
# installer removes the suite again, and the demo checks that nothing of it
# is left but the user's data.
#
#   scripts/demo.sh <build folder>
#
# Everything runs for the current user in a temporary HOME and XDG tree, and
# everything the demo starts is ended when it ends. It joins the running
# session bus when that bus has a Secret Service and a notification server
# and the suite does not run there (notices and windows then show on the
# desktop, and the demo removes its keychain item); otherwise it starts a
# private bus with an unlocked gnome-keyring and a notification server of
# python3-dbusmock, and prints each notice. Nothing leaves the machine: the
# service is the stand-in on 127.0.0.1, updates are turned off, and every
# other host is sent to a proxy address where nothing listens.
# NUV_DEMO_PRIVATE_BUS=1 always takes a private bus; NUV_DEMO_KEEP_TREE=1 keeps
# the temporary tree (logs, working folder, the stand-in's files) for a look
# afterwards. On failure the demo exits non-zero and names the step.
set -euo pipefail

if [ $# -ne 1 ] || [ ! -d "$1" ]; then
  echo "usage: scripts/demo.sh <build folder>" >&2
  exit 2
fi
build=$(cd "$1" && pwd)
scripts=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
apps="$build/Applications"
standin="$build/tools/nuv-cloud-standin/nuv-cloud-standin"
edit_id=com.Nuv.Nuv-Edit
server_id=com.nuv.Nuv-Local-Com-Server
extension_id=com.Nuv.Nuv-Edit.NuvEditFinderExtension
page_origin=https://app.nuv.example
sample_name="Meeting notes.txt"

step_name="checking the build"
step() {
  step_name=$1
  printf '\n== %s\n' "$1"
}
say() { printf '   %s\n' "$*"; }
fail() {
  echo "demo: $*" >&2
  exit 1
}

# ---------------------------------------------------------------- helpers
bus_call() {
  gdbus call --session --timeout 5 --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" "${@:2}"
}
name_owned() { [ "$(bus_call NameHasOwner "$1" 2>/dev/null)" = "(true,)" ]; }
service_available() { name_owned "$1" || bus_call ListActivatableNames 2>/dev/null | grep -q "'$1'"; }
name_pid() { bus_call GetConnectionUnixProcessID "$1" 2>/dev/null | sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'; }
# Runs "$@" every 0.1 s until it succeeds; fails after $1 seconds.
wait_until() {
  local end=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}
# A process that runs (a zombie does not).
alive() {
  [ -n "${1:-}" ] && kill -0 "$1" 2>/dev/null || return 1
  [ "$(sed -n 's/^State:[[:space:]]*\([A-Z]\).*/\1/p' "/proc/$1/status" 2>/dev/null)" != Z ]
}
# Ends process $1 (whose command line must hold $2, when given: a process
# the demo did not start itself): SIGTERM, then SIGKILL after 5 s.
end_process() {
  local pid=$1 expected=${2:-}
  alive "$pid" || return 0
  if [ -n "$expected" ]; then
    tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null | grep -qF -- "$expected" || return 0
  fi
  kill -TERM "$pid" 2>/dev/null || return 0
  wait_until 5 eval "! alive $pid" || kill -KILL "$pid" 2>/dev/null || true
}
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
# The port, 17223 or 17224, on which process $1 listens (another program may
# hold the other one).
listening_port() {
  local fd socket
  local -A ports=()
  while read -r port inode; do ports[$inode]=$port; done < <(
    awk 'FNR > 1 && $4 == "0A" { split($2, a, ":"); if (a[2] == "4347") print 17223, $10; if (a[2] == "4348") print 17224, $10 }' \
      /proc/net/tcp /proc/net/tcp6 2>/dev/null)
  for fd in /proc/"$1"/fd/*; do
    socket=$(readlink "$fd" 2>/dev/null) || continue
    socket=${socket#socket:[}
    socket=${socket%]}
    if [ -n "${ports[$socket]:-}" ]; then
      echo "${ports[$socket]}"
      return 0
    fi
  done
  return 1
}
json() { /usr/bin/python3 -c "import json, sys; v = json.load(sys.stdin); print($1)" 2>/dev/null; }
cloud_file() { curl -sS --max-time 10 "$cloud/_standin/files/$file_id"; }
# The tail of a log, to explain a failure.
show_log() {
  [ -s "$1" ] || return 0
  echo "--- last lines of $1:" >&2
  tail -n 25 "$1" >&2
}

# ---------------------------------------------------------------- the end
demo=""
pid_edit="" pid_server="" pids_notices=""
joined=no
file_id="" key_id=""
# The processes started under the demo's tree (they carry NUV_DEMO_TREE),
# but for this shell.
demo_processes() {
  local environ pid
  for environ in $(grep -lzxF "NUV_DEMO_TREE=$demo" /proc/[0-9]*/environ 2>/dev/null); do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    [ "$pid" != $$ ] && [ "$pid" != "$BASHPID" ] && alive "$pid" && echo "$pid"
  done
}
finish() {
  local status=$? pid
  set +e
  trap - EXIT INT TERM HUP
  if [ "$status" -eq 130 ] || [ "$status" -eq 143 ]; then
    echo "demo interrupted at step \"$step_name\"" >&2
  elif [ "$status" -ne 0 ]; then
    echo "demo failed at step \"$step_name\" (status $status)" >&2
    if [ -n "$demo" ]; then
      show_log "$demo/logs/Nuv Edit.out"
      show_log "$demo/home/.local/state/Logs/Nuv/Nuv Local Com Server/Nuv Local Com Server.log"
    fi
  fi
  [ -n "$pid_edit" ] && end_process "$pid_edit"
  if [ "$joined" = yes ]; then
    for id in $file_id $key_id; do
      secret-tool clear service "Nuv Edit Finder Extension" account "file_id - $id" 2>/dev/null
    done
  fi
  if [ -n "$demo" ]; then
    # Everything else the demo started, directly or not: the server, the
    # editor, the stand-in, and on a private bus the bus and its services.
    for pid in $(demo_processes); do kill -TERM "$pid" 2>/dev/null; done
    wait_until 5 eval '[ -z "$(demo_processes)" ]'
    for pid in $(demo_processes); do kill -KILL "$pid" 2>/dev/null; done
    if [ -n "${NUV_DEMO_KEEP_TREE:-}" ]; then
      echo "demo: the temporary tree stays in $demo" >&2
    else
      rm -rf "$demo"
    fi
  fi
  exit "$status"
}
trap finish EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

for tool in gdbus curl /usr/bin/python3 dbus-daemon gnome-keyring-daemon secret-tool sha1sum setsid; do
  command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh"
done
installer="$apps/Nuv Tools Installer.app/Contents/MacOS/Nuv Tools Installer"
for needed in "$installer" \
              "$apps/Nuv Tools Installer.app/Contents/Resources/Nuv Edit.app/Contents/MacOS/Nuv Edit" \
              "$apps/Nuv Tools Installer.app/Contents/Resources/Nuv Local Com Server.app/Contents/MacOS/Nuv Local Com Server" \
              "$apps/Nuv Tools Installer.app/Contents/Resources/Nuv Device Trust.app/Contents/MacOS/Nuv Device Trust" \
              "$apps/Nuv Tools Installer.app/Contents/Resources/nuv-open" "$standin"; do
  [ -x "$needed" ] || fail "$needed is missing: build the targets NuvToolsInstaller and nuv-cloud-standin"
done

# ---------------------------------------------------------------- the tree
step "a temporary HOME and XDG tree"
old_home=$HOME
demo=$(mktemp -d "${TMPDIR:-/tmp}/nuv-demo.XXXXXX")
export NUV_DEMO_TREE="$demo"
# The tree's path goes into a script and a desktop entry unquoted by anything
# but double quotes.
case $demo in
  *[!A-Za-z0-9/._-]*) fail "the temporary folder $demo holds characters the demo does not quote; set TMPDIR" ;;
esac
mkdir -p "$demo/logs" "$demo/bin"

# The bus to use is chosen before the tree replaces the environment.
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ] && [ -S "${XDG_RUNTIME_DIR:-/nonexistent}/bus" ]; then
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
fi
if [ -z "${NUV_DEMO_PRIVATE_BUS:-}" ] && [ -n "${DBUS_SESSION_BUS_ADDRESS:-}" ] &&
   service_available org.freedesktop.secrets && service_available org.freedesktop.Notifications &&
   ! name_owned "$edit_id" && ! name_owned "$server_id" && ! name_owned "$extension_id"; then
  joined=yes
fi

display=no
if { [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; } &&
   [[ "${QT_QPA_PLATFORM:-}" != offscreen* && "${QT_QPA_PLATFORM:-}" != minimal* ]]; then
  display=yes
  # The display stays reachable from the temporary tree.
  if [ -n "${DISPLAY:-}" ] && [ -z "${XAUTHORITY:-}" ] && [ -f "$old_home/.Xauthority" ]; then
    export XAUTHORITY="$old_home/.Xauthority"
  fi
  if [ -n "${WAYLAND_DISPLAY:-}" ] && [[ "$WAYLAND_DISPLAY" != /* ]] && [ -n "${XDG_RUNTIME_DIR:-}" ]; then
    export WAYLAND_DISPLAY="$XDG_RUNTIME_DIR/$WAYLAND_DISPLAY"
  fi
else
  unset DISPLAY WAYLAND_DISPLAY
  export QT_QPA_PLATFORM=offscreen
fi

export HOME="$demo/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_STATE_HOME="$HOME/.local/state"
export XDG_CACHE_HOME="$HOME/.cache" XDG_CONFIG_DIRS="$demo/etc/xdg" XDG_DATA_DIRS=/usr/local/share:/usr/share
export NUV_SYSTEM_ROOT="$demo/opt/Nuv"
unset XDG_DESKTOP_DIR LANGUAGE LC_ALL LC_MESSAGES
# Hosts other than loopback (the metrics endpoint's placeholder) go to a
# proxy where nothing listens, so nothing leaves the machine.
export https_proxy=http://127.0.0.1:9 http_proxy=http://127.0.0.1:9 HTTPS_PROXY=http://127.0.0.1:9
export no_proxy=127.0.0.1,localhost,::1 NO_PROXY=127.0.0.1,localhost,::1
unset ALL_PROXY all_proxy
mkdir -p "$HOME/Desktop" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_STATE_HOME" "$XDG_CACHE_HOME" \
         "$XDG_CONFIG_DIRS" "$NUV_SYSTEM_ROOT"
say "HOME=$HOME"

# ---------------------------------------------------------------- the bus
if [ "$joined" = yes ]; then
  step "joining the running session bus"
  say "it has a Secret Service and a notification server: notices show on the desktop"
else
  step "a private session bus with an unlocked gnome-keyring and a notification server"
  export XDG_RUNTIME_DIR="$demo/run"
  mkdir -m 700 "$XDG_RUNTIME_DIR"
  DBUS_SESSION_BUS_ADDRESS=$(dbus-daemon --session --fork --print-address=1 2>"$demo/logs/dbus-daemon.err")
  export DBUS_SESSION_BUS_ADDRESS
  printf '%s' nuv-demo-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1
  wait_until 10 name_owned org.freedesktop.secrets || fail "gnome-keyring did not take the Secret Service name"
  /usr/bin/python3 -m dbusmock --template notification_daemon >"$demo/logs/dbusmock.log" 2>&1 &
  wait_until 10 name_owned org.freedesktop.Notifications || fail "the notification server did not start"
  # Each notice, as it comes (and into notices.txt).
  /usr/bin/python3 -u - "$demo/logs/notices.txt" 2>/dev/null <<'PY' &
import sys
import time
import dbus
mock = dbus.Interface(dbus.SessionBus().get_object("org.freedesktop.Notifications", "/org/freedesktop/Notifications"),
                      "org.freedesktop.DBus.Mock")
seen = 0
with open(sys.argv[1], "a") as kept:
    while True:
        calls = mock.GetMethodCalls("Notify")
        for _, args in calls[seen:]:
            line = 'notice "%s": %s' % (args[3], " / ".join(str(args[4]).splitlines()))
            print("   " + line)
            kept.write(line + "\n")
            kept.flush()
        seen = len(calls)
        time.sleep(0.2)
PY
  pids_notices=$!
  say "bus $DBUS_SESSION_BUS_ADDRESS"
fi

# ---------------------------------------------------------------- the cloud
step "the cloud stand-in on 127.0.0.1 with a sample text file"
sample="$demo/$sample_name"
printf '%s\n' "Meeting notes" "" "- The demo opened this file from the cloud stand-in." >"$sample"
standin_args=(--data "$demo/cloud" --deployment "$apps/Nuv Edit.app/Contents/Resources/Deployment.plist"
              --add-file "$sample=$sample_name")
# With a display the download takes about three seconds, so that the
# transfers window shows.
[ "$display" = yes ] && standin_args+=(--slow-downloads 3)
setsid "$standin" "${standin_args[@]}" >"$demo/logs/standin.out" 2>"$demo/logs/standin.err" </dev/null &
wait_until 15 grep -qx ready "$demo/logs/standin.out" || { show_log "$demo/logs/standin.err"; fail "the stand-in did not start"; }
cloud=$(sed -n 's/^origin //p' "$demo/logs/standin.out")
file_id=$(sed -n 's/^file \([^ ]*\) .*/\1/p' "$demo/logs/standin.out")
sha1=$(cloud_file | json 'v["sha1"]')
say "the stand-in serves $cloud"
echo "$sample_name is version 1 on the cloud stand-in (SHA-1 $sha1)"

# ---------------------------------------------------------------- install
step "installing the suite with the built installer's silent run"
installed="$XDG_DATA_HOME/Nuv/Nuv Edit"
installer_status=0
"$installer" -silent >"$demo/logs/installer.out" 2>&1 </dev/null || installer_status=$?
if [ "$installer_status" -ne 0 ]; then
  show_log "$demo/logs/installer.out"
  show_log "$XDG_STATE_HOME/Logs/Nuv/Nuv Edit Installer/Nuv Edit Installer.log"
  fail "\"Nuv Tools Installer -silent\" ended with status $installer_status"
fi
for item in "Nuv Edit.app" "Nuv Local Com Server.app" "Nuv Device Trust.app" nuv-open; do
  [ -e "$installed/$item" ] || fail "the installer left no $item in $installed"
done
say "\"Nuv Tools Installer -silent\" installed into $installed and started Nuv Edit and the server"
# They start again below, once they point at the stand-in.
for id in "$edit_id" "$server_id"; do
  pid=$(name_pid "$id")
  [ -n "$pid" ] && end_process "$pid"
done
wait_until 10 eval '! name_owned "$edit_id" && ! name_owned "$server_id"' || fail "the installed programs did not quit"
app_config() {
  cat <<PLIST
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>redirect_uri</key>
	<string>$page_origin/nuvedit/oauth</string>
	<key>authenticationBaseURL</key>
	<string>$cloud/</string>
	<key>contentBaseURL</key>
	<string>$cloud/2.0/</string>
	<key>uploadBaseURL</key>
	<string>$cloud/upload/2.0/</string>
	<key>connectivityCheckURL</key>
	<string>$cloud/check</string>
</dict>
</plist>
PLIST
}
app_config >"$installed/Nuv Edit.app/Contents/Resources/AppConfig.plist"
extension="$installed/Nuv Edit.app/Contents/PlugIns/NuvEditFinderExtension.appex/Contents/Resources"
[ -d "$extension" ] && app_config >"$extension/AppConfig.plist"
# Updates off: Nuv Edit never asks the placeholder update host.
mkdir -p "$XDG_CONFIG_HOME/Nuv/Preferences"
cat >"$XDG_CONFIG_HOME/Nuv/Preferences/$edit_id.plist" <<'PLIST'
<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE plist PUBLIC "-//Apple//DTD PLIST 1.0//EN" "http://www.apple.com/DTDs/PropertyList-1.0.dtd">
<plist version="1.0">
<dict>
	<key>UpgradeDisabled</key>
	<true/>
</dict>
</plist>
PLIST
say "AppConfig.plist points at the stand-in; \"UpgradeDisabled\" is set (the install step had removed it)"

# ---------------------------------------------------------------- editor
step "a scripted text editor as the default application for text"
editor="$demo/bin/nuv-demo-editor"
cat >"$editor" <<SH
#!/bin/sh
# The demo's text editor: waits two seconds, appends a line and saves the way
# editors do, into a new file renamed over the document.
echo \$\$ >"$demo/logs/editor.pid"
echo "opened \$1" >>"$demo/logs/editor.log"
sleep 2
saving="\$(dirname "\$1")/.\$(basename "\$1").saving"
{ cat "\$1" && echo "- The scripted editor added this line."; } >"\$saving" && mv -f "\$saving" "\$1" &&
  echo "saved \$1" >>"$demo/logs/editor.log"
SH
chmod +x "$editor"
mkdir -p "$XDG_DATA_HOME/applications"
cat >"$XDG_DATA_HOME/applications/nuv-demo-editor.desktop" <<DESKTOP
[Desktop Entry]
Type=Application
Name=Nuv Demo Editor
Exec="$editor" %f
MimeType=text/plain;
NoDisplay=true
DESKTOP
printf '[Default Applications]\ntext/plain=nuv-demo-editor.desktop\n' >"$XDG_CONFIG_HOME/mimeapps.list"
say "nuv-demo-editor.desktop opens text/plain"

# ---------------------------------------------------------------- a smart card
# A token of the demo's own, which Nuv Edit finds through p11-kit once it
# knows the token's configuration.
eval "$(NUV_DEMO_TMP="$demo" bash "$scripts/demo-smartcard.sh" prepare)"

# ---------------------------------------------------------------- Nuv Edit
step "starting Nuv Edit alone"
if port_taken 17223 && port_taken 17224; then
  fail "ports 17223 and 17224 are both taken: another Nuv Local Com Server runs on this machine"
fi
setsid "$installed/Nuv Edit.app/Contents/MacOS/Nuv Edit" >"$demo/logs/Nuv Edit.out" 2>&1 </dev/null &
pid_edit=$!
wait_until 30 name_owned "$edit_id" || fail "Nuv Edit did not finish launching"
say "Nuv Edit runs (process $pid_edit) and owns $edit_id"
wait_until 30 name_owned "$server_id" || fail "Nuv Edit did not start Nuv Local Com Server"
pid_server=$(name_pid "$server_id")
server_listens() { port=$(listening_port "$pid_server"); }
wait_until 10 server_listens || fail "Nuv Local Com Server listens on neither 17223 nor 17224"
say "Nuv Edit started Nuv Local Com Server (process $pid_server), which listens on port $port"

# ---------------------------------------------------------------- the page
step "the page's request"
code=$(curl -sS --max-time 10 -X POST "$cloud/_standin/codes" | json 'v["code"]')
request=$(printf '{"command_type":"launch_application","file_id":"%s","auth_code":"%s","token_scope":"folder","browser_type":"curl","timestamp":%s}' \
            "$file_id" "$code" "$(date +%s%3N)")
say "POST http://127.0.0.1:$port/application_request?application=NuvEdit  (Origin: $page_origin)"
say "${request//$code/****${code: -4}}"
answer=$(curl -sS --max-time 30 -H "Origin: $page_origin" -H "Content-Type: text/plain;charset=UTF-8" \
              --data-binary "$request" "http://127.0.0.1:$port/application_request?application=NuvEdit&timeout=10")
say "answer: $answer"
[ "$(printf '%s' "$answer" | json 'v.get("status")')" = 200 ] || fail "Nuv Edit did not accept the request"

# ---------------------------------------------------------------- the work
step "Nuv Edit downloads the file and opens it in the editor"
wait_until 60 grep -q '^opened ' "$demo/logs/editor.log" 2>/dev/null || fail "the editor was not started"
working=$(sed -n 's/^opened //p' "$demo/logs/editor.log" | head -n 1)
say "the editor opened $working"

step "the editor saves; Nuv Edit uploads the save"
wait_until 30 grep -q '^saved ' "$demo/logs/editor.log" || fail "the editor did not save"
say "the editor saved its change"
has_version_2() { [ "$(cloud_file | json 'len(v["versions"])')" -ge 2 ] 2>/dev/null; }
wait_until 60 has_version_2 || fail "no new version reached the stand-in"
uploaded=$(cloud_file | json 'v["sha1"]')
saved=$(sha1sum <"$working" | cut -d' ' -f1)
[ "$uploaded" = "$saved" ] || fail "the stand-in's version 2 ($uploaded) is not the saved file ($saved)"
if [ "$joined" = no ]; then
  wait_until 5 grep -q "File has been saved to Nuv" "$demo/logs/notices.txt" || true
  sleep 0.3
  kill $pids_notices 2>/dev/null || true
  pids_notices=""
fi

# ---------------------------------------------------------------- signing
NUV_DEMO_BUILD="$build" NUV_DEMO_TMP="$demo" NUV_DEMO_PORT="$port" \
  NUV_DEMO_DISPLAY="$([ "$display" = yes ] && echo 1 || echo 0)" \
  bash "$scripts/demo-smartcard.sh" run || fail "the smart-card step failed"

# ---------------------------------------------------------------- posture
NUV_DEMO_TMP="$demo" NUV_DEMO_PORT="$port" bash "$scripts/demo-posture.sh" || fail "the posture step failed"

# ---------------------------------------------------------------- extension
extension_bin="$installed/Nuv Edit.app/Contents/PlugIns/NuvEditFinderExtension.appex/Contents/MacOS"
if [ -x "$extension_bin/NuvEditFinderExtension" ]; then
  step "turning the file-manager extension on"
  "$extension_bin/NuvEditFinderExtension" --enable 2>"$demo/logs/extension-enable.err" ||
    { show_log "$demo/logs/extension-enable.err"; fail "NuvEditFinderExtension --enable failed"; }
  if [ "$joined" = yes ]; then
    # A desktop bus reads no activation file from the demo's tree.
    setsid "$extension_bin/NuvEditFinderExtension" >"$demo/logs/NuvEditFinderExtension.out" 2>&1 </dev/null &
  fi
  wait_until 20 name_owned "$extension_id" || fail "the extension did not start"
  say "bus activation file: Exec=$(sed -n 's/^Exec=//p' "$XDG_DATA_HOME/dbus-1/services/$extension_id.service")"
  say "GNOME Files scripts: $(cd "$XDG_DATA_HOME/nautilus/scripts" && ls -m)"
  say "Dolphin service menu: kio/servicemenus/$extension_id.desktop"
  say "the extension runs (process $(name_pid "$extension_id")) on $XDG_RUNTIME_DIR/Nuv/$extension_id.sock"

  step "a shared Keynote document opened through Nuv Edit"
  key_name="Quarterly review.key"
  printf 'Keynote stand-in: version 1\n' >"$demo/$key_name"
  key_id=$(curl -sS --max-time 10 -X POST --data-binary @"$demo/$key_name" \
             "$cloud/_standin/files?name=Quarterly%20review.key" | json 'v["id"]')
  [ -n "$key_id" ] || fail "the stand-in did not take $key_name"
  curl -sS --max-time 10 -X POST --data-binary "collaboration-1" "$cloud/_standin/files/$key_id/collaborations" >/dev/null
  say "$key_name is file $key_id on the stand-in, shared with one collaboration"
  code=$(curl -sS --max-time 10 -X POST "$cloud/_standin/codes" | json 'v["code"]')
  request=$(printf '{"command_type":"launch_application","file_id":"%s","auth_code":"%s","token_scope":"folder","browser_type":"curl","timestamp":%s}' \
              "$key_id" "$code" "$(date +%s%3N)")
  answer=$(curl -sS --max-time 30 -H "Origin: $page_origin" -H "Content-Type: text/plain;charset=UTF-8" \
                --data-binary "$request" "http://127.0.0.1:$port/application_request?application=NuvEdit&timeout=10")
  [ "$(printf '%s' "$answer" | json 'v.get("status")')" = 200 ] || fail "Nuv Edit did not accept the request"
  key_working="$installed/Documents/$key_id/$key_name"
  key_sha1=$(sha1sum <"$demo/$key_name" | cut -d' ' -f1)
  key_downloaded() { [ -f "$key_working" ] && [ "$(sha1sum <"$key_working" | cut -d' ' -f1)" = "$key_sha1" ]; }
  wait_until 60 key_downloaded || fail "Nuv Edit did not download $key_name"
  sleep 1  # Nuv Edit finishes its record and save watcher
  say "Nuv Edit downloaded it to $key_working (no application here opens Keynote documents)"

  step "nuv-collab attributes and share --print"
  attributes=$("$extension_bin/nuv-collab" attributes "$key_working") || fail "nuv-collab attributes failed"
  printf '%s' "$attributes" | /usr/bin/python3 -c '
import json, sys
line = json.load(sys.stdin)
for key, value in sorted(line["values"].items()):
    print("   %s = %s" % (key, json.dumps(value)))'
  [ "$(printf '%s' "$attributes" | json 'v["values"]["NSURLUbiquitousItemIsSharedKey"]')" = True ] ||
    fail "the extension does not report $key_name as shared"
  sharing=$("$extension_bin/nuv-collab" share --print "$key_working") || fail "nuv-collab share failed"
  say "sharing URL: $sharing"

  step "a collaborator's version on the stand-in; nuv-collab update"
  printf 'Keynote stand-in: version 2, from a collaborator\n' >"$demo/$key_name.v2"
  curl -sS --max-time 10 -X POST --data-binary @"$demo/$key_name.v2" "$cloud/_standin/files/$key_id/versions" >/dev/null
  uploads() { curl -sS --max-time 10 "$cloud/_standin/requests" | json 'sum(1 for r in v if r["endpoint"] == "upload")'; }
  uploads_before=$(uploads)
  "$extension_bin/nuv-collab" update "$key_working" | sed 's/^/   nuv-collab: /' || fail "nuv-collab update failed"
  [ "$(sha1sum <"$key_working" | cut -d' ' -f1)" = "$(sha1sum <"$demo/$key_name.v2" | cut -d' ' -f1)" ] ||
    fail "the working copy is not the collaborator's version"
  say "the working copy now holds: $(cat "$key_working")"
  sleep 3  # time for Nuv Edit's save watcher to have uploaded, were it going to
  [ "$(uploads)" = "$uploads_before" ] || fail "Nuv Edit uploaded the collaborator's version back"
  [ "$(curl -sS --max-time 10 "$cloud/_standin/files/$key_id" | json 'len(v["versions"])')" = 2 ] ||
    fail "the stand-in holds other versions of $key_name than the two"
  say "Nuv Edit uploaded nothing back: $key_name keeps its two versions on the stand-in"
fi

step "ending Nuv Edit"
kill -TERM "$pid_edit"
edit_status=0
wait "$pid_edit" || edit_status=$?
pid_edit=""
[ "$edit_status" -eq 0 ] || fail "Nuv Edit ended with status $edit_status on SIGTERM"
say "Nuv Edit quit on SIGTERM with status 0"
end_process "$pid_server" "Nuv Local Com Server"
pid_server=""

step "removing the suite with the installer's silent run"
# Everything the suite wrote for the user outside its install folder.
host=com.nuv.nuv_local_com_server.nuvtoolssafariextension
suite_files=("$installed"
             "$XDG_CONFIG_HOME/autostart/$edit_id.launch.desktop"
             "$XDG_CONFIG_HOME/autostart/$server_id.launch.desktop"
             "$XDG_CONFIG_HOME/autostart/com.nuv.Nuv-Device-Trust.launch.desktop"
             "$XDG_DATA_HOME/dbus-1/services/$extension_id.service"
             "$XDG_DATA_HOME/nautilus/scripts/Nuv Edit - Share"
             "$XDG_DATA_HOME/nautilus/scripts/Nuv Edit - Get Latest Version"
             "$XDG_DATA_HOME/kio/servicemenus/$extension_id.desktop"
             "$XDG_CONFIG_HOME/chromium/NativeMessagingHosts/$host.json"
             "$HOME/.mozilla/native-messaging-hosts/$host.json")
present=0
for item in "${suite_files[@]:1}"; do [ -e "$item" ] && present=$((present + 1)); done
installer_status=0
"$installer" -silent -uninstall >>"$demo/logs/installer.out" 2>&1 </dev/null || installer_status=$?
if [ "$installer_status" -ne 0 ]; then
  show_log "$demo/logs/installer.out"
  fail "\"Nuv Tools Installer -silent -uninstall\" ended with status $installer_status"
fi
for item in "${suite_files[@]}"; do
  [ ! -e "$item" ] || fail "the removal left $item"
done
for id in "$edit_id" "$server_id" "$extension_id"; do
  ! name_owned "$id" || fail "$id still runs after the removal"
done
say "\"Nuv Tools Installer -silent -uninstall\" removed $installed and the $present files the suite had written outside it"
say "left: the user's data (Desktop: $(ls -A "$HOME/Desktop" | wc -l) items), preferences and logs"
echo "$sample_name is now version 2 on the cloud stand-in (SHA-1 $uploaded)"
