#!/usr/bin/env bash
# The world Pomu runs in for the demonstration, the system tests and the benchmarks: a PC, two
# relay nodes, a game server and the backend, each in a network namespace of this run.
#
#             a1 10.99.0.2 ── 10.99.0.1 relay  (wireguard-go 10.8.3.1/24, :51820) 198.51.100.1 ─┐
#   pc        a2 10.98.0.2 ── 10.98.0.1   │    (second uplink: the PC can move here)       game 198.51.100.10
#   (service,                        10.95.0.1                                                 │  (UDP+TCP echo :7000,
#    game)                           10.95.0.2 relay2 (wireguard-go 10.8.3.1/24, :51820) 192.0.2.1 ┘   DNS echo .53:53)
#             a3 10.96.0.2 ── 10.96.0.1 backend (HTTPS :443, DNS over HTTPS, driver package)
#
# The PC's default route goes through the relay's namespace, which also routes like an ISP
# (the second relay is reached through it, as any host on the internet): traffic that does
# not use the tunnel reaches the game server from the PC's own address 10.99.0.2. Each relay translates its tunnel's traffic to its own address toward the game
# network (198.51.100.1, 192.0.2.1), so the game server's log (one line per request: "udp|tcp
# SOURCE PORT") shows which path every request took. Nothing in the world has a route to any
# other network.
#
# Delay, jitter and loss: the kernel here has no netem, so link-impair (testbed/) holds and
# drops the packets of a netfilter queue. Two links can be impaired: "node" (PC → relay, seen
# by the node ping, loss and jitter) and "game" (game server → relay, seen by the game ping).
#
# Use from a script:
#   source testbed/lib.sh; source testbed/world.sh
#   tb_init; world_up
#   world_impair game 30 5 0
#   world_game --seconds 10            # the game program (MapleStory.exe) in pc
#   world_sources                      # what the game server saw, counted by source address
# Everything is taken down when the script exits (lib.sh), also after Ctrl-C; the leftovers of
# a run that was killed are taken down by the next run's tb_init.
#
# Standalone: `testbed/world.sh up` builds the world with the backend and a running service
# and keeps it until Ctrl-C (printing how to reach them); `testbed/world.sh down` takes down
# every world whose script is gone.

