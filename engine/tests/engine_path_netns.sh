#!/usr/bin/env bash
# The device checks its path the way the kernel will use it while other programs change the PC
# under a connected session, with strict reverse-path filtering and the game sending all along
# (100 datagrams and 20 TCP requests a second; the arrival of every reply is recorded, and the
# gaps between them are measured). Each case runs against a fresh engine:
#   1a-1h  the device's path taken: within 3 s (1h: 5 s) the game's UDP and TCP replies arrive
#          again (no gap over 1 s), all through the tunnel, or the run has ended with the
#          device's error; replies lost while the run stays up fail. 1a-1d: a routing rule that
#          takes its marks first (a catch-all at priority 0 or 1; wg-quick's pair, added without
#          a priority behind a rule at 2, which lands at 0) or the TUN's src_valid_mark cleared.
#          1e-1g, what the TUN injects dropped (the error: "the replies the device injects do
#          not arrive"): a full-tunnel VPN that wg-quick brought up before the session, the
#          engine's adapter (timed from the game's first packets); another program's
#          anti-spoofing rule for the game's network; a reverse-path rule that ignores the mark.
#          1h: a program that puts its catch-all rule back first whenever it is not.
#   2a-2b  a rule that takes none of the game's traffic (at priority 0 for another network), or
#          a catch-all at 100 behind such a rule at 2: the run stays up, no reply gap over 1 s.
#   3      the TUN set down and up in one batch while the engine is stalled, as on a busy
#          machine: replies again within 1 s.
#   4      a catch-all rule without a priority added and removed twice a second for 60 s: the
#          run stays up, no reply gap over 1 s, and the device's rules stand where they stood.
#   5      bursts of 20,000 routes added to and flushed from an unrelated table, the engine
#          given a share of the CPU: the run stays up and the replies go on.
#   6a-6b  IPv6 switched off for 2 s and on again, for all interfaces or the TUN alone (the game
#          plays IPv4): the run stays up, no reply gap over 1 s, and the device's IPv6 rules and
#          route are back.
#   7      a second address of the PC's link that carried a game flow, removed: the run stays
#          up, no reply gap over 1 s.
# POMU_PATH_CASES runs only the cases it names (e.g. "1a 3").
source "$(dirname "$0")/netns_world.sh"

ALL_CASES="1a 1b 1c 1d 1e 1f 1g 1h 2a 2b 3 4 5 6a 6b 7"
CASES=${POMU_PATH_CASES:-$ALL_CASES}
for id in $CASES; do
  [[ " $ALL_CASES " == *" $id "* ]] || tb_fail "no case $id (the cases: $ALL_CASES)"
done
GAME_RATE=100

# The ordinary setting of a hardened host: the replies the device injects need their reverse
# path through its TUN.
tb_in "$pc" sysctl -qw net.ipv4.conf.all.rp_filter=1 net.ipv4.conf.default.rp_filter=1

in_pc() { tb_in "$pc" bash -c "$1"; }
wanted() { [[ " $CASES " == *" $1 "* ]]; }
now() { echo "${EPOCHREALTIME/,/.}"; }
# Times are the wall clock's seconds, as the game prints them: plus TIME SECONDS; since TIME
# EARLIER (to the hundredth); at_most A B.
plus() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.6f", a + b}'; }
since() { awk -v a="$1" -v b="$2" 'BEGIN {printf "%.2f", a - b}'; }
at_most() { awk -v a="$1" -v b="$2" 'BEGIN {exit !(a <= b)}'; }
past() { at_most "$1" "$(now)"; }

ended() { grep -q '^end:' "$STATUS"; }
end_line() { grep '^end:' "$STATUS" || echo "(still running)"; }
still_connected() { ! ended && [[ $(tail -n 1 "$STATUS") == *'"state":"connected"'* ]]; }
# The moment to look: TIME has come, or the run is over.
past_or_ended() { tb_gone "$engine_pid" || ended || past "$1"; }

tun() { awk -F': ' '/pomu-inj/ {sub(/@.*/, "", $2); print $2; exit}' <<<"$(tb_in "$pc" ip -o link show)"; }
# The device's routing rules (IPv4) as `ip rule` shows them.
device_rules() { grep -E 'fwmark 0x504(d5532|e)' <<<"$(tb_in "$pc" ip -4 rule show)" || true; }

