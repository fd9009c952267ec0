#!/usr/bin/env bash
# bench/data_path.sh counts the game's datagrams where they are delivered: with a relay that
# drops every second one it forwards (POMU_DP_RELAY_DROP=2, a netfilter statistic rule), the
# packet rates of goal 2 through the relay halve for every client, upload (counted at the game
# server) and download (counted at the game program), while what each client put on its link
# stays as it was, and what the relay put on each client's link is what the client delivered.
# The senders offer a fixed rate every client carries whole.
set -euo pipefail
SRC=${POMU_SOURCE:-$(cd "$(dirname "$0")/../.." && pwd)}
BUILD=${POMU_BUILD:-$SRC/build}
[[ $(id -u) -eq 0 ]] || { echo "SKIP: needs root (network namespaces)"; exit 77; }
OUT=$(mktemp -d /tmp/pomu-dp-counting.XXXXXX)
trap 'rm -rf "$OUT"' EXIT

run() { # NAME [DROP]
  local status=0
  POMU_DP_GOALS=2 POMU_DP_ROUNDS=1 POMU_DP_SECONDS=2 POMU_DP_SIZES=1200 POMU_DP_OFFER=4000 \
    POMU_DP_RELAY_DROP=${2:-} POMU_DP_RESULTS="$OUT/$1" bash "$SRC/bench/data_path.sh" "$BUILD" \
    >"$OUT/$1.out" 2>&1 || status=$?
  if ((status == 77)); then grep SKIP "$OUT/$1.out" >&2 || true; exit 77; fi
  ((status == 0)) || { tail -30 "$OUT/$1.out" >&2; echo "FAIL: the benchmark failed ($1)" >&2; exit 1; }
}
run whole
run halved 2

/usr/bin/python3 - "$OUT" <<'PY'
import os, sys
out = sys.argv[1]
failures = []
def row(run, name):
    return [float(x) for x in open(os.path.join(out, run, name)).read().split()]
names = sorted(f for f in os.listdir(os.path.join(out, "whole"))
               if f.startswith(("rate-up-", "rate-down-")))
if not any(f.startswith("rate-up-1200-engine") for f in names):
    failures.append("no upload figure of the engine")
for name in names:
    whole, halved = row("whole", name), row("halved", name)
    delivered, sent = whole[0], whole[-1]
    # Column 0 is what was delivered; the last, what the sender offered or sent.
    if not delivered >= 0.8 * sent:
        failures.append(f"{name}: {delivered:.0f}/s delivered of {sent:.0f}/s without drops")
    ratio = halved[0] / delivered if delivered else 0
    print(f"{name}: delivered {delivered:.0f}/s, through a relay dropping half {halved[0]:.0f}/s, ratio {ratio:.2f}")
    if not 0.35 <= ratio <= 0.65:
        failures.append(f"{name}: a relay dropping half gave {ratio:.2f} of the figure")
    if name.startswith("rate-up-"):
        # What the client put on its link does not depend on the relay.
        link_ratio = halved[1] / whole[1] if whole[1] else 0
        if not link_ratio >= 0.8:
            failures.append(f"{name}: on the link {halved[1]:.0f}/s against {whole[1]:.0f}/s")
    else:
        # What the relay put on the client's link: at a rate every client carries, what the
        # client delivered, and half of it when the relay drops half before it encrypts.
        for run, r in (("whole", whole), ("halved", halved)):
            if not 0.8 * r[0] <= r[1] <= 1.25 * r[0]:
                failures.append(f"{name} ({run}): {r[1]:.0f}/s on the link, {r[0]:.0f}/s delivered")
for f in failures:
    print("FAIL:", f)
sys.exit(1 if failures else 0)
PY
