#!/usr/bin/env bash
# The data path at full speed, each figure beside its references measured in the same run:
# our engine against plain wireguard-go clients to the same relay, Debian's 0.0.20220316
# ("wireguard-go", one packet per system call) and a current one ("wg-current", batched I/O,
# UDP GSO/GRO and TUN offloads; POMU_WG_CURRENT), and the direct path; one line per goal and
# reference with the figure, the reference's, the ratio and the goal. The relay is the current
# wireguard-go when there is one (POMU_DP_RELAY), as a real node runs it.
#
#   1 never in clear   2x the engine's top game UDP rate offered: game datagrams that reach
#                      the server outside the tunnel (must be 0), the rate tunnelled beside it
#   2 packet rate      UDP packets/s upload and download, 64 B and 1,200 B payloads, counted
#                      where they are delivered: upload at the game server (what each client
#                      put on its link to the relay beside it: the relay may drop some),
#                      download at the game program, once from the game server through the
#                      real relay and once from a node stand-in (bench/node_standin) that
#                      out-sends the relay, which measures the client's own capacity (the
#                      sender's rate beside each); the stand-in's runs come last, after goal 5
#   3 TCP              iperf3 upload and download through the tunnel, sender retransmissions
#   4 tail             added round trip p50/p99/p99.9 at game rates (pings 10-20 ms apart on
#                      each path, interleaved), a burst of 50 x 1,200 B (completion p99), the
#                      first round trip of a new flow (a fresh socket each time); each ratio
#                      with its 90 % interval from resampling the rounds (all paths of a
#                      round together), "undecided" where the interval straddles the goal:
#                      a tail quantile rests on few samples (p99.9 of 5,000 pings on 5)
#   5 pass-through     a program that is not the game, bulk TCP through the diverted link vs
#                      an identical undiverted one, and its added round trip
#
#   bench/data_path.sh [build folder]
#
# Needs root (network namespaces). Knobs (environment):
#   POMU_DP_GOALS="1 2 3 4 5"   which goals to measure (2 runs before 1: 1 needs its top rate)
#   POMU_DP_SECONDS=2           each UDP rate measurement;  POMU_DP_ROUNDS=3 rounds of them
#                               (every client is warmed up by a run of 1 s first, and the
#                               clients take turns in the opposite order each round; so do
#                               goal 3's, and goal 4's pinger takes the paths in turn after
#                               300 pings each that are not counted)
#   POMU_DP_SIZES="64 1200"     the payloads of goal 2
#   POMU_DP_OFFER=0             packets/s the senders offer in goal 2 (0: as fast as they go)
#   POMU_WG_CURRENT=FILE        the current wireguard-go (default: shared/tools/wireguard-go/
#                               beside the checkout); none found: Debian's is the only reference
#   POMU_DP_RELAY=current       which wireguard-go is the relay: current (when found) or debian
#   POMU_DP_RELAY_DROP=N        the relay drops every Nth game datagram it forwards either way
#                               (to show the counting: bench/tests/data_path_counting_netns.sh)
#   POMU_DP_UP_SENDERS=2        the game program's sending threads in an upload rate run, one
#                               socket each (one thread alone can offer less than a client
#                               takes: it waits on its socket's buffer until the client's
#                               verdicts free it)
#   POMU_DP_TCP_SECONDS=4       each iperf3 run;            POMU_DP_TCP_ROUNDS=2
#   POMU_DP_PINGS=5000          pings per path (15000 for a long run)
#   POMU_DP_BURSTS=1000         POMU_DP_FIRSTS=300
#   POMU_DP_BUSY=1              goal 4 on a busy PC: one busy loop per processor (nproc) at
#                               nice 0, each in a session of its own (a program of its own),
#                               beside the pings, bursts and new flows
#   POMU_DP_RESULTS=DIR         keep the raw figures of every run there (goal 4's pings.txt:
#                               each ping's monotonic send time, path and round trip)
#   POMU_DP_TRACE=1             while goal 4's pings run, also record the machine's scheduler
#                               (perf, monotonic clock), pc's connection tracking, the relay's
#                               small datagrams and each processor's steal time, and print the
#                               moments the machine stood still (bench/cpu_stalls.py) with the
#                               slow pings they explain; the relay's handshakes from the start
#   POMU_DP_PERF=DIR            profile our engine during each of its upload runs: each
#                               thread's CPU time and context switches (perf stat) and a
#                               call-graph profile (perf record -g, `perf report --comm
#                               pomu-capture`), into DIR/up-SIZE-N.{stat,data}
#   POMU_BASELINE_BUILD=DIR     another build (an older commit): its engine-run runs in a
#                               second pc of its own in the same run, and goal 2 is also
#                               printed as a ratio to it (goal >= 2x). The two pcs' paths are
#                               not alike: on a busy machine pc's p99 measured about 1.2x pc2's
#                               whichever build ran in it. To compare two builds' tails, run
#                               again with the builds swapped (the other as the build folder)
#                               and take the geometric mean of the ratio and the swapped run's
#                               inverse ratio
#
# The testbed is bench/tunnel_testbed.sh's (pc with two links to the relay, the game server
# behind it), plus pc2 (10.97.0.2, tunnel 10.8.3.18) for the baseline's engine. Our engine
# diverts pc's first link and tunnels as 10.8.3.17; the direct path (source 10.98.0.2) and
# Debian's wireguard-go client (tunnel address 10.8.5.2) use the second link, the current
# wireguard-go client (10.8.6.2) a third (10.96.0.2); nothing diverts those. A program is the
# game when its file is MapleStory.exe. The engine's packet threads ask for a 1 ms time slice
# (sched_setattr; a Windows build has no such thing), wireguard-go's keep the default: the
# figures include that.
set -euo pipefail
# The testbed's own programs (relay, servers, load tools) run boosted, the clients compared
# as they start (bench/tunnel_testbed.sh's tt_boost).
export POMU_SOURCE=${POMU_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}
source "$POMU_SOURCE/bench/tunnel_testbed.sh"
tt_own_session DP_OWN_SESSION "$0" "$@"
BUILD=$(cd "${1:-build}" && pwd)
GOALS=${POMU_DP_GOALS:-1 2 3 4 5}
SECONDS_UDP=${POMU_DP_SECONDS:-2}
UP_SENDERS=${POMU_DP_UP_SENDERS:-2}
ROUNDS=${POMU_DP_ROUNDS:-3}
SECONDS_TCP=${POMU_DP_TCP_SECONDS:-4}
TCP_ROUNDS=${POMU_DP_TCP_ROUNDS:-2}
PINGS=${POMU_DP_PINGS:-5000}
BURSTS=${POMU_DP_BURSTS:-1000}
FIRSTS=${POMU_DP_FIRSTS:-300}
BASE_BUILD=${POMU_BASELINE_BUILD:-}
SIZES=${POMU_DP_SIZES:-64 1200}
OFFER=${POMU_DP_OFFER:-0}
RELAY_DROP=${POMU_DP_RELAY_DROP:-}
WG_DEBIAN=${POMU_WG_DEBIAN:-/usr/bin/wireguard-go}
WG_CURRENT=${POMU_WG_CURRENT:-}
if [[ -z $WG_CURRENT ]]; then
  for f in "$POMU_SOURCE"/../shared/tools/wireguard-go/wireguard-go "$POMU_SOURCE"/../../shared/tools/wireguard-go/wireguard-go; do
    [[ -x $f ]] && { WG_CURRENT=$(cd "$(dirname "$f")" && pwd)/wireguard-go; break; }
  done
