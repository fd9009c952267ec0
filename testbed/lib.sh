#!/usr/bin/env bash
# Shared helpers for the testbed: network namespaces, veth links, background processes and a
# wireguard-go relay, all named after one run id so that parallel runs never collide and
# everything is removed when the script exits.
#
#   source "$POMU_SOURCE/testbed/lib.sh"
#   tb_init                      # skips (exit 77) without root or namespaces
#   pc=$(tb_ns pc); relay=$(tb_ns relay)
#   tb_link "$pc" 10.99.0.2/24 "$relay" 10.99.0.1/24
#   tb_in "$pc" ping -c1 10.99.0.1
#
# Only addresses inside namespaces made here are ever used.
#
# Every run is also written down under $TB_STATE_ROOT/<run id>: the shell that owns it and
# each process tb_bg started (pid and start time). A run whose owner died without cleaning up
# (kill -9, a crash, a test time-out) is taken down by the next tb_init: its processes are
# ended by their pids, its namespaces, wireguard-go sockets and namespace files removed.

set -euo pipefail

TB_SKIP=77
TB_PIDS=()
TB_STATE_ROOT=${TB_STATE_ROOT:-/run/pomu-testbed}
# How long a test waits for something that must happen (a process to start or end, a log
# line, a state): a bound for a busy machine, never the time it should take.
TB_PATIENCE=${TB_PATIENCE:-60}

tb_log() { printf '[testbed] %s\n' "$*" >&2; }
tb_skip() { tb_log "SKIP: $*"; exit "$TB_SKIP"; }
tb_fail() { tb_log "FAIL: $*"; exit 1; }

tb_init() {
  [[ $(id -u) -eq 0 ]] || tb_skip "needs root (network namespaces)"
  command -v ip >/dev/null || tb_skip "iproute2 is not installed"
  # Short and unique: interface names may hold 15 characters, and wireguard-go's control
  # sockets are shared by all namespaces.
  TB_ID=${TB_ID:-t$(printf '%04x' $(( ($$ + RANDOM) % 65536 )))}
  TB_DIR=$(mktemp -d "/tmp/pomu-testbed-$TB_ID.XXXXXX")
  ip netns add "$TB_ID-probe" 2>/dev/null || tb_skip "cannot create network namespaces"
  ip netns del "$TB_ID-probe"
  tb_reap_stale
  # The record comes into sight whole: a folder without its owner is a dead run's to the
  # reaper of a test starting beside this one, so it is filled under a hidden name and
  # renamed into place.
  local owner staging
  owner="$$ $(tb_start_time $$)"
  staging=$(tb_hidden_name "$TB_ID")
  mkdir -p "$TB_STATE_ROOT"
  rm -rf "$staging"
  mkdir "$staging"
  echo "$owner" >"$staging/owner"
  echo "$TB_DIR" >"$staging/dir"
  mv -T "$staging" "$TB_STATE_ROOT/$TB_ID" 2>/dev/null || {
    rm -rf "$staging"
    tb_fail "run id $TB_ID is taken by a running test"
  }
  trap tb_cleanup EXIT
  trap 'exit 130' INT TERM
  export TB_ID TB_DIR
}

# tb_start_time PID: the process's start time (clock ticks since boot), which tells a
# process from a later one that got the same pid.
tb_start_time() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  # shellcheck disable=SC2086
  set -- $stat
  echo "${20}"
}

# tb_alive PID START: the process is still the one that was recorded.
tb_alive() { [[ "$(tb_start_time "$1" 2>/dev/null)" == "$2" ]]; }

# tb_hidden_name ID: where this shell fills or empties run ID's record out of the reaper's
# sight, named after the shell (.ID.PID.START) so that a later reaper knows when it is left
# over.
tb_hidden_name() { echo "$TB_STATE_ROOT/.$1.$$.$(tb_start_time $$)"; }

# tb_track PID: records a process of this run so that a later run can end it should this
# one die without cleaning up.
tb_track() {
  local start
  start=$(tb_start_time "$1") || return 0
  echo "$1 $start" >>"$TB_STATE_ROOT/$TB_ID/pids"
}

