#!/usr/bin/env bash
# Boots a clean Debian 12 tree with the Debian packages installed under a
# real systemd (systemd-nspawn, a private network) and runs the service as
# its unit runs it, with all of the unit's confinement: the unit becomes
# active, the service answers on port 7777 with the certificate placed as
# an administrator places it, an integration of a small store is
# downloaded, installed, started and stopped through it, and the journal of
# the unit shows no refusal of the confinement (a system call refused, a
# read-only file system, a missing capability).
#
#   bash scripts/packages/boot-unit.sh PACKAGE_DIR
#
# The container gets the host's cgroup layout; SYSTEMD_NSPAWN_UNIFIED_HIERARCHY=1
# (read by systemd-nspawn) boots it with cgroup v2 alone, as Debian 12 does.
#
# As root, after scripts/packages/check-debs.sh has made the clean tree in
# $DEBOOTSTRAP_CACHE. Where this machine cannot boot a container (no
# systemd-nspawn, or its systemd does not come up), says so and skips
# (exit 0): what is checked here is the unit, not the machine.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/lib.sh"
pkgs=$(cd "${1:?package folder}" && pwd)
cache=${DEBOOTSTRAP_CACHE:-/var/cache/vorlo-packages}
base=$cache/bookworm-minbase
[[ -f $base/.complete ]] || { echo "no clean tree in $base: run scripts/packages/check-debs.sh first" >&2; exit 1; }
skip() { echo "== SKIPPED: the unit was not booted: $*"; exit 0; }
install_missing systemd-container || skip "systemd-container cannot be installed"
command -v systemd-nspawn >/dev/null || skip "no systemd-nspawn"

work=$(mktemp -d /var/tmp/vorlo-boot.XXXXXX)
tree=$work/tree
nspawn_pid=
finish() {
  if [[ -n $nspawn_pid ]] && kill -0 "$nspawn_pid" 2>/dev/null; then
    kill -TERM "$nspawn_pid" 2>/dev/null || true  # nspawn halts the container
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  # The cgroups this run made for the container's v1 controllers.
  local controller
  for controller in pids memory cpu; do
    find "/sys/fs/cgroup/$controller" -depth -type d -path "*/vorlo-boot-$$*" -exec rmdir {} + 2>/dev/null || true
  done
  rm -rf "$work"
}
trap finish EXIT
mkdir -p "$tree"
cp -a "$base/." "$tree/"
mkdir -p "$tree/pkgs"
cp "$pkgs"/installer-service_*.deb "$pkgs"/fleet-report_*.deb "$tree/pkgs/"

