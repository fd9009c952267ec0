#!/usr/bin/python3
"""Turns the service's replies into lines for people.

    state_line.py state  [T]   a `state` reply on stdin -> one line: the session's figures
    state_line.py history      a `history` reply on stdin -> a summary of the samples
    state_line.py field PATH   any reply on stdin -> the value at a dotted PATH
                               (e.g. state.session.state, state.games.0.id), JSON-encoded;
                               "null" when absent
"""
import json
import statistics
import sys


def ms(v):
    return "   -  " if v is None else f"{v:6.1f}"


def rate(bps):
    if bps >= 1e6:
        return f"{bps / 1e6:5.1f} Mb/s"
    return f"{bps / 1e3:5.1f} kb/s"


def state_line(reply, t):
    if reply.get("kind") != "state":
        return f"{t:>3} no state: {json.dumps(reply, ensure_ascii=False)}"
    st = reply["state"]
    s = st.get("session")
    prefix = f"{t:>3}s" if t is not None else ""
    if not s:
        err = st.get("lastError")
        return f"{prefix} no session" + (f" (lastError: {err!r})" if err else "")
    line = (
        f"{prefix} {s['state']:<12} node {ms(s['nodePing'])} ms  game {ms(s['gamePing'])} ms  "
        f"loss {s['loss']:5.1f}%  jitter {s['jitter']:5.1f} ms  "
        f"down {rate(s['rxBps'])}  up {rate(s['txBps'])}  "
        f"flows {len(s['flows'])}  assist {'on ' if s['assistActive'] else 'off'}"
    )
    if st.get("lastError"):
        line += f"  lastError {st['lastError']!r}"
    return line


def history_summary(reply):
    samples = reply.get("samples", []) if reply.get("kind") == "history" else []
    if not samples:
        return "history: no samples"
    span = (samples[-1]["tMs"] - samples[0]["tMs"]) / 1000

    def stats(key):
        values = [x[key] for x in samples if x[key] is not None]
        if not values:
            return "-"
        return (f"median {statistics.median(values):.1f}, min {min(values):.1f}, "
                f"max {max(values):.1f} ({len(values)} samples)")

    return "\n".join([
        f"history: {len(samples)} samples over {span:.0f} s",
        f"  node ping ms: {stats('nodePing')}",
        f"  game ping ms: {stats('gamePing')}",
        f"  loss %:       {stats('loss')}",
        f"  jitter ms:    {stats('jitter')}",
        f"  down kb/s:    median {statistics.median(x['rxBps'] for x in samples) / 1e3:.1f}",
        f"  up kb/s:      median {statistics.median(x['txBps'] for x in samples) / 1e3:.1f}",
    ])


def field(reply, path):
    v = reply
    for part in path.split("."):
        if isinstance(v, list) and part.isdigit():  # a list's item by its index
            if int(part) >= len(v) or v[int(part)] is None:
                return "null"
            v = v[int(part)]
            continue
        if not isinstance(v, dict) or v.get(part) is None:
            return "null"
        v = v[part]
    return json.dumps(v, ensure_ascii=False)


def main():
    text = sys.stdin.read().strip()
    try:
        reply = json.loads(text)
    except ValueError:
        print(f"unreadable reply: {text[:200]!r}")
        sys.exit(1)
    mode = sys.argv[1]
    if mode == "state":
        print(state_line(reply, sys.argv[2] if len(sys.argv) > 2 else None))
    elif mode == "history":
        print(history_summary(reply))
    else:
        print(field(reply, sys.argv[2]))


if __name__ == "__main__":
    main()
