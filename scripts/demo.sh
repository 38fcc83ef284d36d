#!/usr/bin/env bash
# Runs the whole system on this machine (Debian 12, as root): installs what
# is needed, builds the updater and the installer service, starts the
# service with a small build store, installs old versions of three
# integrations through the service's HTTPS interface, and runs the updater
# with an update list that asks for the newest build of each. Shows the run
# log and what the service reports before and after, then stops the service
# and every integration it started.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)
source scripts/lib.sh
# The build directory; DEMO_BUILD_DIR picks another one than build/.
build=${DEMO_BUILD_DIR:-build}

step() { printf '\n== %s\n' "$*"; }

step "Installing build dependencies"
bash scripts/install-deps.sh demo

# make_signing_key DIR: the demo's release key pair, DIR/signing.pem and
# DIR/signing.pub.pem; the service is built with the public half and takes
# only builds signed with the private one.
make_signing_key() {
  mkdir -p "$1"
  [[ -s $1/signing.pem ]] || openssl genpkey -algorithm ed25519 -out "$1/signing.pem"
  openssl pkey -in "$1/signing.pem" -pubout -out "$1/signing.pub.pem"
}

step "Building the updater and the installer service (requiring signed builds)"
keys=$repo/$build/demo-keys
make_signing_key "$keys"
cmake -S . -B "$build" -G Ninja -DINSTALLER_SERVICE_SIGNING_KEY="$keys/signing.pub.pem" >/dev/null
cmake --build "$build" --target updater installer-service installer-service-launcher -j "$(nproc)"

# The updater trusts the CA file it was built with; the service gets a
# certificate for "localhost" signed by that CA.
ca=$(built_ca_file "$build")
if [[ -z $ca ]]; then
  echo "$build was configured without UPDATER_INSTALLER_CA_FILE; the demo needs it" >&2
  exit 1
fi
pki=$(dirname "$ca")
bash scripts/demo/make_pki.sh "$pki"
if [[ ! -s $ca ]]; then cp "$pki/ca.pem" "$ca"; fi

demo=$repo/$build/demo
rm -rf "$demo"
mkdir -p "$demo"
step "Demo directory: $demo"
bash scripts/demo/make_store.sh "$demo/store" "$keys/signing.pem"

service_pid=
cleanup() {
  local status=$?
  if [[ -n $service_pid ]] && kill -0 "$service_pid" 2>/dev/null; then
    echo
    echo "== Stopping the installer service (it stops its integrations)"
    kill -TERM "$service_pid"
    wait "$service_pid" || true
  fi
  # Nothing of the demo may outlive it: any process still working in the
  # demo directory is ended.
  local proc cwd
  for proc in /proc/[0-9]*; do
    cwd=$(readlink "$proc/cwd" 2>/dev/null || true)
    if [[ $cwd == "$demo"/* ]]; then kill -KILL "${proc#/proc/}" 2>/dev/null || true; fi
  done
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step "Starting the installer service on port 7777 through its launcher"
"$repo/$build/installer-service-launcher" --staged "$demo/root/staged/installer-service" -- \
  "$repo/$build/installer-service" --root "$demo/root" --store "$demo/store" \
  --cert "$pki/server.pem" --key "$pki/server.key" --grace-ms 3000 \
  --ready-file "$demo/service.ready" 2>"$demo/service.log" &
service_pid=$!
for _ in $(seq 200); do
  [[ -s $demo/service.ready ]] && break
  if ! kill -0 "$service_pid" 2>/dev/null; then
    cat "$demo/service.log" >&2
    echo "the installer service did not start (is port 7777 in use?)" >&2
    exit 1
  fi
  sleep 0.1
done
[[ -s $demo/service.ready ]] || { echo "the installer service did not get ready" >&2; exit 1; }

step "Installing the old versions through the service's HTTPS interface"
install_demo_integrations "$ca"
sleep 3

step "The service's info before the update"
service_api "$ca" info | python3 -m json.tool

cat >"$demo/update.yaml" <<'YAML'
# Every machine: the newest build of each of these integrations.
All:
  - name: tarko-integration
    version: ""
  - name: pay-gateway
    version: ""
  - name: receipt-printer
    version: ""
YAML
step "Update list $demo/update.yaml"
cat "$demo/update.yaml"

step "Running the updater"
echo "$build/updater -silentMode=false -updateFile $demo/update.yaml -logFileName $demo/updater.log"
started=$(date +%s)
(cd "$demo" && "$repo/$build/updater" -silentMode=false \
  -updateFile "$demo/update.yaml" -logFileName "$demo/updater.log") >/dev/null
echo "finished in $(($(date +%s) - started)) s"

step "Run log ($demo/updater.log)"
cat "$demo/updater.log"

step "The service's info after the update"
service_api "$ca" info | python3 -m json.tool

step "Logs carried into the new versions' directories"
for dir in "$demo/root/integrations/tarko-integration/v1.1.0" \
           "$demo/root/integrations/pay-gateway/v2.4.1" \
           "$demo/root/integrations/receipt-printer/v0.9.1"; do
  echo "-- $dir/logs/output.log (first and last lines)"
  head -n 2 "$dir/logs/output.log"
  echo "   ..."
  tail -n 2 "$dir/logs/output.log"
done

step "Service log ($demo/service.log)"
cat "$demo/service.log"

step "The fleet report: this run's log beside a small generated fleet"
cmake --build "$build" --target fleet-report fleet_logs_generate -j "$(nproc)" >/dev/null
# Twelve tills over a week, built from real run logs: two fail, one is cut
# off, one has not run for three nights. Their last night is the latest one
# (runs from 02:00 +01:00) that has passed, so that this run's log, written
# minutes ago, is the newest run of its till and the report is made now.
now=$(date +%s)
last_night=$((1797210000 + (now - 1797210000 - 900) / 86400 * 86400))
"$build/bench/fleet_logs_generate" bench/fleet_logs "$demo/fleet" 12 7 2 1 1 "$last_night"
report_now=$(date -u -d "@$now" +%Y-%m-%dT%H:%M:%SZ)
echo "$build/fleet-report -now=$report_now -staleAfter=36h -html $demo/fleet.html -json $demo/fleet.json $demo/updater.log $demo/fleet"
report_status=0
"$build/fleet-report" -now="$report_now" -staleAfter=36h \
  -html "$demo/fleet.html" -json "$demo/fleet.json" "$demo/updater.log" "$demo/fleet" ||
  report_status=$?
echo "exit status $report_status (0: every till ok, 1: some are not, 2: a location was unreadable); page: $demo/fleet.html"
