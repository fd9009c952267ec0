"""pomu_app where its surroundings let it down, under Xvfb as app_gui_test.py runs it: a desktop
without a tray host (one appears later), a service that accepts connections and never
answers, a notification daemon that does not answer, and a session without a home folder.

Run by ctest inside dbus-run-session; exits 77 (skipped) when the display tools are missing.
"""

import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import app_gui_test as gui  # noqa: E402
from app_gui_test import APP, check, wait_for  # noqa: E402

HINT = "Pomu가 트레이에서 실행 중이에요"


class SilentService(gui.FakeService):
    """Accepts every connection and never answers: a service that hangs."""

    def __init__(self, path):
        self.held = []
        super().__init__(path)

    def answer(self, conn):
        self.held.append(conn)

    def stop(self):
        super().stop()
        for conn in self.held:
            conn.close()


def scenario_env(base_env, root, name):
    """Folders of the scenario's own (configuration, data, service socket)."""
    folder = os.path.join(root, name)
    for d in ("home", "config", "data", "cache", "run"):
        os.makedirs(os.path.join(folder, d))
    env = dict(base_env)
    env.update({
        "HOME": os.path.join(folder, "home"), "XDG_CONFIG_HOME": os.path.join(folder, "config"),
        "XDG_DATA_HOME": os.path.join(folder, "data"), "XDG_CACHE_HOME": os.path.join(folder, "cache"),
        "POMU_RUN_DIR": os.path.join(folder, "run"),
    })
    return env, folder


def start_shown(env, debug_port, what):
    """pomu_app started; its page and the window the page shows."""
    app = gui.AppRun([], env)
    try:
        page = gui.Page(debug_port)
    except (RuntimeError, OSError):
        app.kill()
        raise
    windows = wait_for(lambda: gui.visible_windows(env))
    check(len(windows) == 1, f"{what}: the page shows the window")
    return app, page, windows[0] if windows else None


def minimized(page):
    return page.invoke("window|is_minimized") == ["ok", True]


def bring_forward(env):
    """A second start brings the running window forward (shown, restored, focused)."""
    subprocess.run([APP], env=env, capture_output=True, timeout=30)


def quit_by_page(page, app):
    try:
        page.invoke("quit_app")
    except (RuntimeError, OSError):
        pass  # the page may go before its answer
    return app.wait(20)


def without_tray_host(base_env, root, display, debug_port, children):
    """No tray host: a close minimises, no tray hint; a tray host that comes brings the icon."""
    env, folder = scenario_env(base_env, root, "no-tray")
    service = gui.FakeService(os.path.join(folder, "run", "pomu-service"))
    app = None
    try:
        app, page, window = start_shown(env, debug_port, "no tray host")
        if not window:
            return None

        gui.request_close(display, window)
        check(wait_for(lambda: minimized(page)), "no tray host: a close request minimises")
        time.sleep(1)
        check("close-requested" not in page.evaluate("window.__probe.events"),
              "no tray host: the page is not asked to hide into a tray")
        check(app.process.poll() is None and gui.client_windows(env) != [],
              "no tray host: the client and its window are still there")

        bring_forward(env)
        check(wait_for(lambda: not minimized(page)), "a second start restores the window")
        check(page.invoke("hide_to_tray") == ["ok", None], "no tray host: hide_to_tray answers")
        check(wait_for(lambda: minimized(page)), "no tray host: hide_to_tray minimises")
        time.sleep(1.5)
        check(HINT not in gui.notification_summaries(env), "no tray host: no tray hint")
        prefs = os.path.join(folder, "config", "gg.pomu.app", "prefs.json")
        check(not os.path.exists(prefs) or json.load(open(prefs))["trayHintShown"] is False,
              "no tray host: the hint still waits to be shown")

        tray_host = gui.start_tray_host(env)
        children.append(tray_host)
        check(wait_for(lambda: gui.tray_icon(env, window)),
              "a tray host that comes later shows the icon")
        bring_forward(env)
        check(wait_for(lambda: not minimized(page)), "restored again")
        gui.request_close(display, window)
        check(wait_for(lambda: "close-requested" in page.evaluate("window.__probe.events")),
              "with a tray host, a close request goes to the page again")
        time.sleep(1)
        shot = os.path.join(gui.BUILD, "artifacts", "pomu_app_tray_came.png")
        subprocess.run(["import", "-window", "root", shot], env=env, timeout=30)
        check(quit_by_page(page, app) == 0, "quit_app ends the client with 0")
        return tray_host
    finally:
        if app:
            app.kill()
        service.stop()


