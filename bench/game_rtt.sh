#!/usr/bin/env bash
# What the player feels: the demo's game program measures its own round trips to the game
# server through Pomu (the whole service: enrolled device, driver, session) and, in the same
# run, as a program no game rule matches (the direct path), alternating round by round so
# both see the same moments of a noisy machine. Prints the medians of each round and the
# ratio through Pomu / direct of the median round trips (UDP and TCP), once on the bare
# world and once with 30 ms added on the game link (a server abroad). Needs root.
#
#   bench/game_rtt.sh [build folder] [rounds, default 6] [seconds per round, default 4]
set -euo pipefail
export POMU_SOURCE=${POMU_SOURCE:-$(cd "$(dirname "$0")/.." && pwd)}
export POMU_BUILD=$(cd "${1:-build}" && pwd)
ROUNDS=${2:-6}
SECONDS_PER_ROUND=${3:-4}
source "$POMU_SOURCE/testbed/lib.sh"
source "$POMU_SOURCE/testbed/world.sh"
tb_init
world_ready_to_play
world_play

measure() { # label
  local r results=$TB_DIR/rounds-$1.jsonl
  : >"$results"
  for ((r = 1; r <= ROUNDS; r++)); do
    world_game --seconds "$SECONDS_PER_ROUND" | tail -n1 | sed 's/^/{"path":"pomu","s":/; s/$/}/' >>"$results"
    world_direct --seconds "$SECONDS_PER_ROUND" | tail -n1 | sed 's/^/{"path":"direct","s":/; s/$/}/' >>"$results"
  done
  $W_PY - "$results" "$1" <<'PY'
import json, statistics, sys
rows = [json.loads(l) for l in open(sys.argv[1])]
def med(path, key):
    return [r["s"][key] for r in rows if r["path"] == path and r["s"][key] is not None]
print(f"--- {sys.argv[2]}")
for key, name in (("udpRttMs", "UDP"), ("tcpRttMs", "TCP")):
    pomu, direct = med("pomu", key), med("direct", key)
    print(f"  {name} per-round medians ms  pomu:   " + " ".join(f"{x:7.3f}" for x in pomu))
    print(f"  {name} per-round medians ms  direct: " + " ".join(f"{x:7.3f}" for x in direct))
    if pomu and direct:
        p, d = statistics.median(pomu), statistics.median(direct)
        print(f"  {name} median of rounds: pomu {p:.3f} ms, direct {d:.3f} ms, "
              f"added {p - d:+.3f} ms, ratio pomu/direct {p / d:.2f}")
lost = {p: sum(r["s"]["udpLost"] for r in rows if r["path"] == p) for p in ("pomu", "direct")}
print(f"  UDP lost: pomu {lost['pomu']}, direct {lost['direct']}")
PY
}

measure "bare world (no added delay)"
world_impair game 30 0 0
measure "game link +30 ms"
