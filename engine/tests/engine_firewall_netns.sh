#!/usr/bin/env bash
# The tunnel behind a stateful host firewall on the PC: the replies the engine injects (UDP,
# TCP, and DNS that was redirected) must reach the game under the input policies that ufw or
# firewalld install, and under a policy that only drops what connection tracking calls
# INVALID; and the firewall's own drop of outbound datagrams to port 7001 still drops another
# program's while the engine runs. ufw's rules are iptables rules (here through iptables-nft,
# in the ip filter table); firewalld's are a native nftables table of the inet family.
source "$(dirname "$0")/netns_world.sh"
world_start_engine

# name | kind (iptables: rules for the PC's filter table after a flush of INPUT and OUTPUT;
# nft: a ruleset for nft -f) | the rules (";" between them)
firewalls=(
  "ufw|iptables|-P INPUT DROP; -A INPUT -i lo -j ACCEPT; -A INPUT -m conntrack --ctstate ESTABLISHED,RELATED -j ACCEPT; -A OUTPUT -p udp --dport 7001 -j DROP"
  "invalid-drop|iptables|-P INPUT ACCEPT; -A INPUT -m conntrack --ctstate INVALID -j DROP; -A OUTPUT -p udp --dport 7001 -j DROP"
  "firewalld|nft|table inet firewalld {
     chain filter_INPUT { type filter hook input priority filter + 10; policy accept;
       ct state established,related accept; ct status dnat accept; iifname lo accept;
       ct state invalid drop; reject with icmpx admin-prohibited; }
     chain filter_OUTPUT { type filter hook output priority filter + 10; policy accept;
       udp dport 7001 drop; }
   }"
)
# clear_firewall: the PC's filter table as it was, and no firewalld table.
clear_firewall() {
  tb_in "$pc" iptables-nft -P INPUT ACCEPT
  tb_in "$pc" iptables-nft -F INPUT
  tb_in "$pc" iptables-nft -F OUTPUT
  tb_in "$pc" nft delete table inet firewalld 2>/dev/null || true
}
# set_firewall KIND RULES: the PC's firewall replaced by RULES.
set_firewall() {
  local rules rule args
  clear_firewall
  if [[ $1 == nft ]]; then
    tb_in "$pc" nft -f - <<<"$2"
    return
  fi
  IFS=';' read -ra rules <<<"$2"
  for rule in "${rules[@]}"; do
    read -ra args <<<"$rule"
    tb_in "$pc" iptables-nft -w "${args[@]}"
  done
}
# Datagrams to PORT (7001, or 7002 which no rule drops) that reached the game server's
# namespace.
for port in 7001 7002; do tb_in "$game" iptables -w -A INPUT -p udp --dport "$port"; done
arrived() { tb_in "$game" iptables -w -L INPUT -v -x -n | awk -v p="dpt:$1" '$NF == p {print $1}'; }
arrived_at_least() { (($(arrived "$1") >= $2)); }
# answered PATTERN CLIENT-ARGS...: the game's client gets its replies, the first one too: a
# new flow's first packet is confirmed in connection tracking before its tunnel datagram
# leaves, so not even a busy machine lets the reply meet the policy first.
answered() {
  local pattern=$1
  shift
  out=$(client "$@") && grep -q "$pattern" <<<"$out"
}
# split FIREWALL: its name, kind and rules (which may span lines).
split() { name=${1%%|*}; rules=${1#*|}; kind=${rules%%|*}; rules=${rules#*|}; }
for firewall in "${firewalls[@]}"; do
  split "$firewall"
  set_firewall "$kind" "$rules"
  : >"$SERVER_LOG"
  answered 'ok 198.51.100.10' udp 198.51.100.10 7000 3 || tb_fail "$name: game UDP got no reply: $out"
  answered '^ok' tcp 198.51.100.10 7000 3 || tb_fail "$name: game TCP got no reply: $out"
  answered 'ok 203.0.113.53' udp 203.0.113.53 53 1 || tb_fail "$name: redirected DNS got no reply: $out"
  if grep -v '^[a-z]* 10.8.3.17 ' "$SERVER_LOG"; then tb_fail "$name: game traffic outside the tunnel"; fi
  tb_log "$name: UDP, TCP and DNS through the tunnel ok"
  dropped=$(arrived 7001) passed=$(arrived 7002)
  # No reply is awaited (nothing answers on these ports): what counts is what arrived. The
  # datagram to 7001 goes first, so once the one to 7002 is in, a passed 7001 would be too.
  for port in 7001 7002; do
    ECHO_PATIENCE=1 other udp-size 198.51.100.10 "$port" 100 >/dev/null 2>&1 || true
  done
  tb_wait arrived_at_least 7002 $((passed + 1)) ||
    tb_fail "$name: another program's datagram to port 7002 was lost"
  [[ $(arrived 7002) -eq $((passed + 1)) ]] || tb_fail "$name: a datagram to port 7002 arrived twice"
  [[ $(arrived 7001) -eq $dropped ]] || tb_fail "$name: a datagram to port 7001 passed the firewall's drop"
  tb_log "$name: the firewall's own drop still drops"
done

# Under the ufw policy, a game connection whose tracking entry is gone between two of its
# packets (flushed, or expired while the flow was idle): the next consumed packet must
# confirm it anew, or the reply to it is refused. A flow whose packet met the device's check
# less than a second ago is not checked again: after a flush, replies are refused for up to
# that second, so the flushed cases send their second packet later.
split "${firewalls[0]}"
set_firewall "$kind" "$rules"
udp_timeouts=(net.netfilter.nf_conntrack_udp_timeout net.netfilter.nf_conntrack_udp_timeout_stream)
mapfile -t saved_timeouts < <(tb_in "$pc" sysctl -n "${udp_timeouts[@]}")
# protocol | case | command before the first packet | command before the second
lost_entries=(
  "udp|flushed|true|conntrack -F; sleep 1.2"
  "tcp|flushed|true|conntrack -F; sleep 1.2"
  "udp|expired|sysctl -qw ${udp_timeouts[0]}=1 ${udp_timeouts[1]}=1|sleep 2.5"
)
for entry in "${lost_entries[@]}"; do
  IFS='|' read -r proto name before between <<<"$entry"
  if [[ $between == conntrack* ]] && ! command -v conntrack >/dev/null; then
    tb_log "$proto $name: skipped, conntrack is not installed"
    continue
  fi
  tb_in "$pc" sh -c "$before"
  go=$TB_DIR/go-$proto-$name
  tb_bg "$pc" "$TB_DIR/held.out" "$GAME" "$SRC/testbed/echo_client.py" "$proto-held" \
    198.51.100.10 7000 "$go"
  held_pid=$TB_LAST_PID
  tb_wait grep -q connected "$TB_DIR/held.out" || tb_fail "$proto $name: no first reply: $(cat "$TB_DIR/held.out")"
  tb_in "$pc" sh -c "$between"
  touch "$go"
  wait "$held_pid" || true
  grep -Eq "^ok 198.51.100.10|^no reset: b'echo after'" "$TB_DIR/held.out" ||
    tb_fail "$proto $name: the reply after the lost entry was refused: $(cat "$TB_DIR/held.out")"
  tb_in "$pc" sysctl -qw "${udp_timeouts[0]}=${saved_timeouts[0]}" "${udp_timeouts[1]}=${saved_timeouts[1]}"
  tb_log "$proto $name: the reply after the lost entry passed the firewall"
done

clear_firewall
kill "$engine_pid"; wait "$engine_pid" || true
if tb_in "$pc" ip rule | grep -q 'fwmark 0x504d5532'; then tb_fail "routing rule left behind"; fi
if tb_in "$pc" nft list ruleset | grep -q pomu-q; then tb_fail "diverting rule left behind"; fi
tb_log "PASS"
