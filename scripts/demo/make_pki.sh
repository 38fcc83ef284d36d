#!/usr/bin/env bash
# Makes a local certificate authority and a certificate for "localhost"
# (also 127.0.0.1 and ::1) signed by it, in the layout the tests use:
#   DIR/ca.key DIR/ca.pem DIR/server.key DIR/server.pem
# Does nothing when DIR already holds the CA and the server certificate.
# Usage: make_pki.sh DIR
set -euo pipefail
dir=${1:?usage: make_pki.sh DIR}
mkdir -p "$dir"
if [[ -s $dir/ca.pem && -s $dir/server.pem && -s $dir/server.key ]]; then
  exit 0
fi
umask 077
openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -sha256 \
  -keyout "$dir/ca.key" -out "$dir/ca.pem" -subj /CN=Vorlo-Test-CA \
  -addext basicConstraints=critical,CA:TRUE \
  -addext keyUsage=critical,keyCertSign,cRLSign >/dev/null 2>&1
openssl req -new -newkey rsa:2048 -nodes -keyout "$dir/server.key" \
  -out "$dir/server.csr" -subj /CN=localhost >/dev/null 2>&1
cat >"$dir/server.ext" <<'EXT'
subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1
basicConstraints=CA:FALSE
keyUsage=digitalSignature,keyEncipherment
extendedKeyUsage=serverAuth
EXT
openssl x509 -req -in "$dir/server.csr" -CA "$dir/ca.pem" -CAkey "$dir/ca.key" \
  -CAcreateserial -days 3650 -sha256 -extfile "$dir/server.ext" \
  -out "$dir/server.pem" >/dev/null 2>&1
chmod 644 "$dir/ca.pem" "$dir/server.pem"
