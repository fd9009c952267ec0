#!/usr/bin/env bash
# The heartbeat moves the device to the node the backend names, but only to a host:port:
# with "0.0.0.0:0" or a 200,000-character text in the reply the state and device.json keep
# the enrolled node and the log says why; a good endpoint is taken. The service runs against
# the test backend in a namespace of its own with loopback only, and is started anew for
# each reply, since its first heartbeat goes out as it starts.
set -euo pipefail
source "${POMU_SOURCE:-.}/testbed/lib.sh"
tb_init

tb_need_service
PY=/usr/bin/python3

ns=$(tb_ns hb)
state=$TB_DIR/backend
tb_bg "$ns" "$TB_DIR/backend.log" $PY "$SRC/testbed/backend/backend.py" \
  --state-dir "$state" --auto-approve --relay-endpoint 10.99.0.1:51820
tb_wait test -f "$state/ready.json" || tb_fail "the test backend did not start"
base=$($PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["base"])' "$state/ready.json")
control() {  # control PATH FILE: posts the JSON in FILE
  tb_in "$ns" curl -sS --fail --cacert "$state/ca.pem" -d "@$2" "$base$1" >/dev/null
}
cat >"$TB_DIR/settings.json" <<JSON
{"api":"$base","backendDomain":"pomu.test","dohEndpoints":["$base/dns-query"],
 "updateManifest":"$base/version.json","updateOrigin":"$base/",
 "driverSources":["$base/driver/a.deb"],"caFile":"$state/ca.pem"}
JSON

mkdir -p "$TB_DIR/run" "$TB_DIR/data"
svc_env=(env POMU_SETTINGS="$TB_DIR/settings.json" POMU_RUN_DIR="$TB_DIR/run"
  ProgramData="$TB_DIR/data" POMU_LOG=info)
ctl() { tb_in "$ns" env POMU_RUN_DIR="$TB_DIR/run" "$BIN" ctl "$1"; }
start_service() {  # start_service NAME
  service_log=$TB_DIR/service-$1.log
  tb_bg "$ns" "$service_log" "${svc_env[@]}" "$BIN" console 300
  service_pid=$TB_LAST_PID
  tb_wait ctl '{"cmd":"state"}' || tb_fail "the service did not answer"
}
# A background job of a script ignores SIGINT; the console ends on SIGTERM.
stop_service() { kill -TERM "$service_pid"; wait "$service_pid" 2>/dev/null || true; }
node() { ctl '{"cmd":"state"}' | $PY -c 'import json,sys; print(json.load(sys.stdin)["state"]["device"]["node"])'; }
stored_node() { $PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["endpoint"])' "$TB_DIR/data/Pomu/device.json"; }
heartbeat_reply() {  # heartbeat_reply PYTHON-EXPRESSION: the endpoint the next heartbeats answer
  $PY -c 'import json,sys; print(json.dumps({"heartbeat":{"endpoint":eval(sys.argv[1])}}))' "$1" \
    >"$TB_DIR/config.json"
  control /control/config "$TB_DIR/config.json"
}

start_service enrol
[[ $(ctl '{"cmd":"signup","email":"player@pomu.test","password":"password1"}') == *'"kind": "ok"'* ]] ||
  tb_fail "signup failed"
out=$(ctl '{"cmd":"login","email":"player@pomu.test","password":"password1","name":"desk"}')
[[ $out == *'"kind": "ok"'* ]] || tb_fail "login failed: $out"
[[ $(node) == 10.99.0.1:51820 ]] || tb_fail "enrolled node: $(node)"
stop_service

for endpoint in '"0.0.0.0:0"' '"x" * 200000'; do
  heartbeat_reply "$endpoint"
  start_service "bad-${endpoint:1:1}"
  tb_wait grep -q 'heartbeat: ignored the node endpoint' "$service_log" ||
    tb_fail "no warning for $endpoint: the state shows $(node | head -c 200)"
  [[ $(node) == 10.99.0.1:51820 ]] || tb_fail "the state shows $(node | head -c 200)"
  [[ $(stored_node) == 10.99.0.1:51820 ]] || tb_fail "device.json holds $(stored_node | head -c 200)"
  [[ $(wc -c <"$service_log") -lt 10000 ]] || tb_fail "the log took the whole text"
  stop_service
done

# A good endpoint is taken, in the state and in device.json.
heartbeat_reply '"10.99.0.2:51820"'
start_service good
moved() { [[ $(node) == 10.99.0.2:51820 ]]; }
tb_wait moved || tb_fail "the node did not move: $(node)"
[[ $(stored_node) == 10.99.0.2:51820 ]] || tb_fail "device.json holds $(stored_node)"
grep -q 'heartbeat: ignored' "$service_log" && tb_fail "a good endpoint was refused"
stop_service
tb_log "PASS: the heartbeat keeps the node unless it names a host and port"
