#!/usr/bin/env bash
# The engine's world on the testbed, shared by the engine's namespace tests: engine-run with
# the nfqueue device in namespace "pc", wireguard-go as the relay node in "relay", echo
# servers on documentation addresses in "game".
#
#   pc (10.99.0.2) ──veth── relay (10.99.0.1, wg 10.8.3.1/24) ──veth── game (198.51.100.10, .53)
#      (10.98.0.2) ──veth──       (10.98.0.1)
#
# The relay forwards without address translation, so the game server's log shows which
# source reached it: the tunnel address 10.8.3.17 or the PC's own 10.99.0.2.
#
#   source "$(dirname "$0")/netns_world.sh"   # builds the world
#   world_start_engine                         # engine-run, waits for "connected"
#   world_engine_config                        # or only its configuration
#   world_game_through_tunnel CASE             # the game's UDP and TCP answered, all tunnelled
#   world_vpn                                  # a VPN server for the PC, its wg-quick file
#
# The engine is given the relay's endpoint WORLD_RELAY (10.99.0.1 unless set) port 51820.
source "${POMU_SOURCE:-$(dirname "${BASH_SOURCE[0]}")/../..}/testbed/lib.sh"
tb_init
BIN=${POMU_BUILD:-build}/bin/engine-run
[[ -x $BIN ]] || tb_skip "engine-run is not built ($BIN)"
command -v iptables >/dev/null || tb_skip "iptables is not installed"
command -v nft >/dev/null || tb_skip "nft is not installed"
PY=/usr/bin/python3
SRC=${POMU_SOURCE:-$(pwd)}

pc=$(tb_ns pc); relay=$(tb_ns relay); game=$(tb_ns game)
read -r pc_if _ < <(tb_link "$pc" 10.99.0.2/24 "$relay" 10.99.0.1/24)
read -r pc_if2 _ < <(tb_link "$pc" 10.98.0.2/24 "$relay" 10.98.0.1/24)
tb_link "$relay" 198.51.100.1/24 "$game" 198.51.100.10/24 >/dev/null
game_if=$(ip -n "$game" -o link show | awk -F': ' '/@/{sub(/@.*/,"",$2); print $2; exit}')
tb_in "$game" ip addr add 198.51.100.53/24 dev "$game_if"
tb_in "$pc" ip route add default via 10.99.0.1
tb_in "$game" ip route add default via 198.51.100.1
tb_forward "$relay"

tb_keypair node; tb_keypair device
WG_IF="${TB_ID}wg"
tb_wg_relay "$relay" "$WG_IF" node 51820 10.8.3.1/24 "$(cat "$TB_DIR/device.pub")" 10.8.3.17/32

SERVER_LOG=$TB_DIR/server.log
tb_bg "$game" "$TB_DIR/server.out" $PY "$SRC/testbed/echo_server.py" "$SERVER_LOG" \
  198.51.100.10 7000 198.51.100.53 53
tb_wait tb_in "$game" sh -c 'ss -lun | grep -q ":7000"' || tb_fail "echo server did not start"

# The "game": a copy of the interpreter under the catalog program's name.
GAME=$TB_DIR/MapleStory.exe
cp "$(readlink -f $PY)" "$GAME"
client() { tb_in "$pc" "$GAME" "$SRC/testbed/echo_client.py" "$@"; }
other() { tb_in "$pc" $PY "$SRC/testbed/echo_client.py" "$@"; }
tb_in "$pc" ping -c1 -W "$TB_PATIENCE" 10.99.0.1 >/dev/null  # gateway MAC into the neighbour table

STATUS=$TB_DIR/status.jsonl
ENGINE_LOG=$TB_DIR/engine.log

# world_engine_config [PROGRAM]: $TB_DIR/engine.json, engine-run's configuration: the game's
# traffic into the tunnel, DNS redirected to 198.51.100.53. The game is PROGRAM,
# MapleStory.exe unless given.
world_engine_config() {
  local program=${1:-MapleStory.exe}
  cat >"$TB_DIR/engine.json" <<JSON
{"gameId":"maple","match":{"processes":["$program"],"paths":[]},"primary":["$program"],
 "tunnel":{"privateKey":"$(cat "$TB_DIR/device.key")","serverPublicKey":"$(cat "$TB_DIR/node.pub")",
   "presharedKey":null,"address":"10.8.3.17","mtu":1420,"endpoint":"${WORLD_RELAY:-10.99.0.1}:51820",
   "dns":"198.51.100.53","keepalive":null},
 "observeOnly":false,"logFlows":true,"linkAssist":true,"startedMs":null}
JSON
}

