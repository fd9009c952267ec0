#!/usr/bin/env bash
# Diverting begins right after Engine::start returns, on a busy machine (one busy loop per
# CPU): the game's first datagram, sent 50 ms after that, goes through the tunnel and never
# in the clear (the world of netns_world.sh; the game server's log names the source). Over
# several starts, since the gap it guards against is a race.
source "$(dirname "$0")/netns_world.sh"

for _ in $(seq "$(nproc)"); do
  sh -c 'while :; do :; done' &
  TB_PIDS+=("$!")
done

# first_datagram LOG: the game sends one datagram 50 ms after LOG shows the start returned,
# then waits for its reply (sending again each second, as a game would).
first_datagram() {
  tb_in "$pc" "$GAME" -c '
import socket, sys, time
log = sys.argv[1]
deadline = time.monotonic() + 30
while b"engine-run: started" not in open(log, "rb").read():
    if time.monotonic() > deadline:
        sys.exit("the engine did not start")
    time.sleep(0.001)
time.sleep(0.05)
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1)
for attempt in range(10):
    s.sendto(b"ping %d" % attempt, ("198.51.100.10", 7000))
    try:
        s.recvfrom(65535)
        print("ok", s.getsockname()[1], attempt)
        sys.exit(0)
    except socket.timeout:
        pass
sys.exit("no reply")
' "$1"
}

world_engine_config
for run in 1 2 3 4 5; do
  : >"$SERVER_LOG"
  log=$TB_DIR/start-$run.log
  : >"$log"
  first_datagram "$log" >"$TB_DIR/first-$run.out" 2>&1 &
  sender=$!
  ip netns exec "$pc" env POMU_FILTER_BACKEND=nfqueue POMU_LOG=info "$BIN" --config "$TB_DIR/engine.json" \
    --seconds 60 >"$TB_DIR/status-$run.jsonl" 2>"$log" &
  engine_pid=$!
  TB_PIDS+=("$engine_pid")
  wait "$sender" || { cat "$log" >&2; tb_fail "run $run: $(cat "$TB_DIR/first-$run.out")"; }
  read -r _ port attempt <"$TB_DIR/first-$run.out"
  if grep "^udp 10.99.0.2 $port\$" "$SERVER_LOG"; then tb_fail "run $run: the game's datagram went in the clear"; fi
  grep -q "^udp 10.8.3.17 $port\$" "$SERVER_LOG" || tb_fail "run $run: no datagram through the tunnel: $(cat "$SERVER_LOG")"
  tb_log "run $run: the first datagram through the tunnel (answered at attempt $attempt)"
  kill -INT "$engine_pid"
  wait "$engine_pid" || tb_fail "engine-run exited with $?"
done
tb_log "PASS"
