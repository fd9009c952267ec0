#!/usr/bin/env bash
# The testbed of the tunnel benchmarks (source after testbed/lib.sh and tb_init): our engine
# and a plain wireguard-go client side by side in one pc, to one wireguard-go relay in front
# of a game server, with a direct path beside them.
#
#   pc ──veth 10.99.0.2── relay (10.99.0.1, wireguard-go 10.8.3.1/24) ──veth── game (198.51.100.10)
#      ──veth 10.98.0.2── relay (10.98.0.1)
# The engine diverts the first link (its route to the relay) and tunnels as 10.8.3.17; the
# direct path (source 10.98.0.2) and the wireguard-go client (tunnel address 10.8.5.2) use
# the second, which nothing diverts.
#
#   tt_world                      the namespaces, links and the relay: sets pc relay game WG_IF
#   tt_engine NS BIN NAME ADDRESS ENDPOINT KEYNAME
#                                 an engine-run in NS whose game is MapleStory.exe, tunnelling
#                                 as ADDRESS to the relay at ENDPOINT with key KEYNAME; waits
#                                 until it is connected (3 tries); sets ENGINE_PID
#   tt_wg_client [BIN SUFFIX ADDRESS ENDPOINT TABLE KEYNAME]
#                                 the wireguard-go client in pc; sources bound to 10.8.5.2 use it.
#                                 Another one: program BIN, interface ${TB_ID}SUFFIX, tunnel
#                                 ADDRESS (the relay must know KEYNAME's key with it), the relay
#                                 at ENDPOINT, routing table TABLE; sets TT_CLIENT_PID
#   tt_own_session FLAG "$0" "$@" (before tb_init) runs the script again in a session of its
#                                 own unless the variable FLAG is set, and exits with it
#   tt_boost PID...               the script's session's scheduling group to nice -10 (where the
#                                 kernel groups sessions) and every thread of PIDs to nice -10
#   tt_sched_record FILE [CMD...]  in the background, perf records every processor's scheduler
#                                 events (switches, wake-ups, migrations) on the monotonic clock
#                                 into FILE, while CMD runs or until interrupted; sets TT_PERF_PID
#   tt_sched_text FILE OUT        the recorded events as text (bench/rtt_stages.py and
#                                 bench/cpu_stalls.py read it)
#
# The testbed's own programs (relay, servers, pinger, load tools), shared by every path, run
# boosted so that a shared machine's load shows less in all paths; the clients compared (the
# engines, the wireguard-go client) each run in a session of their own at the usual
# priority, as a service and a daemon do.

tt_own_session() {
  local flag=$1 session; shift
  [[ -z ${!flag:-} ]] || return 0
  export "$flag"=1
  setsid bash "$@" &
  session=$!
  trap 'kill -TERM "$session" 2>/dev/null; wait "$session"; exit 130' INT TERM
  wait "$session"
  exit $?
}

tt_boost() {
  local pid task
  if [[ -w /proc/$$/autogroup ]]; then echo -10 >/proc/$$/autogroup; fi
  for pid in "$@"; do
    for task in /proc/"$pid"/task/*; do renice -n -10 -p "${task##*/}" >/dev/null || true; done
  done
}

tt_sched_record() {
  local file=$1; shift
  command -v perf >/dev/null || tb_fail "tracing the scheduler needs perf (Debian's linux-perf)"
  perf record -q -a -k mono -o "$file" -e sched:sched_switch -e sched:sched_waking \
    -e sched:sched_wakeup -e sched:sched_migrate_task ${1:+--} "$@" >/dev/null 2>&1 &
  TT_PERF_PID=$!
  TB_PIDS+=("$TT_PERF_PID"); tb_track "$TT_PERF_PID"
  sleep 1  # perf is recording
}

tt_sched_text() {
  perf script -i "$1" -F comm,pid,tid,cpu,time,event,trace >"$2" 2>/dev/null || true
}

tt_world() {
  pc=$(tb_ns pc); relay=$(tb_ns relay); game=$(tb_ns game)
  tb_in "$pc" sysctl -qw net.ipv4.conf.all.rp_filter=0 net.ipv4.conf.default.rp_filter=0
  tb_link "$pc" 10.99.0.2/24 "$relay" 10.99.0.1/24 >/dev/null
  tb_link "$pc" 10.98.0.2/24 "$relay" 10.98.0.1/24 >/dev/null
  tb_link "$relay" 198.51.100.1/24 "$game" 198.51.100.10/24 >/dev/null
  tb_in "$pc" ip route add default via 10.99.0.1
  tb_in "$pc" ip rule add from 10.98.0.2 table 100
  tb_in "$pc" ip route add default via 10.98.0.1 table 100
  tb_in "$game" ip route add default via 198.51.100.1
  tb_forward "$relay"
  tb_keypair node; tb_keypair device; tb_keypair plain
  WG_IF="${TB_ID}wg"
  tb_wg_relay "$relay" "$WG_IF" node 51820 10.8.3.1/24 "$(cat "$TB_DIR/device.pub")" 10.8.3.17/32
  tb_in "$relay" wg set "$WG_IF" peer "$(cat "$TB_DIR/plain.pub")" allowed-ips 10.8.5.2/32
  tb_in "$relay" ip route add 10.8.5.2/32 dev "$WG_IF"
  tb_wait tb_in "$pc" ping -c1 -W1 10.99.0.1 || tb_fail "pc's first link is down"
  tb_wait tb_in "$pc" ping -c1 -W1 -I 10.98.0.2 198.51.100.10 || tb_fail "the direct path is down"
}

