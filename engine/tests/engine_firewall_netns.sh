#!/usr/bin/env bash
# The tunnel behind a stateful host firewall on the PC: the replies the engine injects (UDP,
# TCP, and DNS that was redirected) must reach the game under the input policies that ufw or
# firewalld install, and under a policy that only drops what connection tracking calls
# INVALID.
source "$(dirname "$0")/netns_world.sh"
world_start_engine

# name | rules for the PC's INPUT chain (after a flush; ";" between rules)
firewalls=(
  "ufw|-P INPUT DROP; -A INPUT -i lo -j ACCEPT; -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT"
  "invalid-drop|-P INPUT ACCEPT; -A INPUT -m conntrack --ctstate INVALID -j DROP"
)
for firewall in "${firewalls[@]}"; do
  name=${firewall%%|*}
  tb_in "$pc" iptables -F INPUT
  IFS=';' read -ra rules <<<"${firewall#*|}"
  for rule in "${rules[@]}"; do
    read -ra args <<<"$rule"
    tb_in "$pc" iptables -w "${args[@]}"
  done
  : >"$SERVER_LOG"
  out=$(client udp 198.51.100.10 7000 3) && grep -q 'ok 198.51.100.10' <<<"$out" || tb_fail "$name: game UDP got no reply: $out"
  out=$(client tcp 198.51.100.10 7000 3) && grep -q '^ok' <<<"$out" || tb_fail "$name: game TCP got no reply: $out"
  out=$(client udp 203.0.113.53 53 1) && grep -q 'ok 203.0.113.53' <<<"$out" || tb_fail "$name: redirected DNS got no reply: $out"
  if grep -v '^[a-z]* 10.8.3.17 ' "$SERVER_LOG"; then tb_fail "$name: game traffic outside the tunnel"; fi
  tb_log "$name: UDP, TCP and DNS through the tunnel ok"
done
tb_in "$pc" iptables -P INPUT ACCEPT
tb_in "$pc" iptables -F INPUT
kill "$engine_pid"; wait "$engine_pid" || true
if tb_in "$pc" ip rule | grep -q 'fwmark 0x504d5532'; then tb_fail "routing rule left behind"; fi
if tb_in "$pc" iptables-save -t mangle | grep -q 0x504d5532; then tb_fail "mangle rule left behind"; fi
tb_log "PASS"
