#!/usr/bin/env bash
# The desktop client as a player meets it, against the real service in the world: pomu_app on
# the PC's own X display (with a tray host and a notification daemon), its page driven
# through the web engine's debugging port by clicks on the page's own buttons. Sign up, wait
# for approval (the backend approves), install the driver, choose the game folder in the
# folder dialog, connect, play, read the ping in the session view and in the tray, disconnect
# from the tray menu, quit. Screenshots of each step go to build/artifacts/client-system/.
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/lib.sh"
source "${POMU_SOURCE:-$(dirname "$0")/../..}/testbed/world.sh"
tb_init
for tool in xdotool xwininfo node; do
  command -v $tool >/dev/null || tb_skip "$tool is not installed"
done
[[ -x $W_BUILD/bin/pomu_app ]] || tb_skip "pomu_app is not built"

W_DRIVER_ROOT=$TB_DIR/dpkg-root
world_up
world_backend_up
world_service_start
world_desktop_start

SHOTS=$W_BUILD/artifacts/client-system
rm -rf "$SHOTS"
mkdir -p "$SHOTS"
shot() { cp "$(world_screenshot "$1")" "$SHOTS/$1.png"; }

# The client, as the player's session starts it; its trace (POMU_TEST_TRACE) tells what it
# put into the tray.
PORT=9222
APP_LOG=$W_DESKTOP/pomu_app.log
world_desktop_bg "$APP_LOG" env QTWEBENGINE_REMOTE_DEBUGGING=127.0.0.1:$PORT POMU_TEST_TRACE=1 \
  LANG=C.UTF-8 QT_QPA_PLATFORM=xcb "$W_BUILD/bin/pomu_app"
APP_PID=$TB_LAST_PID

fail() { # WHAT: fails with a screenshot of the moment and the client's log
  shot failure >/dev/null 2>&1 || true
  tail -n 30 "$APP_LOG" >&2
  tb_fail "$1 (screen: $SHOTS/failure.png)"
}

# --- the page ------------------------------------------------------------------------------

# Helpers evaluated in the page with every step. A button is found by its label as the player
# reads it, must be visible, enabled and not covered by anything else where a click lands.
PAGE_JS=$(cat <<'JS'
const norm = (s) => (s || "").replace(/\s+/g, " ").trim();
const shown = (e) => !!(e.offsetWidth || e.offsetHeight || e.getClientRects().length);
const buttons = () => [...document.querySelectorAll("button")].filter(shown);
const named = (name) => buttons().find((b) => norm(b.getAttribute("aria-label")) === name || norm(b.innerText) === name);
const waitFor = (test, ms) => new Promise((resolve) => {
  const end = Date.now() + ms;
  const poll = () => { const v = test(); if (v || Date.now() > end) resolve(v || null); else setTimeout(poll, 200); };
  poll();
});
const pageText = () => norm(document.body.innerText);
const click = async (name, ms) => {
  const b = await waitFor(() => { const b = named(name); return b && !b.disabled && b.getAttribute("aria-disabled") !== "true" ? b : null; }, ms);
  if (!b) return "no enabled button " + name + " among: " + buttons().map((x) => norm(x.innerText) || x.getAttribute("aria-label")).join(" | ");
  b.scrollIntoView({ block: "center" });
  const r = b.getBoundingClientRect();
  const top = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
  if (!top || !b.contains(top)) return name + " is covered by " + (top ? top.outerHTML.slice(0, 120) : "nothing");
  b.click();
  return "ok";
};
const fill = async (id, value, ms) => {
  const e = await waitFor(() => document.getElementById(id), ms);
  if (!e) return "no field #" + id;
  e.focus();
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "value").set.call(e, value);
  e.dispatchEvent(new Event("input", { bubbles: true }));
  return "ok";
};
const see = async (text, ms) => (await waitFor(() => pageText().includes(text), ms)) ? "ok" : "not on the page: " + pageText().slice(0, 300);
JS
)

json() { $W_PY -c 'import json, sys; print(json.dumps(sys.argv[1], ensure_ascii=False))' "$1"; }

