#!/usr/bin/env bash
# Makes a local certificate authority and certificates signed by it, in the
# layout the tests and the demo use:
#   DIR/ca.key DIR/ca.pem                 the CA
#   DIR/server.key DIR/server.pem         for localhost, 127.0.0.1 and ::1
#   DIR/wrong-host.key DIR/wrong-host.pem for wrong.example only
#   DIR/untrusted.key DIR/untrusted.pem   self-signed, for localhost
# Does nothing when DIR already holds a complete set; runs for one DIR are
# taken one at a time (the tests start several at once).
# Usage: make_pki.sh DIR
set -euo pipefail
dir=${1:?usage: make_pki.sh DIR}
mkdir -p "$dir"
exec 9>"$dir/.lock"
flock 9
[[ -e $dir/.complete ]] && exit 0
umask 077

# sign NAME COMMON_NAME SUBJECT_ALT_NAME: DIR/NAME.key and DIR/NAME.pem for a
# server, signed by the CA.
sign() {
  local name=$1 cn=$2 san=$3
  openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/$name.key" \
    -out "$dir/$name.csr" -subj "/CN=$cn" >/dev/null 2>&1
  printf '%s\n' "subjectAltName=$san" basicConstraints=CA:FALSE \
    keyUsage=digitalSignature,keyEncipherment extendedKeyUsage=serverAuth \
    >"$dir/$name.ext"
  openssl x509 -req -in "$dir/$name.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
    -CAcreateserial -days 3650 -sha256 -extfile "$dir/$name.ext" \
    -out "$dir/$name.pem" >/dev/null 2>&1
}

openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj /CN=Vorlo-Test-CA \
  -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1
sign server localhost DNS:localhost,IP:127.0.0.1,IP:::1
sign wrong-host wrong.example DNS:wrong.example
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
  -keyout "$dir/untrusted.key" -out "$dir/untrusted.pem" -subj /CN=localhost \
  -addext subjectAltName=DNS:localhost,IP:127.0.0.1 >/dev/null 2>&1
chmod 644 "$dir"/*.pem
touch "$dir/.complete"