echo "== the packages installed into a clean bookworm"
# apt works on a copy of the shared package cache: other runs may hold its lock.
cp -a "$cache/archives/." "$tree/var/cache/apt/archives/"
rm -f "$tree/var/cache/apt/archives/lock"
unshare --mount --propagation private bash -s "$tree" <<'INSTALL'
set -euo pipefail
tree=$1
mount -t proc proc "$tree/proc"
cp /etc/resolv.conf "$tree/etc/resolv.conf"
apt() {
  chroot "$tree" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 apt-get -o Dpkg::Use-Pty=0 -qq "$@" \
    >"$tree/apt.log" 2>&1 || { cat "$tree/apt.log"; return 1; }
}
apt update
apt install -y --no-install-recommends $(cd "$tree" && printf './%s\n' pkgs/*.deb)
INSTALL

# A store of two integrations; the certificate comes after the boot.
bash "$repo/scripts/demo/make_store.sh" "$tree/var/lib/installer-service/store"

echo "== booting the tree under systemd-nspawn"
started=$SECONDS
# --keep-unit and --register=no: no systemd or machined on this side is
# needed; --private-network: port 7777 is the container's own. nspawn
# refuses the kernel keyring's calls by default (the keyring is not
# namespaced); the service gives each integration a session keyring.
systemd-nspawn -D "$tree" -b -q --register=no --keep-unit --private-network --system-call-filter=@keyring \
  --machine="vorlo-boot-$$" --console=pipe </dev/null >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
leader=
for _ in $(seq 300); do
  kill -0 "$nspawn_pid" 2>/dev/null || break
  leader=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [[ -n $leader ]] && break
  sleep 0.1
done
[[ -n $leader ]] || { cat "$work/nspawn.log"; skip "systemd-nspawn started no systemd"; }
inside() { nsenter -t "$leader" -a "$@"; }
state=
for _ in $(seq 300); do
  state=$(inside systemctl is-system-running 2>/dev/null || true)
  [[ $state == running || $state == degraded ]] && break
  sleep 0.1
done
[[ $state == running || $state == degraded ]] ||
  { cat "$work/nspawn.log"; skip "the container's systemd did not come up (state: ${state:-none})"; }
echo "   booted in $((SECONDS - started)) s ($state)"

failures=0
ca=$work/pki/ca.pem
# request ENDPOINT [BODY]: the service's reply, from the container's network.
request() {
  nsenter -t "$leader" -n bash -c "$(declare -f service_api); service_api \"\$@\"" _ "$ca" "$@"
}
answers_info() {
  for _ in $(seq 100); do
    request info >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  request info
}
acted() {  # acted ACTION NAME VERSION: the service did it (200)
  local reply
  reply=$(request "$1" "{\"entity\": \"$2\", \"version\": \"$3\"}") || { echo "  $1: $reply"; return 1; }
}
status_is() {  # status_is STATUS: what info says of pay-gateway
  local got
  got=$(request info | python3 -c '
import json, sys
found = [i for i in json.load(sys.stdin)["data"]["integrations"] if i["name"] == "pay-gateway"]
print(found[0]["status"] if found else "absent")') || return 1
  [[ $got == "$1" ]] || { echo "  pay-gateway is $got, expected $1"; return 1; }
}
# integration_pids: the processes of the integration (its program run.sh).
integration_pids() {
  inside bash -c 'for p in /proc/[0-9]*; do grep -qaE "run[.]sh" "$p/cmdline" 2>/dev/null && echo "${p#/proc/}"; done' || true
}
runs_as_own_user() {
  local pid uid
  pid=$(integration_pids | head -n 1)
  [[ -n $pid ]] || { echo "  no process of pay-gateway"; return 1; }
  uid=$(inside stat -c %u "/proc/$pid")
  ((uid >= 60100 && uid <= 60999)) || { echo "  pay-gateway runs as uid $uid"; return 1; }
  echo "  uid $uid, cgroups: $(inside cat "/proc/$pid/cgroup" | tr '\n' ' ')"
}
# The unit's confinement in force on the service and its integration: a
# system call filter, no new privileges, the unit's bounding set and a
# read-only system.
cap_names=(chown dac_override dac_read_search fowner fsetid kill setgid setuid setpcap linux_immutable
  net_bind_service net_broadcast net_admin net_raw ipc_lock ipc_owner sys_module sys_rawio sys_chroot
  sys_ptrace sys_pacct sys_admin sys_boot sys_nice sys_resource sys_time sys_tty_config mknod lease
  audit_write audit_control setfcap mac_override mac_admin syslog wake_alarm block_suspend audit_read
  perfmon bpf checkpoint_restore)
capabilities() {  # capabilities HEX: the names of the capabilities of a mask, sorted
  local mask=$((16#$1)) bit
  for bit in "${!cap_names[@]}"; do
    ((mask >> bit & 1)) && echo "cap_${cap_names[bit]}"
  done | sort | tr '\n' ' '
}
unit_capabilities() {
  inside systemctl show -P CapabilityBoundingSet installer-service | tr ' ' '\n' | sort | tr '\n' ' '
}
confined() {  # confined PID WHAT
  local status bounding
  status=$(inside cat "/proc/$1/status") || return 1
  grep -qE '^Seccomp:[[:space:]]+2$' <<<"$status" || { echo "  $2 has no system call filter"; return 1; }
  grep -qE '^NoNewPrivs:[[:space:]]+1$' <<<"$status" || { echo "  $2 may gain privileges"; return 1; }
  bounding=$(capabilities "$(sed -n 's/^CapBnd:[[:space:]]*//p' <<<"$status")")
  [[ $bounding == "$(unit_capabilities)" ]] ||
    { echo "  $2 may use $bounding, the unit gives $(unit_capabilities)"; return 1; }
  inside nsenter -t "$1" -m sh -c '! touch /usr/.vorlo-rw 2>/dev/null' ||
    { echo "  $2 can write /usr"; return 1; }
}
service_confined() { confined "$(inside systemctl show -P MainPID installer-service)" "the launcher"; }
integration_confined() { confined "$(integration_pids | head -n 1)" "pay-gateway"; }
log=/var/lib/installer-service/integrations/pay-gateway/v2.3.0/logs/output.log
writes_its_log() {
  for _ in $(seq 30); do
    grep -q 'pay-gateway v2.3.0 running' "$tree$log" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "  nothing of pay-gateway in $log"; ls -l "$tree${log%/*}" 2>&1 | sed 's/^/  /'; return 1
}
no_process_left() {
  for _ in $(seq 30); do
    [[ -z $(integration_pids) ]] && return 0
    sleep 0.1
  done
  echo "  processes of pay-gateway left: $(integration_pids)"; return 1
}
unit_active() { inside systemctl is-active -q installer-service || { inside systemctl status --no-pager installer-service; return 1; }; }