# world_start_engine [PROGRAM]: starts engine-run in "pc" with world_engine_config's
# configuration and waits until it reports "connected". Sets engine_pid.
world_start_engine() {
  world_engine_config "$@"
  # Emptied here, not by the redirection below: that happens in the background, and a line
  # of an earlier run could pass for this one's.
  : >"$STATUS"
  : >"$ENGINE_LOG"
  ip netns exec "$pc" env POMU_FILTER_BACKEND=nfqueue POMU_LOG=info "$BIN" --config "$TB_DIR/engine.json" \
    --seconds 600 >"$STATUS" 2>"$ENGINE_LOG" &
  engine_pid=$!
  TB_PIDS+=("$engine_pid")
  tb_wait grep -q '"state":"connected"' "$STATUS" || { cat "$ENGINE_LOG" >&2; tb_fail "engine did not connect"; }
  # "connected" means the handshake is done; the game's packets are diverted once the capture
  # thread has switched the device, which a busy machine may do later.
  tb_wait grep -q 'capturing outbound traffic' "$ENGINE_LOG" ||
    { cat "$ENGINE_LOG" >&2; tb_fail "engine did not begin capturing"; }
  tb_log "engine connected"
}

# world_game_through_tunnel CASE: the game's UDP and TCP get their replies, all through the
# tunnel (the game server saw only the tunnel's address), and the kernel's reverse-path check
# has refused nothing on the PC so far.
world_game_through_tunnel() {
  local out refused
  : >"$SERVER_LOG"
  out=$(client udp 198.51.100.10 7000 3) && grep -q 'ok 198.51.100.10' <<<"$out" ||
    tb_fail "$1: game UDP got no reply: $out"
  out=$(client tcp 198.51.100.10 7000 3) && grep -q '^ok' <<<"$out" ||
    tb_fail "$1: game TCP got no reply: $out"
  if grep -v '^[a-z]* 10.8.3.17 ' "$SERVER_LOG"; then tb_fail "$1: game traffic outside the tunnel"; fi
  refused=$(tb_in "$pc" nstat -saz TcpExtIPReversePathFilter | awk '/IPReversePathFilter/ {print $2}')
  [[ ${refused:-0} == 0 ]] || tb_fail "$1: $refused packets refused by the reverse-path check"
}

# world_vpn: a VPN server for the PC, wireguard-go in namespace "vpn", through which alone the
# relay's address 10.96.0.1 is reached (the relay drops what comes for it by any other way),
# and $VPN_CONF, the wg-quick file of the PC's full-tunnel VPN to it (interface $VPN_IF,
# 10.7.0.2/24, AllowedIPs 0.0.0.0/0 and ::/0). Made once; the VPN is the caller's to bring up
# and down.
#
#   pc (10.97.0.2) ──veth── vpn (10.97.0.1, wg 10.7.0.1/24) ──veth── relay (10.96.0.1)
world_vpn() {
  [[ -z ${VPN_CONF:-} ]] || return 0
  local vpn vpn_relay_if
  vpn=$(tb_ns vpn)
  tb_link "$pc" 10.97.0.2/24 "$vpn" 10.97.0.1/24 >/dev/null
  read -r _ vpn_relay_if < <(tb_link "$vpn" 10.96.0.2/24 "$relay" 10.96.0.1/24)
  tb_forward "$vpn"
  tb_in "$relay" ip route add 10.7.0.0/24 via 10.96.0.2
  tb_in "$relay" nft add table ip vpn-only
  tb_in "$relay" nft add chain ip vpn-only input '{ type filter hook input priority filter; }'
  tb_in "$relay" nft add rule ip vpn-only input iifname != "$vpn_relay_if" ip daddr 10.96.0.1 drop
  tb_keypair vpn; tb_keypair vpn-pc
  tb_wg_relay "$vpn" "${TB_ID}vs" vpn 51821 10.7.0.1/24 "$(cat "$TB_DIR/vpn-pc.pub")" 10.7.0.2/32
  VPN_IF="${TB_ID}vpn"
  VPN_CONF=$TB_DIR/$VPN_IF.conf
  (umask 077; cat >"$VPN_CONF" <<CONF
[Interface]
PrivateKey = $(cat "$TB_DIR/vpn-pc.key")
Address = 10.7.0.2/24

[Peer]
PublicKey = $(cat "$TB_DIR/vpn.pub")
Endpoint = 10.97.0.1:51821
AllowedIPs = 0.0.0.0/0, ::/0
CONF
  )
}
