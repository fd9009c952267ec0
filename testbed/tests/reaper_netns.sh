#!/usr/bin/env bash
# The reaper beside runs that start: a reaper run before every step of a run's start (and
# beside other runs starting at once) never takes that run down, and a run killed at any step
# of its start leaves no record behind once the next reaper has run.
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/lib.sh"
tb_init
LIB=$(realpath "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/lib.sh")
# The runs started here keep their records apart from the machine's, and are named after this
# run, so that its cleanup takes their namespaces too; their folders in /tmp go here as well.
STATE=$TB_DIR/state
trap 'status=$?; set +e; rm -rf /tmp/pomu-testbed-"$TB_ID"-*; (exit $status); tb_cleanup' EXIT

# A run that starts as every test does, with $HOOK run before each command of its own shell
# (not of its subshells) from tb_init until its namespace is made; STEP counts them.
cat >"$TB_DIR/run.sh" <<'EOF'
source "$LIB"
STEP=0
set -o functrace
trap '((BASH_SUBSHELL)) || { STEP=$((STEP + 1)); eval "$HOOK"; }' DEBUG
tb_init
ns=$(tb_ns a)
trap - DEBUG
[[ -f $TB_STATE_ROOT/$TB_ID/owner ]] || tb_fail "run $TB_ID: its record is gone"
ip netns list | grep -Eq "^$ns( |$)" || tb_fail "run $TB_ID: its namespace is gone"
echo "started after $STEP steps"
EOF
start_run() { # ID HOOK [KILL_AT]
  TB_ID=$1 HOOK=$2 KILL_AT=${3:-0} TB_STATE_ROOT=$STATE LIB=$LIB bash "$TB_DIR/run.sh"
}
reap() { TB_STATE_ROOT=$STATE LIB=$LIB bash -c 'source "$LIB"; tb_reap_stale' 2>/dev/null; }
REAP='bash -c "source \"\$LIB\"; tb_reap_stale" 2>>"$REAPED" || true'
export REAPED=$TB_DIR/reaped.log

# 1. Four runs start at once, each running a reaper before every step of its own.
pids=()
for i in 1 2 3 4; do
  start_run "$TB_ID-r$i" "$REAP" >"$TB_DIR/r$i.log" 2>&1 &
  pids+=($!)
done
for i in 1 2 3 4; do
  wait "${pids[i - 1]}" || {
    cat "$TB_DIR/r$i.log" "$REAPED" >&2
    tb_fail "run $TB_ID-r$i did not start beside the reapers"
  }
  tb_log "run $TB_ID-r$i: $(tail -n1 "$TB_DIR/r$i.log")"
done
! grep -q . "$REAPED" || { cat "$REAPED" >&2; tb_fail "a reaper took something down"; }

# 2. A run killed before each step of its start in turn: the next reaper leaves nothing of it.
left=0
for ((k = 1; ; k++)); do
  ((k <= 500)) || tb_fail "the run never started"
  status=0
  start_run "$TB_ID-k$k" '((STEP < KILL_AT)) || kill -KILL $$' "$k" >"$TB_DIR/k.log" 2>&1 ||
    status=$?
  ((status == 0)) && break
  ((status == 137)) || { cat "$TB_DIR/k.log" >&2; tb_fail "run $TB_ID-k$k failed ($status)"; }
  [[ -z $(ls -A "$STATE") ]] || ((++left))
  reap
  [[ -z $(ls -A "$STATE") ]] || tb_fail "killed before step $k, the run left: $(ls -A "$STATE")"
done
((left > 0)) || tb_fail "no killed run left a record for the reaper to remove"
tb_log "killed before each of its $((k - 1)) steps, a run left nothing after the reaper ($left left a record)"
tb_log "PASS"