# send_game CASE: the game sends steadily, each reply's arrival in $record, until the case is
# over; sets game_from, the time of its first packets.
send_game() {
  record=$TB_DIR/game-$1.out
  : >"$SERVER_LOG"
  tb_bg "$pc" "$record" "$GAME" "$SRC/testbed/echo_client.py" steady 198.51.100.10 7000 "$GAME_RATE"
  game_pid=$TB_LAST_PID
  tb_wait grep -q ' start$' "$record" || tb_fail "$1: the game did not start: $(tail -n 3 "$record")"
  game_from=$(awk '$2 == "start" {print $1; exit}' "$record")
}
# start_game CASE: send_game, and waits for the game's first UDP and TCP replies.
start_game() {
  send_game "$1"
  tb_wait replied udp 0 && tb_wait replied tcp 0 ||
    tb_fail "$1: the game got no replies before the change: $(tail -n 3 "$record")"
}
# replied KIND TIME: a reply of KIND (udp, tcp) arrived at TIME or later.
replied() { awk -v k="$1" -v t="$2" '$2 == k && $1 >= t {found = 1; exit} END {exit !found}' "$record"; }
# next_reply KIND TIME: seconds from TIME to the first reply of KIND after it, or "none".
next_reply() {
  awk -v k="$1" -v t="$2" '$2 == k && $1 >= t {printf "%.2f", $1 - t; found = 1; exit}
    END {if (!found) print "none"}' "$record"
}
# replies_every CASE FROM TO LIMIT ZERO: within [FROM, TO], the game's UDP and TCP replies
# came at least every LIMIT seconds. The message gives the longest gap, from the reply before
# it, in seconds after ZERO (the change).
replies_every() {
  local what=$1 from=$2 to=$3 limit=$4 zero=$5 kind gap start end
  for kind in udp tcp; do
    read -r gap start end < <(awk -v k="$kind" -v a="$from" -v b="$to" '
      BEGIN {p = a; g = 0; at = a; until = a}
      $2 != k || $1 > b {next}
      $1 < a {last = $1; next}
      {if ($1 - p > g) {g = $1 - p; at = p; until = $1}; p = $1}
      END {
        if (b - p > g) {g = b - p; at = p; until = b}
        if (at == a && last != "") at = last
        printf "%.6f %.6f %.6f\n", g, at, until
      }' "$record")
    at_most "$gap" "$limit" && continue
    if at_most "$start" "$zero"; then
      start="the last before the change ($(since "$zero" "$start") s before it)"
    else
      start="$(since "$start" "$zero") s"
    fi
    tb_fail "$what: no $kind reply from $start to $(since "$end" "$zero") s after the change, the run still up"
  done
}
through_tunnel() {
  if grep -m 3 -v '^[a-z]* 10.8.3.17 ' "$SERVER_LOG"; then tb_fail "$1: game traffic outside the tunnel"; fi
}
end_case() {
  kill "$game_pid" 2>/dev/null || true
  kill "$engine_pid" 2>/dev/null || true
  wait "$engine_pid" "$game_pid" 2>/dev/null || true
}

# up WHAT ZERO: the run has not ended (the message says when that was seen, after ZERO).
up() { ! ended || tb_fail "$1: the run ended (seen $(since "$(now)" "$2") s after the change): $(end_line)"; }
# kept_playing WHAT ZERO TO: the run is up and the session connected, the game's UDP and TCP
# replies came at least every second from ZERO (the change) to TO, all through the tunnel.
kept_playing() {
  up "$1" "$2"
  replies_every "$1" "$2" "$3" 1 "$2"
  through_tunnel "$1"
  still_connected || tb_fail "$1: the session is not connected: $(tail -n 1 "$STATUS")"
}
# either_or WHAT ZERO BOUND ERROR: BOUND seconds after ZERO (the change) the game's UDP and TCP
# replies come at least every second (looked at over 2 s), all through the tunnel, the session
# connected; or the run has ended within BOUND s with the device's error, which says ERROR.
either_or() {
  local what=$1 zero=$2 bound=$3 error=$4 failed
  tb_wait past_or_ended "$(plus "$zero" "$(plus "$bound" 2.5)")"
  if tb_gone "$engine_pid" || ended; then
    tb_wait ended || tb_fail "$what: engine-run ended without an end line"
    grep -q "^end: Failed(.*$error" "$STATUS" || tb_fail "$what: the run ended otherwise: $(end_line)"
    # The log counts whole seconds: the second it was logged in began BOUND s after the change
    # at the latest.
    failed=$(sed -n "s/^\[\([0-9T:-]*Z\) .*capture failed: .*$error.*/\1/p" "$ENGINE_LOG" | head -n 1)
    [[ -n $failed ]] || tb_fail "$what: the engine's log does not say why the run ended"
    failed=$(date -u -d "$failed" +%s)
    at_most "$failed" "$(plus "$zero" "$bound")" ||
      tb_fail "$what: the replies were lost until the run ended $(since "$failed" "$zero") s after the change"
    tb_log "$what: the run ended with the device's error within $bound s: $(end_line)"
  else
    replies_every "$what" "$(plus "$zero" "$bound")" "$(plus "$zero" "$(plus "$bound" 2)")" 1 "$zero"
    through_tunnel "$what"
    still_connected || tb_fail "$what: the session is not connected: $(tail -n 1 "$STATUS")"
    tb_log "$what: the game's UDP and TCP replies arrive through the tunnel"
  fi
}

# Case 1 and 2: ID|what|the device's error that may end the run (none: the game plays on)|
# before the change|the change|undone.
LOST="lost its routes and rules"
UNDELIVERED="the replies the device injects do not arrive"
raw_prerouting="'{ type filter hook prerouting priority raw; }'"
change_cases=(
  "1a|a catch-all rule at priority 0|$LOST||ip route add default via 10.99.0.1 table 100 && ip rule add pref 0 lookup 100|ip rule del pref 0 lookup 100; ip route flush table 100"
  "1b|a catch-all rule at priority 1|$LOST||ip route add default via 10.99.0.1 table 100 && ip rule add pref 1 lookup 100|ip rule del pref 1 lookup 100; ip route flush table 100"
  "1c|wg-quick's pair behind a rule at priority 2|$LOST|ip rule add pref 2 to 192.0.2.0/24 lookup main|ip route add default via 10.99.0.1 table 51820 && ip rule add not fwmark 0xca6c table 51820 && ip rule add table main suppress_prefixlength 0|ip rule del table main suppress_prefixlength 0; ip rule del not fwmark 0xca6c table 51820; ip route flush table 51820; ip rule del pref 2 to 192.0.2.0/24 lookup main"
  "1d|the TUN's src_valid_mark cleared|$LOST||sysctl -qw net.ipv4.conf.@TUN@.src_valid_mark=0|sysctl -qw net.ipv4.conf.@TUN@.src_valid_mark=1 2>/dev/null || true"
  "1f|an anti-spoofing rule for the game servers' network|$UNDELIVERED||nft add table ip spoof && nft add chain ip spoof pre $raw_prerouting && nft add rule ip spoof pre ip saddr 198.51.100.0/24 iifname != \"$pc_if\" drop|nft delete table ip spoof"
  "1g|a reverse-path rule that ignores the mark|$UNDELIVERED||nft add table inet rpf && nft add chain inet rpf pre $raw_prerouting && nft add rule inet rpf pre fib saddr . iif oif missing drop|nft delete table inet rpf"
  "2a|a rule at priority 0 for another network|||ip route add default via 10.99.0.1 table 100 && ip rule add pref 0 to 192.0.2.0/24 lookup 100|ip rule del pref 0 to 192.0.2.0/24 lookup 100; ip route flush table 100"
  "2b|a catch-all rule at priority 100 behind one for another network at 2||ip rule add pref 2 to 192.0.2.0/24 lookup 101|ip route add default via 10.99.0.1 table 100 && ip rule add pref 100 lookup 100|ip rule del pref 100 lookup 100; ip route flush table 100; ip rule del pref 2 to 192.0.2.0/24 lookup 101"
)
for entry in "${change_cases[@]}"; do
  IFS='|' read -r id what error before change undo <<<"$entry"
  wanted "$id" || continue
  what="$id ($what)"
  world_start_engine
  start_game "$id"
  name=$(tun)
  if [[ -n $before ]]; then
    in_pc "$before"
    before_at=$(now)
    # A rule for another network takes none of the game's traffic.
    tb_wait replied udp "$before_at" && tb_wait replied tcp "$before_at" ||
      tb_fail "$what: no replies after $before, the run $(ended && echo ended || echo still up)"
  fi
  change_at=$(now)
  in_pc "${change//@TUN@/$name}"
  if [[ -n $error ]]; then
    either_or "$what" "$change_at" 3 "$error"
  else
    tb_wait past_or_ended "$(plus "$change_at" 3.5)"
    kept_playing "$what" "$change_at" "$(plus "$change_at" 3)"
    tb_log "$what: the session goes on, the replies through the tunnel"
  fi
  in_pc "${undo//@TUN@/$name}"
  end_case
done

# A full-tunnel VPN that the real wg-quick brought up before the session (it falls back to
# wireguard-go where the kernel has no WireGuard). The relay is reached through it alone, so
# the VPN's interface is the engine's adapter; wg-quick's anti-spoofing rule drops whatever
# arrives for the VPN's address by another interface, which the replies the device injects do.
if wanted 1e; then
  what="1e (a full-tunnel VPN by wg-quick; times from the game's first packets)"
  world_vpn
  src_valid_mark=$(tb_in "$pc" sysctl -n net.ipv4.conf.all.src_valid_mark)
  tb_in "$pc" wg-quick up "$VPN_CONF" >"$TB_DIR/wg-quick.out" 2>&1 ||
    tb_fail "1e: wg-quick up failed: $(cat "$TB_DIR/wg-quick.out")"
  # The wireguard-go it started runs on its own: recorded, so that the testbed ends it should
  # the test fail before wg-quick down.
  for pid in $(ip netns pids "$pc"); do
    [[ $(cat "/proc/$pid/comm" 2>/dev/null) != wireguard-go ]] || tb_track "$pid"
  done
  WORLD_RELAY=10.96.0.1 world_start_engine
  grep -q "adapter: .*($VPN_IF)" "$ENGINE_LOG" ||
    tb_fail "1e: the engine's adapter is not the VPN's interface: $(grep -m 1 'adapter:' "$ENGINE_LOG")"
  send_game 1e
  # Diverted where the VPN leads: the game's datagrams reach its server through the relay.
  relayed() { ended || grep -q '^udp 10.8.3.17 ' "$SERVER_LOG"; }
  tb_wait relayed || tb_fail "1e: the game's datagrams did not reach its server through the tunnel"
  either_or "$what" "$game_from" 3 "$UNDELIVERED"
  end_case
  tb_in "$pc" wg-quick down "$VPN_CONF" >"$TB_DIR/wg-quick.out" 2>&1 ||
    tb_fail "1e: wg-quick down failed: $(cat "$TB_DIR/wg-quick.out")"
  tb_in "$pc" sysctl -qw net.ipv4.conf.all.src_valid_mark="$src_valid_mark"
fi

# A program that keeps its catch-all routing rule first, as a daemon re-asserts its rules: as
# soon as the kernel announces a change of the rules (and twice a second), its rule is put back
# without a priority (the second rule's less one) unless it is the first after the kernel's.
if wanted 1h; then
  world_start_engine
  start_game 1h
  in_pc "ip route add default via 10.99.0.1 table 100"
  # It watches the announcements and says what to do to an `ip -batch` of its own, so that it
  # answers within a millisecond or so (both are processes of its own, ended with it).
  cat >"$TB_DIR/keep-first.sh" <<'EOF'
coproc IP { exec ip -force -batch -; }
exec {events}< <(exec timeout 120 ip -4 monitor rule)
monitor=$!
echo "$IP_PID $monitor" >"$1"
trap 'kill "$IP_PID" "$monitor" 2>/dev/null; exit 0' TERM
mine=32766
put_first() { printf 'rule del lookup 100\nrule add lookup 100\n' >&"${IP[1]}"; echo "put first before: $1"; }
put_first "(none)"
while :; do
  status=0
  read -r -t 0.5 -u "$events" line || status=$?
  if ((status > 128)); then
    # Quiet: the whole list looked at.
    first=$(awk -F: '$1 != 0 {print; exit}' <<<"$(ip -4 rule show)")
    [[ $first == *"from all lookup 100" ]] || put_first "$first"
    continue
  fi
  ((status == 0)) || exit 0  # the watch is over
  [[ $line == [0-9]* ]] || continue  # "Deleted …"
  priority=${line%%:*}
  if [[ $line == *"from all lookup 100" ]]; then
    mine=$priority
  elif ((priority != 0 && priority <= mine)); then
    put_first "$line"
  fi
done
EOF
  tb_bg "$pc" "$TB_DIR/keep-first.out" bash "$TB_DIR/keep-first.sh" "$TB_DIR/keep-first.pids"
  keeper=$TB_LAST_PID
  change_at=$(now)
  tb_wait test -s "$TB_DIR/keep-first.pids" || tb_fail "1h: the program did not start"
  for pid in $(cat "$TB_DIR/keep-first.pids"); do tb_track "$pid"; done
  either_or "1h (a program that keeps its catch-all rule first)" "$change_at" 5 "$LOST"
  kill "$keeper"
  wait "$keeper" 2>/dev/null || true
  tb_log "1h: the program put its rule first $(grep -c '^put first' "$TB_DIR/keep-first.out") times"
  in_pc "while ip rule del lookup 100 2>/dev/null; do :; done; ip route flush table 100"
  end_case
fi

# The TUN set down and up at once, which takes the kernel's routes through it along, the
# IPv4 ones without an announcement. The engine is stopped meanwhile, as a busy machine
# stalls it, so the device takes both announcements late, together, and finds its TUN up.
if wanted 3; then
  world_start_engine
  start_game 3
  # Every thread of the engine, not only the one the signal reached first.
  stopped() {
    local task state
    for task in /proc/"$engine_pid"/task/*/stat; do
      state=$(cat "$task") && state=${state##*) } && [[ $state == T* ]] || return 1
    done
  }
  name=$(tun)
  printf 'link set dev %s down\nlink set dev %s up\n' "$name" "$name" >"$TB_DIR/down-up.batch"
  kill -STOP "$engine_pid"
  tb_wait stopped || tb_fail "3: the engine did not stop"
  in_pc "ip -batch $TB_DIR/down-up.batch"
  # The second counts from when the engine may act again.
  kill -CONT "$engine_pid"
  change_at=$(now)
  tb_wait past_or_ended "$(plus "$change_at" 2)"
  ! ended || tb_fail "3: the run ended after the TUN was set down and up: $(end_line)"
  for kind in udp tcp; do
    next=$(next_reply "$kind" "$change_at")
    [[ $next != none ]] && at_most "$next" 1 ||
      tb_fail "3: no $kind reply within 1 s of the TUN set down and up (the next: $next), the run still up"
  done
  through_tunnel "3"
  still_connected || tb_fail "3: the session is not connected: $(tail -n 1 "$STATUS")"
  tb_log "3 (the TUN set down and up): the replies again within 1 s"
  end_case
fi

# Another program's catch-all rule without a priority, added and removed twice a second.
if wanted 4; then
  world_start_engine
  start_game 4
  rules_before=$(device_rules)
  in_pc "ip route add default via 10.99.0.1 table 100"
  tb_bg "$pc" "$TB_DIR/churn.out" bash -c \
    'end=$((SECONDS + 60)); while ((SECONDS < end)); do ip rule add lookup 100; sleep 0.25; ip rule del lookup 100; sleep 0.25; done'
  churn=$TB_LAST_PID
  change_at=$(now)
  churn_over() { tb_gone "$churn" || tb_gone "$engine_pid" || ended; }
  tb_wait 120 churn_over
  if ended || tb_gone "$engine_pid"; then
    kill "$churn" 2>/dev/null || true
    tb_wait ended || true
    tb_fail "4: the run ended $(since "$(now)" "$change_at") s into the churn: $(end_line)"
  fi
  churn_end=$(now)
  replies_every "4" "$change_at" "$churn_end" 1 "$change_at"
  through_tunnel "4"
  still_connected || tb_fail "4: the session is not connected: $(tail -n 1 "$STATUS")"
  in_pc "while ip rule del lookup 100 2>/dev/null; do :; done; ip route flush table 100"
  rules_back() { [[ $(device_rules) == "$rules_before" ]]; }
  tb_wait rules_back || tb_fail "4: the device's rules stand at $(device_rules | cut -d: -f1 | sort -u | xargs), before the churn at $(cut -d: -f1 <<<"$rules_before" | sort -u | xargs)"
  tb_log "4 (a catch-all rule added and removed twice a second for 60 s): the run up, no reply gap over 1 s, the device's rules where they stood"
  end_case
fi

# Bursts of routes into a table nobody looks up, as a routing daemon loads a full table. The
# engine gets only a share of the CPU meanwhile, as on a busy machine: its watch of the
# kernel's announcements overflows again and again, which says nothing of its path.
if wanted 5; then
  awk -v via="10.99.0.1 dev $pc_if" 'BEGIN {
    for (i = 0; i < 20000; i++) printf "route add 203.0.113.%d/32 via %s table 300 metric %d\n", i % 256, via, 1 + int(i / 256)
  }' >"$TB_DIR/routes.batch"
  world_start_engine
  start_game 5
  stall() {
    trap 'kill -CONT "$1"; exit 0' TERM
    while :; do kill -STOP "$1"; sleep 0.02; kill -CONT "$1"; sleep 0.02; done
  }
  stall "$engine_pid" &
  staller=$!
  TB_PIDS+=("$staller")
  change_at=$(now)
  for burst in 1 2 3 4 5; do
    in_pc "ip -batch $TB_DIR/routes.batch && ip route flush table 300"
  done
  bursts_end=$(now)
  kill "$staller"
  wait "$staller" || true
  after=$(plus "$bursts_end" 2)
  replies_after() { ended || { replied udp "$after" && replied tcp "$after"; }; }
  tb_wait replies_after || tb_fail "5: no replies after the bursts, the run still up"
  ! ended || tb_fail "5: the run ended under the bursts of routes: $(end_line)"
  through_tunnel "5"
  still_connected || tb_fail "5: the session is not connected: $(tail -n 1 "$STATUS")"
  tb_log "5 (five bursts of 20,000 routes in $(since "$bursts_end" "$change_at") s): the run up, the replies after the bursts"
  end_case
fi
# IPv6 switched off and on again, in the whole namespace or on the TUN alone, while the game
# plays IPv4: off, the kernel takes the TUN's IPv6 routes and refuses new ones.
# ipv6_path TABLE: the device's IPv6 rule of consumed packets and its table's route into the TUN.
ipv6_path() {
  [[ $(tb_in "$pc" ip -6 rule show) == *"fwmark 0x504d5532 lookup $1"* ]] &&
    [[ $(tb_in "$pc" ip -6 route show table "$1") == *"default dev pomu-inj$1"* ]]
}
ipv6_path_or_ended() { ended || ipv6_path "$1"; }
for entry in "6a|all" "6b|@TUN@"; do
  IFS='|' read -r id conf <<<"$entry"
  wanted "$id" || continue
  world_start_engine
  start_game "$id"
  name=$(tun)
  table=${name#pomu-inj}
  setting=net.ipv6.conf.${conf//@TUN@/$name}.disable_ipv6
  what="$id (IPv6 switched off and on again: $setting)"
  tb_wait ipv6_path "$table" || tb_fail "$what: the device's IPv6 path is not there to begin with"
  was=$(tb_in "$pc" sysctl -n "$setting")
  change_at=$(now)
  in_pc "sysctl -qw $setting=1"
  tb_wait past_or_ended "$(plus "$change_at" 2)"
  up "$what" "$change_at"
  on_at=$(now)
  in_pc "sysctl -qw $setting=0"
  tb_wait ipv6_path_or_ended "$table"
  up "$what" "$change_at"
  ipv6_path "$table" || tb_fail "$what: the device's IPv6 rules or route are not back: $(tb_in "$pc" ip -6 rule show | grep 0x504 || true); table $table: $(tb_in "$pc" ip -6 route show table "$table")"
  back=$(since "$(now)" "$on_at")
  tb_wait past_or_ended "$(plus "$on_at" 2)"
  kept_playing "$what" "$change_at" "$(now)"
  tb_log "$what: the replies went on, the device's IPv6 rules and route back $back s after IPv6 was on again"
  in_pc "sysctl -qw $setting=$was"
  end_case
done

# A second address of the PC's link, from which another of the game's flows went (diverted,
# consumed, answered), removed once that flow is over: the kernel refuses questions about that
# flow's routes now, which says nothing of the device's path.
if wanted 7; then
  what="7 (a second address that carried a flow, removed)"
  world_start_engine
  start_game 7
  in_pc "ip addr add 10.99.0.3/24 dev $pc_if"
  out=$(ECHO_SOURCE=10.99.0.3 client udp 198.51.100.10 7000 3) &&
    [[ $(grep -c '^ok 198.51.100.10' <<<"$out") == 3 ]] || tb_fail "$what: the flow from 10.99.0.3 got no replies: $out"
  change_at=$(now)
  in_pc "ip addr del 10.99.0.3/24 dev $pc_if"
  tb_wait past_or_ended "$(plus "$change_at" 4)"
  kept_playing "$what" "$change_at" "$(plus "$change_at" 4)"
  tb_log "$what: the session goes on, the replies through the tunnel"
  end_case
fi
tb_log "PASS"