# tb_end_pids FILE: ends the recorded processes that still run: SIGTERM, up to 5 s, SIGKILL.
tb_end_pids() {
  local file=$1 pid start
  [[ -f $file ]] || return 0
  while read -r pid start; do
    tb_alive "$pid" "$start" && kill -TERM "$pid" 2>/dev/null || true
  done <"$file"
  while read -r pid start; do
    for _ in $(seq 50); do tb_alive "$pid" "$start" || break; sleep 0.1; done
    tb_alive "$pid" "$start" && kill -KILL "$pid" 2>/dev/null || true
  done <"$file"
}

# tb_remove_run ID: namespaces, namespace files and wireguard-go sockets named after a run.
tb_remove_run() {
  local id=$1 ns
  for ns in $(ip netns list 2>/dev/null | awk -v p="$id-" 'index($1, p) == 1 {print $1}'); do
    ip netns del "$ns" 2>/dev/null || true
  done
  rm -rf /etc/netns/"$id"-* /var/run/wireguard/"$id"*.sock 2>/dev/null || true
}

# tb_reap_stale: takes down every recorded run whose owner is gone, and removes the hidden
# records (tb_hidden_name) of shells that are gone.
tb_reap_stale() {
  local dir id owner start
  for dir in "$TB_STATE_ROOT"/.*.*.*/; do
    [[ -d $dir ]] || continue
    id=$(basename "$dir")
    start=${id##*.}
    id=${id%.*}
    owner=${id##*.}
    tb_alive "$owner" "$start" || rm -rf "$dir"
  done
  for dir in "$TB_STATE_ROOT"/*/; do
    [[ -d $dir ]] || continue
    id=$(basename "$dir")
    [[ $id != .* ]] || continue
    # A run that ends moves its record out of sight before removing it.
    read -r owner start 2>/dev/null <"$dir/owner" || { [[ -d $dir ]] || continue; owner=; start=; }
    if [[ -n $owner ]] && tb_alive "$owner" "$start"; then continue; fi
    # A run that ended after its owner was read took its record away before it ended.
    [[ -d $dir ]] || continue
    tb_log "taking down the leftovers of run $id"
    tb_end_pids "$dir/pids"
    tb_remove_run "$id"
    # The run's own folder of logs and keys goes too (only a folder this library made).
    local files
    files=$(cat "$dir/dir" 2>/dev/null || true)
    [[ $files == /tmp/pomu-testbed-"$id".* ]] && rm -rf "$files"
    rm -rf "$dir"
  done
}

tb_cleanup() {
  local status=$?
  local pid
  for pid in "${TB_PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${TB_PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$pid" 2>/dev/null || true
  done
  # Processes started in subshells are known only from the record.
  tb_end_pids "$TB_STATE_ROOT/$TB_ID/pids"
  # Namespaces are found by name: tb_ns usually runs in a command substitution (a subshell).
  tb_remove_run "$TB_ID"
  # Out of the reaper's sight first: a folder half removed has lost its owner but may still
  # name the folder of logs kept below.
  local gone
  gone=$(tb_hidden_name "$TB_ID")
  mv -T "${TB_STATE_ROOT:?}/$TB_ID" "$gone" 2>/dev/null && rm -rf "$gone"
  if [[ $status -ne 0 && $status -ne $TB_SKIP && -n "${TB_DIR:-}" ]]; then
    tb_log "logs kept in $TB_DIR"
  elif [[ -n "${TB_DIR:-}" ]]; then
    rm -rf "$TB_DIR"
  fi
  exit "$status"
}

# tb_ns NAME: creates namespace "$TB_ID-NAME" with loopback up; prints its name.
tb_ns() {
  local ns="$TB_ID-$1"
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  # No router solicitations: without a router to answer, a link sends them for as long as it
  # is up, at 4, 12, 28, 60 s and on, and tests count what reaches the device's queue. The
  # testbed has no IPv6 router.
  ip netns exec "$ns" sysctl -qw net.ipv6.conf.all.router_solicitations=0 \
    net.ipv6.conf.default.router_solicitations=0 2>/dev/null || true
  echo "$ns"
}

# tb_link NS1 ADDR1/PFX NS2 ADDR2/PFX: a veth pair between two namespaces. Prints the two
# interface names (NS1's first).
tb_link() {
  local ns1=$1 a1=$2 ns2=$3 a2=$4
  local seq
  seq=$(($(cat "$TB_DIR/.links" 2>/dev/null || echo 0) + 1))
  echo "$seq" >"$TB_DIR/.links"
  local if1="${TB_ID}a$seq" if2="${TB_ID}b$seq"
  ip link add "$if1" netns "$ns1" type veth peer name "$if2" netns "$ns2"
  ip -n "$ns1" addr add "$a1" dev "$if1"
  ip -n "$ns2" addr add "$a2" dev "$if2"
  ip -n "$ns1" link set "$if1" up
  ip -n "$ns2" link set "$if2" up
  echo "$if1 $if2"
}

# tb_in NS CMD...: runs a command inside a namespace.
tb_in() { local ns=$1; shift; ip netns exec "$ns" "$@"; }

# tb_bg NS LOG CMD...: starts a command in a namespace in the background, output to LOG; it
# is stopped at exit. Sets TB_LAST_PID.
tb_bg() {
  local ns=$1 log=$2; shift 2
  ip netns exec "$ns" "$@" >"$log" 2>&1 &
  TB_LAST_PID=$!
  TB_PIDS+=("$TB_LAST_PID")
  tb_track "$TB_LAST_PID"
}

# tb_wait [SECONDS] CMD...: retries a command every 0.1 s until it succeeds, for up to
# TB_PATIENCE seconds (or SECONDS, for work known to take longer than that).
tb_wait() {
  local patience=$TB_PATIENCE
  if [[ $1 =~ ^[0-9]+$ ]]; then
    ((patience = $1 > TB_PATIENCE ? $1 : TB_PATIENCE))
    shift
  fi
  local until=$((SECONDS + patience))
  while ((SECONDS < until)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  "$@" >/dev/null 2>&1
}

# tb_gone PID: the process has ended (for tb_wait).
tb_gone() { ! kill -0 "$1" 2>/dev/null; }

# tb_keypair NAME: writes $TB_DIR/NAME.key and NAME.pub (Base64, as wg(8) uses them).
tb_keypair() {
  (umask 077; wg genkey >"$TB_DIR/$1.key")
  wg pubkey <"$TB_DIR/$1.key" >"$TB_DIR/$1.pub"
}

# tb_wg_relay NS IFNAME KEYNAME PORT ADDR/PFX PEER_PUB ALLOWED_IPS [PSK_FILE]
# Starts wireguard-go in NS as the relay node: interface IFNAME (unique per run: keep it
# under 15 characters, prefix with $TB_ID), private key $TB_DIR/KEYNAME.key, listening on
# PORT, with one peer. wireguard-go learns the peer's endpoint from its first handshake.
tb_wg_relay() {
  local ns=$1 ifname=$2 key=$3 port=$4 addr=$5 peer=$6 allowed=$7 psk=${8:-}
  command -v wireguard-go >/dev/null || tb_skip "wireguard-go is not installed"
  WG_PROCESS_FOREGROUND=1 LOG_LEVEL=${TB_WG_LOG_LEVEL:-verbose} \
    tb_bg "$ns" "$TB_DIR/$ifname.log" wireguard-go -f "$ifname"
  tb_wait test -S "/var/run/wireguard/$ifname.sock" || tb_fail "wireguard-go did not start"
  local args=(set "$ifname" listen-port "$port" private-key "$TB_DIR/$key.key"
              peer "$peer" allowed-ips "$allowed")
  [[ -n "$psk" ]] && args+=(preshared-key "$psk")
  tb_in "$ns" wg "${args[@]}"
  tb_in "$ns" ip addr add "$addr" dev "$ifname"
  tb_in "$ns" ip link set "$ifname" up
}

# tb_forward NS: lets NS route between its interfaces.
tb_forward() { tb_in "$1" sysctl -qw net.ipv4.ip_forward=1; }

# tb_need_service [package]: BIN, the built pomu_service (and with "package" PACKAGE, the built
# driver package), and SRC, the source folder, all as absolute paths; skips the test when one
# is not built.
tb_need_service() {
  BIN=$(realpath -m "${POMU_BUILD:-build}/bin/pomu_service")
  [[ -x $BIN ]] || tb_skip "pomu_service is not built ($BIN)"
  if [[ ${1:-} == package ]]; then
    PACKAGE=$(realpath -m "${POMU_BUILD:-build}/packages/pomu-filter-driver_3.6.2_all.deb")
    [[ -f $PACKAGE ]] || tb_skip "the driver package is not built ($PACKAGE)"
  fi
  SRC=$(realpath "${POMU_SOURCE:-.}")
}
