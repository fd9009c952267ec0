#!/usr/bin/env bash
# The driver install is all or nothing, through the service over its socket with the test
# backend's copy of the real package, installed with dpkg into a scratch root whose database
# lacks the package's dependency (an empty status, as a machine without kmod):
#  - a package unpacked by hand but left unconfigured registers no device, and even with a
#    registration file beside it the state shows no driver;
#  - installDriver then fails with the installer's code, its words in the log, and leaves
#    nothing of the package behind; once the dependencies are there, installDriver is asked
#    again and succeeds;
#  - while another program holds dpkg's lock, the install waits and succeeds once it is let go;
#  - the journal a killed dpkg leaves (status file unchanged) makes the installed package no
#    driver until it is gone.
set -euo pipefail
source "${POMU_SOURCE:-.}/testbed/lib.sh"
tb_init

tb_need_service package
INSTALLER=$SRC/testbed/backend/dpkg-scratch-root

ns=$(tb_ns drv)
state=$TB_DIR/backend
tb_bg "$ns" "$TB_DIR/backend.log" /usr/bin/python3 "$SRC/testbed/backend/backend.py" \
  --state-dir "$state" --driver-package "$PACKAGE" --relay-endpoint 10.99.0.1:51820
tb_wait test -f "$state/ready.json" || tb_fail "the test backend did not start"
base=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$state/ready.json")
sha=$(sha256sum "$PACKAGE" | cut -d' ' -f1)

cat >"$TB_DIR/settings.json" <<JSON
{
  "api": "$base",
  "backendDomain": "pomu.test",
  "dohEndpoints": ["$base/dns-query"],
  "updateManifest": "$base/version.json",
  "updateOrigin": "$base/",
  "driverSources": ["$base/driver/a.deb"],
  "driverSha256": "$sha",
  "driverInstaller": "$INSTALLER",
  "caFile": "$state/ca.pem"
}
JSON

# The scratch root's database knows no package at all.
root=$TB_DIR/root
admin=$root/var/lib/dpkg
registration=$root/etc/pomu/filter-driver.conf
mkdir -p "$admin/info" "$admin/updates"
: >"$admin/status"
: >"$admin/available"
export POMU_DPKG_ROOT=$root
package_status() { dpkg-query --admindir="$admin" -W -f='${Status}' pomu-filter-driver 2>/dev/null || true; }

# By hand, as a user might: dpkg unpacks the package and leaves it unconfigured.
if "$INSTALLER" -i "$PACKAGE" >"$TB_DIR/by-hand.log" 2>&1; then
  tb_fail "dpkg configured the package without its dependencies"
fi
[[ $(package_status) == "install ok unpacked" ]] || tb_fail "not left unpacked: $(package_status)"
[[ -e $registration ]] && tb_fail "an unconfigured package registered the device"
# Even a registration of the device beside it makes no driver of an unconfigured package.
mkdir -p "$(dirname "$registration")"
printf 'device=NDISRD\nversion=3.6.2\n' >"$registration"

mkdir -p "$TB_DIR/run" "$TB_DIR/data"
export POMU_RUN_DIR=$TB_DIR/run
tb_bg "$ns" "$TB_DIR/service.log" env POMU_SETTINGS="$TB_DIR/settings.json" \
  ProgramData="$TB_DIR/data" POMU_FILTER_BACKEND=nfqueue POMU_FILTER_REGISTRATION="$registration" \
  POMU_LOG=info "$BIN" console 300
tb_wait tb_in "$ns" "$BIN" ctl '{"cmd":"state"}' || tb_fail "the service did not answer"

ctl() { tb_in "$ns" "$BIN" ctl "$1"; }
# state_field KEY...: one field of the state as JSON (keys of nested objects in turn).
state_field() {
  ctl '{"cmd":"state"}' | /usr/bin/python3 -c '
import json, sys
value = json.load(sys.stdin)
for key in sys.argv[1:]:
    value = value[key]
print(json.dumps(value, ensure_ascii=False))' "$@"
}
expect_field() {  # expect_field WANT KEY...
  local want=$1 got; shift
  got=$(state_field "$@")
  [[ $got == "$want" ]] || tb_fail "state $*: expected $want, got $got"
}
field_is() { [[ $(state_field "${@:2}") == "$1" ]]; }
# driverInstalling is true from the request's answer until the install has ended.
install_ended() { tb_wait 120 field_is false state driverInstalling; }
downloads() { grep -c '"/driver/a.deb"' "$state/requests.jsonl" || true; }

expect_field false state driver installed
expect_field 'null' state driver version

