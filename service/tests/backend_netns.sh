#!/usr/bin/env bash
# The service in console mode against the test backend, as a user drives it with `ctl`:
# signup, login (pending, then approved), the device in the state, the driver installed from
# the backend's copy of the project's package (dpkg into a scratch root), forget with its leave
# notice, and the update notice from the manifest — each seen in the backend's request
# record. Everything runs in a namespace of its
# own with loopback only.
set -euo pipefail
source "${POMU_SOURCE:-.}/testbed/lib.sh"
tb_init

tb_need_service package

ns=$(tb_ns svc)
state=$TB_DIR/backend
tb_bg "$ns" "$TB_DIR/backend.log" /usr/bin/python3 "$SRC/testbed/backend/backend.py" \
  --state-dir "$state" --driver-package "$PACKAGE" --relay-endpoint 10.99.0.1:51820
tb_wait test -f "$state/ready.json" || tb_fail "the test backend did not start"
base=$(/usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$state/ready.json")

control() {  # control PATH [JSON]
  tb_in "$ns" curl -sS --fail --cacert "$state/ca.pem" -d "${2:-{\}}" "$base$1"
}
sha=$(control /control/status | /usr/bin/python3 -c 'import json,sys; print(json.load(sys.stdin)["packageSha256"])')

cat >"$TB_DIR/settings.json" <<JSON
{
  "api": "$base",
  "backendDomain": "pomu.test",
  "dohEndpoints": ["$base/dns-query"],
  "updateManifest": "$base/version.json",
  "updateOrigin": "$base/",
  "driverSources": ["$base/driver/a.deb", "$base/driver/b.deb"],
  "driverSha256": "$sha",
  "driverInstaller": "$SRC/testbed/backend/dpkg-scratch-root",
  "caFile": "$state/ca.pem"
}
JSON
# A settings file the service cannot trust stops it at start with the file and key named.
echo '{"api":"http://127.0.0.1:9"}' >"$TB_DIR/bad-settings.json"
if out=$(POMU_SETTINGS=$TB_DIR/bad-settings.json POMU_RUN_DIR=$TB_DIR/bad-run "$BIN" console 1 2>&1); then
  tb_fail "the service started with a plain-http backend address"
fi
expect() {  # expect TEXT OUTPUT...
  local want=$1; shift
  [[ "$*" == *"$want"* ]] || tb_fail "expected '$want' in: $*"
}
expect "bad-settings.json" "$out"
expect '"api"' "$out"
expect '"http://127.0.0.1:9" is not an https address' "$out"

mkdir -p "$TB_DIR/run" "$TB_DIR/data"
export POMU_RUN_DIR=$TB_DIR/run
svc_env=(env POMU_SETTINGS="$TB_DIR/settings.json" POMU_RUN_DIR="$TB_DIR/run"
  ProgramData="$TB_DIR/data" POMU_DPKG_ROOT="$TB_DIR/root" POMU_FILTER_BACKEND=nfqueue
  POMU_FILTER_REGISTRATION="$TB_DIR/root/etc/pomu/filter-driver.conf" POMU_LOG=info)
# An update is on offer before the service starts; its first round checks for it.
control /control/config "{\"manifest\":{\"version\":\"0.2.0\",\"url\":\"$base/pomu-0.2.0.deb\"}}" >/dev/null
tb_bg "$ns" "$TB_DIR/service.log" "${svc_env[@]}" "$BIN" console 900
tb_wait tb_in "$ns" "$BIN" ctl '{"cmd":"state"}' || tb_fail "the service did not answer"

ctl() { tb_in "$ns" "$BIN" ctl "$1"; }

updated() { ctl '{"cmd":"state"}' | grep -q '"url": "'"$base"'/pomu-0.2.0.deb"'; }
tb_wait updated || tb_fail "no update notice: $(ctl '{"cmd":"state"}')"

# The driver is not installed yet: no registration, no version.
out=$(ctl '{"cmd":"state"}')
expect '"installed": false' "$out"

out=$(ctl '{"cmd":"signup","email":"player@pomu.test","password":"password1"}')
expect '"kind": "ok"' "$out"
out=$(ctl '{"cmd":"login","email":"player@pomu.test","password":"password1","name":"desk"}')
expect '"kind": "pending"' "$out"
control /control/approve '{"email":"player@pomu.test"}' >/dev/null
out=$(ctl '{"cmd":"login","email":"player@pomu.test","password":"password1","name":"desk"}')
expect '"kind": "ok"' "$out"
out=$(ctl '{"cmd":"state"}')
expect '"email": "player@pomu.test"' "$out"
expect '"node": "10.99.0.1:51820"' "$out"

out=$(ctl '{"cmd":"installDriver"}')
expect '"kind": "ok"' "$out"
installed() { ctl '{"cmd":"state"}' | grep -q '"version": "3.6.2"'; }
TB_PATIENCE=120 tb_wait installed || tb_fail "the driver did not show as installed: $(ctl '{"cmd":"state"}')"
[[ -f $TB_DIR/root/etc/pomu/filter-driver.conf ]] || tb_fail "the package was not installed"
POMU_DPKG_ROOT=$TB_DIR/root dpkg-query --admindir="$TB_DIR/root/var/lib/dpkg" -W pomu-filter-driver |
  grep -q '3.6.2' || tb_fail "dpkg does not know the package"

out=$(ctl '{"cmd":"forget"}')
expect '"kind": "ok"' "$out"
tb_wait sh -c "grep -q '\"/api/leave\"' '$state/requests.jsonl'" || tb_fail "no leave notice"

# The backend saw it all, in order, with the token and password kept out of the record.
/usr/bin/python3 - "$state/requests.jsonl" <<'PY' || tb_fail "request record: see above"
import json, sys
requests = [json.loads(line) for line in open(sys.argv[1], encoding="utf-8")]
paths = [r["path"] for r in requests if r["path"] != "/api/heartbeat" and r["path"] != "/api/catalog"
         and r["path"] != "/version.json"]
want = ["/api/signup", "/api/login", "/api/login", "/driver/a.deb", "/api/leave"]
print("requests:", paths)
assert paths == want, paths
leave = [r for r in requests if r["path"] == "/api/leave"][0]
assert leave["headers"]["Authorization"] == "Bearer <token>", leave["headers"]
assert leave["body"] == "{}", leave["body"]
login = [r for r in requests if r["path"] == "/api/login"][0]
assert '"password":"<password>"' in login["body"], login["body"]
PY
grep -q password1 "$TB_DIR/service.log" && tb_fail "the password reached the service log"
tb_log "PASS: signup, approval, driver installation and leave notice through the service"
