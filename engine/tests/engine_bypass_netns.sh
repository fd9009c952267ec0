#!/usr/bin/env bash
# Other programs' connections leave without the engine once it has settled them as direct
# (the world of netns_world.sh): a bulk flow stops reaching the device's queue after its
# first packets, over IPv4 and IPv6, while the game's flows opened afterwards, on the same
# server, are still tunnelled. A connection settled by an earlier engine run is decided
# again by the next one (here: reset, as the new run's game opened it before that run),
# whether the earlier run stopped or was killed; the rules go with the run that made them
# (a killed one's with its process).
source "$(dirname "$0")/netns_world.sh"

# Packets the device's queue has taken in this run (the kernel numbers them per queue).
queued() { tb_in "$pc" awk '{n += $8} END {print n + 0}' /proc/net/netfilter/nfnetlink_queue; }
# Chains of devices in the namespace, for the family ip or ip6.
chains() { grep -c '^\s*chain pomu-q' <<<"$(tb_in "$pc" nft list ruleset "$1" 2>/dev/null)" || true; }
no_chains() { [[ $(chains ip) -eq 0 ]]; }
# Another program's datagrams to port 9 of HOST: one, then, once the engine has decided it
# (given it back: the device's queue holds nothing), COUNT more as fast as they go.
other_udp() { # HOST COUNT
  tb_in "$pc" $PY -c '
import socket, sys, time
host, count, patience = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
def waiting():
    with open("/proc/net/netfilter/nfnetlink_queue") as queues:
        return sum(int(line.split()[2]) for line in queues)
s = socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET, socket.SOCK_DGRAM)
s.sendto(b"first", (host, 9))
until = time.monotonic() + patience
while waiting() and time.monotonic() < until:
    time.sleep(0.01)
for i in range(count):
    s.sendto(b"x" * 200, (host, 9))
' "$1" "$2" "$TB_PATIENCE"
}

# Run 1: another program is the game. MapleStory.exe's connection, opened now, is settled
# as direct (not that run's game). The run is killed: its tables go with its process.
GO=$TB_DIR/go
world_start_engine Other.exe
tb_bg "$pc" "$TB_DIR/held.out" "$GAME" "$SRC/testbed/echo_client.py" tcp-held 198.51.100.10 7000 "$GO"
held_pid=$TB_LAST_PID
tb_wait grep -q connected "$TB_DIR/held.out" || tb_fail "held connection did not open"
kill -KILL "$engine_pid"
wait "$engine_pid" 2>/dev/null || true
tb_wait no_chains || tb_fail "the killed run left its chains: $(tb_in "$pc" nft list ruleset)"

# Run 2: MapleStory.exe is the game. The killed run's chains are gone; the connection it
# settled reaches the queue again and is reset as one the game opened before this run.
world_start_engine
[[ $(chains ip) -eq 3 ]] || tb_fail "expected one chain, its pass and seen chains: $(tb_in "$pc" nft list ruleset)"
touch "$GO"
tb_wait grep -q '^ok' "$TB_DIR/held.out" || { cat "$TB_DIR/held.out" >&2; tb_fail "settled connection: no reset and reconnect"; }
grep -q '^reset' "$TB_DIR/held.out" || tb_fail "a connection settled by the earlier run was let by"
grep -q 'reset existing connection' "$ENGINE_LOG" || tb_fail "no reset log line"
tb_log "a connection settled by a killed run is decided again"

# Bulk traffic of another program: only its first packets reach the queue.
: >"$SERVER_LOG"
before=$(queued)
other_udp 198.51.100.10 2000
out=$(other tcp-size 198.51.100.10 7000 1000000) && grep -q '^ok' <<<"$out" || tb_fail "other TCP got no reply: $out"
tb_in "$pc" ping -c 30 -i 0.01 -W "$TB_PATIENCE" -q 198.51.100.10 >/dev/null || tb_fail "ping got no reply"
after=$(queued)
(( after - before < 10 )) || tb_fail "other programs' bulk flows: $((after - before)) packets queued"
tb_log "other programs: $((after - before)) packets queued for 2001 datagrams, 1 MB over TCP and 30 pings"

# The host's own outbound rules, after the device's chain, judge what the engine passes as
# they would without it: a rule against datagrams to port 19 drops another program's (its
# connection settled or not) and a raw socket's (no owner found: passed unsettled), while
# the same datagrams to port 20 arrive. A connection settled before the host adds a rule
# against it (port 21) meets the rule too.
udp_to() { # PORT COUNT [raw]: datagrams to the game server from source port 40000+PORT
  # (41000+PORT from a raw socket, which owns no port)
  tb_in "$pc" $PY -c '
import socket, struct, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
raw = len(sys.argv) > 3
if raw:
    s = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_UDP)
