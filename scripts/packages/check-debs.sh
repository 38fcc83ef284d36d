#!/usr/bin/env bash
# Installs the Debian packages of scripts/package.sh into a clean Debian 12
# tree, as an administrator would with apt, and checks them there: the
# files with their owners and modes, the service's user, the systemd unit
# (systemd-analyze verify and its exposure), both programs running, the
# launcher running the newer of the packaged program and the service's own
# update, the state kept across an upgrade to a newer version and back to an
# older one, the package's files as it installed them (dpkg --verify), and
# what "remove" and "purge" leave.
#
#   bash scripts/packages/check-debs.sh PACKAGE_DIR
#
# As root. The clean tree comes from debootstrap (minbase) against the
# mirror this machine's apt uses, once: it is kept in $DEBOOTSTRAP_CACHE
# (/var/cache/vorlo-packages by default), with the packages apt downloads
# into the tree, so a second run needs no network for what it fetched once.
# Each run works on a fresh copy of the tree.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
source "$repo/scripts/lib.sh"
pkgs=$(cd "${1:?package folder}" && pwd)
cache=${DEBOOTSTRAP_CACHE:-/var/cache/vorlo-packages}
install_missing debootstrap systemd

# The first mirror of apt's deb822 sources that serves bookworm.
mirror=$(awk '/^URIs:/ {uri=$2} /^Suites:/ && / bookworm( |$)/ {print uri; exit}' \
  /etc/apt/sources.list.d/*.sources 2>/dev/null || true)
mirror=${mirror:-http://deb.debian.org/debian}

base=$cache/bookworm-minbase
if [[ ! -f $base/.complete ]]; then
  echo "== debootstrap bookworm (minbase) from $mirror into $base"
  rm -rf "$base"
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$base" "$mirror" >"$cache/debootstrap.log" 2>&1 ||
    { tail -30 "$cache/debootstrap.log"; exit 1; }
  touch "$base/.complete"
fi
mkdir -p "$cache/archives/partial"

tree=$(mktemp -d /var/tmp/vorlo-debs.XXXXXX)
trap 'rm -rf "$tree"' EXIT
cp -a "$base/." "$tree/"
mkdir -p "$tree/pkgs"
cp "$pkgs"/installer-service_*.deb "$pkgs"/fleet-report_*.deb "$tree/pkgs/"

# The newer version of the same packages for the upgrade: only the version
# differs, which is what apt and the maintainer scripts act on.
repack_newer() {
  local deb=$1 work
  work=$(mktemp -d)
  dpkg-deb -R "$deb" "$work/x"
  local version
  version=$(sed -n 's/^Version: //p' "$work/x/DEBIAN/control")
  sed -i "s/^Version: .*/Version: $version+upgrade1/" "$work/x/DEBIAN/control"
  mkdir -p "$tree/pkgs/newer"
  dpkg-deb --root-owner-group -b "$work/x" "$tree/pkgs/newer/" >/dev/null
  rm -rf "$work"
}
for deb in "$tree"/pkgs/*.deb; do repack_newer "$deb"; done

# The checks run in a mount namespace of their own: /proc and the package
# cache mounted into the tree vanish with it, on every way out.
unshare --mount --propagation private bash -s "$tree" "$cache/archives" <<'CHECKS'
set -euo pipefail
tree=$1 archives=$2
mount -t proc proc "$tree/proc"
mount --bind "$archives" "$tree/var/cache/apt/archives"
cp /etc/resolv.conf "$tree/etc/resolv.conf"
in_tree() { chroot "$tree" env DEBIAN_FRONTEND=noninteractive LC_ALL=C.UTF-8 "$@"; }
# apt's and the maintainer scripts' output goes to a log, shown on failure.
apt_in_tree() {
  in_tree apt-get -o Dpkg::Use-Pty=0 -qq "$@" >"$tree/apt.log" 2>&1 || { cat "$tree/apt.log"; return 1; }
}

failures=0
check() {  # check NAME COMMAND...: one named check
  local name=$1
  shift
  if "$@"; then echo "ok    $name"; else echo "FAIL  $name"; failures=$((failures + 1)); fi
}
mode_owner() {  # mode_owner PATH MODE USER GROUP
  local got
  got=$(in_tree stat -c '%a %U %G' "$1") || return 1
  [[ $got == "$2 $3 $4" ]] || { echo "  $1: $got, expected $2 $3 $4"; return 1; }
}
absent() { [[ ! -e $tree$1 && ! -L $tree$1 ]] || { echo "  $1 is still there"; return 1; }; }
enabled() {  # the unit's link made by "systemctl enable" (it points into the tree's /lib)
  [[ -L $tree/etc/systemd/system/multi-user.target.wants/installer-service.service ]] ||
    { echo "  installer-service.service is not enabled"; return 1; }
}
present() { [[ -e $tree$1 ]] || { echo "  $1 is missing"; return 1; }; }
status_of() { in_tree dpkg-query -W -f='${db:Status-Abbrev}' "$1" 2>/dev/null | tr -d ' '; }

echo "== apt-get install ./installer-service_*.deb ./fleet-report_*.deb in a clean bookworm"
apt_in_tree update
debs_in() { (cd "$tree" && printf './%s\n' "$1"/installer-service_*.deb "$1"/fleet-report_*.deb); }
mapfile -t debs < <(debs_in pkgs)
apt_in_tree install -y --no-install-recommends "${debs[@]}"
prog=/usr/libexec/installer-service
launched_dir=/var/lib/installer-service/program
launched=$launched_dir/installer-service
# The package's files as it installed them: dpkg --verify reports nothing.
verified() {
  local found
  found=$(in_tree dpkg --verify installer-service fleet-report 2>&1) || true
  [[ -z $found ]] || { echo "$found" | sed 's/^/  /'; return 1; }
}
check "files in place" bash -c "$(declare -f present); tree=$tree; present $prog/installer-service &&
  present /usr/libexec/installer-service-launcher && present /lib/systemd/system/installer-service.service &&
  present /usr/lib/sysusers.d/installer-service.conf && present /usr/lib/tmpfiles.d/installer-service.conf &&
  present /usr/bin/fleet-report && present /usr/share/man/man1/fleet-report.1.gz"
check "program directory root's, 0755" mode_owner $prog 755 root root
check "programs root's, 0755" bash -c "$(declare -f in_tree mode_owner); tree=$tree;
  mode_owner $prog/installer-service 755 root root && mode_owner /usr/libexec/installer-service-launcher 755 root root"
check "user installer-service made" bash -c "chroot $tree getent passwd installer-service >/dev/null"
check "state directory 0711, store 0700, launcher's directory 0755, root's" bash -c "$(declare -f in_tree mode_owner); tree=$tree;
  mode_owner /var/lib/installer-service 711 root root && mode_owner /var/lib/installer-service/store 700 root root &&
  mode_owner $launched_dir 755 root root"
check "certificate directory 0750 root:installer-service" mode_owner /etc/installer-service 750 root installer-service
check "unit enabled" enabled
verify=$(in_tree systemd-analyze verify /lib/systemd/system/installer-service.service 2>&1) || true
check "systemd-analyze verify" bash -c '! grep -E "installer-service\.service:[0-9]+:|[Ff]ailed|not executable" <<<"$1" && echo "${1:-  (no finding)}" | sed "s/^/  /"' _ "$verify"
exposure=$(in_tree systemd-analyze security --offline=true /lib/systemd/system/installer-service.service 2>&1 |
  sed -n 's/.*Overall exposure level for installer-service.service: //p')
exposed_below_5() {
  in_tree systemd-analyze security --offline=true --threshold=49 /lib/systemd/system/installer-service.service >/dev/null 2>&1
}
check "unit's exposure below 5.0 ($exposure)" exposed_below_5
check "installer-service --version" bash -c "chroot $tree $prog/installer-service --version | grep -qE '^installer-service v[0-9]+\.[0-9]+\.[0-9]+$'"
check "fleet-report -v" bash -c "chroot $tree /usr/bin/fleet-report -v | grep -q '^fleet-report v[0-9]'"
check "dpkg --verify clean after install" verified
packaged_version=$(chroot "$tree" $prog/installer-service --version)

# The launcher as the unit starts it, its program asked --version instead of
# serving: which program it runs and what it leaves in its directory.
launch() {
  in_tree /usr/libexec/installer-service-launcher --packaged $prog/installer-service \
    -- $launched --version 2>"$tree/launcher.log"
}
runs() {  # runs VERSION: the launcher runs the program reporting VERSION
  local got
  got=$(launch) || { cat "$tree/launcher.log"; return 1; }
  [[ $got == "$1" ]] || { echo "  the launcher ran $got, expected $1"; cat "$tree/launcher.log"; return 1; }
}
same_as_packaged() { cmp -s "$tree$prog/installer-service" "$tree$launched" || { echo "  $launched is not the packaged program"; return 1; }; }
# What the launcher leaves after it applied an update of the service.
self_update() {  # self_update VERSION
  printf '#!/bin/sh\necho "installer-service %s"\n' "$1" >"$tree$launched.new"
  chmod 0755 "$tree$launched.new"
  cp "$tree$launched" "$tree$launched.previous"
  mv "$tree$launched.new" "$tree$launched"
}
takes_packaged() { runs "$packaged_version" && same_as_packaged; }
check "the launcher takes the packaged program in" takes_packaged
self_update v99.0.0
echo '{"version":"v98.0.0"}' >"$tree$launched_dir/failed.json"
check "the launcher runs the service's newer update" runs 'installer-service v99.0.0'
check "dpkg --verify clean after the service's update" verified

echo "== state and integrations, then an upgrade to a newer version"
mkdir -p "$tree/var/lib/installer-service/integrations/pay-gateway/v2.3.0/logs"
echo '{"integrations":[{"name":"pay-gateway","version":"v2.3.0","running":true}]}' \
  >"$tree/var/lib/installer-service/state.json"
echo '{"merchantId":"M-1001"}' >"$tree/var/lib/installer-service/integrations/pay-gateway/v2.3.0/config.json"
echo 'a line of the integration' >"$tree/var/lib/installer-service/integrations/pay-gateway/v2.3.0/logs/output.log"
echo 'certificate' >"$tree/etc/installer-service/cert.pem"
echo 'key' >"$tree/etc/installer-service/key.pem"
# What a launcher of an older package left in the package's directory.
echo '{"versions":["v97.0.0"]}' >"$tree$prog/refused.json"
echo 'previous program' >"$tree$prog/installer-service.previous"
: >"$tree$prog/launcher.lock"
state_sum() { (cd "$tree" && find var/lib/installer-service etc/installer-service -type f ! -name refused.json -print0 |
  sort -z | xargs -0 sha256sum) }
before=$(state_sum)
mapfile -t debs < <(debs_in pkgs/newer)
apt_in_tree install -y --no-install-recommends "${debs[@]}"
check "upgraded to the newer version" bash -c "chroot $tree dpkg-query -W -f='\${Version}' installer-service | grep -q '+upgrade1$'"
check "state, integrations, certificate and the service's update kept by the upgrade" test "$before" = "$(state_sum)"
check "an older launcher's records moved to the launcher's directory, the rest gone" bash -c "$(declare -f absent); tree=$tree;
  grep -q v97.0.0 $tree$launched_dir/refused.json && absent $prog/refused.json &&
  absent $prog/installer-service.previous && absent $prog/launcher.lock"
check "the upgrade does not take back the service's newer update" runs 'installer-service v99.0.0'
check "dpkg --verify clean after the upgrade" verified
check "unit still enabled after the upgrade" enabled

echo "== back to the older version"
mapfile -t debs < <(debs_in pkgs)
apt_in_tree install -y --allow-downgrades --no-install-recommends "${debs[@]}"
check "back at the older version" bash -c "! chroot $tree dpkg-query -W -f='\${Version}' installer-service | grep -q '+upgrade1$'"
check "state and the service's update kept by the downgrade" test "$before" = "$(state_sum)"
check "the service's newer update still runs" runs 'installer-service v99.0.0'
check "dpkg --verify clean after the downgrade" verified
# An update of the service older than the packaged program gives way to it.
self_update v0.0.1
check "the packaged program replaces an older update" takes_packaged

echo "== a reinstall over what a launcher of an older package left"
# That launcher ran the program in the package's directory, swapped its
# update in there and kept its records beside it; its own directory is new.
rm -rf "${tree:?}$launched_dir"
printf '#!/bin/sh\necho "installer-service v99.0.0"\n' >"$tree$prog/installer-service"
echo '{"version":"v98.0.0"}' >"$tree$prog/failed.json"
echo 'previous program' >"$tree$prog/installer-service.previous"
apt_in_tree install -y --reinstall --no-install-recommends "./$(cd "$tree" && ls pkgs/installer-service_*.deb)"
check "the update that served is kept in the launcher's directory" runs 'installer-service v99.0.0'
check "the records moved, the rest gone" bash -c "$(declare -f absent); tree=$tree;
  grep -q v98.0.0 $tree$launched_dir/failed.json && absent $prog/failed.json && absent $prog/installer-service.previous"
check "dpkg --verify clean after the reinstall" verified
before=$(state_sum)

echo "== apt-get remove"
apt_in_tree remove -y installer-service fleet-report
check "programs removed" bash -c "$(declare -f absent); tree=$tree; absent $prog/installer-service &&
  absent /usr/libexec/installer-service-launcher && absent /lib/systemd/system/installer-service.service &&
  absent /usr/bin/fleet-report"
check "state, certificate and the launcher's directory kept by remove" test "$before" = "$(state_sum)"
check "the package's program directory gone with the package" absent $prog
check "installer-service left as config-files (rc)" test "$(status_of installer-service)" = rc
check "fleet-report fully gone (no conffiles)" test "$(status_of fleet-report)" = ""

echo "== apt-get purge"
apt_in_tree purge -y installer-service
check "state, launcher's directory and certificate purged" bash -c "$(declare -f absent); tree=$tree;
  absent /var/lib/installer-service && absent /etc/installer-service && absent $prog"
check "unit's enablement purged" absent /etc/systemd/system/multi-user.target.wants/installer-service.service
check "package unknown to dpkg after purge" test "$(status_of installer-service)" = ""
check "system user kept, as Debian keeps system users" bash -c "chroot $tree getent passwd installer-service >/dev/null"

echo "== $failures failed"
((failures == 0))
CHECKS