# page_step SECONDS BODY: runs BODY (an async function's body using the helpers) in the page
# until it returns "ok"; a page that is reloading or not listed yet is asked again.
page_step() {
  local seconds=$1 body=$2 end=$((SECONDS + $1)) out=
  while ((SECONDS < end)); do
    if out=$(world_page $PORT "(async () => { $PAGE_JS
$body })()" 2>&1); then
      [[ $out == '"ok"' ]] && return 0
      # A helper's own wait ran out: that is the answer.
      [[ $out == '"'* ]] && break
    fi
    sleep 0.5
  done
  fail "page: $out"
}
see() { page_step "${2:-$TB_PATIENCE}" "return see($(json "$1"), $((${2:-$TB_PATIENCE} * 1000)));"; }
click() { page_step "${2:-$TB_PATIENCE}" "return click($(json "$1"), $((${2:-$TB_PATIENCE} * 1000)));"; }
fill() { page_step "$TB_PATIENCE" "return fill($(json "$1"), $(json "$2"), $((TB_PATIENCE * 1000)));"; }

# --- the desktop: windows, the tray (an XEmbed icon in trayer), the client's trace --------

# The tray's tooltip as the client last set it.
tooltip() { grep -F 'tray: tooltip ' "$APP_LOG" | tail -n1 | sed 's/^tray: tooltip //'; }
tooltip_is() { [[ $(tooltip) == "$1" ]]; }
# The game ping in the tooltip is at least MS (a whole number of milliseconds).
tooltip_ping_at_least() {
  local ping
  ping=$(tooltip | sed -n 's/^Pomu · Global MapleStory Classic World 연결됨 · \([0-9]*\)ms$/\1/p')
  [[ -n $ping ]] && ((ping >= $1 && ping < 1000))
}

# X windows of the PC's display: "ID X Y WIDTH HEIGHT" of every visible window of the client.
client_windows() {
  local id
  for id in $(world_desktop_run xdotool search --onlyvisible --classname '^pomu_app$' 2>/dev/null); do
    world_desktop_run xdotool getwindowgeometry --shell "$id" 2>/dev/null |
      awk -F= -v id="$id" '{v[$1] = $2} END {print id, v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]}'
  done
}
folder_dialog() {
  world_desktop_run xdotool search --onlyvisible --name '^게임이 설치된 폴더 선택' 2>/dev/null | head -n1
}
folder_dialog_open() { [[ -n $(folder_dialog) ]]; }

# The tray's menu, as the player opens it: a right click on the client's icon in the tray
# host's panel (the small window at the top right), then the item chosen with the arrow keys
# (the menu skips the status line and disabled items) and Enter.
tray_menu() { # DOWN_PRESSES SCREENSHOT_NAME
  local x y w h before menu=
  read -r _ x y w h < <(client_windows | awk '$5 <= 48 && $3 <= 48' | head -n1) ||
    fail "no tray icon of the client"
  before=$(client_windows | awk '{print $1}')
  world_desktop_run xdotool mousemove $((x + w / 2)) $((y + h / 2)) click 3
  menu_open() {
    menu=$(client_windows | awk '{print $1}' | grep -vxF "$before" | head -n1 || true)
    [[ -n $menu ]]
  }
  tb_wait menu_open || fail "the tray menu did not open"
  shot "$2"
  for _ in $(seq "$1"); do world_desktop_run xdotool key Down; done
  world_desktop_run xdotool key Return
}

# --- the player ------------------------------------------------------------------------------

see "로그인해 주세요" 60
shot 1-sign-in
click "처음이라면 가입하기"
see "계정을 만들어 주세요"
fill email "$W_EMAIL"
fill password "$W_PASSWORD"
fill confirm "$W_PASSWORD"
click "가입하기"
see "기다리고 있어요" 60
shot 2-approval
world_backend_control approve "{\"email\":\"$W_EMAIL\"}" >/dev/null
# The page asks again on its own; then the driver, which this PC does not have yet.
see "설치가 필요해요" 60
world_enrol_relays
shot 3-driver
click "설치하기"
see "어떤 게임을 할까요?" 180
dpkg-query --admindir="$W_DRIVER_ROOT/var/lib/dpkg" -W -f='${Status}' pomu-filter-driver | grep -q 'install ok installed' ||
  fail "pomu-filter-driver is not installed in $W_DRIVER_ROOT"
shot 4-games

