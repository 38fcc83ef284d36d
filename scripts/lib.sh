# Shell functions shared by the scripts. Sourced, never run:
#   source scripts/lib.sh
# Needs bash; the functions report failure through their exit status, so a
# caller may chain them with || even where errexit does not apply.

# install_missing PACKAGE...: installs those of the Debian packages that are
# not installed yet (as root); waits for another apt to finish.
install_missing() {
  local missing=() package
  for package in "$@"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'ok installed' ||
      missing+=("$package")
  done
  ((${#missing[@]})) || return 0
  echo "== installing ${missing[*]}"
  apt-get -o DPkg::Lock::Timeout=600 update -qq || return 1
  DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=600 install -y -qq \
    --no-install-recommends "${missing[@]}" >/dev/null
}

# built_ca_file BUILD: the CA file that the updater of the build folder BUILD
# trusts (UPDATER_INSTALLER_CA_FILE in its CMake cache); empty when none.
built_ca_file() {
  sed -n 's/^UPDATER_INSTALLER_CA_FILE:[A-Z]*=//p' "$1/CMakeCache.txt"
}

# service_api CA ENDPOINT [JSON_BODY]: one request to the installer service on
# https://localhost:7777 (SERVICE_PORT: another port), trusting CA; GET
# without a body, POST with one. The reply goes to standard output, also when
# the service refuses the request.
service_api() {
  local ca=$1 url=https://localhost:${SERVICE_PORT:-7777}/api/v1/$2
  if (($# > 2)); then
    curl -sS --fail-with-body --cacert "$ca" -H 'Content-Type: application/json' \
      -d "$3" "$url"
  else
    curl -sS --fail-with-body --cacert "$ca" "$url"
  fi
}

# install_integration CA NAME VERSION CONFIG: downloads and installs VERSION
# of NAME through the service, saves CONFIG (a JSON text, sent as a JSON
# string) as its configuration and starts it. Prints the service's message
# for each step.
install_integration() {
  local ca=$1 name=$2 version=$3 config=$4
  local body="{\"entity\": \"$name\", \"version\": \"$version\""
  local quoted request reply
  quoted=$(printf '%s' "$config" | python3 -c 'import json,sys; print(json.dumps(sys.stdin.read()))') ||
    return 1
  for request in "download|$body}" "install|$body}" \
                 "config/save|$body, \"config\": $quoted}" "start|$body}"; do
    reply=$(service_api "$ca" "${request%%|*}" "${request#*|}") || {
      echo "${request%%|*} of $name $version failed: $reply" >&2
      return 1
    }
    python3 -c 'import json,sys; print("  " + json.loads(sys.argv[1])["message"])' "$reply"
  done
}

# install_demo_integrations CA: the starting point of the demo and of the
# end-to-end runs: the older build of each integration of the demo store
# (scripts/demo/make_store.sh), with a configuration of its own, running.
install_demo_integrations() {
  local ca=$1 name version config
  while read -r name version config; do
    install_integration "$ca" "$name" "$version" "$config" || return 1
  done <<'LIST'
tarko-integration v1.0.0 {"logLevel": "INFO", "logTarget": "STDOUT", "endpoint": "https://tarko.example/api", "shopId": 42}
pay-gateway v2.3.0 {"logLevel": "WARN", "merchantId": "M-1001", "timeoutSeconds": 30}
receipt-printer v0.9.0 {"logLevel": "INFO", "port": "/dev/usb/lp0"}
LIST
}

# check NAME COMMAND...: one named check of a test script, "ok" or "FAIL"
# with its name; counts them in `passed` and `failures`.
check() {
  local name=$1
  shift
  if "$@"; then
    passed=$((${passed:-0} + 1))
    echo "ok    $name"
  else
    failures=$((${failures:-0} + 1))
    echo "FAIL  $name"
  fi
}

# winpath PATH: a Linux path as Wine's programs see it.
winpath() { printf 'Z:%s' "${1//\//\\}"; }

# mask FILE...: what differs between two runs of the same updater command
# masked: time stamps, the temporary folder of the logs and durations.
mask() {
  sed -E -e 's/^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2}) /<time> /' \
    -e 's/(Saved logs in temp folder: ).*/\1<temp>/' -e 's/ after [0-9]+ ms: / after <n> ms: /' "$@"
}
# same_masked A B: the files are equal once masked; else prints the diff.
same_masked() { diff <(mask "$1") <(mask "$2"); }
