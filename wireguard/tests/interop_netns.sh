#!/usr/bin/env bash
# Our WireGuard implementation (through wg-probe) against wireguard-go, each in its own network
# namespace: handshakes started by either side, echo through the tunnel, a wrong preshared
# key, rekeying on a sped-up clock and cookie replies under a handshake flood. Captures are
# decrypted by tshark with wg-probe's key log: every handshake must check out.
source "${POMU_SOURCE:-.}/testbed/lib.sh"
tb_init
command -v wireguard-go >/dev/null || tb_skip "wireguard-go is not installed"
command -v tshark >/dev/null || tb_skip "tshark is not installed"
probe=${POMU_BUILD:-build}/bin/wg-probe
[[ -x $probe ]] || tb_fail "wg-probe not built ($probe)"

pc=$(tb_ns pc)
relay=$(tb_ns relay)
flood=$(tb_ns flood)
read -r pc_if _ < <(tb_link "$pc" 10.99.0.2/24 "$relay" 10.99.0.1/24)
tb_link "$flood" 10.98.0.2/24 "$relay" 10.98.0.1/24 >/dev/null
tb_keypair relay
tb_keypair pc
tb_keypair stranger
(umask 077; wg genpsk >"$TB_DIR/psk"; wg genpsk >"$TB_DIR/wrong.psk")
relay_pub=$(cat "$TB_DIR/relay.pub")
pc_pub=$(cat "$TB_DIR/pc.pub")

capture_pid=
start_capture() { # FILE PORT
  ip netns exec "$pc" tcpdump -U --immediate-mode -Z root -i "$pc_if" -w "$1" udp port "$2" \
    >"$1.log" 2>&1 &
  capture_pid=$!
  TB_PIDS+=("$capture_pid")
  tb_wait grep -q listening "$1.log" || tb_fail "tcpdump did not start"
}
stop_capture() {
  sleep 0.3  # let tcpdump write the last packets
  kill -INT "$capture_pid"
  wait "$capture_pid" 2>/dev/null || true
}

# check_capture FILE KEYLOG PORT: every handshake message decrypts with the key log (an
# initiation's timestamp is readable, a response has wg.handshake_ok==1), no decryption
# error, and the echo traffic inside shows.
check_capture() {
  local file=$1 keys=$2 port=$3
  local tshark=(tshark -r "$file" -o "wg.keylog_file:$keys" -d "udp.port==$port,wg")
  local handshakes bad errors icmp
  handshakes=$("${tshark[@]}" -Y 'wg.type == 1 || wg.type == 2' -T fields -E 'separator=;' \
    -e wg.type -e wg.handshake_ok -e wg.timestamp.value 2>/dev/null)
  grep -q '^2;1;' <<<"$handshakes" || tb_fail "$file: no completed handshake in the capture"
  bad=$(grep -cvE '^1;;.+|^2;1;$' <<<"$handshakes" || true)
  [[ $bad -eq 0 ]] || tb_fail "$file: $bad handshake messages do not decrypt: $handshakes"
  errors=$("${tshark[@]}" -Y wg.decryption_error 2>/dev/null | wc -l)
  [[ $errors -eq 0 ]] || tb_fail "$file: $errors packets with wg.decryption_error"
  icmp=$("${tshark[@]}" -Y icmp 2>/dev/null | wc -l)
  [[ $icmp -gt 0 ]] || tb_fail "$file: no decrypted ICMP in the capture"
  tb_log "$file: $(wc -l <<<"$handshakes") handshake messages ok, $icmp ICMP packets decrypted"
}

# relay N [PSK_FILE]: wireguard-go on port 5180+N, tunnel address 10.200.N.1/24, our pc as peer.
relay() {
  local n=$1 psk=${2:-}
  tb_wg_relay "$relay" "${TB_ID}w$n" relay $((5180 + n)) "10.200.$n.1/24" "$pc_pub" \
    "10.200.$n.2/32" "$psk"
}

run_probe() { # NAME ARGS...: runs wg-probe in pc, output to $TB_DIR/NAME.out; returns its status
  local name=$1; shift
  local status=0
  tb_in "$pc" "$probe" --private-key "$TB_DIR/pc.key" --peer-public "$relay_pub" "$@" \
    >"$TB_DIR/$name.out" 2>&1 || status=$?
  sed "s/^/[$name] /" "$TB_DIR/$name.out" >&2
  return "$status"
}

