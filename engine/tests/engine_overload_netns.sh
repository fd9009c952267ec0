#!/usr/bin/env bash
# A full queue never lets the game's packets out beside the tunnel: the game and other
# programs, all unprivileged, send as fast as they can while the engine falls behind (it is
# stopped for a moment, as a busy machine would stall it) until the device's queue
# overflows; the relay, which forwards everything to the game server, must see none of the
# game's datagrams from the PC's own address.
source "$(dirname "$0")/netns_world.sh"
world_start_engine

queue_drops() {
  # queue number, peer, waiting, copy mode, copy range, dropped (full), dropped (socket), ...
  tb_in "$pc" awk '$1 >= 40000 {n += $6 + $7} END {print n + 0}' /proc/net/netfilter/nfnetlink_queue
}
# Forwarded game datagrams (to port 9) by source: the PC's own address or the tunnel's.
for source in 10.99.0.2 10.8.3.17; do
  tb_in "$relay" iptables -A FORWARD -s "$source" -d 198.51.100.10 -p udp --dport 9
done
forwarded() {
  tb_in "$relay" iptables -L FORWARD -v -x -n | awk -v s="$1" '$7 == s && /dpt:9$/ {print $1}'
}

# The flooders run as nobody, who may not enter the checkout (a clone in root's home is 0700):
# what they run lies in this test's own folder.
chmod 711 "$TB_DIR"; chmod 755 "$GAME"
install -m 644 "$SRC/testbed/udp_flood.py" "$TB_DIR/udp_flood.py"
drops_before=$(queue_drops)
flooders=()
for i in 1 2 3 4; do
  if ((i <= 2)); then flood=("$GAME" 9 1 4 1400); else flood=("$PY" $((i * 10000)) 5000 4 16); fi
  tb_bg "$pc" "$TB_DIR/flood$i.out" setpriv --reuid=65534 --regid=65534 --clear-groups \
    "${flood[0]}" "$TB_DIR/udp_flood.py" 198.51.100.10 "${flood[@]:1}"
  flooders+=("$TB_LAST_PID")
done
sleep 1
kill -STOP "$engine_pid"; sleep 1.5; kill -CONT "$engine_pid"
for pid in "${flooders[@]}"; do wait "$pid" || true; done
sleep 1
drops=$(( $(queue_drops) - drops_before ))
for out in "$TB_DIR"/flood*.out; do
  [[ $(cat "$out") =~ ^[1-9][0-9]*$ ]] || tb_fail "a flooder sent nothing: $(cat "$out")"
done
sent=$(awk '{n += $1} END {print n + 0}' "$TB_DIR"/flood*.out)
leaked=$(forwarded 10.99.0.2)
tunnelled=$(forwarded 10.8.3.17)
tb_log "flood: $sent datagrams, queue drops: $drops; game: $tunnelled tunnelled, $leaked in the clear"
((leaked == 0)) || tb_fail "$leaked game datagrams left outside the tunnel"
((drops > 0)) || tb_fail "the queue never overflowed: the flood proves nothing"
((tunnelled > 0)) || tb_fail "no game datagram went through the tunnel"

# Once the flood is over, the game's traffic flows again.
out=$(client udp 198.51.100.10 7000 3) && grep -q 'ok 198.51.100.10' <<<"$out" || tb_fail "game UDP after the flood: $out"
kill "$engine_pid"; wait "$engine_pid" || true
tb_log "PASS"
