#!/usr/bin/env bash
# The world Pomu runs in for the demonstration, the system tests and the benchmarks: a PC, two
# relay nodes, a game server and the backend, each in a network namespace of this run.
#
#             a1 10.99.0.2 ── 10.99.0.1 relay  (wireguard-go 10.8.3.1/24, :51820) 198.51.100.1 ─┐
#   pc        a2 10.98.0.2 ── 10.98.0.1 relay  (second uplink: the route can move here)        game 198.51.100.10
#   (service, a3 10.97.0.2 ── 10.97.0.1 relay2 (wireguard-go 10.8.3.1/24, :51820) 192.0.2.1 ────┘   (UDP+TCP echo :7000,
#    game)    a4 10.96.0.2 ── 10.96.0.1 backend (HTTPS :443, DNS over HTTPS, driver package)      DNS echo .53:53)
#
# The PC's default route goes through the relay's namespace, which also routes like an ISP:
# traffic that does not use the tunnel reaches the game server from the PC's own address
# 10.99.0.2. Each relay translates its tunnel's traffic to its own address toward the game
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
# Standalone: `testbed/world.sh up` builds the world and keeps it until Ctrl-C (printing the
# names to reach it with `ip netns exec`); `testbed/world.sh down` takes down every world whose
# script is gone.

W_SRC=${POMU_SOURCE:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}
W_BUILD=${POMU_BUILD:-$W_SRC/build}
W_PY=/usr/bin/python3

# Addresses (documentation ranges and private ones only).
W_PC_ADDR=10.99.0.2
W_RELAY_ADDR=10.99.0.1
W_RELAY2_ADDR=10.97.0.1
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
  read -r W_PC_IF3 _ < <(tb_link "$W_PC" 10.97.0.2/24 "$W_RELAY2" $W_RELAY2_ADDR/24)
  read -r W_PC_IF4 _ < <(tb_link "$W_PC" 10.96.0.2/24 "$W_BACKEND" $W_BACKEND_ADDR/24)
  read -r W_RELAY_GAME_IF W_GAME_IF < <(tb_link "$W_RELAY" $W_RELAY_EXIT/24 "$W_GAME" $W_GAME_ADDR/24)
  read -r W_RELAY2_GAME_IF _ < <(tb_link "$W_RELAY2" $W_RELAY2_EXIT/24 "$W_GAME" 192.0.2.10/24)
  tb_in "$W_GAME" ip addr add $W_GAME_DNS/24 dev "$W_GAME_IF"
  tb_in "$W_PC" ip route add default via $W_RELAY_ADDR
  tb_in "$W_GAME" ip route add default via $W_RELAY_EXIT
  tb_in "$W_RELAY2" ip route add 198.51.100.0/24 via 192.0.2.10
  tb_forward "$W_RELAY"; tb_forward "$W_RELAY2"

  tb_keypair node; tb_keypair node2
  W_WG_IF="${TB_ID}w1"; W_WG2_IF="${TB_ID}w2"
  world_relay_start "$W_RELAY" "$W_WG_IF" node "$W_RELAY_GAME_IF" $W_RELAY_EXIT
  world_relay_start "$W_RELAY2" "$W_WG2_IF" node2 "$W_RELAY2_GAME_IF" $W_RELAY2_EXIT
  W_NODE_PUB=$(cat "$TB_DIR/node.pub"); W_NODE2_PUB=$(cat "$TB_DIR/node2.pub")

  W_SERVER_LOG=$TB_DIR/game-server.log
  tb_bg "$W_GAME" "$TB_DIR/game-server.out" $W_PY "$W_SRC/testbed/echo_server.py" "$W_SERVER_LOG" \
    $W_GAME_ADDR $W_GAME_PORT $W_GAME_DNS 53
  tb_wait 5 tb_in "$W_GAME" sh -c "ss -lun | grep -q ':$W_GAME_PORT'" || tb_fail "game server did not start"

  world_impair_start node "$W_RELAY" "-t mangle -A PREROUTING -i $W_RELAY_IF"
  world_impair_start game "$W_GAME" "-t mangle -A OUTPUT -o $W_GAME_IF"

  # The game folder with the game program under the catalog's name, and the same program
  # under another name, which no game rule matches (the direct path).
  W_GAME_DIR=$TB_DIR/games/MapleStory
  mkdir -p "$W_GAME_DIR" "$TB_DIR/other"
  cp "$W_BUILD/bin/game-client" "$W_GAME_DIR/MapleStory.exe"
  cp "$W_BUILD/bin/game-client" "$TB_DIR/other/direct-client"

  # The neighbour tables learn the gateways' addresses before any diverted packet needs them.
  tb_in "$W_PC" ping -c1 -W2 $W_RELAY_ADDR >/dev/null
  tb_in "$W_PC" ping -c1 -W2 $W_RELAY2_ADDR >/dev/null
  tb_in "$W_PC" ping -c1 -W2 $W_BACKEND_ADDR >/dev/null
  tb_in "$W_PC" ping -c1 -W2 $W_GAME_ADDR >/dev/null || tb_fail "the game server is not reachable directly"
  export W_PC W_RELAY W_RELAY2 W_GAME W_BACKEND W_GAME_DIR W_SERVER_LOG W_NODE_PUB W_NODE2_PUB
}

# world_relay_start NS IFNAME KEYNAME EXIT_IF EXIT_ADDR: wireguard-go as a relay node with the
# node address, forwarding, and the tunnel's traffic translated to EXIT_ADDR toward the game.
world_relay_start() {
  local ns=$1 ifname=$2 key=$3 exit_if=$4 exit_addr=$5
  WG_PROCESS_FOREGROUND=1 LOG_LEVEL=${TB_WG_LOG_LEVEL:-error} \
    tb_bg "$ns" "$TB_DIR/$ifname.log" wireguard-go -f "$ifname"
  tb_wait 5 test -S "/var/run/wireguard/$ifname.sock" || tb_fail "wireguard-go did not start ($ifname)"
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
  tb_wait 5 grep -q ready "$TB_DIR/impair-$name.log" || tb_fail "link-impair did not start"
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

# world_move_route: the route to the relay moves to the second uplink (a network change).
world_move_route() {
  tb_in "$W_PC" ip route add $W_RELAY_ADDR/32 via 10.98.0.1 dev "$W_PC_IF2"
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
  source "$W_SRC/testbed/lib.sh"
  case ${1:-} in
    up)
      tb_init
      world_up
      tb_log "world $TB_ID is up: namespaces $W_PC $W_RELAY $W_RELAY2 $W_GAME $W_BACKEND"
      tb_log "game program: ip netns exec $W_PC $W_GAME_DIR/MapleStory.exe --server $W_GAME_ADDR:$W_GAME_PORT"
      tb_log "Ctrl-C takes it down"
      while sleep 3600; do :; done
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