# The service's install meets the missing dependency: the installer's code for the player, its
# words in the log, and no package left in the database.
out=$(ctl '{"cmd":"installDriver"}')
[[ $out == *'"kind": "ok"'* ]] || tb_fail "installDriver: $out"
install_ended || tb_fail "the install did not end"
expect_field '"설치하지 못했어요.\n설치 프로그램이 오류로 끝났어요. (1)"' state lastError
expect_field false state driver installed
[[ -z $(package_status) || $(package_status) == *" not-installed" ]] ||
  tb_fail "the unconfigured package stayed: $(package_status)"
[[ -e $registration ]] && tb_fail "the registration outlived the package"
grep -q "driver install failed: 설치 프로그램이 오류로 끝났어요. (1)" "$TB_DIR/service.log" ||
  tb_fail "no error line in the log: $(tail -n 20 "$TB_DIR/service.log")"
grep -q "dependency problems" "$TB_DIR/service.log" || tb_fail "the installer's words are not in the log"
[[ $(downloads) == 1 ]] || tb_fail "expected one download, saw $(downloads)"

# The dependencies arrive (as the machine's own package manager would put them there); the
# player asks again and the package is downloaded and installed afresh.
for dependency in kmod; do
  printf 'Package: %s\nStatus: install ok installed\nVersion: 1\nArchitecture: all\nMaintainer: m <m@m>\nDescription: d\n\n' \
    "$dependency" >>"$admin/status"
done
out=$(ctl '{"cmd":"installDriver"}')
[[ $out == *'"kind": "ok"'* ]] || tb_fail "installDriver again: $out"
install_ended || tb_fail "the install did not end"
expect_field '"3.6.2"' state driver version
[[ $(package_status) == "install ok installed" ]] || tb_fail "dpkg: $(package_status)"
[[ -f $registration ]] || tb_fail "postinst wrote no registration"
[[ $(downloads) == 2 ]] || tb_fail "expected a second download, saw $(downloads)"

# Another program holds dpkg's lock while the player installs: the install waits for it.
"$INSTALLER" --purge pomu-filter-driver >/dev/null
[[ -e $registration ]] && tb_fail "the registration outlived the removal"
tb_bg "$ns" "$TB_DIR/lock.log" /usr/bin/python3 -c '
import fcntl, os, sys, time
admin, held, release = sys.argv[1:]
fd = os.open(os.path.join(admin, "lock-frontend"), os.O_RDWR | os.O_CREAT, 0o640)
fcntl.lockf(fd, fcntl.LOCK_EX)
open(held, "w").close()
deadline = time.monotonic() + 120
while not os.path.exists(release) and time.monotonic() < deadline:
    time.sleep(0.05)' "$admin" "$TB_DIR/lock-held" "$TB_DIR/lock-release"
locker=$TB_LAST_PID
tb_wait test -f "$TB_DIR/lock-held" || tb_fail "the lock holder did not start"
out=$(ctl '{"cmd":"installDriver"}')
[[ $out == *'"kind": "ok"'* ]] || tb_fail "installDriver under the lock: $out"
locked() { grep -q "another program holds the package database" "$TB_DIR/service.log"; }
tb_wait 120 locked || tb_fail "the installer did not meet the lock: $(tail -n 20 "$TB_DIR/service.log")"
[[ $(downloads) == 3 ]] || tb_fail "expected a third download, saw $(downloads)"
expect_field true state driverInstalling
[[ -z $(package_status) || $(package_status) == *" not-installed" ]] ||
  tb_fail "installed while the lock was held: $(package_status)"
touch "$TB_DIR/lock-release"
wait "$locker" || true
install_ended || tb_fail "the install did not end after the lock was let go"
expect_field '"3.6.2"' state driver version
[[ $(package_status) == "install ok installed" ]] || tb_fail "dpkg: $(package_status)"

# dpkg killed halfway through reinstalling the package: the status file, unchanged and long
# settled, still says installed; its journal in updates/ says half installed, and dpkg reads
# the journal over the status file until its next run folds it in. The service probes the
# driver at most every 5 s: past that it has asked dpkg once of the settled database.
touch -d '1 minute ago' "$admin/status" "$admin/updates"
sleep 6
expect_field '"3.6.2"' state driver version
dpkg-query --admindir="$admin" -s pomu-filter-driver |
  sed 's/^Status: .*/Status: install reinstreq half-installed/' >"$admin/updates/0000"
[[ $(package_status) == "install reinstreq half-installed" ]] || tb_fail "journal: $(package_status)"
tb_wait field_is false state driver installed ||
  tb_fail "a half-installed package still shows as the driver: $(state_field state driver)"
rm "$admin/updates/0000"
tb_wait field_is '"3.6.2"' state driver version ||
  tb_fail "the driver did not come back with the journal gone: $(state_field state driver)"
tb_log "PASS: an unconfigured driver package is no driver and leaves nothing; the install waits for dpkg's lock; a killed dpkg's journal counts"