# On a machine with the v1 controllers (pids, memory, cpu) nspawn mounts
# them read-only into the container, where a host's systemd would let the
# service write below its own cgroup: each is made writable in a cgroup of
# this run's own before the service starts.
v1_cgroups=()
for controller in pids memory cpu; do
  inside grep -qE " /sys/fs/cgroup/$controller ro,.* - cgroup cgroup " /proc/self/mountinfo || continue
  inside sh -c "mount -o remount,bind,rw /sys/fs/cgroup/$controller &&
    mkdir -p /sys/fs/cgroup/$controller/vorlo-boot-$$ &&
    mount --bind /sys/fs/cgroup/$controller/vorlo-boot-$$ /sys/fs/cgroup/$controller" &&
    v1_cgroups+=("$controller")
done
((${#v1_cgroups[@]} == 0)) || echo "   v1 controllers made writable in the container: ${v1_cgroups[*]}"
# Booted without its certificate, the unit waits for it, not failing; then
# the certificate for localhost is placed and the unit started as the
# administrator's guide says.
waits() {
  local state
  state=$(inside systemctl is-active installer-service) || true
  [[ $state == inactive ]] || { echo "  the unit is $state"; return 1; }
}
check "without its certificate the unit waits" waits
bash "$repo/scripts/demo/make_pki.sh" "$work/pki"
install -m 0640 -g "$(stat -c %g "$tree/etc/installer-service")" "$work/pki/server.pem" "$tree/etc/installer-service/cert.pem"
install -m 0640 -g "$(stat -c %g "$tree/etc/installer-service")" "$work/pki/server.key" "$tree/etc/installer-service/key.pem"
inside systemctl start installer-service
check "the unit is active" unit_active
check "the service answers info over HTTPS on 7777" answers_info
check "download pay-gateway v2.3.0" acted download pay-gateway v2.3.0
check "install pay-gateway v2.3.0" acted install pay-gateway v2.3.0
check "start pay-gateway v2.3.0" acted start pay-gateway v2.3.0
check "info shows it running" status_is running
check "it runs as a user of its own" runs_as_own_user
check "it writes its log" writes_its_log
check "the unit's confinement holds the service" service_confined
check "and the integration" integration_confined
check "stop pay-gateway" acted stop pay-gateway v2.3.0
check "info shows it stopped" status_is stopped
check "no process of it is left" no_process_left
check "the unit is still active" unit_active
# The lines of this start of the unit.
invocation=$(inside systemctl show -P InvocationID installer-service)
inside journalctl -q --no-pager "_SYSTEMD_INVOCATION_ID=$invocation" >"$work/journal.log" || true
refusals() {
  ! grep -E 'Operation not permitted|Read-only file system|Permission denied|EPERM|EACCES|EROFS|capabilit|CAP_[A-Z]|cannot be' "$work/journal.log"
}
logged() { grep -q 'listening on port 7777' "$work/journal.log" || { echo "  the service's lines are not in the journal"; return 1; }; }
check "the journal holds the service's lines" logged
check "and no refusal" refusals
((failures == 0)) || { echo "-- journal of the unit"; cat "$work/journal.log"; }
echo "== $failures failed ($((SECONDS - started)) s from boot)"
((failures == 0))
