#!/usr/bin/env bash
# Runs the data-path benchmark and prints each path's per-packet time beside the bare
# ChaCha20-Poly1305 time of the same size, as a ratio.
#
#   bench/engine_path.sh [build folder]
set -euo pipefail
build=${1:-build}
out=$(mktemp)
trap 'rm -f "$out"' EXIT
"$build/bench/engine_path_bench" --benchmark_format=json --benchmark_repetitions=5 \
  --benchmark_report_aggregates_only=true >"$out"
/usr/bin/python3 - "$out" <<'PY'
import json, sys
runs = {b["run_name"]: b["real_time"] for b in json.load(open(sys.argv[1]))["benchmarks"]
        if b.get("aggregate_name") == "median"}
for size in (100, 1400):
    aead = runs[f"Aead/{size}"]
    for path in ("Outbound", "Inbound"):
        t = runs[f"{path}/{size}"]
        print(f"{path:8} {size:5} bytes: {t:8.1f} ns/packet, AEAD {aead:7.1f} ns, ratio {t / aead:5.2f}")
PY
