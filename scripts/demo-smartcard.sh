#!/usr/bin/env bash
# The demonstration's smart-card step: a SoftHSM2 token of its own, listed
# through Nuv Local Com Server with curl as a web page would, and a signature
# asked for. With a display Nuv Edit's PIN dialog opens (the test PIN is
# printed) and openssl verifies the answer; without one the answer is
# "UserCanceled".
#
#   scripts/demo-smartcard.sh prepare   makes the token; prints the export
#                                       lines to eval before Nuv Edit starts
#   scripts/demo-smartcard.sh run       lists and signs through the server
#
# Environment: NUV_DEMO_TMP (the demo's temporary folder; the token lies in
# its "smartcard" folder), NUV_DEMO_PORT (the server's port, 17223 or 17224),
# NUV_DEMO_DISPLAY (1 when Nuv Edit has a display); NUV_DEMO_BUILD (the build
# folder) is accepted and not needed. "prepare" writes only the export lines
# to standard output, "run" nothing; both write what they do to standard
# error. On failure either exits non-zero and names the step.
set -euo pipefail

case "${1:-}" in
  prepare | run) ;;
  *)
    echo "usage: scripts/demo-smartcard.sh prepare|run" >&2
    exit 2
    ;;
esac

page_origin=https://app.nuv.example
token_label="Nuv Demo Card"
pin=1234
so_pin=12345678
sample_text="The Nuv Edit demonstration signs this text with a smart card."

step_name="checking the environment"
step() {
  step_name=$1
  printf '\n== %s\n' "$1" >&2
}
say() { printf '   %s\n' "$*" >&2; }
fail() {
  echo "demo-smartcard: $*" >&2
  exit 1
}
trap 'status=$?; [ "$status" -eq 0 ] || echo "demo-smartcard failed at step \"$step_name\" (status $status)" >&2' EXIT

[ -n "${NUV_DEMO_TMP:-}" ] && [ -d "$NUV_DEMO_TMP" ] || fail "NUV_DEMO_TMP must name the demo's temporary folder"
card="$NUV_DEMO_TMP/smartcard"
conf="$card/softhsm2.conf"

# ---------------------------------------------------------------- prepare
prepare() {
  for tool in softhsm2-util pkcs11-tool openssl; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh"
  done
  local module
  module=$(sed -n 's/^module:[[:space:]]*//p' /usr/share/p11-kit/modules/softhsm2.module 2>/dev/null | head -n 1)
  [ -n "$module" ] && [ -f "$module" ] ||
    fail "SoftHSM2 is not registered with p11-kit (/usr/share/p11-kit/modules/softhsm2.module): install softhsm2"

  step "a SoftHSM2 token of the demo's own, \"$token_label\""
  rm -rf "$card"
  mkdir -p "$card/tokens"
  printf 'directories.tokendir = %s/tokens\nobjectstore.backend = file\n' "$card" >"$conf"
  export SOFTHSM2_CONF=$conf
  softhsm2-util --init-token --free --label "$token_label" --so-pin "$so_pin" --pin "$pin" >"$card/make.log" 2>&1 ||
    { cat "$card/make.log" >&2; fail "softhsm2-util could not make the token"; }
  # An RSA and an EC signing identity: key pair and certificate under one id.
  local id name newkey
  for id in 01 02; do
    if [ "$id" = 01 ]; then name="Demo RSA Signer" newkey=(-newkey rsa:2048)
    else name="Demo EC Signer" newkey=(-newkey ec -pkeyopt ec_paramgen_curve:P-256); fi
    (
      cd "$card"
      openssl req -x509 "${newkey[@]}" -nodes -keyout "$id.key" -out "$id.pem" -days 30 -subj "/CN=$name" \
        -addext basicConstraints=critical,CA:false -addext keyUsage=critical,digitalSignature
      openssl pkcs8 -topk8 -nocrypt -in "$id.key" -outform DER -out "$id.p8"
      openssl x509 -in "$id.pem" -outform DER -out "$id.der"
      pkcs11-tool --module "$module" --token-label "$token_label" --login --pin "$pin" \
        --write-object "$id.p8" --type privkey --id "$id" --label "$name"
      pkcs11-tool --module "$module" --token-label "$token_label" --login --pin "$pin" \
        --write-object "$id.der" --type cert --id "$id" --label "$name"
      rm -f "$id.key" "$id.p8"
    ) >>"$card/make.log" 2>&1 || { tail -n 20 "$card/make.log" >&2; fail "could not put \"$name\" on the token"; }
    say "\"$name\": private key and certificate, id $id"
  done
  say "SOFTHSM2_CONF=$conf (Nuv Edit needs it in its environment when it starts)"
  say "the token's PIN is $pin"
  printf 'export SOFTHSM2_CONF=%q\n' "$conf"
}

# ---------------------------------------------------------------- run
json() { /usr/bin/python3 -c "import json, sys; v = json.load(sys.stdin); $1" 2>/dev/null; }