fi
RELAY=${POMU_DP_RELAY:-current}
[[ -n $WG_CURRENT ]] || RELAY=debian
source "$POMU_SOURCE/testbed/lib.sh"
TB_WG_LOG_LEVEL=error
tb_init
BIN=$BUILD/bin/engine-run
LOAD=$BUILD/bench/udp_load
STANDIN=$BUILD/bench/node_standin
[[ -x $BIN ]] || tb_skip "engine-run is not built ($BIN)"
[[ -x $LOAD ]] || tb_skip "udp_load is not built ($LOAD)"
[[ -x $STANDIN ]] || tb_skip "node_standin is not built ($STANDIN)"
[[ -x $WG_DEBIAN ]] || tb_skip "Debian's wireguard-go is not installed ($WG_DEBIAN)"
[[ -z $WG_CURRENT || -x $WG_CURRENT ]] || tb_fail "POMU_WG_CURRENT is no program ($WG_CURRENT)"
command -v iperf3 >/dev/null || tb_skip "iperf3 is not installed (scripts/setup installs it)"
tt_baseline_bin
PY=/usr/bin/python3
SERVER=198.51.100.10
RES=$TB_DIR/results
mkdir -p "$RES"
wants() { [[ " $GOALS " == *" $1 "* ]]; }

