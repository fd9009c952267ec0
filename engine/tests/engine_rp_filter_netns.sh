#!/usr/bin/env bash
# The engine on a hardened host. With reverse-path filtering off, strict or loose (the PC's
# `all` and `default` both), the game's UDP and TCP replies come back through the tunnel and
# the game server sees only the tunnel's address; the host's settings read as it set them
# while the engine runs, after a run killed with SIGKILL, and during and after the run that
# follows; once the runs are over, only the host's own routing rules are left. Then a table of
# the device's name that another program made dormant on the machine: the next run puts its
# own in its place, and the game's traffic is diverted as before.
source "$(dirname "$0")/netns_world.sh"

settings() {
  echo "$(tb_in "$pc" sysctl -n net.ipv4.conf.all.rp_filter)" \
    "$(tb_in "$pc" sysctl -n net.ipv4.conf.default.rp_filter)"
}
# expect_settings WHEN: all and default as the host set them.
expect_settings() {
  [[ $(settings) == "$value $value" ]] || tb_fail "rp_filter $value, $1: all and default read $(settings)"
}
routing_rules() { tb_in "$pc" sh -c 'ip -4 rule; ip -6 rule'; }
host_rules=$(routing_rules)
for value in 0 1 2; do
  tb_in "$pc" sysctl -qw "net.ipv4.conf.all.rp_filter=$value" "net.ipv4.conf.default.rp_filter=$value"
  world_start_engine
  expect_settings "while the engine runs"
  world_game_through_tunnel "rp_filter $value"
  kill -KILL "$engine_pid"
  wait "$engine_pid" || true
  expect_settings "after a run killed with SIGKILL"

  world_start_engine
  expect_settings "while the next run runs"
  world_game_through_tunnel "rp_filter $value, the run after a killed one"
  kill "$engine_pid"
  wait "$engine_pid" || true
  expect_settings "after the runs"
  tb_log "rp_filter $value: the game's UDP and TCP through the tunnel, all and default as set"
done
[[ $(routing_rules) == "$host_rules" ]] || tb_fail "routing rules left behind: $(routing_rules)"

# The device's first queue number names its table.
tb_in "$pc" nft add table ip pomu-40000 '{ flags dormant; }'
world_start_engine
world_game_through_tunnel "a dormant table of the device's name"
kill "$engine_pid"
wait "$engine_pid" || true
tb_log "PASS"