else:
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    s.bind(("0.0.0.0", 40000 + port))
for i in range(count):
    data = b"x" * 100
    if raw:
        data = struct.pack("!HHHH", 41000 + port, port, 8 + len(data), 0) + data
    try:
        s.sendto(data, ("198.51.100.10", 0 if raw else port))
    except PermissionError:
        pass  # the host rule, met within the send once the connection bypasses the queue
    time.sleep(0.02)
' "$@"
}
arrived() { tb_in "$game" iptables -w -L INPUT -v -x -n | awk -v p="dpt:$1" '$NF == p {print $1}'; }
# arrived_all PORT COUNT: COUNT datagrams to PORT have arrived (the last may still be on its
# way through the engine when the sender ends).
arrived_all() { [[ $(arrived "$1") -eq $2 ]]; }
for port in 19 20 21; do tb_in "$game" iptables -w -A INPUT -p udp --dport "$port"; done
tb_in "$pc" iptables -w -A OUTPUT -o "$pc_if" -p udp --dport 19 -j DROP
before=$(queued)
for port in 19 20; do udp_to "$port" 5; udp_to "$port" 3 raw; done
(( $(queued) - before >= 2 )) || tb_fail "the raw datagrams did not reach the queue"
[[ $(arrived 19) -eq 0 ]] || tb_fail "$(arrived 19) datagrams passed the host's rule against port 19"
tb_wait arrived_all 20 8 || tb_fail "$(arrived 20) of 8 datagrams to port 20 arrived"
udp_to 21 5
tb_wait arrived_all 21 5 || tb_fail "$(arrived 21) of 5 datagrams to port 21 arrived"
tb_in "$pc" iptables -w -A OUTPUT -o "$pc_if" -p udp --dport 21 -j DROP
before=$(queued)
udp_to 21 5
[[ $(arrived 21) -eq 5 ]] || tb_fail "a settled connection's datagrams passed the host's rule"
(( $(queued) == before )) || tb_fail "the settled connection's datagrams were queued"
tb_log "the host's outbound rules apply to what the engine passes, settled or not"

# The game's flows to the same server, opened afterwards, are still tunnelled.
before=$(queued)
out=$(client udp 198.51.100.10 7000 5) && grep -q 'ok 198.51.100.10' <<<"$out" || tb_fail "game UDP got no reply: $out"
out=$(client tcp 198.51.100.10 7000 5) && grep -q '^ok' <<<"$out" || tb_fail "game TCP got no reply: $out"
after=$(queued)
(( after - before >= 12 )) || tb_fail "the game's packets did not all reach the queue: $((after - before))"
grep -q '^udp 10.8.3.17 ' "$SERVER_LOG" || tb_fail "game UDP did not arrive from the tunnel address"
grep -q '^tcp 10.8.3.17 ' "$SERVER_LOG" || tb_fail "game TCP did not arrive from the tunnel address"
if grep -q '^udp 10.99.0.2 ' "$SERVER_LOG"; then tb_fail "a game datagram went direct"; fi
tb_log "the game's flows opened afterwards are tunnelled"

# IPv6: the same for another program's datagrams (and the neighbour discovery before them).
if [[ $(chains ip6) -ne 0 ]]; then
  [[ $(chains ip6) -eq 3 ]] || tb_fail "no IPv6 pass or seen chain: $(tb_in "$pc" nft list ruleset)"
  tb_in "$pc" ip addr add 2001:db8:99::2/64 dev "$pc_if" nodad
  tb_in "$relay" ip addr add 2001:db8:99::1/64 dev "${TB_ID}b1" nodad
  before=$(queued)
  other_udp 2001:db8:99::1 1000
  after=$(queued)
  (( after - before < 10 )) || tb_fail "another program's IPv6 flow: $((after - before)) packets queued"
  tb_log "IPv6: $((after - before)) packets queued for 1001 datagrams"
else
  tb_log "no IPv6 in the namespace: its part skipped"
fi

kill -INT "$engine_pid"
wait "$engine_pid" || tb_fail "engine-run exited with $?"
[[ $(chains ip) -eq 0 && $(chains ip6) -eq 0 ]] || tb_fail "chains left behind: $(tb_in "$pc" nft list ruleset)"
kill "$held_pid" 2>/dev/null || true
tb_log "PASS"
