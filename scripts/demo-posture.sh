#!/usr/bin/env bash
# The demonstration's posture step: as a web page does, one identity request
# and one document with a check of every type are posted to Nuv Local Com
# Server, which starts Nuv Device Trust and relays both; both answers are
# printed.
#
# Environment: NUV_DEMO_TMP (the demo's temporary folder), NUV_DEMO_PORT (the
# server's port, 17223 or 17224). Writes what it does and the answers to
# standard output; on failure exits non-zero and names the step.
set -euo pipefail

page_origin=https://app.nuv.example
step_name="checking the environment"
step() {
  step_name=$1
  printf '\n== %s\n' "$1"
}
say() { printf '   %s\n' "$*"; }
fail() {
  echo "demo-posture: $*" >&2
  exit 1
}
trap 'status=$?; [ "$status" -eq 0 ] || echo "demo-posture failed at step \"$step_name\" (status $status)" >&2' EXIT

[ -n "${NUV_DEMO_TMP:-}" ] && [ -d "$NUV_DEMO_TMP" ] || fail "NUV_DEMO_TMP must name the demo's temporary folder"
[ -n "${NUV_DEMO_PORT:-}" ] || fail "NUV_DEMO_PORT must name the server's port"
work="$NUV_DEMO_TMP/posture"
mkdir -p "$work"

post() {  # route, body: the answer's body
  curl -sS --max-time 60 -H "Origin: $page_origin" -H "Content-Type: text/plain;charset=UTF-8" \
    --data-binary "$2" "http://127.0.0.1:$NUV_DEMO_PORT$1"
}
pretty() { /usr/bin/python3 -c 'import json,sys; print(json.dumps(json.load(sys.stdin), indent=2, sort_keys=True))'; }

step "the page asks for the device's identity parameters"
identity='{"identity_params":["device_serial_number","device_id"]}'
say "POST /identity_parameters?application=PostureCheck  $identity"
answer=$(post "/identity_parameters?application=PostureCheck&timeout=30" "$identity")
printf '%s\n' "$answer" | pretty | sed 's/^/   /' || fail "the identity answer is not JSON: $answer"
printf '%s' "$answer" | grep -q '"identity_params"' || fail "no identity parameters came back: $answer"

step "the page asks for a check of every type"
# A certificate of the system's trust store, and an administrator
# certificate made here (no identity is issued under it on this machine).
first_ca=$(awk '/BEGIN CERTIFICATE/{p=1} p{print} /END CERTIFICATE/{exit}' /etc/ssl/certs/ca-certificates.crt 2>/dev/null || true)
sha1=$(printf '%s\n' "$first_ca" | openssl x509 -noout -fingerprint -sha1 2>/dev/null | sed 's/.*=//; s/://g' || true)
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/admin.key" -out "$work/admin.pem" \
  -days 2 -subj "/CN=Nuv Demo Device CA" >/dev/null 2>&1 || fail "openssl could not make the administrator certificate"
admin=$(openssl x509 -in "$work/admin.pem" -outform DER | base64 -w 0)
document=$(cat <<JSON
{"mac":[
 {"type":"localFirewall"},
 {"type":"fullDiskEncryption"},
 {"type":"minimumOSVersion","version":"12"},
 {"type":"certificatePresent","sha1":"${sha1:-0000000000000000000000000000000000000000}"},
 {"type":"perDeviceCertificatePresent","cert":"$admin"},
 {"type":"anyProcessRunning","processes":[{"name":"Nuv Local Com Server"}]},
 {"type":"joinedToDomain","names":["*.example.com"]}
]}
JSON
)
say "POST /application_request?application=PostureCheck  (seven checks)"
answer=$(post "/application_request?application=PostureCheck&timeout=30" "$document")
printf '%s\n' "$answer" | pretty | sed 's/^/   /' || fail "the checks' answer is not JSON: $answer"
printf '%s' "$answer" | /usr/bin/python3 -c 'import json,sys; v=json.load(sys.stdin); sys.exit(0 if len(v.get("checks",[]))==7 else 1)' ||
  fail "the answer does not hold the seven checks: $answer"