# tt_machine: a line that says which machine the figures come from, and how busy it is.
tt_machine() {
  echo "machine: $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo), $(grep -c '^processor' /proc/cpuinfo) cores," \
    "kernel $(uname -r), load $(cut -d' ' -f1-3 /proc/loadavg)"
}

# tt_baseline_bin: BASE_BIN, the engine-run of the build POMU_BASELINE_BUILD names (an older
# commit's), empty without one.
tt_baseline_bin() {
  BASE_BIN=
  [[ -n ${POMU_BASELINE_BUILD:-} ]] || return 0
  BASE_BIN=$(cd "$POMU_BASELINE_BUILD" && pwd)/bin/engine-run
  [[ -x $BASE_BIN ]] || tb_fail "no engine-run in POMU_BASELINE_BUILD ($BASE_BIN)"
}

tt_engine() {
  local ns=$1 bin=$2 name=$3 address=$4 endpoint=$5 key=$6 try
  cat >"$TB_DIR/$name.json" <<JSON
{"gameId":"maple","match":{"processes":["MapleStory.exe"],"paths":[]},"primary":["MapleStory.exe"],
 "tunnel":{"privateKey":"$(cat "$TB_DIR/$key.key")","serverPublicKey":"$(cat "$TB_DIR/node.pub")",
   "presharedKey":null,"address":"$address","mtu":1420,"endpoint":"$endpoint","dns":null,
   "keepalive":null},"observeOnly":false,"logFlows":false,"linkAssist":false,"startedMs":null}
JSON
  for try in 1 2 3; do
    setsid ip netns exec "$ns" env POMU_FILTER_BACKEND=nfqueue POMU_LOG=warn "$bin" --config "$TB_DIR/$name.json" \
      >"$TB_DIR/$name.status.jsonl" 2>"$TB_DIR/$name.log" &
    ENGINE_PID=$!
    TB_PIDS+=("$ENGINE_PID")
    tb_track "$ENGINE_PID"
    tb_wait grep -q '"state":"connected"' "$TB_DIR/$name.status.jsonl" && return 0
    tb_log "$name did not connect (try $try)"
    kill -INT "$ENGINE_PID" 2>/dev/null; wait "$ENGINE_PID" || true
  done
  tb_fail "$name did not connect: $(tail -3 "$TB_DIR/$name.log")"
}

# tt_wg_client [BIN [NAME ADDRESS ENDPOINT TABLE KEY]]: a plain wireguard-go client in pc to
# the relay (Debian's on the second link by default).
tt_wg_client() {
  local bin=${1:-wireguard-go} client="${TB_ID}${2:-wc}" address=${3:-10.8.5.2}
  local endpoint=${4:-10.98.0.1:51820} table=${5:-101} key=${6:-plain}
  WG_PROCESS_FOREGROUND=1 LOG_LEVEL=error tb_bg "$pc" "$TB_DIR/client-$client.log" setsid "$bin" -f "$client"
  TT_CLIENT_PID=$TB_LAST_PID
  tb_wait test -S "/var/run/wireguard/$client.sock" || tb_fail "wireguard-go client did not start ($bin)"
  tb_in "$pc" wg set "$client" private-key "$TB_DIR/$key.key" peer "$(cat "$TB_DIR/node.pub")" \
    endpoint "$endpoint" allowed-ips 198.51.100.10/32
  tb_in "$pc" ip addr add "$address/32" dev "$client"
  tb_in "$pc" ip link set "$client" mtu 1420 up
  tb_in "$pc" ip rule add from "$address" table "$table"
  tb_in "$pc" ip route add 198.51.100.10/32 dev "$client" table "$table"
  tb_wait tb_in "$pc" ping -c1 -W1 -I "$address" 198.51.100.10 || tb_fail "wireguard-go path is down ($bin)"
}

# tt_current_wg_client BIN: the current wireguard-go as another plain client in pc, on a link
# of its own to the relay (10.96.0.0/24, tunnel address 10.8.6.2, routing table 102).
tt_current_wg_client() {
  tb_link "$pc" 10.96.0.2/24 "$relay" 10.96.0.1/24 >/dev/null
  tb_keypair current
  tb_in "$relay" wg set "$WG_IF" peer "$(cat "$TB_DIR/current.pub")" allowed-ips 10.8.6.2/32
  tb_in "$relay" ip route add 10.8.6.2/32 dev "$WG_IF"
  tt_wg_client "$1" wn 10.8.6.2 10.96.0.1:51820 102 current
}