def hung_service(base_env, root, debug_port, dunst):
    """A service that accepts and never answers, and a notification daemon that is stuck."""
    env, folder = scenario_env(base_env, root, "hung")
    service = SilentService(os.path.join(folder, "run", "pomu-service"))
    app = None
    try:
        app, page, window = start_shown(env, debug_port, "hung service")
        if not window:
            return None
        check(wait_for(lambda: "연결하지 못했어요" in page.evaluate("document.body.innerText")),
              "hung service: the page says it cannot reach the service")
        time.sleep(0.5)
        shot = os.path.join(gui.BUILD, "artifacts", "pomu_app_hung_service.png")
        subprocess.run(["import", "-window", window, shot], env=env, timeout=30)
        check(wait_for(lambda: app.logged("tray: status 서비스에 연결하지 못했어요")),
              "hung service: the tray says it cannot reach the service")
        reply = page.invoke("service_call", {"request": {"cmd": "state"}})
        check(reply[0] == "error" and "(os error 110)" in reply[1],
              f"hung service: a state request times out ({reply})")

        # The tray hint goes out without waiting for a daemon that does not answer, and
        # reaches it once it runs again.
        os.kill(dunst.pid, signal.SIGSTOP)
        try:
            asked = time.monotonic()
            hidden = page.invoke("hide_to_tray")
            took = time.monotonic() - asked
        finally:
            os.kill(dunst.pid, signal.SIGCONT)
        check(hidden == ["ok", None] and took < 2.5,
              f"hide_to_tray answers with the notification daemon stuck (took {took:.2f} s)")
        check(wait_for(lambda: HINT in gui.notification_summaries(env)),
              "the daemon shows the tray hint once it runs again")

        icon = gui.tray_icon(env, window)
        check(icon is not None, "hung service: the tray icon is there")
        chosen = time.monotonic()
        check(icon is not None and gui.tray_menu(env, icon, ["Up"]), "the tray's quit is chosen")
        code = app.wait(20)
        took = time.monotonic() - chosen
        check(code == 0, f"hung service: the tray's quit ends the client with 0 "
                         f"(got {code} after {took:.1f} s)")

        app, page, window = start_shown(env, debug_port, "hung service, started again")
        chosen = time.monotonic()
        code = quit_by_page(page, app)
        took = time.monotonic() - chosen
        check(code == 0, f"hung service: quit_app ends the client with 0 (got {code} after {took:.1f} s)")
    finally:
        if app:
            app.kill()
        service.stop()


def dot_entries(folder):
    try:
        return {name for name in os.listdir(folder) if name.startswith(".")}
    except OSError:
        return set()


def without_home(base_env, root, display, debug_port):
    """No home folder: nothing is written for it, the page keeps working, autostart fails."""
    env, folder = scenario_env(base_env, root, "no-home")
    for name in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"):
        env.pop(name)
    service = gui.FakeService(os.path.join(folder, "run", "pomu-service"))
    before = dot_entries("/")
    app = None
    try:
        app, page, window = start_shown(env, debug_port, "no home")
        if not window:
            return None
        check(wait_for(lambda: "state" in service.requests), "no home: the page asks the service")
        prefs = {"closeAction": "quit", "notifications": False, "stopWhenGameExits": True,
                 "trayHintShown": False}
        check(page.invoke("set_prefs", {"prefs": prefs}) == ["ok", None], "no home: set_prefs answers")
        check(page.invoke("get_prefs") == ["ok", prefs], "no home: the preferences are kept in memory")
        enabled = page.invoke("autostart|enable")
        check(enabled[0] == "error", f"no home: enabling autostart reports its failure ({enabled})")
        check(page.invoke("autostart|is_enabled") == ["ok", False], "no home: autostart is off")
        check(page.evaluate("localStorage.setItem('k', 'v'), localStorage.getItem('k')") == "v",
              "no home: the page's storage works")
        # The player chose to quit (the page reads the choice as it loads), so with no tray
        # host the close request quits.
        page.evaluate("location.reload(), true")
        check(wait_for(lambda: page.evaluate("document.readyState === 'complete' && "
                                             "document.body.innerText.length > 0")),
              "no home: the page loads again")
        time.sleep(2)
        gui.request_close(display, window)
        check(app.wait(20) == 0, "no home, no tray host, quit chosen: a close request quits")
    finally:
        if app:
            app.kill()
        service.stop()
        made = dot_entries("/") - before
        check(not made, f"no home: nothing was written to the root folder ({sorted(made)})")
        for name in made:
            shutil.rmtree(os.path.join("/", name), ignore_errors=True)


def main():
    gui.check_tools()
    root = tempfile.mkdtemp(prefix="pomu-gui-adverse-")
    children = []
    try:
        gui.make_folders(root)
        display = gui.start_display(root, children)
        debug_port = gui.free_port()
        env = gui.desktop_env(root, display, debug_port)
        dunst = gui.start_notification_daemon(root, env, children)
        os.makedirs(os.path.join(gui.BUILD, "artifacts"), exist_ok=True)

        def scenario(name, run, *args):
            try:
                return run(*args)
            except (RuntimeError, OSError, ValueError, subprocess.SubprocessError) as e:
                check(False, f"{name}: {e!r}")
                return None

        tray_host = scenario("no tray host", without_tray_host, env, root, display, debug_port,
                             children)
        scenario("hung service", hung_service, env, root, debug_port, dunst)
        if tray_host:
            tray_host.terminate()
            tray_host.wait(timeout=10)
        scenario("no home", without_home, env, root, display, debug_port)
    finally:
        gui.stop_children(children)
        shutil.rmtree(root, ignore_errors=True)

    if gui.FAILURES:
        print(f"{len(gui.FAILURES)} check(s) failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
