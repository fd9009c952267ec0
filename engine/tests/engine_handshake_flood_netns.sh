#!/usr/bin/env bash
# A flood of handshake initiations that pass mac1, forged with the relay's address and
# port, does not take the session down: the engine answers them with cookie replies
# instead of a Diffie-Hellman each, and the game's traffic and the probes keep flowing.
source "$(dirname "$0")/netns_world.sh"
world_start_engine

# The engine's tunnel socket: the one connected to the relay's endpoint.
port=$(tb_in "$pc" ss -Hun state established dst 10.99.0.1:51820 | awk '{split($3, a, ":"); print a[2]; exit}')
[[ -n $port ]] || tb_fail "no tunnel socket found"
# Cookie replies (64 bytes of UDP payload) from the engine reach the relay.
tb_in "$relay" iptables -I INPUT -p udp -s 10.99.0.2 --dport 51820 -m length --length 92
cookies() { tb_in "$relay" iptables -L INPUT -v -x -n | awk '/length 92/ {print $1; exit}'; }

# About the rate that took the engine's session down before: 100,000 initiations a second.
states_before=$(wc -l <"$STATUS")
tb_bg "$relay" "$TB_DIR/flood.out" $PY "$SRC/testbed/initiation_flood.py" \
  "$(cat "$TB_DIR/device.pub")" 10.99.0.1 51820 10.99.0.2 "$port" 8 100000
flood_pid=$TB_LAST_PID
sleep 1
# Four game clients of ten echoes each (a client gives up at its first echo lost, or 3 s
# late: a longer wait would let the clients run past the flood and prove nothing).
answered=0
for _ in 1 2 3 4; do
  out=$(ECHO_PATIENCE=3 client udp 198.51.100.10 7000 10) || true
  answered=$((answered + $(grep -c '^ok 198.51.100.10' <<<"$out" || true)))
done
wait "$flood_pid" || true
sent=$(cat "$TB_DIR/flood.out")
answers=$(cookies)
tb_log "flood: $sent initiations; $answers cookie replies; game: $answered of 40 echoes"
((sent > 100000)) || tb_fail "the flood was too weak to prove anything ($sent initiations)"
((answers > 0)) || tb_fail "no cookie replies: the engine never saw itself under load"
# Before, not one echo came back; on a loaded machine the socket may still overflow now
# and then while the receive thread waits for a core, and a client stops at its first loss.
((answered >= 20)) || tb_fail "game echoes lost during the flood: $answered of 40"
# Every second published during the flood kept the session connected.
if tail -n +"$((states_before + 1))" "$STATUS" | grep -q '"state":"reconnecting"'; then
  tb_fail "the session was lost during the flood"
fi
out=$(client udp 198.51.100.10 7000 3) && grep -q 'ok 198.51.100.10' <<<"$out" || tb_fail "game UDP after the flood: $out"
kill "$engine_pid"; wait "$engine_pid" || true
tb_log "PASS"
