#!/usr/bin/env bash
# Writes a small build store for the demo: STORE/<integration>/<version>/
# with the integration's program (run.sh, a shell script that writes a line to
# its log every second) and a manifest.json with the integration's name and
# version, the SHA-256 of every file and a default configuration, signed with KEY (a PEM Ed25519 private key) when
# one is given: manifest.json.sig is the signature of manifest.json's bytes.
# With DEMO_WINDOWS_PROGRAM naming the Windows build of the demo's program
# (demo-integration.exe of the Windows build's tests/), each build also
# carries it as run.exe, named for Windows under "binaries", so that the one
# store serves the installer service on both systems.
# Usage: make_store.sh STORE [KEY]
set -euo pipefail
store=${1:?usage: make_store.sh STORE [KEY]}
key=${2:-}
windows_program=${DEMO_WINDOWS_PROGRAM:-}

# sign_build DIR: writes DIR/manifest.json.sig when there is a key.
sign_build() {
  [[ -n $key ]] || return 0
  openssl pkeyutl -sign -rawin -inkey "$key" -in "$1/manifest.json" -out "$1/manifest.json.sig"
}

# add_build NAME VERSION DEFAULT_CONFIG_JSON
add_build() {
  local name=$1 version=$2 config=$3
  local dir=$store/$name/$version
  mkdir -p "$dir"
  cat >"$dir/run.sh" <<SCRIPT
#!/bin/sh
# $name $version: reports once a second, with the log level it is set to.
while true; do
  level=\$(grep -o '"logLevel": *"[A-Za-z]*"' config.json 2>/dev/null | head -n 1)
  echo "\$(date -u +%Y-%m-%dT%H:%M:%SZ) $name $version running \${level:-\"logLevel\": none}"
  sleep 1
done
SCRIPT
  local sum
  sum=$(sha256sum "$dir/run.sh" | cut -d' ' -f1)
  if [[ -n $windows_program ]]; then
    cp "$windows_program" "$dir/run.exe"
    local exe_sum
    exe_sum=$(sha256sum "$dir/run.exe" | cut -d' ' -f1)
    printf '{"name": "%s", "version": "%s", "binary": "run.sh", "binaries": {"windows": "run.exe"}, "files": {"run.sh": "%s", "run.exe": "%s"}, "config": %s}\n' \
      "$name" "$version" "$sum" "$exe_sum" "$config" >"$dir/manifest.json"
  else
    printf '{"name": "%s", "version": "%s", "binary": "run.sh", "files": {"run.sh": "%s"}, "config": %s}\n' \
      "$name" "$version" "$sum" "$config" >"$dir/manifest.json"
  fi
  sign_build "$dir"
}

tarko='{"logLevel": "INFO", "logTarget": "STDOUT", "endpoint": "https://tarko.example/api"}'
pay='{"logLevel": "WARN", "merchantId": "M-1001"}'
printer='{"logLevel": "INFO", "port": "/dev/usb/lp0"}'
add_build tarko-integration v1.0.0 "$tarko"
add_build tarko-integration v1.1.0 "$tarko"
add_build pay-gateway v2.3.0 "$pay"
add_build pay-gateway v2.4.1 "$pay"
add_build receipt-printer v0.9.0 "$printer"
add_build receipt-printer v0.9.1 "$printer"
