#!/usr/bin/env bash
# The Debian package on a fresh Debian 12, as an operator meets it: built with ./dev.sh package,
# installed with apt, /opt/vexa/kord_setup and /opt/vexa/starter run, the probe answered, then
# removed and purged with the registry's files left in /opt/vexa/DISK. Run it from the top of
# the source tree in a machine of its own (it installs packages and /opt/vexa); about a minute:
#   ../shared/fresh/freshcheck.sh run --timeout 30 . -- tests/fresh/deb_install.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
export DEBIAN_FRONTEND=noninteractive

fail() { echo "FAILED: $*"; exit 1; }
step() { echo; echo "=== $*"; }

step "build the package"
./dev.sh package
deb=$(ls "$PWD"/build/package/vexa-registry_*.deb)
dpkg-deb -f "$deb" Depends | grep -q 'libssl3' || fail "the package does not depend on libssl3"

step "install it"
[ ! -e /opt/vexa ] || fail "/opt/vexa is there before the package"
apt-get install -y "$deb"
[ -f /lib/systemd/system/vexaKORD.service ] || fail "no unit in /lib/systemd/system"
[ -f /etc/logrotate.d/vexakord ] || fail "no logrotate file"
[ "$(stat -c %a /opt/vexa/DISK)" = 700 ] || fail "DISK not prepared 0700 by the install"
[ -d /opt/vexa/DISK/LIST ] || fail "no LIST area after the install"
pidof vexaKORD >/dev/null && fail "the install started vexaKORD"
dpkg-query -W -f='${Conffiles}\n' vexa-registry | grep -q /opt/vexa/keyschedule.config ||
  fail "keyschedule.config is not a conffile"
/opt/vexa/BIN/vexaKORD --version

step "kord_setup, starter, the probe"
cd /opt/vexa
echo "kept" > DISK/mine
./kord_setup
out=$(./starter)
echo "$out"
pid=$(grep -o 'pid [0-9]*' <<<"$out" | grep -o '[0-9]*$') || fail "starter printed no pid"
[ "$(BIN/kord_client TEST=H00)" = "REPLY=vexaKORD&" ] || fail "the probe was not answered"
kill "$pid"
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -0 "$pid" 2>/dev/null && fail "vexaKORD still runs after the kill"
cd /

step "install it again over the prepared storage"
echo "PORT_CENTRAL=8811&" >> /opt/vexa/vexaKORD.config
apt-get install -y --reinstall -o Dpkg::Options::=--force-confold "$deb"
[ "$(cat /opt/vexa/DISK/mine)" = kept ] || fail "the reinstall touched DISK"
grep -q '^PORT_CENTRAL=8811&$' /opt/vexa/vexaKORD.config || fail "the reinstall replaced the configuration"

step "remove it"
apt-get remove -y vexa-registry
[ "$(cat /opt/vexa/DISK/mine)" = kept ] || fail "the removal touched DISK"
[ -d /opt/vexa/DISK/UID32BASE/A/A/A ] || fail "the removal touched the storage areas"
[ ! -e /opt/vexa/BIN/vexaKORD ] || fail "the programs are still there after the removal"

step "purge it"
purged=$(apt-get purge -y vexa-registry 2>&1)
echo "$purged"
grep -q "stay in /opt/vexa/DISK" <<<"$purged" || fail "the purge did not say that DISK stays"
[ "$(cat /opt/vexa/DISK/mine)" = kept ] || fail "the purge touched DISK"
[ ! -e /opt/vexa/vexaKORD.config ] || fail "the purge left the configuration"

echo
echo "package: installed, served, removed and purged; DISK kept"
