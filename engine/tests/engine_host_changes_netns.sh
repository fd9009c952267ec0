#!/usr/bin/env bash
# The engine while other programs change the PC under a connected session, with reverse-path
# filtering off, strict and loose: a firewall's reload (nft flush ruleset; nft -f of a file
# that begins with one and sets a stateful input policy, which then stays; a delete of the
# device's own table), other programs' packet marks in prerouting, their routing rules put
# before the device's, and the device's own routing rules and TUN removed. After each change
# the game's UDP and TCP get their replies, all through the tunnel, and the kernel's
# reverse-path check refuses nothing; the engine's log says what the device put back. Last,
# a program that removes the device's rules again as fast as they come back: the run ends
# with the device's error instead of staying "connected".
source "$(dirname "$0")/netns_world.sh"

# A stock Debian /etc/nftables.conf, with a stateful input policy as a player's firewall has.
RELOAD=$TB_DIR/nftables.conf
cat >"$RELOAD" <<'EOF'
flush ruleset
table inet filter {
  chain input {
    type filter hook input priority filter; policy drop;
    ct state established,related accept
    iif lo accept
  }
  chain forward { type filter hook forward priority filter; policy accept; }
  chain output { type filter hook output priority filter; policy accept; }
}
EOF

# Marks other programs put on incoming packets in prerouting: "add" and "remove" commands.
# The reverse-path check runs after the whole hook, so the last writer of the mark wins.
mangle="'{ type filter hook prerouting priority mangle; }'"
mark_writers=(
  "nft add table ip wgq && nft add chain ip wgq pre $mangle && nft add rule ip wgq pre meta l4proto udp meta mark set ct mark|nft delete table ip wgq"
  "iptables-nft -w -t mangle -A PREROUTING -j CONNMARK --restore-mark|iptables-nft -w -t mangle -D PREROUTING -j CONNMARK --restore-mark"
  "nft add table ip mk && nft add chain ip mk pre $mangle && nft add rule ip mk pre meta mark set 0x1|nft delete table ip mk"
  "nft add table ip mk && nft add chain ip mk pre $mangle && nft add rule ip mk pre meta mark set meta mark or 0x100|nft delete table ip mk"
  "iptables-nft -w -t raw -A PREROUTING -j MARK --set-mark 0x1|iptables-nft -w -t raw -D PREROUTING -j MARK --set-mark 0x1"
)
if tb_in "$pc" iptables-legacy -w -t mangle -L PREROUTING >/dev/null 2>&1; then
  mark_writers+=("iptables-legacy -w -t mangle -A PREROUTING -j CONNMARK --restore-mark|iptables-legacy -w -t mangle -D PREROUTING -j CONNMARK --restore-mark")
fi
# Routing rules other programs add while the session runs, the first without a priority of
# its own: wg-quick's pair, its table routing by the PC's own link, and a catch-all rule
# ("add|remove|the rule that takes the device's packets"). Both take the device's packets
# elsewhere, so its rules move before the rule that does (wg-quick's rule of its table; its
# rule of the main table without default routes takes none of them, and may stay ahead), and
# back once they are gone.
routing_rules=(
  "ip route add default via 10.99.0.1 table 51820 && ip rule add not fwmark 0xca6c table 51820 && ip rule add table main suppress_prefixlength 0|ip rule del table main suppress_prefixlength 0; ip rule del not fwmark 0xca6c table 51820; ip route flush table 51820|lookup 51820"
  "ip route add default via 10.99.0.1 table 100 && ip rule add pref 100 lookup 100|ip rule del pref 100 lookup 100; ip route flush table 100|lookup 100"
)

in_pc() { tb_in "$pc" bash -c "$1"; }
# (Each reads a command's whole output first: a reader that stops early would fail the
# command under pipefail.)
# The device's routing rules (IPv4): priority, mark, table per line.
device_rules() { awk '/fwmark 0x504[de]/ {sub(":", "", $1); print $1, $5, $7}' <<<"$(tb_in "$pc" ip -4 rule show)"; }
# The first IPv4 routing rule after the kernel's own at priority 0 is one of the device's.
device_rules_first() {
  [[ $(awk -F: '$1 != 0 {print; exit}' <<<"$(tb_in "$pc" ip -4 rule show)") == *"fwmark 0x504"[de]* ]]
}
device_rules_back() { [[ $(device_rules | wc -l) == 2 ]] && device_rules_first; }
# The device's IPv4 routing rules come before the first rule that shows TEXT.
device_rules_before() {
  [[ $(awk -v text="$1" 'index($0, text) {print "other"; exit} /fwmark 0x504[de]/ {print "device"; exit}' \
    <<<"$(tb_in "$pc" ip -4 rule show)") == device ]]
}
tun() { awk -F': ' '/pomu-inj/ {print $1, $2; exit}' <<<"$(tb_in "$pc" ip -o link show)"; }
tun_is_not() { local now; now=$(tun); [[ -n $now && $now != "$1" ]]; }
logged() { grep -q "$1" "$ENGINE_LOG"; }