tt_machine
echo "commit:  $(git -C "$POMU_SOURCE" log -1 --format='%h %s' 2>/dev/null || echo unknown)"
[[ -n $BASE_BUILD ]] && echo "baseline: $BASE_BIN"
wg_version() { { strings "$1" 2>/dev/null || true; } | grep -om1 '0\.0\.20[0-9]\{6\}' || echo "of unknown version"; }
current="none (POMU_WG_CURRENT)"
[[ -n $WG_CURRENT ]] && current="$(wg_version "$WG_CURRENT") ($WG_CURRENT)"
echo "references: wireguard-go = Debian's $(wg_version "$WG_DEBIAN") ($WG_DEBIAN); wg-current = $current"
RELAY_BIN=$WG_DEBIAN
[[ $RELAY == current ]] && RELAY_BIN=$WG_CURRENT
[[ ${RELAY_BIN##*/} == wireguard-go ]] || tb_fail "the relay's program must be named wireguard-go ($RELAY_BIN)"
echo "relay:   $RELAY ($RELAY_BIN)${RELAY_DROP:+, dropping one game datagram of every $RELAY_DROP}"

# --- the testbed (the relay's wireguard-go first on PATH while it starts)
PATH="$(dirname "$RELAY_BIN"):$PATH" tt_world
relay_pid=$TB_LAST_PID  # the relay's wireguard-go, tt_world's last background program
tt_boost "$relay_pid"
BOOST=(nice -n -10)
if [[ -n $BASE_BUILD ]]; then
  pc2=$(tb_ns pc2)
  tb_link "$pc2" 10.97.0.2/24 "$relay" 10.97.0.1/24 >/dev/null
  tb_in "$pc2" ip route add default via 10.97.0.1
  tb_keypair base
  tb_in "$relay" wg set "$WG_IF" peer "$(cat "$TB_DIR/base.pub")" allowed-ips 10.8.3.18/32
fi
if [[ -n $RELAY_DROP ]]; then
  # Game datagrams lost on the way: upload to the sink, download from the server's sender.
  tb_in "$relay" iptables -I FORWARD -p udp --dport 7001 -m statistic --mode nth --every "$RELAY_DROP" --packet 0 -j DROP
  tb_in "$relay" iptables -I FORWARD -p udp --sport 7003 -m statistic --mode nth --every "$RELAY_DROP" --packet 0 -j DROP
fi
# Game datagrams the relay forwards to the server, by source: the tunnel's or pc's own.
for source in 10.99.0.2 10.8.3.17; do
  tb_in "$relay" iptables -A FORWARD -s "$source" -d "$SERVER" -p udp --dport 7001
done
forwarded() {
  tb_in "$relay" iptables -L FORWARD -v -x -n | awk -v s="$1" '$8 == s || $7 == s {if (/dpt:7001/) print $1}' | head -1
}
# What each client puts on its link to the relay, counted as the relay's namespace takes it
# in, before the relay's socket can drop any: WireGuard transport data (type 4) from the
# client's link address, keepalives (32 bytes, no packet inside) left out. A UDP GSO
# super-packet arrives here whole (one IPv4 and UDP header, many datagrams), so the count
# of datagrams comes from the bytes: (bytes - 28 x packets) / the datagram's size.
links=(10.99.0.2 10.98.0.2)
[[ -n $WG_CURRENT ]] && links+=(10.96.0.2)
[[ -n $BASE_BUILD ]] && links+=(10.97.0.2)
# count_transport TABLE CHAIN MATCH...: a rule in the relay's namespace that counts the
# WireGuard transport data (type 4, keepalives left out) that MATCH selects.
count_transport() {
  tb_in "$relay" iptables -t "$1" -A "$2" -p udp "${@:3}" \
    -m u32 --u32 "0>>22&0x3C@8=0x04000000" -m length ! --length 60
}
for source in "${links[@]}"; do count_transport raw PREROUTING -s "$source" --dport 51820; done
# on_link SOURCE: "packets bytes" of the transport data from SOURCE so far.
on_link() {
  tb_in "$relay" iptables -t raw -L PREROUTING -v -x -n | awk -v s="$1" '$7 == s {print $1, $2; exit}'
}
# And the other way: what the relay (or the node stand-in in its namespace) puts on each
# client's link, counted as it leaves the relay's namespace, a GSO super-packet whole as above.
# Beside what the client delivers, it tells whether the relay or the client bounds a download.
for dest in "${links[@]}"; do count_transport mangle POSTROUTING -d "$dest" --sport 51820; done
# to_link DEST: "packets bytes" of the transport data to DEST so far.
to_link() {
  tb_in "$relay" iptables -t mangle -L POSTROUTING -v -x -n | awk -v d="$1" '$8 == d {print $1, $2; exit}'
}
# datagrams_per_second "P0 B0" "P1 B1" SIZE SECONDS: transport datagrams/s between two counts
# of on_link or to_link, for SIZE-byte UDP packets.
datagrams_per_second() {
  $PY -c '
import sys
(p0, b0), (p1, b1) = (map(int, x.split()) for x in sys.argv[1:3])
size, seconds = int(sys.argv[3]), float(sys.argv[4])
datagram = 32 + (28 + size + 15) // 16 * 16  # the transport message of one SIZE-byte UDP packet
print(round((b1 - b0 - 28 * (p1 - p0)) / datagram / seconds))' "$@" 2>/dev/null || echo 0
}

if [[ -n ${POMU_DP_TRACE:-} ]]; then
  # WireGuard's handshake and cookie messages (types 1-3) on every link of the relay.
  tb_bg "$relay" "$RES/handshakes.txt" tcpdump -i any -n -tt -l 'udp port 51820 and udp[8] < 4'
fi
tb_bg "$game" "$TB_DIR/echo.out" "${BOOST[@]}" "$LOAD" echo 7000
tb_bg "$game" "$TB_DIR/iperf3.out" "${BOOST[@]}" iperf3 -s -p 5201
tb_wait tb_in "$game" sh -c 'ss -lun | grep -q ":7000 " && ss -ltn | grep -q ":5201 "' ||
  tb_fail "echo or iperf3 server did not start"
# The game's programs: the load tool and iperf3 under the game's file name, each in a folder.
mkdir -p "$TB_DIR/udp" "$TB_DIR/tcp"
GAME_UDP=$TB_DIR/udp/MapleStory.exe
GAME_TCP=$TB_DIR/tcp/MapleStory.exe
cp "$LOAD" "$GAME_UDP"
cp "$(command -v iperf3)" "$GAME_TCP"

tt_engine "$pc" "$BIN" engine 10.8.3.17 10.99.0.1:51820 device
engine_pid=$ENGINE_PID
if [[ -n $BASE_BUILD ]]; then
  tt_engine "$pc2" "$BASE_BIN" baseline 10.8.3.18 10.97.0.1:51820 base
  base_pid=$ENGINE_PID
fi

# Plain wireguard-go clients in pc to the same relay, over undiverted links: Debian's on the
# second link, the current one on a third.
tt_wg_client "$WG_DEBIAN"
if [[ -n $WG_CURRENT ]]; then
  tt_current_wg_client "$WG_CURRENT"
fi

# Each tunnel as (name namespace source tunnel-address link-address key relay-address): ours
# and wireguard-go's from pc, the baseline's from pc2. Our game programs pick no source (the
# route's), wireguard-go's bind its tunnel address. The link address is the client's end of
# its link to the relay (relay-address the relay's), key its key pair's name.
paths=("engine $pc - 10.8.3.17 10.99.0.2 device 10.99.0.1" "wireguard-go $pc 10.8.5.2 10.8.5.2 10.98.0.2 plain 10.98.0.1")
[[ -n $WG_CURRENT ]] && paths+=("wg-current $pc 10.8.6.2 10.8.6.2 10.96.0.2 current 10.96.0.1")
[[ -n $BASE_BUILD ]] && paths+=("baseline $pc2 - 10.8.3.18 10.97.0.2 base 10.97.0.1")

# rate_up NS SOURCE TUNNEL LINK SIZE: while the game program in NS sends SIZE-byte
# datagrams (as fast as it can, or OFFER/s), the packets/s the server received from TUNNEL,
# the transport datagrams/s the client put on its link (from LINK) and the game program's
# send rate.
rate_up() {
  local ns=$1 source=$2 tunnel=$3 link=$4 size=$5 before after
  tb_bg "$game" "$TB_DIR/sink.out" "${BOOST[@]}" "$LOAD" sink 7001 "$SECONDS_UDP"
  local sink=$TB_LAST_PID
  tb_wait tb_in "$game" sh -c 'ss -lun | grep -q ":7001 "' || tb_fail "sink did not start"
  before=$(on_link "$link")
  local perf_pids=()
  if [[ -n ${POMU_DP_PERF:-} && $tunnel == 10.8.3.17 ]]; then
    local n
    mkdir -p "$POMU_DP_PERF"
    n=$(find "$POMU_DP_PERF" -name "up-$size-*.stat" | wc -l)
    perf stat --per-thread -p "$engine_pid" -e task-clock,context-switches -o "$POMU_DP_PERF/up-$size-$n.stat" \
      -- sleep "$SECONDS_UDP" >/dev/null 2>&1 &
    perf_pids+=($!)
    perf record -q -g -p "$engine_pid" -o "$POMU_DP_PERF/up-$size-$n.data" -- sleep "$SECONDS_UDP" >/dev/null 2>&1 &
    perf_pids+=($!)
  fi
  tb_in "$ns" "${BOOST[@]}" "$GAME_UDP" blast "$SERVER" 7001 "$size" "$SECONDS_UDP" "$OFFER" "$UP_SENDERS" "$source" >"$TB_DIR/blast.out"
  wait "$sink" || true
  ((${#perf_pids[@]} == 0)) || wait "${perf_pids[@]}" || true
  after=$(on_link "$link")
  $PY -c '
import json, sys
sink, blast = json.load(open(sys.argv[1])), json.load(open(sys.argv[2]))
print(round(sink["by_source"].get(sys.argv[3], 0) / max(sink["seconds"], 1e-9)), sys.argv[4], round(blast["rate"]))' \
    "$TB_DIR/sink.out" "$TB_DIR/blast.out" "$tunnel" \
    "$(datagrams_per_second "$before" "$after" "$size" "$SECONDS_UDP")" 2>/dev/null || echo 0 0 0
}
# rate_down NS SOURCE LINK SIZE: packets/s the game program in NS receives while the game
# server sends it SIZE-byte datagrams through the relay (as fast as it can, or OFFER/s); the
# transport datagrams/s the relay put on the client's link (to LINK) and the server's send
# rate beside it.
rate_down() {
  local ns=$1 source=$2 link=$3 size=$4 before after
  tb_bg "$game" "$TB_DIR/serve.out" "${BOOST[@]}" "$LOAD" serve 7003 "$size" \
    "$(awk -v s="$SECONDS_UDP" 'BEGIN {print s + 1}')" "$OFFER"
  local serve=$TB_LAST_PID
  tb_wait tb_in "$game" sh -c 'ss -lun | grep -q ":7003 "' || tb_fail "the server's sender did not start"
  before=$(to_link "$link")
  tb_in "$ns" "${BOOST[@]}" "$GAME_UDP" fetch "$SERVER" 7003 "$SECONDS_UDP" "$source" >"$TB_DIR/fetch.out"
  after=$(to_link "$link")
  wait "$serve" || true
  $PY -c 'import json,sys
print(json.load(open(sys.argv[1]))["rate"], sys.argv[3], json.load(open(sys.argv[2]))["rate"])' \
    "$TB_DIR/fetch.out" "$TB_DIR/serve.out" "$(datagrams_per_second "$before" "$after" "$size" "$SECONDS_UDP")" \
    2>/dev/null || echo 0 0 0
}
# rate_standin NS SOURCE TUNNEL LINK KEY RELAY SIZE: packets/s the game program in NS receives
# while the node stand-in (in the relay's namespace, as RELAY's WireGuard port, with the node's
# key towards the client's key KEY) sends SIZE-byte datagrams from the server to TUNNEL as fast
# as it can; what it put on the client's link (to LINK) and its own send rate beside it.
rate_standin() {
  local ns=$1 source=$2 tunnel=$3 link=$4 key=$5 address=$6 size=$7 client before after
  client=$(tb_in "$ns" ip -4 -o route get "$address" | awk '{for (i = 1; i < NF; i++) if ($i == "src") print $(i + 1)}')
  tb_bg "$relay" "$TB_DIR/standin.out" "${BOOST[@]}" "$STANDIN" "$address" 51820 "$TB_DIR/node.key" \
    "$TB_DIR/$key.pub" "$client" "$SERVER" 7002 "$tunnel" "$size" "$(awk -v s="$SECONDS_UDP" 'BEGIN {print s + 1}')"
  local standin=$TB_LAST_PID
  before=$(to_link "$link")
  tb_in "$ns" "${BOOST[@]}" "$GAME_UDP" fetch "$SERVER" 7002 "$SECONDS_UDP" "$source" >"$TB_DIR/fetch.out"
  after=$(to_link "$link")
  wait "$standin" || tb_log "node stand-in: $(tail -c 300 "$TB_DIR/standin.out")"
  $PY -c 'import json,sys
print(json.load(open(sys.argv[1]))["rate"], sys.argv[3], json.loads(open(sys.argv[2]).readlines()[-1])["rate"])' \
    "$TB_DIR/fetch.out" "$TB_DIR/standin.out" "$(datagrams_per_second "$before" "$after" "$size" "$SECONDS_UDP")" \
    2>/dev/null || echo 0 0 0
}

# rate_one DIR PATH SIZE: one run of DIR (up, down, standin) on the path.
rate_one() {
  local dir=$1 size=$3 name ns source tunnel link key address
  read -r name ns source tunnel link key address <<<"$2"
  case $dir in
    up) rate_up "$ns" "$source" "$tunnel" "$link" "$size" ;;
    down) rate_down "$ns" "$source" "$link" "$size" ;;
    standin) rate_standin "$ns" "$source" "$tunnel" "$link" "$key" "$address" "$size" ;;
  esac
}
# in_turn R ITEM...: the items, reversed on odd rounds R (no path always goes first).
in_turn() {
  local r=$1 i; shift
  local items=("$@")
  if ((r % 2)); then for ((i = ${#items[@]} - 1; i >= 0; i--)); do echo "${items[i]}"; done
  else printf '%s\n' "${items[@]}"; fi
}
# rate_runs DIR: for each size, every client warmed up (a run of 1 s, not counted), then
# ROUNDS rounds with the clients in turn; one line per size. Upload rows are (at the server,
# on the link, offered), download rows (received, on the link, the sender's rate).
rate_runs() {
  local dir=$1 size r p name line order
  for size in $SIZES; do
    for p in "${paths[@]}"; do SECONDS_UDP=1 rate_one "$dir" "$p" "$size" >/dev/null; done
    for ((r = 0; r < ROUNDS; r++)); do
      mapfile -t order < <(in_turn "$r" "${paths[@]}")
      for p in "${order[@]}"; do
        read -r name _ <<<"$p"
        rate_one "$dir" "$p" "$size" >>"$RES/rate-$dir-$size-$name"
      done
    done
    line="rate $dir ${size}B:"
    for p in "${paths[@]}"; do
      read -r name _ <<<"$p"
      line+=" $name $(tr '\n' ';' <"$RES/rate-$dir-$size-$name")|"
    done
    echo "  $line"
  done
}

# engines_alive GOAL: an engine that ended during a goal makes its figures meaningless.
engines_alive() {
  kill -0 "$engine_pid" 2>/dev/null || tb_fail "the engine ended during goal $1: $(tail -5 "$TB_DIR/engine.log")"
  [[ -z $BASE_BUILD ]] || kill -0 "$base_pid" 2>/dev/null ||
    tb_fail "the baseline engine ended during goal $1: $(tail -5 "$TB_DIR/baseline.log")"
}

median() { $PY -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }

# --- 2: packet rate
if wants 2; then
  tb_log "goal 2: UDP packet rate upload and download through the relay, ${SECONDS_UDP}s per run, $ROUNDS rounds" \
    "(from the node stand-in after goal 5)"
  rate_runs up
  rate_runs down
  engines_alive 2
fi

# --- 1: never in clear
queue_drops() {
  # queue number, peer, waiting, copy mode, copy range, dropped (full), dropped (socket), ...
  tb_in "$pc" awk '{n += $6 + $7} END {print n + 0}' /proc/net/netfilter/nfnetlink_queue
}
# flood RATE: the game's 64 B datagrams from FLOOD_THREADS senders at RATE packets/s in
# total (0 = as fast as they go); prints the offered rate, the rates tunnelled and in clear
# as the relay forwarded them, and the queue's drops.
flood() {
  local clear0 tun0 drops0 clear1 tun1 drops1
  clear0=$(forwarded 10.99.0.2); tun0=$(forwarded 10.8.3.17); drops0=$(queue_drops)
  tb_bg "$game" "$TB_DIR/sink.out" "${BOOST[@]}" "$LOAD" sink 7001 "$SECONDS_UDP"
  local sink=$TB_LAST_PID
  tb_wait tb_in "$game" sh -c 'ss -lun | grep -q ":7001 "' || tb_fail "sink did not start"
  tb_in "$pc" "${BOOST[@]}" "$GAME_UDP" blast "$SERVER" 7001 64 "$SECONDS_UDP" "$1" "$FLOOD_THREADS" >"$TB_DIR/flood.out"
  wait "$sink" || true
  sleep 0.5
  clear1=$(forwarded 10.99.0.2); tun1=$(forwarded 10.8.3.17); drops1=$(queue_drops)
  $PY -c 'import json,sys; print(json.load(open(sys.argv[1]))["rate"], *sys.argv[2:])' "$TB_DIR/flood.out" \
    $(((clear1 - clear0))) $(((tun1 - tun0) / SECONDS_UDP)) $((drops1 - drops0))
}
if wants 1; then
  FLOOD_THREADS=${POMU_DP_FLOOD_THREADS:-4}
  tb_log "goal 1: the engine's top rate of 64 B game datagrams ($FLOOD_THREADS senders as fast as they go)"
  read -r _ _ top _ < <(flood 0)
  # A busy moment can make the top look lower than it is: an offer the queue takes without
  # a drop proves no overload, so the top is raised to what went through and offered again.
  for try in 1 2 3; do
    tb_log "goal 1: offering 2x $top packets/s"
    read -r offered clear tunnelled drops < <(flood $((2 * top)))
    echo "  top $top/s; offered $offered/s: $clear in clear, $tunnelled/s tunnelled, $drops queue drops"
    ((drops == 0 && clear == 0)) || break
    ((tunnelled > top)) && top=$tunnelled
  done
  echo "$offered $clear $tunnelled $drops $top" >"$RES/goal1"
  engines_alive 1
fi

# --- 3: TCP through the tunnel
# tcp NS ARGS...: one iperf3 run; prints Mb/s received and the sender's retransmissions.
tcp() {
  local ns=$1; shift
  local out=$TB_DIR/iperf.json try
  for try in 1 2 3; do
    if tb_in "$ns" "${BOOST[@]}" "$@" -c "$SERVER" -p 5201 -t "$SECONDS_TCP" -J >"$out" 2>&1; then
      $PY - "$out" <<'PYEOF' && return 0
import json, sys
r = json.load(open(sys.argv[1]))
end = r["end"]
# The sender's retransmissions (with -R the server's, which it reports to the client).
retr = end["sum_sent"].get("retransmits")
print(f'{end["sum_received"]["bits_per_second"] / 1e6:.0f} {retr if retr is not None else -1}')
PYEOF
    fi
    tb_log "iperf3 failed (try $try): $(head -c 300 "$out")"
    sleep 1
  done
  echo "0 -1"
}
if wants 3; then
  tb_log "goal 3: TCP through the tunnel, ${SECONDS_TCP}s per run, $TCP_ROUNDS rounds"
  # Each path as "name namespace program...": the game's iperf3 through our engine, iperf3
  # bound to each wireguard-go client's tunnel address.
  tcp_paths=("engine $pc $GAME_TCP" "wireguard-go $pc iperf3 -B 10.8.5.2")
  [[ -n $WG_CURRENT ]] && tcp_paths+=("wg-current $pc iperf3 -B 10.8.6.2")
  [[ -n $BASE_BUILD ]] && tcp_paths+=("baseline $pc2 $GAME_TCP")
  for dir in up down; do
    rev=(); [[ $dir == down ]] && rev=(-R)
    for p in "${tcp_paths[@]}"; do
      read -r name ns program <<<"$p"
      # shellcheck disable=SC2086
      SECONDS_TCP=1 tcp "$ns" $program "${rev[@]}" >/dev/null  # warm-up
    done
  done
  for ((r = 0; r < TCP_ROUNDS; r++)); do
    for dir in up down; do
      rev=(); [[ $dir == down ]] && rev=(-R)
      mapfile -t order < <(in_turn "$r" "${tcp_paths[@]}")
      for p in "${order[@]}"; do
        read -r name ns program <<<"$p"
        # shellcheck disable=SC2086
        tcp "$ns" $program "${rev[@]}" >>"$RES/tcp-$dir-$name"
      done
    done
  done
  for f in "$RES"/tcp-*; do echo "  ${f##*/}: $(tr '\n' ';' <"$f")"; done
  engines_alive 3
fi

# --- 4: the tail
# trace_start, trace_stop: what happened while the pings ran, to match a slow ping with its
# moment (POMU_DP_TRACE): pc's connection tracking, the relay's datagrams, each processor's
# steal time and the scheduler (last: it waits until perf records), the last two on the
# pings' clock; trace_stop prints the moments the machine stood still.
trace_start() {
  tb_bg "$pc" "$RES/conntrack.txt" conntrack -E -o timestamp
  conntrack_pid=$TB_LAST_PID
  # Every small datagram through the relay (the pings, inside and outside the tunnels).
  tb_bg "$relay" "$TB_DIR/tcpdump.out" tcpdump -i any -n -s 128 -w "$RES/relay.pcap" 'udp and ip[2:2] < 300'
  tcpdump_pid=$TB_LAST_PID
  # tcpdump's and conntrack's clock is the wall clock: the offset to convert them.
  $PY -c 'import time; print(time.time() - time.monotonic())' >"$RES/realtime_minus_mono.txt"
  $PY -c '
import sys, time
out = open(sys.argv[1], "w")
while True:
    stamp = time.monotonic_ns()
    with open("/proc/stat") as f:
        steal = [l.split()[8] for l in f if l.startswith("cpu") and not l.startswith("cpu ")]
    out.write(" ".join([str(stamp)] + steal) + "\n")
    out.flush()
    time.sleep(0.01)' "$RES/steal.txt" &
  steal_pid=$!
  TB_PIDS+=("$steal_pid"); tb_track "$steal_pid"
  tt_sched_record "$TB_DIR/sched.perf"
  perf_pid=$TT_PERF_PID
}
trace_stop() {
  kill -INT "$perf_pid"; wait "$perf_pid" || true
  kill "$conntrack_pid" "$tcpdump_pid" "$steal_pid" 2>/dev/null || true
  wait "$steal_pid" 2>/dev/null || true
  cp "$TB_DIR/engine.status.jsonl" "$RES/" 2>/dev/null || true
  tt_sched_text "$TB_DIR/sched.perf" "$RES/sched.txt"
  rm -f "$TB_DIR/sched.perf"
  $PY "$POMU_SOURCE/bench/cpu_stalls.py" "$RES/sched.txt" "$RES/pings.txt" "$RES/steal.txt" 5 | sed 's/^/  /'
}
# Each processor's steal time so far (ticks of 10 ms the hypervisor ran something else).
steal() { awk '/^cpu[0-9]/ {printf "%s ", $9} END {print ""}' /proc/stat; }
# busy_start: one busy loop per processor this script may use, at nice 0, each in a session
# (and so a scheduling group) of its own, as programs a user runs; not the testbed's boost.
busy_pids=()
busy_start() {
  local i
  for ((i = 0; i < $(nproc); i++)); do
    setsid nice -n "$((0 - $(nice)))" bash -c 'while :; do :; done' &
    busy_pids+=("$!")
    TB_PIDS+=("$!"); tb_track "$!"
  done
}
busy_stop() {
  ((${#busy_pids[@]})) || return 0
  kill "${busy_pids[@]}" 2>/dev/null || true
  wait "${busy_pids[@]}" 2>/dev/null || true
  busy_pids=()
}
if wants 4; then
  tb_log "goal 4: $PINGS pings per path 10-20 ms apart, $BURSTS bursts, $FIRSTS new flows${POMU_DP_BUSY:+, beside $(nproc) busy loops}"
  [[ -n ${POMU_DP_BUSY:-} ]] && busy_start
  tails=(direct=10.98.0.2 engine=- wireguard-go=10.8.5.2)
  [[ -n $WG_CURRENT ]] && tails+=(wg-current=10.8.6.2)
  [[ -n $BASE_BUILD ]] && tails+=("baseline=-@$pc2")
  echo "$engine_pid" >"$RES/engine.pid"
  # Every path warmed up first: 300 pings each, not counted.
  tb_in "$pc" "${BOOST[@]}" "$GAME_UDP" ping "$SERVER" 7000 300 2 4 "${tails[@]}" >/dev/null
  for m in ping burst first; do
    case $m in
      ping) args=("$PINGS" 10 20) ;;
      burst) args=("$BURSTS" 50 1200) ;;
      first) args=("$FIRSTS") ;;
    esac
    if [[ $m == ping && -n ${POMU_DP_TRACE:-} ]]; then trace_start; fi
    steal >"$RES/steal-$m"
    # Every round trip with its send time: pings.txt for the pings, first-pings.txt for the
    # new flows (burst keeps none).
    trace_file="$RES/pings.txt"
    [[ $m == first ]] && trace_file="$RES/first-pings.txt"
    [[ $m == burst ]] && trace_file=
    tb_in "$pc" env UDP_LOAD_SAMPLES="$RES/$m.rounds" POMU_PING_TRACE="$trace_file" "${BOOST[@]}" "$GAME_UDP" $m \
      "$SERVER" 7000 "${args[@]}" "${tails[@]}" >"$RES/$m.json"
    steal >>"$RES/steal-$m"
    if [[ $m == ping && -n ${POMU_DP_TRACE:-} ]]; then trace_stop; fi
  done
  busy_stop
  for f in ping burst first; do echo "  $f: $(cat "$RES/$f.json")"; done
  engines_alive 4
fi

# --- 5: pass-through tax (a program that is not the game)
passthrough() {
  local tag=$1 r dir
  for ((r = 0; r < TCP_ROUNDS; r++)); do
    for dir in up down; do
      rev=(); [[ $dir == down ]] && rev=(-R)
      tcp "$pc" iperf3 -B 10.99.0.2 "${rev[@]}" >>"$RES/pass-$tag-$dir-diverted"
      tcp "$pc" iperf3 -B 10.98.0.2 "${rev[@]}" >>"$RES/pass-$tag-$dir-undiverted"
    done
  done
  tb_in "$pc" "${BOOST[@]}" "$LOAD" ping "$SERVER" 7000 "${POMU_DP_PASS_PINGS:-1000}" 2 4 diverted=10.99.0.2 undiverted=10.98.0.2 \
    >"$RES/pass-$tag-ping.json"
  for f in "$RES"/pass-"$tag"-*; do echo "  ${f##*/}: $(tr '\n' ';' <"$f")"; done
}
if wants 5; then
  tb_log "goal 5: pass-through with the engine running, ${SECONDS_TCP}s per run"
  passthrough engine
  engines_alive 5
fi

# --- 2, download: the node stand-in takes each client's session over (the clients no longer
# reach the relay afterwards, so this runs after every other goal that needs the tunnels).
if wants 2; then
  tb_log "goal 2: UDP packet rate download from the node stand-in, ${SECONDS_UDP}s per run, $ROUNDS rounds"
  rate_runs standin
  engines_alive 2
fi

kill -INT "$engine_pid"; wait "$engine_pid" || true
[[ -n $BASE_BUILD ]] && { kill -INT "$base_pid"; wait "$base_pid" || true; }
if wants 5; then
  # The same two links without the engine: how alike they are when nothing diverts either.
  tb_log "goal 5: the same links without the engine"
  TCP_ROUNDS=1 passthrough idle
fi

if [[ -n ${POMU_DP_RESULTS:-} ]]; then mkdir -p "$POMU_DP_RESULTS" && cp -r "$RES"/. "$POMU_DP_RESULTS"/; fi

# --- the goals, one line each
echo
$PY - "$RES" "$GOALS" <<'PYEOF'
import json, os, statistics, sys
res, goals = sys.argv[1], sys.argv[2].split()

def read(name):
    path = os.path.join(res, name)
    return [line.split() for line in open(path)] if os.path.exists(path) else None

def med(name, col=0):
    rows = read(name)
    return statistics.median(float(r[col]) for r in rows) if rows else None

def paired(ours, ref, col=0):
    # Rounds ran one after the other, each tunnel's run beside the other's: the median of
    # the per-round ratios is steadier than the ratio of medians on a busy machine.
    a, b = read(ours), read(ref)
    return statistics.median(float(x[col]) / float(y[col]) for x, y in zip(a, b) if float(y[col]) > 0)

def line(goal, what, ours, ref, ratio, target, met, ref_name="wireguard-go", spread=None, note=""):
    mark = ("" if target == "-" else "MET" if met else "NOT MET") + note
    if spread:
        # A goal the interval straddles is not decided by this run.
        lo, hi = spread
        undecided = target != "-" and lo <= limit_of(target) < hi
        mark += f"  90% {lo:.2f}-{hi:.2f}" + (" undecided" if undecided else "")
    print(f"{goal} {what:36} ours {ours:>8}  {ref_name:>12} {ref:>8}  ratio {ratio:5.2f}  goal {target:8}  {mark}")

def limit_of(target):
    return float(target.split()[-1])

def rounds(name):
    # The pinger's rounds (bench/udp_load.cpp, UDP_LOAD_SAMPLES): path -> figures in round order, None if lost.
    path = os.path.join(res, name + ".rounds")
    if not os.path.exists(path):
        return None
    lines = open(path).read().split("\n")
    names = lines[0].split()
    table = [[None if v == "-" else float(v) for v in l.split()] for l in lines[1:] if l.strip()]
    return {n: [row[i] for row in table] for i, n in enumerate(names)}

def quantile(values, q):
    values = sorted(v for v in values if v is not None)
    return values[min(len(values) - 1, int(q * len(values)))] if values else 0.0

def spread(name, figure, ours="engine", ref="wireguard-go", draws=300):
    # 90 % interval of a ratio, by resampling whole rounds (every path's figure of a round
    # together, so what the machine did to all paths at once stays paired). figure(r, path)
    # computes one path's figure from the resampled rounds r.
    r = rounds(name)
    if not r or ours not in r or ref not in r:
        return None
    import random
    rng = random.Random(7)
    n = len(r[ours])
    ratios = []
    for _ in range(draws):
        pick = [rng.randrange(n) for _ in range(n)]
        sample = {k: [v[i] for i in pick] for k, v in r.items()}
        b = figure(sample, ref)
        ratios.append(figure(sample, ours) / b if b > 0 else float("inf"))
    ratios.sort()
    return ratios[int(0.05 * draws)], ratios[int(0.95 * draws) - 1]

if "1" in goals:
    offered, clear, tunnelled, drops, top = (float(x) for x in read("goal1")[0])
    short = "" if offered >= 1.9 * top else f" (the senders reached only {offered / top:.2f}x)"
    short += "" if drops > 0 or clear > 0 else " (the queue never overflowed)"
    print(f"1 game datagrams in clear at 2x the top rate: {clear:.0f}  offered {offered:.0f}/s = 2 x {top:.0f}/s{short}, "
          f"tunnelled {tunnelled:.0f}/s, queue drops {drops:.0f}  goal 0  {'MET' if clear == 0 else 'NOT MET'}")
# The references this run measured: Debian's wireguard-go, and the current one where found.
files = os.listdir(res)
refs = [n for n in ("wireguard-go", "wg-current") if any(f.endswith("-" + n) for f in files)
        or "ping.json" in files and n in json.load(open(os.path.join(res, "ping.json")))]
if "2" in goals:
    sizes = sorted({int(f.split("-")[2]) for f in os.listdir(res) if f.startswith("rate-up-")})
    for d, what_d in (("up", "upload"), ("down", "download via relay"), ("standin", "download stand-in")):
        for size in sizes:
            o = med(f"rate-{d}-{size}-engine")
            if o is None:
                continue
            what = f"packets/s {what_d} {size} B"
            note = ""
            if d == "down":
                # Through the relay, a download can be the relay's figure rather than the client's.
                got, on_link, sent = (med(f"rate-{d}-{size}-engine", c) for c in range(3))
                if got >= 0.8 * on_link and on_link < 0.8 * sent:
                    note = (f" (the relay's rate: ours delivered {got / max(on_link, 1):.0%} of what it put on"
                            f" our link, it {on_link / max(sent, 1):.0%} of what the server sent)")
            for ref in refs + ["baseline"]:
                w = med(f"rate-{d}-{size}-{ref}")
                if w is None:
                    continue
                ratio = paired(f"rate-{d}-{size}-engine", f"rate-{d}-{size}-{ref}")
                target = ">= 2" if ref == "baseline" else ">= 1.5"
                met = ratio >= limit_of(target)
                line(2, what, f"{o:.0f}", f"{w:.0f}", ratio, target, met, ref, note="" if met else note)
            # Beside each: upload, what each client put on its link and what the game program
            # offered; download, what the relay (or the stand-in) put on the client's link and
            # what the sender sent. A client that got near what was offered or sent to it may
            # have been held back by the sender, not by itself; one that put far more on its link
            # than reached the server lost it at the relay; one that delivered what reached its
            # link while the relay passed on far less than the server sent was held back by the
            # relay; one that delivered far less than reached its link could not keep up.
            names = [n for n in ["engine"] + refs + ["baseline"] if read(f"rate-{d}-{size}-{n}")]
            beside, held, lost, relay_bound, behind = [], [], [], [], []
            for n in names:
                got = med(f"rate-{d}-{size}-{n}")
                on_link = med(f"rate-{d}-{size}-{n}", 1)
                sender = med(f"rate-{d}-{size}-{n}", 2)
                if d == "up":
                    beside.append(f"{n} {on_link:.0f} on its link of {sender:.0f} offered")
                    if got < 0.8 * on_link:
                        lost.append(n)
                else:
                    beside.append(f"{n} {on_link:.0f} on its link of {sender:.0f} sent")
                    if got < 0.8 * on_link:
                        behind.append(n)
                    elif on_link < 0.8 * sender:
                        relay_bound.append(n)
                if got > 0.8 * sender:
                    held.append(n)
            warn = f"  (near the sender's rate: {', '.join(held)})" if held else ""
            warn += f"  (the relay lost over 20 % of: {', '.join(lost)})" if lost else ""
            warn += (f"  (delivered what reached the link, the relay passing on under 80 % of what was sent:"
                     f" {', '.join(relay_bound)})" if relay_bound else "")
            warn += f"  (delivered under 80 % of what reached the link: {', '.join(behind)})" if behind else ""
            label = {"up": "put on the link /s", "down": "the relay /s", "standin": "the node stand-in /s"}[d]
            print(f"  {label}: {', '.join(beside)}{warn}")
if "3" in goals:
    for d in ("up", "down"):
        o, ro = med(f"tcp-{d}-engine"), med(f"tcp-{d}-engine", 1)
        for ref in refs + ["baseline"]:
            w = med(f"tcp-{d}-{ref}")
            if w is None:
                continue
            rw = med(f"tcp-{d}-{ref}", 1)
            what = f"TCP {'upload' if d == 'up' else 'download'} Mb/s (retr {ro:.0f}/{rw:.0f})"
            ratio = paired(f"tcp-{d}-engine", f"tcp-{d}-{ref}")
            target = "-" if ref == "baseline" else ">= 1.0"
            line(3, what, f"{o:.0f}", f"{w:.0f}", ratio, target, target == "-" or ratio >= 1.0, ref)
if "4" in goals:
    ping = json.load(open(os.path.join(res, "ping.json")))
    d, o = ping["direct"], ping["engine"]
    # On a busy PC (POMU_DP_BUSY) the median and p99 have the same goal, 0.8; on a quiet one
    # the median 0.7 and p99 0.9.
    busy = bool(os.environ.get("POMU_DP_BUSY"))
    p50_goal, p99_goal = (0.8, 0.8) if busy else (0.7, 0.9)
    print(f"4 round trips {'beside a busy loop per processor' if busy else 'on a machine left as it is'}")
    for q, target, limit in (("p50_us", f"<= {p50_goal}", p50_goal), ("p99_us", f"<= {p99_goal}", p99_goal),
                             ("p999_us", "<= 1.0", 1.0)):
        qv = {"p50_us": 0.5, "p99_us": 0.99, "p999_us": 0.999}[q]
        added = lambda r, path, qv=qv: quantile(r[path], qv) - quantile(r["direct"], qv)
        ao = o[q] - d[q]
        for ref in refs + ["baseline"]:
            if ref not in ping:
                continue
            w = ping[ref]
            aw = w[q] - d[q]
            ratio = ao / aw if aw > 0 else float("inf")
            t = "-" if ref == "baseline" else target
            line(4, f"added RTT {q[:-3]} us (lost {o['lost']}/{w['lost']})", f"{ao:.0f}", f"{aw:.0f}", ratio, t,
                 limit is None or t == "-" or ratio <= limit, ref, spread=spread("ping", added, ref=ref))
    # Lag spikes a player feels, which the quantiles hide: every path's worst round trip and
    # how many took over 10 ms (a moment the whole machine stood still hits whichever path
    # was in flight; bench/cpu_stalls.py finds such moments in a POMU_DP_TRACE run).
    spikes = ", ".join(f"{n} {p.get('over_10ms', '?')} (max {p['max_us'] / 1000:.1f} ms)" for n, p in ping.items())
    print(f"4 pings over 10 ms of {d['n']} per path: {spikes}")
    if read("steal-ping"):
        # Time the hypervisor gave this machine's processors to something else meanwhile.
        before, after = ([int(x) for x in row] for row in read("steal-ping"))
        gained = [(b - a) * 10 for a, b in zip(before, after)]
        print(f"  steal time during the pings: {sum(gained)} ms in all, at most {max(gained)} ms on one processor")
    burst = json.load(open(os.path.join(res, "burst.json")))
    first = json.load(open(os.path.join(res, "first.json")))
    for ref in refs + ["baseline"]:
        if ref not in burst:
            continue
        o, w = burst["engine"], burst[ref]
        base = ref == "baseline"
        line(4, f"burst 50x1200 B p50 us", f"{o['p50_us']:.0f}", f"{w['p50_us']:.0f}", o["p50_us"] / w["p50_us"], "-",
             True, ref, spread=spread("burst", lambda r, path: quantile(r[path], 0.5), ref=ref))
        line(4, f"burst 50x1200 B p99 us (lost {o['lost']}/{w['lost']})", f"{o['p99_us']:.0f}", f"{w['p99_us']:.0f}",
             o["p99_us"] / w["p99_us"], "-" if base else "<= 1.0", base or o["p99_us"] <= w["p99_us"], ref,
             spread=spread("burst", lambda r, path: quantile(r[path], 0.99), ref=ref))
        o, w = first["engine"], first[ref]
        # Also within 150 us of the engine's own steady round trip (its ping p50).
        steady = ping["engine"]["p50_us"]
        line(4, f"first packet RTT p50 us (p99 {o['p99_us']:.0f}, steady {o['p50_us'] - steady:+.0f})",
             f"{o['p50_us']:.0f}", f"{w['p50_us']:.0f}",
             o["p50_us"] / w["p50_us"], "-" if base else "<= 0.6", base or (o["p50_us"] <= 0.6 * w["p50_us"] and
                                                                          o["p50_us"] <= steady + 150), ref,
             spread=spread("first", lambda r, path: quantile(r[path], 0.5), ref=ref))
        if not base:
            # A new flow cannot come back sooner than a known one: where even the engine's steady
            # round trip is over 0.6 of the reference's first, the path (relay, server, links)
            # puts the goal out of the engine's reach.
            print(f"  a first packet as quick as the engine's steady p50 ({steady:.0f} us) would be"
                  f" {steady / w['p50_us']:.2f} of {ref}'s first")
if "5" in goals:
    for d in ("up", "down"):
        o, u = med(f"pass-engine-{d}-diverted"), med(f"pass-engine-{d}-undiverted")
        ratio = paired(f"pass-engine-{d}-diverted", f"pass-engine-{d}-undiverted")
        idle = paired(f"pass-idle-{d}-diverted", f"pass-idle-{d}-undiverted")
        what = f"other TCP {'upload' if d == 'up' else 'download'} Mb/s (idle {idle:.2f})"
        line(5, what, f"{o:.0f}", f"{u:.0f}", ratio, ">= 0.9", ratio >= 0.9, "undiverted")
    ping = json.load(open(os.path.join(res, "pass-engine-ping.json")))
    idle = json.load(open(os.path.join(res, "pass-idle-ping.json")))
    added = ping["diverted"]["p50_us"] - ping["undiverted"]["p50_us"]
    idle_added = idle["diverted"]["p50_us"] - idle["undiverted"]["p50_us"]
    dv, un = ping["diverted"]["p50_us"], ping["undiverted"]["p50_us"]
    line(5, f"other RTT p50 us ({added:+.0f}, idle {idle_added:+.0f})", f"{dv:.0f}", f"{un:.0f}", dv / un,
         "+ < 50us", added < 50, "undiverted")
PYEOF