W_SRC=${POMU_SOURCE:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
W_BUILD=${POMU_BUILD:-$W_SRC/build}
W_PY=/usr/bin/python3

# Addresses (documentation ranges and private ones only).
W_PC_ADDR=10.99.0.2
W_RELAY_ADDR=10.99.0.1
W_RELAY2_ADDR=10.95.0.2
W_BACKEND_ADDR=10.96.0.1
W_GAME_ADDR=198.51.100.10
W_GAME_PORT=7000
W_GAME_DNS=198.51.100.53
W_RELAY_EXIT=198.51.100.1
W_RELAY2_EXIT=192.0.2.1
W_TUNNEL_NET=10.8.3.0/24
W_NODE_ADDR=10.8.3.1
W_WG_PORT=51820

w_if_of() { # NS ADDRESS: the interface that holds ADDRESS in NS
  ip -n "$1" -o -4 addr show | awk -v a="$2" '{split($4, p, "/"); if (p[1] == a) {print $2; exit}}'
}

# world_up: namespaces, links, routes, both relays, the game server and the link impairment.
# Needs tb_init first. Sets the W_* names below.
world_up() {
  local tool
  for tool in "$W_BUILD/bin/game-client" "$W_BUILD/bin/link-impair"; do
    [[ -x $tool ]] || tb_skip "$tool is not built"
  done
  command -v iptables >/dev/null || tb_skip "iptables is not installed"
  command -v wireguard-go >/dev/null || tb_skip "wireguard-go is not installed"

  W_PC=$(tb_ns pc); W_RELAY=$(tb_ns relay); W_RELAY2=$(tb_ns relay2)
  W_GAME=$(tb_ns game); W_BACKEND=$(tb_ns backend)
  read -r W_PC_IF W_RELAY_IF < <(tb_link "$W_PC" $W_PC_ADDR/24 "$W_RELAY" $W_RELAY_ADDR/24)
  read -r W_PC_IF2 _ < <(tb_link "$W_PC" 10.98.0.2/24 "$W_RELAY" 10.98.0.1/24)
  tb_link "$W_RELAY" 10.95.0.1/24 "$W_RELAY2" $W_RELAY2_ADDR/24 >/dev/null
  tb_link "$W_PC" 10.96.0.2/24 "$W_BACKEND" $W_BACKEND_ADDR/24 >/dev/null
  read -r W_RELAY_GAME_IF W_GAME_IF < <(tb_link "$W_RELAY" $W_RELAY_EXIT/24 "$W_GAME" $W_GAME_ADDR/24)
  read -r W_RELAY2_GAME_IF _ < <(tb_link "$W_RELAY2" $W_RELAY2_EXIT/24 "$W_GAME" 192.0.2.10/24)
  tb_in "$W_GAME" ip addr add $W_GAME_DNS/24 dev "$W_GAME_IF"
  tb_in "$W_PC" ip route add default via $W_RELAY_ADDR
  tb_in "$W_GAME" ip route add default via $W_RELAY_EXIT
  tb_in "$W_RELAY2" ip route add default via 10.95.0.1
  tb_in "$W_RELAY2" ip route add 198.51.100.0/24 via 192.0.2.10
  tb_forward "$W_RELAY"; tb_forward "$W_RELAY2"

  # Both relays are the same node (one key) at two places: a heartbeat can move a device's
  # endpoint, never the node's key it enrolled with.
  tb_keypair node
  W_WG_IF="${TB_ID}w1"; W_WG2_IF="${TB_ID}w2"
  world_relay_start "$W_RELAY" "$W_WG_IF" node "$W_RELAY_GAME_IF" $W_RELAY_EXIT
  world_relay_start "$W_RELAY2" "$W_WG2_IF" node "$W_RELAY2_GAME_IF" $W_RELAY2_EXIT
  W_NODE_PUB=$(cat "$TB_DIR/node.pub")

  W_SERVER_LOG=$TB_DIR/game-server.log
  tb_bg "$W_GAME" "$TB_DIR/game-server.out" $W_PY "$W_SRC/testbed/echo_server.py" "$W_SERVER_LOG" \
    $W_GAME_ADDR $W_GAME_PORT $W_GAME_DNS 53
  tb_wait tb_in "$W_GAME" sh -c "ss -lun | grep -q ':$W_GAME_PORT'" || tb_fail "game server did not start"

  world_impair_start node "$W_RELAY" "-t mangle -A PREROUTING -i $W_RELAY_IF"
  world_impair_start game "$W_GAME" "-t mangle -A OUTPUT -o $W_GAME_IF"

  # The game folder with the game program under the catalog's name, and the same program
  # under another name, which no game rule matches (the direct path).
  W_GAME_DIR=$TB_DIR/games/MapleStory
  mkdir -p "$W_GAME_DIR" "$TB_DIR/other"
  cp "$W_BUILD/bin/game-client" "$W_GAME_DIR/MapleStory.exe"
  cp "$W_BUILD/bin/game-client" "$TB_DIR/other/direct-client"

  # The neighbour tables learn the gateways' addresses before any diverted packet needs them.
  tb_in "$W_PC" ping -c1 -W "$TB_PATIENCE" $W_RELAY_ADDR >/dev/null
  tb_in "$W_PC" ping -c1 -W "$TB_PATIENCE" $W_RELAY2_ADDR >/dev/null
  tb_in "$W_PC" ping -c1 -W "$TB_PATIENCE" $W_BACKEND_ADDR >/dev/null
  tb_in "$W_PC" ping -c1 -W "$TB_PATIENCE" $W_GAME_ADDR >/dev/null || tb_fail "the game server is not reachable directly"
  export W_PC W_RELAY W_RELAY2 W_GAME W_BACKEND W_GAME_DIR W_SERVER_LOG W_NODE_PUB
}

# world_relay_start NS IFNAME KEYNAME EXIT_IF EXIT_ADDR: wireguard-go as a relay node with the
# node address, forwarding, and the tunnel's traffic translated to EXIT_ADDR toward the game.
world_relay_start() {
  local ns=$1 ifname=$2 key=$3 exit_if=$4 exit_addr=$5
  WG_PROCESS_FOREGROUND=1 LOG_LEVEL=${TB_WG_LOG_LEVEL:-error} \
    tb_bg "$ns" "$TB_DIR/$ifname.log" wireguard-go -f "$ifname"
  tb_wait test -S "/var/run/wireguard/$ifname.sock" || tb_fail "wireguard-go did not start ($ifname)"
  tb_in "$ns" wg set "$ifname" listen-port $W_WG_PORT private-key "$TB_DIR/$key.key"
  tb_in "$ns" ip addr add $W_NODE_ADDR/24 dev "$ifname"
  tb_in "$ns" ip link set "$ifname" up
  tb_in "$ns" iptables -t nat -A POSTROUTING -s $W_TUNNEL_NET -o "$exit_if" -j SNAT --to-source "$exit_addr"
}

# world_add_peer RELAY(1|2) PUBLIC_KEY TUNNEL_ADDRESS [PSK_BASE64]: lets a device in.
world_add_peer() {
  local ns=$W_RELAY ifname=$W_WG_IF
  [[ $1 == 2 ]] && { ns=$W_RELAY2; ifname=$W_WG2_IF; }
  local args=(set "$ifname" peer "$2" allowed-ips "$3/32")
  if [[ -n ${4:-} ]]; then
    (umask 077; printf '%s\n' "$4" >"$TB_DIR/psk.$$")
    args+=(preshared-key "$TB_DIR/psk.$$")
  fi
  tb_in "$ns" wg "${args[@]}"
  rm -f "$TB_DIR/psk.$$"
}

# world_impair_start NAME NS "IPTABLES RULE PREFIX": queues the link's packets to link-impair.
world_impair_start() {
  local name=$1 ns=$2 rule=$3
  echo "0 0 0" >"$TB_DIR/impair-$name"
  tb_bg "$ns" "$TB_DIR/impair-$name.log" "$W_BUILD/bin/link-impair" --queue 7 \
    --settings "$TB_DIR/impair-$name"
  echo "$TB_LAST_PID" >"$TB_DIR/impair-$name.pid"
  tb_wait grep -q ready "$TB_DIR/impair-$name.log" || tb_fail "link-impair did not start"
  # shellcheck disable=SC2086
  tb_in "$ns" iptables $rule -j NFQUEUE --queue-num 7 --queue-bypass
}

# world_impair node|game DELAY_MS JITTER_MS LOSS_PCT: changes a link's conditions at once.
world_impair() {
  echo "$2 $3 $4" >"$TB_DIR/impair-$1"
  kill -HUP "$(cat "$TB_DIR/impair-$1.pid")"
}

# world_game ARGS...: runs the game program in pc against the game server (ARGS are
# game-client's, after --server). Output: game-client's JSON lines.
world_game() {
  tb_in "$W_PC" "$W_GAME_DIR/MapleStory.exe" --server $W_GAME_ADDR:$W_GAME_PORT "$@"
}

# world_direct ARGS...: the same program under a name no game rule matches.
world_direct() {
  tb_in "$W_PC" "$TB_DIR/other/direct-client" --server $W_GAME_ADDR:$W_GAME_PORT "$@"
}

# world_sources [SINCE_LINE]: the game server's requests counted by source address, one
# "COUNT ADDRESS" line each, from line SINCE_LINE+1 of its log on.
world_sources() {
  tail -n +"$((${1:-0} + 1))" "$W_SERVER_LOG" | awk '{n[$2]++} END {for (a in n) print n[a], a}' | sort -rn
}

# world_log_lines: how many requests the game server has logged so far.
world_log_lines() { wc -l <"$W_SERVER_LOG"; }

# world_move_route: the PC moves to its second uplink (a network change): the default route
# and the route to the relay both go through it from now on; the PC's own address toward the
# world becomes 10.98.0.2.
world_move_route() {
  tb_in "$W_PC" ip route add $W_RELAY_ADDR/32 via 10.98.0.1 dev "$W_PC_IF2"
  tb_in "$W_PC" ip route replace default via 10.98.0.1 dev "$W_PC_IF2"
}

# --- backend ------------------------------------------------------------------------------

# Host names of the world's backend. The PC resolves the backend's own names from its hosts
# file; the relays' names only over DNS-over-HTTPS (its resolver configuration points
# nowhere), so the service's fallback resolver is what finds them.
W_DOMAIN=pomu.test
W_API_HOST=api.$W_DOMAIN
W_RELAY_NAME=relay.$W_DOMAIN
W_RELAY2_NAME=relay2.$W_DOMAIN

# world_backend_up [BACKEND OPTIONS...]: the test backend in its namespace (HTTPS on 443, its
# own CA), handing out the first relay; the PC's name resolution; the service's settings
# file ($W_SETTINGS) pointing at it. The driver package served is $W_DRIVER_PACKAGE. With
# W_DRIVER_ROOT set, the service installs it with dpkg into that scratch root (and the device
# counts as registered there) instead of into the machine.
world_backend_up() {
  local backend=$W_SRC/testbed/backend/backend.py
  [[ -f $backend ]] || tb_skip "the test backend is not there ($backend)"
  W_DRIVER_PACKAGE=${W_DRIVER_PACKAGE:-$(ls "$W_BUILD"/packages/pomu-filter-driver_*.deb 2>/dev/null | head -n1 || true)}
  [[ -f $W_DRIVER_PACKAGE ]] || tb_skip "the driver package is not built (in $W_BUILD/packages)"
  W_BACKEND_DIR=$TB_DIR/backend
  mkdir -p "$W_BACKEND_DIR"
  tb_bg "$W_BACKEND" "$TB_DIR/backend.log" $W_PY "$backend" --listen $W_BACKEND_ADDR --port 443 \
    --state-dir "$W_BACKEND_DIR" --name $W_API_HOST --name download.$W_DOMAIN \
    --relay-public-key "$W_NODE_PUB" --relay-endpoint $W_RELAY_NAME:$W_WG_PORT \
    --address-pool $W_TUNNEL_NET --dns $W_GAME_DNS --mtu 1420 --keepalive 25 \
    --driver-package "$W_DRIVER_PACKAGE" "$@"
  tb_wait test -s "$W_BACKEND_DIR/ready.json" || { cat "$TB_DIR/backend.log" >&2; tb_fail "the backend did not start"; }
  W_BACKEND_CA=$W_BACKEND_DIR/ca.pem
  W_REQUESTS=$W_BACKEND_DIR/requests.jsonl
  # Heartbeats name this backend as it is configured, not by its address.
  world_backend_control config "{\"heartbeat\":{\"api\":\"https://$W_API_HOST\"},\"doh\":{\"$W_RELAY_NAME\":[{\"type\":1,\"data\":\"$W_RELAY_ADDR\"}],
    \"$W_RELAY2_NAME\":[{\"type\":1,\"data\":\"$W_RELAY2_ADDR\"}]}}" >/dev/null

  mkdir -p "/etc/netns/$W_PC"
  printf '127.0.0.1 localhost\n%s %s download.%s\n' $W_BACKEND_ADDR $W_API_HOST $W_DOMAIN \
    >"/etc/netns/$W_PC/hosts"
  printf 'nameserver 127.0.0.1\noptions timeout:1 attempts:1\n' >"/etc/netns/$W_PC/resolv.conf"

  local package sha installer=
  package=$(basename "$W_DRIVER_PACKAGE")
  if [[ -n ${W_DRIVER_ROOT:-} ]]; then
    installer=",\"driverInstaller\":\"$W_SRC/testbed/backend/dpkg-scratch-root\""
  fi
  sha=$(sha256sum "$W_DRIVER_PACKAGE" | cut -d' ' -f1)
  W_SETTINGS=$TB_DIR/settings.json
  cat >"$W_SETTINGS" <<JSON
{"api":"https://$W_API_HOST","backendDomain":"$W_DOMAIN",
 "dohEndpoints":["https://$W_BACKEND_ADDR/dns-query","https://$W_BACKEND_ADDR/dns-query/second"],
 "updateManifest":"https://$W_API_HOST/version.json","updateOrigin":"https://$W_API_HOST/",
 "driverSources":["https://download.$W_DOMAIN/driver/$package","https://$W_API_HOST/driver/$package"],
 "driverSha256":"$sha","caFile":"$W_BACKEND_CA"$installer}
JSON
  export W_SETTINGS W_REQUESTS W_BACKEND_CA
}

# world_backend_control NAME [JSON]: one control call (GET without JSON, else POST);
# prints the reply.
world_backend_control() {
  local args=(-sS --fail-with-body --max-time 10 --cacert "$W_BACKEND_CA"
              --resolve "$W_API_HOST:443:$W_BACKEND_ADDR")
  [[ $# -gt 1 ]] && args+=(-X POST -H 'Content-Type: application/json' --data "$2")
  tb_in "$W_PC" curl "${args[@]}" "https://$W_API_HOST/control/$1"
}

# world_requests PATH: the backend's record of requests to PATH, one JSON line each.
world_requests() {
  $W_PY -c 'import json, sys
for line in open(sys.argv[1]):
    r = json.loads(line)
    if r["path"] == sys.argv[2]: print(line.strip())' "$W_REQUESTS" "$1"
}

# world_enrol_relays: lets every device the backend approved into both relays (their public
# keys, addresses and preshared keys as the backend handed them out), as the backend's
# deployment would.
world_enrol_relays() {
  local key address psk
  while read -r key address psk; do
    world_add_peer 1 "$key" "$address" "$psk"
    world_add_peer 2 "$key" "$address" "$psk"
  done < <(world_backend_control devices | $W_PY -c 'import json, sys
for d in json.load(sys.stdin):
    if d["status"] == "approved" and d.get("presharedKey"):
        print(d["publicKey"], d["address"].split("/")[0], d["presharedKey"])')
}

# --- the service ---------------------------------------------------------------------------

# world_service_start: `pomu_service run` in pc under the world's own notify socket, with its
# socket, data folder and settings file in this run's folder; waits for READY=1.
world_service_start() {
  W_SVC=$TB_DIR/service
  W_RUN_DIR=$W_SVC/run
  mkdir -p "$W_RUN_DIR" "$W_SVC/data"
  if [[ -z ${W_NOTIFY:-} ]]; then
    W_NOTIFY=$W_SVC/notify.sock
    tb_bg "$W_PC" "$W_SVC/notify.log" $W_PY "$W_SRC/testbed/notify_socket.py" "$W_NOTIFY"
    tb_wait grep -q listening "$W_SVC/notify.log" || tb_fail "notify socket did not open"
  fi
  local ready_before
  ready_before=$(grep -c '^READY=1' "$W_SVC/notify.log" || true)
  local driver_env=()
  if [[ -n ${W_DRIVER_ROOT:-} ]]; then
    driver_env=(POMU_DPKG_ROOT="$W_DRIVER_ROOT"
                POMU_FILTER_REGISTRATION="$W_DRIVER_ROOT/etc/pomu/filter-driver.conf")
  fi
  tb_bg "$W_PC" "$W_SVC/stderr.log" env NOTIFY_SOCKET="$W_NOTIFY" POMU_RUN_DIR="$W_RUN_DIR" \
    ProgramData="$W_SVC/data" POMU_SETTINGS="${W_SETTINGS:-}" POMU_LOG="${W_LOG_FILTER:-info}" \
    "${driver_env[@]}" "$W_BUILD/bin/pomu_service" run
  W_SERVICE_PID=$TB_LAST_PID
  tb_wait sh -c "[ \$(grep -c '^READY=1' '$W_SVC/notify.log') -gt $ready_before ]" ||
    { world_service_log >&2; tb_fail "the service did not report ready"; }
  tb_wait test -S "$W_RUN_DIR/pomu-service" || tb_fail "the service's socket did not appear"
  export W_RUN_DIR
}

# world_service_stop: the service manager's stop (SIGTERM); waits for the process to end.
world_service_stop() {
  kill -TERM "$W_SERVICE_PID" 2>/dev/null || true
  tb_wait tb_gone "$W_SERVICE_PID" || tb_fail "the service did not stop within $TB_PATIENCE s"
  wait "$W_SERVICE_PID" 2>/dev/null || true
}

# world_service_crash: SIGKILL, as a crash would end it.
world_service_crash() {
  kill -KILL "$W_SERVICE_PID"
  wait "$W_SERVICE_PID" 2>/dev/null || true
}

# world_service_log: the service's log (service.log in its data folder) and standard error.
world_service_log() {
  cat "$W_SVC/data/Pomu/service.log" "$W_SVC/stderr.log" 2>/dev/null || true
}

# world_ctl JSON: one request over the service's socket, as the desktop client sends it;
# prints the reply line.
world_ctl() {
  tb_in "$W_PC" env POMU_RUN_DIR="$W_RUN_DIR" "$W_BUILD/bin/pomu_service" ctl "$1"
}

# world_field PATH: reads a dotted field from the reply on standard input ("null" if absent).
world_field() { $W_PY "$W_SRC/testbed/state_line.py" field "$1"; }

# world_state PATH: the field at PATH of a fresh state reply, e.g. state.session.state.
world_state() { world_ctl '{"cmd":"state"}' | world_field "$1"; }

# world_wait_state SECONDS PATH VALUE: until the state's field equals VALUE (JSON text), for
# SECONDS or TB_PATIENCE, whichever is longer (SECONDS for what takes long by design).
world_wait_state() {
  local seconds=$1 path=$2 value=$3
  local until=$((SECONDS + (seconds > TB_PATIENCE ? seconds : TB_PATIENCE)))
  while ((SECONDS < until)); do
    [[ $(world_state "$path" 2>/dev/null) == "$value" ]] && return 0
    sleep 0.2
  done
  [[ $(world_state "$path" 2>/dev/null) == "$value" ]]
}

# world_redact TEXT: the text with any password's value hidden, fit for a log or the screen.
world_redact() { sed 's/"password":"[^"]*"/"password":"********"/' <<<"$1"; }

# world_expect REPLY_KIND JSON: sends a request and fails unless the reply has that kind.
# Prints the reply as one compact line.
world_expect() {
  local reply
  reply=$(world_ctl "$2") || tb_fail "ctl $(world_redact "$2") failed: $reply"
  reply=$($W_PY -c 'import json, sys; print(json.dumps(json.load(sys.stdin), ensure_ascii=False, separators=(",", ":")))' <<<"$reply")
  [[ $(world_field kind <<<"$reply") == "\"$1\"" ]] ||
    { world_service_log | tail -n 20 >&2; tb_fail "$(world_redact "$2") answered $reply"; }
  printf '%s\n' "$reply"
}

# world_enrol EMAIL PASSWORD: the service signs up and logs in as the client would; the
# backend first holds the device as pending, then approves it; the relays let it in.
world_enrol() {
  local email=$1 password=$2
  world_expect ok "{\"cmd\":\"signup\",\"email\":\"$email\",\"password\":\"$password\"}" >/dev/null
  world_expect pending "{\"cmd\":\"login\",\"email\":\"$email\",\"password\":\"$password\",\"name\":\"world-pc\"}" >/dev/null
  world_backend_control approve "{\"email\":\"$email\"}" >/dev/null
  world_expect ok "{\"cmd\":\"login\",\"email\":\"$email\",\"password\":\"$password\",\"name\":\"world-pc\"}" >/dev/null
  world_enrol_relays
}

# --- a player's set-up ------------------------------------------------------------------------

W_GAME_ID=maplestory-classic-world
W_EMAIL=player@example.com
W_PASSWORD=world-password-1

# world_install_driver: the installDriver request; waits until the state shows the driver.
world_install_driver() {
  [[ $(world_state state.driver.installed) == true ]] && return 0
  world_expect ok '{"cmd":"installDriver"}' >/dev/null
  world_wait_state 120 state.driver.installed true ||
    { world_service_log | tail -n 30 >&2; tb_fail "driver not installed: lastError $(world_state state.lastError)"; }
}

# world_ready_to_play: the world, the backend, the service, an enrolled device with the driver
# installed (into a scratch root unless W_DRIVER_ROOT is set empty) and the game folder
# chosen: everything a start request needs.
world_ready_to_play() {
  W_DRIVER_ROOT=${W_DRIVER_ROOT-$TB_DIR/dpkg-root}
  world_up
  world_backend_up
  world_service_start
  world_enrol "$W_EMAIL" "$W_PASSWORD"
  world_install_driver
  world_expect ok "{\"cmd\":\"setGamePath\",\"game\":\"$W_GAME_ID\",\"path\":\"$W_GAME_DIR\"}" >/dev/null
}

# world_capture_starts: how often an engine run of the service began capturing so far.
world_capture_starts() {
  local n
  n=$(grep -c 'capturing outbound traffic' "$W_SVC/data/Pomu/service.log" 2>/dev/null || true)
  echo "${n:-0}"
}

# world_wait_capturing SINCE: waits until an engine run began capturing after the SINCE-th
# one. A session shows "connected" once its handshake is done; its game's packets are diverted
# once the capture's rules are in place, seconds later on a busy machine.
world_wait_capturing() {
  world_captured_since() { (($(world_capture_starts) > $1)); }
  tb_wait world_captured_since "$1" ||
    { world_service_log | tail -n 30 >&2; tb_fail "the engine did not begin capturing"; }
}

# world_play: the start request; waits until the session is connected and diverting.
world_play() {
  local since
  since=$(world_capture_starts)
  world_expect ok "{\"cmd\":\"start\",\"game\":\"$W_GAME_ID\"}" >/dev/null
  world_wait_state 30 state.session.state '"connected"' ||
    { world_service_log | tail -n 30 >&2; tb_fail "session not connected: $(world_ctl '{"cmd":"state"}')"; }
  world_wait_capturing "$since"
}

# world_check_tunnelled SECONDS EXIT_ADDRESS: the game program plays for SECONDS; every request
# it made reached the game server from EXIT_ADDRESS and it got its replies.
world_check_tunnelled() {
  local mark out sources
  mark=$(world_log_lines)
  out=$(world_game --seconds "$1") || tb_fail "the game program got no replies: $(tail -n1 <<<"$out")"
  sources=$(world_sources "$mark")
  [[ $(awk '{print $2}' <<<"$sources") == "$2" ]] || tb_fail "game server saw $(tr '\n' ' ' <<<"$sources") (expected only $2)"
}

# --- the PC's desktop ------------------------------------------------------------------------

# world_desktop_start: a desktop session on the PC, all inside its namespace (so nothing on it
# can reach any other network): Xvfb, a D-Bus session bus, a tray host (trayer) and a
# notification daemon (dunst). The desktop client is then started with world_desktop_run,
# e.g. `world_desktop_run "$W_BUILD/bin/pomu_app" &`, and sees the world's service. This is
# where the client's end-to-end test plugs in.
world_desktop_start() {
  local tool
  for tool in Xvfb dbus-daemon trayer dunst import; do
    command -v $tool >/dev/null || tb_skip "$tool is not installed"
  done
  W_DESKTOP=$TB_DIR/desktop
  mkdir -p "$W_DESKTOP/home" "$W_DESKTOP/shots"
  tb_bg "$W_PC" "$W_DESKTOP/dbus.log" dbus-daemon --session --nofork --nopidfile \
    --address="unix:path=$W_DESKTOP/bus"
  tb_wait test -S "$W_DESKTOP/bus" || tb_fail "the D-Bus session bus did not start"
  tb_bg "$W_PC" "$W_DESKTOP/xvfb.log" Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp
  tb_wait grep -qE '^[0-9]+$' "$W_DESKTOP/xvfb.log" || tb_fail "Xvfb did not start"
  W_DISPLAY=:$(grep -E '^[0-9]+$' "$W_DESKTOP/xvfb.log" | head -n1)
  tb_bg "$W_PC" "$W_DESKTOP/trayer.log" env DISPLAY="$W_DISPLAY" \
    trayer --edge top --align right --widthtype request --height 24 --transparent false
  tb_bg "$W_PC" "$W_DESKTOP/dunst.log" env DISPLAY="$W_DISPLAY" \
    DBUS_SESSION_BUS_ADDRESS="unix:path=$W_DESKTOP/bus" dunst
  # What a program of the player's session sees: the display, the bus, a home of its own and
  # the world's service socket.
  W_DESKTOP_ENV=(DISPLAY="$W_DISPLAY" DBUS_SESSION_BUS_ADDRESS="unix:path=$W_DESKTOP/bus"
                 HOME="$W_DESKTOP/home" XDG_CONFIG_HOME="$W_DESKTOP/home/.config"
                 POMU_RUN_DIR="${W_RUN_DIR:-}" QTWEBENGINE_DISABLE_SANDBOX=1
                 QT_LOGGING_RULES=qt.webenginecontext.info=false)
  export W_DESKTOP W_DISPLAY
}

# world_desktop_run CMD...: runs a program on the PC's desktop, as the player's session would.
world_desktop_run() { tb_in "$W_PC" env "${W_DESKTOP_ENV[@]}" "$@"; }

# world_desktop_bg LOG CMD...: the same in the background (ended with the world).
world_desktop_bg() { local log=$1; shift; tb_bg "$W_PC" "$log" env "${W_DESKTOP_ENV[@]}" "$@"; }

# world_page PORT EXPRESSION: evaluates JavaScript in the desktop client's page (started with
# QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:PORT); prints the value as JSON.
world_page() {
  tb_in "$W_PC" node "$W_SRC/testbed/page.mjs" "$1" "$2"
}

# world_screenshot NAME: the whole screen as $W_DESKTOP/shots/NAME.png; prints the path.
world_screenshot() {
  world_desktop_run import -window root "$W_DESKTOP/shots/$1.png"
  echo "$W_DESKTOP/shots/$1.png"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  source "$W_SRC/testbed/lib.sh"
  case ${1:-} in
    up)
      tb_init
      trap 'exit 0' INT TERM  # here an interrupt is the normal way to end
      W_DRIVER_ROOT=$TB_DIR/dpkg-root
      world_up
      world_backend_up
      world_service_start
      tb_log "world $TB_ID is up: namespaces $W_PC $W_RELAY $W_RELAY2 $W_GAME $W_BACKEND"
      tb_log "the service: ip netns exec $W_PC env POMU_RUN_DIR=$W_RUN_DIR $W_BUILD/bin/pomu_service ctl '{\"cmd\":\"state\"}'"
      tb_log "approve devices: curl --cacert $W_BACKEND_CA --resolve $W_API_HOST:443:$W_BACKEND_ADDR -d '{}' https://$W_API_HOST/control/approve (in $W_PC)"
      tb_log "the game folder: $W_GAME_DIR"
      tb_log "Ctrl-C takes it down"
      # The relays let in every device the backend has approved, as they come.
      while sleep 2; do world_enrol_relays >/dev/null 2>&1 || true; done
      ;;
    down)
      [[ $(id -u) -eq 0 ]] || tb_fail "needs root"
      tb_reap_stale
      ;;
    *)
      echo "usage: $0 up | down" >&2
      exit 2
      ;;
  esac
fi