for value in 0 1 2; do
  tb_in "$pc" sysctl -qw "net.ipv4.conf.all.rp_filter=$value" "net.ipv4.conf.default.rp_filter=$value"
  world_start_engine
  table=$(awk '$3 ~ /^pomu-/ {print $3; exit}' <<<"$(tb_in "$pc" nft list tables)")
  [[ -n $table ]] || tb_fail "rp_filter $value: no table of the device's"

  in_pc "nft flush ruleset"
  world_game_through_tunnel "rp_filter $value, after nft flush ruleset"
  in_pc "nft -f $RELOAD"
  world_game_through_tunnel "rp_filter $value, after a reload of a stateful firewall"
  if in_pc "nft delete table ip $table" 2>/dev/null; then
    tb_fail "rp_filter $value: another program deleted the device's table"
  fi
  world_game_through_tunnel "rp_filter $value, after a delete of the device's table"
  [[ $(tb_in "$pc" nft list table ip "$table" 2>/dev/null) == *pomu-q* ]] ||
    tb_fail "rp_filter $value: the diverting chain is gone"
  logged "rules are in tables $table of this process's own" ||
    tb_fail "rp_filter $value: the engine's log does not say where the rules are"
  tb_log "rp_filter $value: a firewall's reload leaves the device's table, the game through the tunnel"

  for writer in "${mark_writers[@]}"; do
    in_pc "${writer%%|*}"
    world_game_through_tunnel "rp_filter $value, with ${writer%%|*}"
    in_pc "${writer#*|}"
  done
  tb_log "rp_filter $value: other programs' marks in prerouting, the replies through the tunnel"

  home=$(device_rules)
  for rule in "${routing_rules[@]}"; do
    IFS='|' read -r add remove taker <<<"$rule"
    in_pc "$add"
    tb_wait device_rules_before "$taker" || tb_fail "rp_filter $value: the device's rules stay behind $add: $(tb_in "$pc" ip rule)"
    world_game_through_tunnel "rp_filter $value, with $add"
    in_pc "$remove"
  done
  tb_wait logged "now stand at priority" || tb_fail "rp_filter $value: the engine's log says nothing of the rules it moved"
  rules_home() { [[ $(device_rules) == "$home" ]]; }
  tb_wait rules_home || tb_fail "rp_filter $value: the device's rules did not go back to where they stood: $(tb_in "$pc" ip rule)"
  tb_log "rp_filter $value: other programs' routing rules, the device's come first again"

  # What a network manager does to the rules and routes it did not make itself.
  while read -r _ mark number; do
    in_pc "ip rule del fwmark $mark table $number"
  done < <(device_rules)
  tb_wait device_rules_back || tb_fail "rp_filter $value: the device's rules did not come back: $(tb_in "$pc" ip rule)"
  world_game_through_tunnel "rp_filter $value, after the device's rules were removed"
  tb_wait logged "routing rules were removed" || tb_fail "rp_filter $value: the engine's log says nothing of the rules it put back"

  before=$(tun)
  in_pc "ip link del ${before#* }"
  tb_wait tun_is_not "$before" || tb_fail "rp_filter $value: the device's TUN did not come back"
  tb_wait device_rules_back || tb_fail "rp_filter $value: the TUN's rules did not come back: $(tb_in "$pc" ip rule)"
  world_game_through_tunnel "rp_filter $value, after the device's TUN was removed"
  tb_wait logged "TUN .* was removed or renamed: made anew" || tb_fail "rp_filter $value: the engine's log says nothing of the TUN it made anew"
  tb_log "rp_filter $value: the device's rules and TUN removed and put back, the game through the tunnel"

  kill "$engine_pid"
  wait "$engine_pid" || true
  in_pc "nft flush ruleset"
done

# A program that removes the device's routing rules again as fast as they come back: the
# device cannot hold its path, and the run ends with its error.
world_start_engine
tb_bg "$pc" "$TB_DIR/remover.out" sh -c \
  'while :; do ip rule del fwmark 0x504d5532 2>/dev/null || sleep 0.01; done'
remover=$TB_LAST_PID
tb_wait tb_gone "$engine_pid" || tb_fail "the run went on while its rules were removed again and again"
kill "$remover"
grep -q '^end: Failed(.*lost its routes and rules' "$STATUS" || tb_fail "the run did not end with the device's error: $(tail -n 1 "$STATUS")"
grep -q 'capture failed: .*lost its routes and rules' "$ENGINE_LOG" || tb_fail "the engine's log does not say why"
tb_log "PASS"