# The game has no folder yet: starting asks for it, in the system's folder dialog, where the
# player types the folder and presses Enter.
click "시작하기"
see "게임이 설치된 폴더를 골라 주세요"
shot 5-folder-sheet
click "폴더 창 열기"
tb_wait folder_dialog_open || true
dialog=$(folder_dialog)
[[ -n $dialog ]] || fail "the folder dialog did not open"
world_desktop_run timeout 10 xdotool windowfocus --sync "$dialog" 2>/dev/null || true
world_desktop_run xdotool type --delay 20 "$W_GAME_DIR"
shot 6-folder-dialog
# Enter takes the typed folder (a second one if the first only closed the completion list:
# the dialog is given 10 s to close before Enter is pressed again).
for _ in 1 2 3; do
  world_desktop_run xdotool key Return
  TB_PATIENCE=10 tb_wait eval '! folder_dialog_open' || true
  [[ -z $(folder_dialog) ]] && break
done
[[ -z $(folder_dialog) ]] || fail "the folder dialog did not take $W_GAME_DIR"

# The session starts by itself once the folder is known. Another publisher's game that runs on
# this machine (another test may run one) makes the page ask first: the player starts anyway.
page_step 60 'const end = Date.now() + 60000;
  while (Date.now() < end) {
    const text = pageText();
    if (text.includes("연결하고 있어요") || text.includes("게임을 실행하면 게임 핑을 보여드려요")) return "ok";
    if (named("그래도 시작")) { const done = await click("그래도 시작", 1000); if (done !== "ok") return done; }
    await new Promise((r) => setTimeout(r, 200));
  }
  return "no session view: " + pageText().slice(0, 300);'
world_wait_state 60 state.session.state '"connected"' ||
  fail "the session did not connect: $(world_ctl '{"cmd":"state"}')"
world_wait_capturing 0  # the first session of this service
[[ $(world_state state.games.0.exePath) == "\"$W_GAME_DIR/MapleStory.exe\"" ]] ||
  fail "the service took another program: $(world_state state.games.0)"
see "게임을 실행하면 게임 핑을 보여드려요"
shot 7-connected

# The player starts the game. The game server's link is 60 ms slower than the relay's: the
# game ping (through the tunnel, to the game server) is what the view and the tray show, not
# the relay's own ping of about a millisecond.
world_impair game 60 0 0
mark=$(world_log_lines)
tb_bg "$W_PC" "$TB_DIR/game.jsonl" "$W_GAME_DIR/MapleStory.exe" --server $W_GAME_ADDR:$W_GAME_PORT --seconds 600
GAME_PID=$TB_LAST_PID
page_step 60 'const ping = () => { const m = /^(\d+)ms$/.exec(norm(document.querySelector(".summary-number")?.innerText)); return m ? Number(m[1]) : null; };
  const ok = await waitFor(() => ping() >= 60 && ping() < 1000 && pageText().includes("실행 중"), 60000);
  return ok ? "ok" : "the session view shows " + norm(document.querySelector(".summary")?.innerText);'
tb_wait tooltip_ping_at_least 60 || fail "the tray's tooltip never showed the game ping: $(tooltip)"
ping=$(world_state state.session.gamePing)
$W_PY -c 'import sys; p = float(sys.argv[1]); sys.exit(not 60 <= p < 1000)' "$ping" ||
  fail "the service's game ping is $ping"
shot 8-playing
sources=$(world_sources "$mark")
[[ $(awk '{print $2}' <<<"$sources") == "$W_RELAY_EXIT" ]] ||
  fail "the game server saw $(tr '\n' ' ' <<<"$sources") (expected only the relay's exit)"

# Disconnecting from the tray while the game runs: the window comes forward and asks first.
tray_menu 2 9-tray-menu-connected
see "지금 끊으면 게임 접속도 함께 끊겨요."
shot 10-confirm-stop
click "그래도 끊기"
world_wait_state 30 state.session null || fail "the session did not stop: $(world_state state.session)"
see "어떤 게임을 할까요?"
tb_wait tooltip_is "Pomu · 연결 안 됨" || fail "the tray's tooltip still shows $(tooltip)"
shot 11-disconnected

# The player closes the game, then quits from the tray (the disconnect item is disabled now).
kill "$GAME_PID" 2>/dev/null || true
wait "$GAME_PID" 2>/dev/null || true
world_wait_state 30 state.games.0.running false || fail "the service still sees the game running"
tray_menu 2 12-tray-menu-quit
tb_wait tb_gone "$APP_PID" || fail "pomu_app did not quit from the tray"
status=0
wait "$APP_PID" || status=$?
((status == 0)) || fail "pomu_app quit with status $status"
# Quitting the client leaves the service running, without a session.
[[ $(world_state state.session) == null ]] || fail "a session after quitting"
tb_log "PASS (screenshots in $SHOTS)"