# POSTs $2 to the server as the page at $page_origin would, waiting up to $1
# seconds for the answer; prints the body.
page_post() {
  curl -sS --max-time $(($1 + 15)) -H "Origin: $page_origin" -H "Content-Type: text/plain;charset=UTF-8" \
    --data-binary "$2" "http://127.0.0.1:$NUV_DEMO_PORT/application_request?application=NuvSmartCard&timeout=$1"
}

run() {
  [ -n "${NUV_DEMO_PORT:-}" ] || fail "NUV_DEMO_PORT must name the server's port"
  [ -f "$conf" ] || fail "no token: run \"scripts/demo-smartcard.sh prepare\" before Nuv Edit starts"
  for tool in curl openssl base64 /usr/bin/python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing: run scripts/install-deps.sh"
  done
  local work="$card/page"
  mkdir -p "$work"

  step "the page lists the smart-card identities"
  say "POST http://127.0.0.1:$NUV_DEMO_PORT/application_request?application=NuvSmartCard&timeout=30  (Origin: $page_origin)"
  say '{"command":"listIdentities"}'
  local listing
  listing=$(page_post 30 '{"command":"listIdentities"}') || fail "the server did not answer the listing"
  printf '%s' "$listing" >"$work/listing.json"
  # The identities of the demo's token: label, then the certificate's base64.
  local identities
  identities=$(json '
for label, w in sorted(v["identities"].items()):
    if ";pkcs11:" in label and "token=Nuv%20Demo%20Card" in label.split(";pkcs11:", 1)[1]:
        print(label + "\t" + w["certificate"])' <"$work/listing.json") ||
    fail "the answer is not a list of identities: $listing"
  json '
for label, w in sorted(v["identities"].items()):
    print("   identity %s\n     certificate %s... (%d base64 characters)" % (label, w["certificate"][:32], len(w["certificate"])))' \
    <"$work/listing.json" >&2 || true
  local rsa_line
  rsa_line=$(printf '%s\n' "$identities" | grep -m 1 '^Demo RSA Signer;' || true)
  [ -n "$rsa_line" ] || fail "the demo's token is not in the listing (is SOFTHSM2_CONF in Nuv Edit's environment?)"
  [ "$(printf '%s\n' "$identities" | grep -c .)" -eq 2 ] || fail "the demo's token should show two identities"
  local label=${rsa_line%%$'\t'*}
  printf '%s' "${rsa_line#*$'\t'}" | base64 -d >"$work/certificate.der" || fail "the certificate is not base64"
  openssl x509 -inform DER -in "$work/certificate.der" -pubkey -noout >"$work/public.pem" ||
    fail "the listed certificate does not read as X.509"
  say "a token id is the token's PKCS#11 URI; an identity's label is <certificate label>;<token id>"

  step "the page asks for a signature"
  printf '%s' "$sample_text" >"$work/document.txt"
  local digest request timeout=30
  digest=$(openssl dgst -sha256 -binary "$work/document.txt" | base64 -w0)
  request=$(LABEL=$label DIGEST=$digest /usr/bin/python3 -c \
    'import json, os; print(json.dumps({"command": "signHash", "identityID": os.environ["LABEL"], "hashAlgorithm": "SHA256", "hash": os.environ["DIGEST"]}))')
  [ "${NUV_DEMO_DISPLAY:-0}" = 1 ] && timeout=180
  say "the page hashed \"$sample_text\" with SHA-256"
  say "POST http://127.0.0.1:$NUV_DEMO_PORT/application_request?application=NuvSmartCard&timeout=$timeout"
  say "$request"
  if [ "${NUV_DEMO_DISPLAY:-0}" = 1 ]; then
    say ">>> Nuv Edit's PIN dialog opens: type the test PIN $pin and press Return (or Sign) <<<"
  else
    say "no display: nobody can be asked for the PIN, so Nuv Edit answers UserCanceled at once"
  fi
  local answer
  answer=$(page_post "$timeout" "$request") || fail "the server did not answer the signing request"
  say "answer:"
  printf '%s\n' "$answer" | sed 's/^/     /' >&2
  local error signature
  error=$(printf '%s' "$answer" | json 'print(v.get("errorMessage", ""))') || error=""
  if [ "$(printf '%s' "$answer" | json 'print(v.get("status", ""))')" = 408 ]; then
    fail "the page's time-out of $timeout s passed before the signature was made"
  fi
  if [ "${NUV_DEMO_DISPLAY:-0}" != 1 ]; then
    [ "$error" = UserCanceled ] || fail "without a display the answer should be UserCanceled"
    say "UserCanceled: no PIN could be asked, so no signature was made"
    return 0
  fi
  [ -z "$error" ] || fail "no signature: $error"
  signature=$(printf '%s' "$answer" | json 'print(v["signatureValue"])') || fail "the answer holds no signatureValue"
  printf '%s' "$signature" | base64 -d >"$work/signature.bin" || fail "the signature is not base64"

  step "openssl verifies the signature with the listed certificate"
  openssl dgst -sha256 -verify "$work/public.pem" -signature "$work/signature.bin" "$work/document.txt" >&2 ||
    fail "the signature does not verify"
  say "RSA PKCS#1 v1.5 over SHA-256 of the text, made on the token after the PIN; the token is logged out again"
}

"$1"
