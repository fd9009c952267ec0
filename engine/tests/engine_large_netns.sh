#!/usr/bin/env bash
# Datagrams longer than a link's 1500 bytes or the tunnel's 1420, and the errors the network
# answers with: the game's large datagrams go through the tunnel in fragments that fit it (the
# tunnel's own datagrams are never fragmented), and so do its large replies; a datagram that
# may not be fragmented teaches the game the tunnel's MTU; an ICMP error about a tunnelled
# packet reaches the game. Nothing of the game's leaves outside the tunnel. Another
# program's large TCP segments on a jumbo-frame link learn the path MTU and go on directly.
source "$(dirname "$0")/netns_world.sh"
# The game's packets the relay forwards from the PC's own address (fragments included).
tb_in "$relay" iptables -A FORWARD -s 10.99.0.2 -d 198.51.100.10 -p udp
leaked() { tb_in "$relay" iptables -L FORWARD -v -x -n | awk '$7 == "10.99.0.2" && $3 == "udp" {print $1}'; }
# Fragments of the tunnel's own datagrams reaching the relay.
tb_in "$relay" iptables -A INPUT -s 10.99.0.2 -f
outer_fragments() { tb_in "$relay" iptables -L INPUT -v -x -n | awk '$7 == "10.99.0.2" {print $1}'; }
world_start_engine

: >"$SERVER_LOG"
for size in 1473 3000 20000; do
  out=$(client udp-size 198.51.100.10 7000 "$size") && grep -q 'ok 198.51.100.10' <<<"$out" ||
    tb_fail "game UDP of $size bytes got no reply: $out"
  tail -n1 "$SERVER_LOG" | grep -q '^udp 10.8.3.17 ' || tb_fail "$size bytes did not come through the tunnel"
done
[[ $(leaked) -eq 0 ]] || tb_fail "$(leaked) packets of the game's large datagrams left outside the tunnel"
[[ $(outer_fragments) -eq 0 ]] || tb_fail "the tunnel's own datagrams were fragmented"
tb_log "large game datagrams through the tunnel both ways"

out=$(client udp-df 198.51.100.10 7000 1450) && grep -q '^mtu 1420$' <<<"$out" ||
  tb_fail "a datagram with \"don't fragment\" did not teach the tunnel's MTU: $out"
tb_log "fragmentation needed for the tunnel's MTU"

out=$(client udp-refused 198.51.100.10 7999) && grep -q '^refused' <<<"$out" ||
  tb_fail "port unreachable did not reach the game: $out"
tb_log "ICMP error translated back to the game"

# Jumbo frames between the PC and the relay: the other program's segments are longer than a
# frame, are answered with "fragmentation needed" and resent in 1500-byte packets.
tb_in "$pc" ip link set "$pc_if" mtu 9000
tb_in "$relay" ip link set "$(ip -n "$relay" -o -4 addr show | awk '$4 == "10.99.0.1/24" {print $2}')" mtu 9000
out=$(other tcp-size 198.51.100.10 7000 60000) && grep -q '^ok' <<<"$out" || tb_fail "other program's TCP on a jumbo link: $out"
out=$(client tcp-size 198.51.100.10 7000 60000) && grep -q '^ok' <<<"$out" || tb_fail "game TCP on a jumbo link: $out"
tb_log "jumbo link ok"
kill "$engine_pid"; wait "$engine_pid" || true
tb_log "PASS"
