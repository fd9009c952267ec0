#!/usr/bin/env bash
# The engine on a hardened host. With reverse-path filtering off, strict or loose (the PC's
# `all` and `default` both), the game's UDP and TCP replies come back through the tunnel and
# the game server sees only the tunnel's address; the host's settings read as it set them
# while the engine runs, after a run killed with SIGKILL, and during and after the run that
# follows. Then a table of the device's name made dormant on the machine: the next run wakes
# it, and the game's traffic is diverted as before.
source "$(dirname "$0")/netns_world.sh"

settings() {
  echo "$(tb_in "$pc" sysctl -n net.ipv4.conf.all.rp_filter)" \
    "$(tb_in "$pc" sysctl -n net.ipv4.conf.default.rp_filter)"
}
# expect_settings WHEN: all and default as the host set them.
expect_settings() {
  [[ $(settings) == "$value $value" ]] || tb_fail "rp_filter $value, $1: all and default read $(settings)"
}
# game_through_tunnel CASE: the game's UDP and TCP get their replies, all through the tunnel.
game_through_tunnel() {
  local out
  : >"$SERVER_LOG"
  out=$(client udp 198.51.100.10 7000 3) && grep -q 'ok 198.51.100.10' <<<"$out" ||
    tb_fail "$1: game UDP got no reply: $out"
  out=$(client tcp 198.51.100.10 7000 3) && grep -q '^ok' <<<"$out" ||
    tb_fail "$1: game TCP got no reply: $out"
  if grep -v '^[a-z]* 10.8.3.17 ' "$SERVER_LOG"; then tb_fail "$1: game traffic outside the tunnel"; fi
  # Nothing refused on the way in (the kernel counts what its reverse-path check drops).
  local refused
  refused=$(tb_in "$pc" nstat -saz TcpExtIPReversePathFilter | awk '/IPReversePathFilter/ {print $2}')
  [[ ${refused:-0} == 0 ]] || tb_fail "$1: $refused packets refused by the reverse-path check"
}

for value in 0 1 2; do
  tb_in "$pc" sysctl -qw "net.ipv4.conf.all.rp_filter=$value" "net.ipv4.conf.default.rp_filter=$value"
  world_start_engine
  expect_settings "while the engine runs"
  game_through_tunnel "rp_filter $value"
  kill -KILL "$engine_pid"
  wait "$engine_pid" || true
  expect_settings "after a run killed with SIGKILL"

  world_start_engine
  expect_settings "while the next run runs"
  game_through_tunnel "rp_filter $value, the run after a killed one"
  kill "$engine_pid"
  wait "$engine_pid" || true
  expect_settings "after the runs"
  tb_log "rp_filter $value: the game's UDP and TCP through the tunnel, all and default as set"
done

tb_in "$pc" nft add table ip pomu '{ flags dormant; }'
world_start_engine
game_through_tunnel "a dormant table of the device's name"
kill "$engine_pid"
wait "$engine_pid" || true
tb_log "PASS"