# 1. We initiate (with a preshared key); echo replies come back through the tunnel.
relay 1 "$TB_DIR/psk"
start_capture "$TB_DIR/initiate.pcap" 5181
run_probe initiate --endpoint 10.99.0.1:5181 --preshared-key "$TB_DIR/psk" \
  --inner-src 10.200.1.2 --inner-dst 10.200.1.1 --count 5 --timeout 60 \
  --key-log "$TB_DIR/initiate.keys" || tb_fail "no echo reply through wireguard-go"
stop_capture
grep -q '^5 sent, 5 received' "$TB_DIR/initiate.out" || tb_fail "echo replies missing"
check_capture "$TB_DIR/initiate.pcap" "$TB_DIR/initiate.keys" 5181

# 2. A wrong preshared key fails cleanly: the response does not decrypt, nothing gets through.
relay 2 "$TB_DIR/psk"
if run_probe wrong-psk --endpoint 10.99.0.1:5182 --preshared-key "$TB_DIR/wrong.psk" \
  --inner-src 10.200.2.2 --inner-dst 10.200.2.1 --count 2 --timeout 3; then
  tb_fail "a wrong preshared key completed a handshake"
fi
grep -q 'handshake message rejected: decryption failed' "$TB_DIR/wrong-psk.out" ||
  tb_fail "the wrong preshared key was not reported"
grep -q '^0 sent, 0 received, 0 handshakes' "$TB_DIR/wrong-psk.out" ||
  tb_fail "traffic passed without a handshake"

# 3. wireguard-go initiates (persistent keepalive towards our listening socket); we answer.
relay 3
tb_in "$relay" wg set "${TB_ID}w3" peer "$pc_pub" endpoint 10.99.0.2:5283 persistent-keepalive 1
start_capture "$TB_DIR/respond.pcap" 5183
run_probe respond --wait-for-handshake --listen 5283 \
  --inner-src 10.200.3.2 --inner-dst 10.200.3.1 --count 3 --timeout 60 \
  --key-log "$TB_DIR/respond.keys" || tb_fail "no echo reply when wireguard-go initiated"
stop_capture
check_capture "$TB_DIR/respond.pcap" "$TB_DIR/respond.keys" 5183
kill -TERM "$TB_LAST_PID"  # its keepalives would keep knocking at our closed port

# 4. Rekeying: our timers run 20 times faster, so REKEY_AFTER_TIME passes every 6 s.
relay 4
start_capture "$TB_DIR/rekey.pcap" 5184
run_probe rekey --endpoint 10.99.0.1:5184 --time-scale 20 \
  --inner-src 10.200.4.2 --inner-dst 10.200.4.1 --count 30 --interval-ms 500 --timeout 90 \
  --key-log "$TB_DIR/rekey.keys" || tb_fail "no echo reply while rekeying"
stop_capture
summary=$(tail -1 "$TB_DIR/rekey.out")
read -r sent _ received _ handshakes _ <<<"${summary//,/}"
((handshakes >= 3)) || tb_fail "expected at least 3 handshakes on the fast clock: $summary"
((received >= sent - 2)) || tb_fail "echo replies lost across rekeys: $summary"
check_capture "$TB_DIR/rekey.pcap" "$TB_DIR/rekey.keys" 5184

# 5. Under a flood of initiations from another address wireguard-go answers with cookie
#    replies; our retransmitted initiation carries mac2 and gets through. The flood comes in
#    bursts that mark wireguard-go as under load without filling its handshake queue, which
#    would drop our initiations as often as not on a loaded machine. When a burst drains
#    before it renews that mark, an initiation may slip through in the gap, answered at once
#    without a cookie: the probe then tries again. The flood outlasts every attempt.
relay 5
tb_bg "$flood" "$TB_DIR/flood.out" "$probe" --private-key "$TB_DIR/stranger.key" \
  --peer-public "$relay_pub" --endpoint 10.98.0.1:5185 --flood 120
flood_pid=$TB_LAST_PID
tb_wait grep -q 'Sending cookie response for denied handshake message for 10.98.0.2' \
  "$TB_DIR/${TB_ID}w5.log" || tb_fail "the flood did not put wireguard-go under load"
for attempt in 1 2 3; do
  run_probe cookie --endpoint 10.99.0.1:5185 \
    --inner-src 10.200.5.2 --inner-dst 10.200.5.1 --count 3 --timeout 30 ||
    tb_fail "no echo reply under load"
  grep -q 'cookie reply received' "$TB_DIR/cookie.out" && break
  ((attempt < 3)) || tb_fail "no cookie reply under load"
done
kill -TERM "$flood_pid" 2>/dev/null || true
grep -q 'Sending cookie response for denied handshake message for 10.99.0.2' \
  "$TB_DIR/${TB_ID}w5.log" || tb_fail "wireguard-go did not send us a cookie"

tb_log "PASS"
