"""pomu_app as a user meets it: under Xvfb with a tray host (trayer), a D-Bus session and a
notification daemon (dunst), against a fake service on the client's socket. The page is
driven through the web engine's remote debugging port.

Run by ctest inside dbus-run-session; exits 77 (skipped) when the display tools are missing.
"""

import base64
import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request
import ctypes
import ctypes.util
from http.server import BaseHTTPRequestHandler, HTTPServer

APP = os.environ.get("POMU_APP", "build/bin/pomu_app")
BUILD = os.environ.get("POMU_BUILD", "build")
FAILURES = []


def skip(why):
    print("SKIP: " + why)
    sys.exit(77)


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what, flush=True)
    if not condition:
        FAILURES.append(what)


# How long a check waits for what must happen: a bound for a busy machine, never the time it
# should take. Checks that nothing happens wait briefly instead.
PATIENCE = 60.0


def wait_for(predicate, seconds=PATIENCE, step=0.1):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(step)
    return predicate()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


# --- the fake service: one JSON line in, one out, per connection ------------------------------

GAME_FILES = {}  # game id -> program path, for the games beside "lol"


def game_entry(game_id, name, exe_path, running=False):
    return {"id": game_id, "name": name, "publisher": "", "regionLabel": "", "launcher": None,
            "installed": exe_path is not None, "exePath": exe_path, "running": running,
            "installHint": None, "image": None}


def app_state(session=None, running=False, game_ping=None, node_ping=None):
    games = [game_entry("lol", "리그 오브 레전드", None, running)]
    games += [game_entry(i, i, path) for i, path in GAME_FILES.items()]
    status = None
    if session:
        status = {"gameId": "lol", "state": session, "startedMs": 1, "nodePing": node_ping,
                  "gamePing": game_ping, "loss": 0.0, "jitter": 0.0, "rxBps": 0.0, "txBps": 0.0,
                  "rxTotal": 0, "txTotal": 0, "sinceHandshakeS": None, "assistActive": False,
                  "processes": [], "flows": [], "unidentified": 0, "adapterName": "{0}"}
    return {"device": None, "driver": {"installed": True, "version": "1.0.0"},
            "driverInstalling": False, "games": games, "session": status, "warnings": [],
            "lastError": None, "serviceVersion": "0.1.0", "linkAssist": False, "update": None}


class FakeService:
    def __init__(self, path):
        self.path = path
        self.state = app_state()
        self.requests = []
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.bind(path)
        self.sock.listen(16)
        self.thread = threading.Thread(target=self.serve, daemon=True)
        self.thread.start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.answer(conn)

    def answer(self, conn):
        with conn:
            data = b""
            while not data.endswith(b"\n"):
                chunk = conn.recv(65536)
                if not chunk:
                    break
                data += chunk
            request = json.loads(data)
            self.requests.append(request["cmd"])
            if request["cmd"] == "state":
                reply = {"kind": "state", "state": self.state}
            else:
                reply = {"kind": "ok"}
            conn.sendall(json.dumps(reply, ensure_ascii=False).encode() + b"\n")

    def stop(self):
        # Woken and ended first: a thread left in accept() could take the connections of
        # a later socket given the same descriptor.
        self.sock.shutdown(socket.SHUT_RDWR)
        self.thread.join(10)
        self.sock.close()
        os.unlink(self.path)


def pe_with_icon(image):
    """A minimal PE program file whose only resources are one icon group and its image."""
    def dirent(count):
        return bytes(12) + (0).to_bytes(2, "little") + count.to_bytes(2, "little")
    rva = 0x1000
    group = (b"\0\0\1\0\1\0" + bytes([48, 48, 0, 0]) + (1).to_bytes(2, "little")
             + (32).to_bytes(2, "little") + len(image).to_bytes(4, "little") + (1).to_bytes(2, "little"))
    # Layout: root(2 types) | type 3 | type 14 | lang 3 | lang 14 | data 3 | data 14 | blobs
    root_at, t3_at, t14_at, l3_at, l14_at, d3_at, d14_at = 0, 32, 56, 80, 104, 128, 144
    blob3_at = 160
    blob14_at = blob3_at + len(image)
    sub = 0x80000000
    rsrc = bytearray()
    rsrc += dirent(2) + (3).to_bytes(4, "little") + (sub | t3_at).to_bytes(4, "little")
    rsrc += (14).to_bytes(4, "little") + (sub | t14_at).to_bytes(4, "little")
    rsrc += dirent(1) + (1).to_bytes(4, "little") + (sub | l3_at).to_bytes(4, "little")
    rsrc += dirent(1) + (1).to_bytes(4, "little") + (sub | l14_at).to_bytes(4, "little")
    rsrc += dirent(1) + (1033).to_bytes(4, "little") + d3_at.to_bytes(4, "little")
    rsrc += dirent(1) + (1033).to_bytes(4, "little") + d14_at.to_bytes(4, "little")
    rsrc += (rva + blob3_at).to_bytes(4, "little") + len(image).to_bytes(4, "little") + bytes(8)
    rsrc += (rva + blob14_at).to_bytes(4, "little") + len(group).to_bytes(4, "little") + bytes(8)
    assert len(rsrc) == blob3_at
    rsrc += image + group
    head = bytearray(0x200)
    head[0:2] = b"MZ"
    head[0x3C:0x40] = (0x40).to_bytes(4, "little")
    head[0x40:0x44] = b"PE\0\0"
    head[0x46:0x48] = (1).to_bytes(2, "little")          # one section
    head[0x54:0x56] = (224).to_bytes(2, "little")        # optional header size
    opt = 0x58
    head[opt:opt + 2] = (0x10B).to_bytes(2, "little")
    head[opt + 92:opt + 96] = (16).to_bytes(4, "little")
    head[opt + 96 + 16:opt + 96 + 20] = rva.to_bytes(4, "little")
    head[opt + 96 + 20:opt + 96 + 24] = len(rsrc).to_bytes(4, "little")
    sec = opt + 224
    head[sec:sec + 5] = b".rsrc"
    head[sec + 8:sec + 12] = len(rsrc).to_bytes(4, "little")
    head[sec + 12:sec + 16] = rva.to_bytes(4, "little")
    head[sec + 16:sec + 20] = len(rsrc).to_bytes(4, "little")
    head[sec + 20:sec + 24] = (0x200).to_bytes(4, "little")
    return bytes(head) + bytes(rsrc)


def computer_name():
    """The pretty host name of /etc/machine-info where given, else the host name."""
    pretty = None
    try:
        for line in open("/etc/machine-info"):
            key, _, value = line.strip().partition("=")
            if key.strip() == "PRETTY_HOSTNAME":
                words = shlex.split(value.strip())
                pretty = " ".join(words) if words else None
    except OSError:
        pass
    return pretty or socket.gethostname()


def png_size(data_url):
    png = base64.b64decode(data_url.split(",", 1)[1])
    if png[:8] != b"\x89PNG\r\n\x1a\n":
        return None
    return int.from_bytes(png[16:20], "big"), int.from_bytes(png[20:24], "big")


# --- a foreign host that must never be asked ---------------------------------------------------

class Foreign(BaseHTTPRequestHandler):
    hits = []

    def do_GET(self):
        Foreign.hits.append(self.path)
        self.send_response(200)
        self.send_header("Access-Control-Allow-Origin", "*")
        self.end_headers()

    def log_message(self, *args):
        pass


# --- the page, over the remote debugging protocol (a minimal WebSocket client) -----------------

class Page:
    def __init__(self, port):
        def target():
            try:
                with urllib.request.urlopen(f"http://127.0.0.1:{port}/json/list", timeout=2) as r:
                    for t in json.load(r):
                        if t.get("url", "").startswith("pomu://app"):
                            return t
            except OSError:
                return None
        t = wait_for(target, step=0.3)
        if not t:
            raise RuntimeError("no page on the debugging port")
        url = t["webSocketDebuggerUrl"]
        hostport, path = url[len("ws://"):].split("/", 1)
        host, p = hostport.split(":")
        self.sock = socket.create_connection((host, int(p)), timeout=PATIENCE)
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        header = b""
        while b"\r\n\r\n" not in header:
            header += self.sock.recv(1)
        if b" 101 " not in header.split(b"\r\n")[0]:
            raise RuntimeError("websocket refused: " + header.decode(errors="replace"))
        self.next_id = 1
        if not wait_for(lambda: self.evaluate(
                "document.readyState === 'complete' && typeof window.__POMU_IPC__ === 'object'"), step=0.2):
            raise RuntimeError("the page has no bridge")
        # Probes of our own beside the page's code: the client's events as the page's
        # listeners receive them, and what the security policy blocked.
        self.evaluate("""(async () => {
            if (window.__probe) return;
            const probe = window.__probe = { events: [], blocked: [] };
            document.addEventListener('securitypolicyviolation',
                e => probe.blocked.push(e.violatedDirective + ' ' + e.blockedURI));
            for (const name of ['close-requested', 'confirm-stop', 'confirm-quit'])
                await window.__POMU_IPC__.listen(name, () => probe.events.push(name));
        })()""")

    def send(self, text):
        payload = text.encode()
        mask = os.urandom(4)
        head = bytes([0x81])
        n = len(payload)
        if n < 126:
            head += bytes([0x80 | n])
        elif n < 65536:
            head += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            head += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        self.sock.sendall(head + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def read_exact(self, n):
        data = b""
        while len(data) < n:
            chunk = self.sock.recv(n - len(data))
            if not chunk:
                raise RuntimeError("debugging connection closed")
            data += chunk
        return data

    def receive(self):
        message = b""
        while True:
            b0, b1 = self.read_exact(2)
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self.read_exact(2), "big")
            elif n == 127:
                n = int.from_bytes(self.read_exact(8), "big")
            message += self.read_exact(n)
            if b0 & 0x80:
                return message.decode()

    def evaluate(self, expression):
        call_id = self.next_id
        self.next_id += 1
        self.send(json.dumps({"id": call_id, "method": "Runtime.evaluate",
                              "params": {"expression": expression, "awaitPromise": True,
                                         "returnByValue": True}}))
        while True:
            reply = json.loads(self.receive())
            if reply.get("id") == call_id:
                result = reply.get("result", {})
                if "exceptionDetails" in result:
                    raise RuntimeError(json.dumps(result["exceptionDetails"]))
                return result.get("result", {}).get("value")

    def invoke(self, op, args=None):
        """The operation's result as ["ok", value] or ["error", text]."""
        return self.evaluate(
            f"window.__POMU_IPC__.invoke({json.dumps(op)}, {json.dumps(args or {})})"
            ".then(v => ['ok', v], e => ['error', e])")


# --- X11 ------------------------------------------------------------------------------------

def visible_windows(env):
    out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Pomu$"], env=env,
                         capture_output=True, text=True).stdout.split()
    return out


def geometry(env, window):
    info = subprocess.run(["xwininfo", "-id", window], env=env, capture_output=True, text=True).stdout
    values = {}
    for line in info.splitlines():
        line = line.strip()
        for key in ("Absolute upper-left X", "Absolute upper-left Y", "Width", "Height"):
            if line.startswith(key + ":"):
                values[key] = int(line.split(":")[1])
    return (values.get("Absolute upper-left X"), values.get("Absolute upper-left Y"),
            values.get("Width"), values.get("Height"))


class XClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("l", ctypes.c_long * 5)]


class XEvent(ctypes.Union):
    _fields_ = [("xclient", XClientMessage), ("pad", ctypes.c_long * 24)]


def request_close(display, window):
    """What a window manager sends when the user closes a window: WM_DELETE_WINDOW."""
    x = ctypes.CDLL(ctypes.util.find_library("X11"))
    x.XOpenDisplay.restype = ctypes.c_void_p
    x.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x.XInternAtom.restype = ctypes.c_ulong
    x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                             ctypes.POINTER(XEvent)]
    x.XFlush.argtypes = [ctypes.c_void_p]
    x.XCloseDisplay.argtypes = [ctypes.c_void_p]
    dpy = x.XOpenDisplay(display.encode())
    event = XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = int(window)
    event.xclient.message_type = x.XInternAtom(dpy, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.l[0] = x.XInternAtom(dpy, b"WM_DELETE_WINDOW", 0)
    x.XSendEvent(dpy, int(window), 0, 0, ctypes.byref(event))
    x.XFlush(dpy)
    x.XCloseDisplay(dpy)


class MoveResizeWatch:
    """Stands in for a window manager's support of _NET_WM_MOVERESIZE: announces it on the
    root window and records the direction of every such request a client sends there."""

    def __init__(self, display):
        x = self.x = ctypes.CDLL(ctypes.util.find_library("X11"))
        x.XOpenDisplay.restype = ctypes.c_void_p
        x.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x.XDefaultRootWindow.restype = ctypes.c_ulong
        x.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
        x.XInternAtom.restype = ctypes.c_ulong
        x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x.XChangeProperty.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_ulong,
                                      ctypes.c_ulong, ctypes.c_int, ctypes.c_int,
                                      ctypes.c_void_p, ctypes.c_int]
        x.XSelectInput.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_long]
        x.XPending.argtypes = [ctypes.c_void_p]
        x.XNextEvent.argtypes = [ctypes.c_void_p, ctypes.POINTER(XEvent)]
        x.XFlush.argtypes = [ctypes.c_void_p]
        self.dpy = x.XOpenDisplay(display.encode())
        root = x.XDefaultRootWindow(self.dpy)
        self.atom = x.XInternAtom(self.dpy, b"_NET_WM_MOVERESIZE", 0)
        supported = (ctypes.c_ulong * 1)(self.atom)
        x.XChangeProperty(self.dpy, root, x.XInternAtom(self.dpy, b"_NET_SUPPORTED", 0),
                          4, 32, 0, supported, 1)  # XA_ATOM, PropModeReplace
        x.XSelectInput(self.dpy, root, 1 << 19)  # SubstructureNotifyMask
        x.XFlush(self.dpy)
        self.directions = []
        self.running = True
        self.thread = threading.Thread(target=self.watch, daemon=True)
        self.thread.start()

    def close(self):
        """Before the X server goes: Xlib ends the process when its connection breaks."""
        self.running = False
        self.thread.join()
        self.x.XCloseDisplay.argtypes = [ctypes.c_void_p]
        self.x.XCloseDisplay(self.dpy)

    def watch(self):
        event = XEvent()
        while self.running:
            while self.x.XPending(self.dpy):
                self.x.XNextEvent(self.dpy, ctypes.byref(event))
                # 11 cancels a request when the button is released.
                if event.xclient.type == 33 and event.xclient.message_type == self.atom \
                        and event.xclient.l[2] != 11:
                    self.directions.append(event.xclient.l[2])
            time.sleep(0.02)


def client_windows(env):
    return subprocess.run(["xdotool", "search", "--onlyvisible", "--classname", "pomu"], env=env,
                          capture_output=True, text=True).stdout.split()


def tray_icon(env, main_window):
    """The tray icon's window: our one visible window besides the main one and menus."""
    icons = [w for w in client_windows(env) if w != main_window and geometry(env, w)[3] <= 64]
    return icons[0] if len(icons) == 1 else None


def tray_menu(env, icon, keys, shot=None):
    """Opens the tray menu with the right button and picks an item with the keyboard."""
    before = set(client_windows(env))
    menus = None
    # Without a window manager nothing closes a popup left open elsewhere, and it swallows
    # the click; a user presses Escape and clicks again, and so does this.
    for _ in range(5):
        subprocess.run(["xdotool", "mousemove", "--window", icon, "8", "8", "click", "3"], env=env)
        menus = wait_for(lambda: set(client_windows(env)) - before)
        if menus:
            break
        subprocess.run(["xdotool", "key", "Escape"], env=env)
        time.sleep(0.5)
    if not menus:
        return False
    time.sleep(0.3)
    if shot:
        x, y, w, h = geometry(env, next(iter(menus)))
        subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", shot], env=env)
    subprocess.run(["xdotool", "key", "--delay", "100"] + keys + ["Return"], env=env)
    return True


def colour_count(env, rgb, tolerance=4):
    raw = subprocess.run(["import", "-window", "root", "-depth", "8", "rgb:-"], env=env,
                         capture_output=True).stdout
    r0, g0, b0 = rgb
    count = 0
    for i in range(0, len(raw) - 2, 3):
        if (abs(raw[i] - r0) <= tolerance and abs(raw[i + 1] - g0) <= tolerance
                and abs(raw[i + 2] - b0) <= tolerance):
            count += 1
    return count


# --- notifications, read back from the daemon ---------------------------------------------------

def notification_summaries(env):
    """Every notification the daemon has received: closed first, so history holds them all."""
    subprocess.run(["dunstctl", "close-all"], env=env, capture_output=True)
    time.sleep(0.2)
    out = subprocess.run(["dunstctl", "history"], env=env, capture_output=True, text=True).stdout
    try:
        items = json.loads(out)["data"][0]
    except (ValueError, KeyError, IndexError):
        return []
    return [item["summary"]["data"] for item in items]


def check_tools():
    for tool in ("Xvfb", "trayer", "dunst", "dunstctl", "gdbus", "xdotool", "xwininfo", "import"):
        if not shutil.which(tool):
            skip(f"{tool} is not installed")
    if "DBUS_SESSION_BUS_ADDRESS" not in os.environ:
        skip("no D-Bus session (run inside dbus-run-session)")
    if not os.path.exists(APP):
        skip(f"{APP} was not built")


def start_display(root, children):
    """An Xvfb display of its own; its name."""
    for attempt in range(3):
        xvfb_log = open(os.path.join(root, f"xvfb-{attempt}.log"), "w")
        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_fd), "-screen", "0",
                                 "1280x1024x24", "-nolisten", "tcp"], pass_fds=[write_fd],
                                stdout=xvfb_log, stderr=xvfb_log)
        children.append(xvfb)
        os.close(write_fd)
        # Up to the line feed: the number and the line feed may come in separate writes,
        # and a closed pipe in between ends the server.
        text = b""
        while not text.endswith(b"\n"):
            chunk = os.read(read_fd, 32)
            if not chunk:
                break
            text += chunk
        number = text.decode().strip()
        os.close(read_fd)
        probe = dict(os.environ, DISPLAY=":" + number)
        if number and wait_for(lambda: subprocess.run(
                ["xdotool", "getdisplaygeometry"], env=probe,
                capture_output=True).returncode == 0):
            return ":" + number
        print("Xvfb did not start: " + open(xvfb_log.name).read().replace("\n", " "), flush=True)
    raise RuntimeError("no X display")


def desktop_env(root, display, debug_port):
    """What the client sees of the session: the display, folders of its own under `root`."""
    env = dict(os.environ)
    env.update({
        "DISPLAY": display, "HOME": os.path.join(root, "home"),
        "XDG_CONFIG_HOME": os.path.join(root, "config"),
        "XDG_DATA_HOME": os.path.join(root, "data"), "XDG_CACHE_HOME": os.path.join(root, "cache"),
        "XDG_RUNTIME_DIR": os.path.join(root, "runtime"), "POMU_RUN_DIR": os.path.join(root, "run"),
        "QTWEBENGINE_DISABLE_SANDBOX": "1", "QT_LOGGING_RULES": "qt.webenginecontext.info=false",
        "QTWEBENGINE_REMOTE_DEBUGGING": f"127.0.0.1:{debug_port}", "POMU_TEST_TRACE": "1",
        "LANG": "C.UTF-8", "QT_QPA_PLATFORM": "xcb",
    })
    return env


def make_folders(root):
    os.makedirs(os.path.join(root, "runtime"), mode=0o700)
    for d in ("home", "config", "data", "cache", "run"):
        os.makedirs(os.path.join(root, d))


def start_tray_host(env):
    return subprocess.Popen(["trayer", "--edge", "top", "--align", "right",
                             "--widthtype", "request", "--height", "32"], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def notification_daemon_up(env):
    # Asked by name ownership: a call to the service would start another daemon by D-Bus
    # activation, without our display.
    return "true" in subprocess.run(
        ["gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
         "--object-path", "/org/freedesktop/DBus",
         "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"],
        env=env, capture_output=True, text=True).stdout


def start_notification_daemon(root, env, children):
    for attempt in range(3):
        dunst_log = open(os.path.join(root, f"dunst-{attempt}.log"), "w")
        dunst = subprocess.Popen(["dunst"], env=env, stdout=dunst_log, stderr=dunst_log)
        children.append(dunst)
        if wait_for(lambda: notification_daemon_up(env) or dunst.poll() is not None) \
                and notification_daemon_up(env):
            return dunst
        print("dunst did not come up: " + open(dunst_log.name).read(), flush=True)
    raise RuntimeError("no notification daemon")


class AppRun:
    """One run of pomu_app with its trace lines collected."""

    def __init__(self, args, env):
        self.log = []
        self.process = subprocess.Popen([APP] + args, env=env, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.PIPE, text=True)
        threading.Thread(target=self.pump, daemon=True).start()

    def pump(self):
        for line in self.process.stderr:
            self.log.append(line.rstrip("\n"))

    def logged(self, text):
        return any(text in line for line in self.log)

    def wait(self, seconds):
        """The exit code, or None while it still runs after `seconds`."""
        try:
            return self.process.wait(timeout=seconds)
        except subprocess.TimeoutExpired:
            return None

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def stop_children(children):
    for child in reversed(children):
        child.terminate()
        try:
            child.wait(timeout=5)
        except subprocess.TimeoutExpired:
            child.kill()


def main():
    check_tools()

    root = tempfile.mkdtemp(prefix="pomu-gui-")
    children = []
    app = None
    moveresize = None
    try:
        make_folders(root)
        display = start_display(root, children)
        debug_port = free_port()
        env = desktop_env(root, display, debug_port)
        children.append(start_tray_host(env))
        start_notification_daemon(root, env, children)

        games = os.path.join(root, "games")
        os.makedirs(games)
        script = os.path.join(games, "start game.sh")
        with open(script, "w") as f:
            f.write('#!/bin/sh\ntouch "$0.ran"\n')
        os.chmod(script, 0o755)
        with open(os.path.join(games, "readme.txt"), "w") as f:
            f.write("not a program\n")
        icon_png = os.path.join(BUILD, "client", "shell", "gen", "icons", "pomu-app-48.png")
        with open(os.path.join(games, "Game.exe"), "wb") as f:
            f.write(pe_with_icon(open(icon_png, "rb").read()))
        GAME_FILES.update({"script": script, "text": os.path.join(games, "readme.txt"),
                           "pe": os.path.join(games, "Game.exe")})

        service = FakeService(os.path.join(root, "run", "pomu-service"))
        foreign = HTTPServer(("127.0.0.1", 0), Foreign)
        threading.Thread(target=foreign.serve_forever, daemon=True).start()
        foreign_url = f"http://127.0.0.1:{foreign.server_address[1]}"

        # Without a system frame the window's edge resizes it, through the window manager.
        moveresize = MoveResizeWatch(display)

        # Started as the login autostart does: hidden until the page shows the window.
        log = []
        app = subprocess.Popen([APP, "--hidden"], env=env, stdout=subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True)

        def pump():
            for line in app.stderr:
                log.append(line.rstrip("\n"))
        threading.Thread(target=pump, daemon=True).start()

        def logged(text):
            return any(text in line for line in log)

        page = Page(debug_port)
        check(page.invoke("started_hidden") == ["ok", True], "page loaded, started hidden")
        time.sleep(1)
        check(visible_windows(env) == [], "window stays hidden until the page shows it")
        check(page.invoke("window|show") == ["ok", None], "page shows the window")
        windows = wait_for(lambda: visible_windows(env))
        check(len(windows) == 1, "one window visible")
        window = windows[0] if windows else "0"
        check(geometry(env, window) == (420, 92, 440, 840), "440x840, centred on the screen")
        time.sleep(1)
        os.makedirs(os.path.join(BUILD, "artifacts"), exist_ok=True)
        shot = os.path.join(BUILD, "artifacts", "pomu_app.png")
        subprocess.run(["import", "-window", window, shot], env=env)
        check(os.path.getsize(shot) > 1000, "screenshot saved: " + shot)

        # The page keeps its size: Ctrl with the wheel, or the zoom keys, do not zoom it.
        scale = "[window.innerWidth, window.innerHeight, window.devicePixelRatio]"
        subprocess.run(["xdotool", "mousemove", "--window", window, "220", "420"], env=env)
        subprocess.run(["xdotool", "keydown", "ctrl", "click", "4", "click", "4", "keyup", "ctrl",
                        "keydown", "ctrl", "click", "5", "keyup", "ctrl"], env=env)
        subprocess.run(["xdotool", "key", "--window", window, "ctrl+plus", "ctrl+minus"], env=env)
        time.sleep(1)
        check(page.evaluate(scale) == [440, 840, 1], "no zoom: the page stays at 440x840")

        # Pressing on the window's outer edge asks the window manager to resize it from that
        # edge (_NET_WM_MOVERESIZE directions); a press inside the page does not.
        for x, y, direction in ((439, 420, 3), (0, 839, 6), (220, 0, 1), (439, 839, 4),
                                (220, 420, None)):
            before = len(moveresize.directions)
            subprocess.run(["xdotool", "mousemove", "--window", window, str(x), str(y),
                            "mousedown", "1"], env=env)
            if direction is None:
                time.sleep(0.5)
            else:
                wait_for(lambda: len(moveresize.directions) > before)
            subprocess.run(["xdotool", "mouseup", "1"], env=env)
            seen = moveresize.directions[before:]
            check(seen == ([] if direction is None else [direction]),
                  f"press at ({x}, {y}): resize {direction} (saw {seen})")

        # The bridge: only the permission set, and the policy blocks other origins.
        check(page.invoke("window|set_size", {"width": 10, "height": 10})
              == ["error", "operation not allowed: window|set_size"], "set_size refused")
        check(page.invoke("window|close") == ["error", "operation not allowed: window|close"],
              "close refused")
        check(page.invoke("app|version") == ["ok", "0.1.0"], "app version")
        check(page.invoke("computer_name") == ["ok", computer_name()],
              "computer_name is the computer's own name: " + computer_name())
        check(page.invoke("service_call", {"request": {"cmd": "format"}})[0] == "error",
              "service_call refuses an unknown request")
        image = page.evaluate(
            "new Promise(r => { const i = new Image(); i.onload = () => r('loaded');"
            f" i.onerror = () => r('error'); i.src = '{foreign_url}/x.png'; }})")
        fetched = page.evaluate(f"fetch('{foreign_url}/y').then(() => 'fetched', () => 'refused')")
        check(image == "error" and fetched == "refused", "foreign image and fetch fail")

        def blocked_both():
            seen = page.evaluate("window.__probe.blocked")
            return (any(s.startswith("img-src ") for s in seen)
                    and any(s.startswith("connect-src ") for s in seen))
        check(wait_for(blocked_both), "the security policy blocked both")
        check(Foreign.hits == [], "the foreign host was never asked")

        # Login autostart: an XDG entry that starts the client hidden.
        entry = os.path.join(root, "config", "autostart", "gg.pomu.app.desktop")
        check(page.invoke("autostart|is_enabled") == ["ok", False], "autostart off at first")
        check(page.invoke("autostart|enable") == ["ok", None], "autostart enabled")
        exec_line = [l for l in open(entry).read().splitlines() if l.startswith("Exec=")]
        check(exec_line == [f"Exec={os.path.realpath(APP)} --hidden"], "the entry starts us with --hidden")
        check(page.invoke("autostart|is_enabled") == ["ok", True], "autostart reported on")
        check(page.invoke("autostart|disable") == ["ok", None] and not os.path.exists(entry),
              "autostart disabled")

        # Games: started without waiting, their own icon read from the program file.
        check(page.invoke("launch_game", {"gameId": "script"}) == ["ok", None], "launch_game")
        check(wait_for(lambda: os.path.exists(script + ".ran")), "the game program ran")
        check(page.invoke("launch_game", {"gameId": "lol"})
              == ["error", "이 게임의 실행 파일을 찾지 못했어요."], "no program file")
        check(page.invoke("launch_game", {"gameId": "text"})
              == ["error", "게임을 실행하지 못했어요.\n게임이 설치되어 있는지 확인해 주세요."],
              "a file that cannot run")
        check(page.invoke("game_icon", {"gameId": "nope"}) == ["error", "unknown game"], "unknown game")
        icon = page.invoke("game_icon", {"gameId": "pe"})
        check(icon[0] == "ok" and icon[1].startswith("data:image/png;base64,")
              and png_size(icon[1]) == (48, 48), "the PE program's own 48-pixel icon")
        other = page.invoke("game_icon", {"gameId": "text"})
        check(other[0] == "ok" and png_size(other[1]) is not None, "a desktop icon for other files")

        # The folder dialog: modal, with its title; cancelling answers null, not an error.
        page.evaluate("window.__pick = window.__POMU_IPC__.invoke('pick_folder', {gameId: 'pe'})"
                      ".then(v => ['ok', v], e => ['error', e]); true")
        dialogs = wait_for(lambda: subprocess.run(
            ["xdotool", "search", "--onlyvisible", "--name", "^게임이 설치된 폴더 선택$"], env=env,
            capture_output=True, text=True).stdout.split())
        check(len(dialogs) == 1, "the folder dialog opens with its title")
        for dialog in dialogs:
            subprocess.run(["xdotool", "key", "--window", dialog, "Escape"], env=env)
        check(page.evaluate("window.__pick") == ["ok", None], "a cancelled dialog answers null")

        # A close request from the system reaches the page once; the window stays.
        request_close(display, window)
        def close_events():
            return page.evaluate("window.__probe.events").count("close-requested")
        check(wait_for(close_events), "close-requested arrives")
        time.sleep(1)
        check(close_events() == 1, "exactly once")
        check(visible_windows(env) == [window], "the window stays open")

        # Hiding to the tray: the hint once, also after the window came back.
        check(page.invoke("hide_to_tray") == ["ok", None], "hide_to_tray")
        check(wait_for(lambda: visible_windows(env) == []), "window hidden")
        hint = "Pomu가 트레이에서 실행 중이에요"
        check(wait_for(lambda: hint in notification_summaries(env)),
              "the daemon shows the tray hint")
        prefs = json.load(open(os.path.join(root, "config", "gg.pomu.app", "prefs.json")))
        check(prefs["trayHintShown"] is True, "prefs.json remembers the hint")

        second = subprocess.run([APP], env=env, capture_output=True, timeout=PATIENCE)
        check(second.returncode == 0, "a second start hands over and exits 0")
        check(wait_for(lambda: visible_windows(env) == [window]), "the window came forward")
        # Where the user leaves the window, and what the page stores, outlive a restart.
        subprocess.run(["xdotool", "windowsize", window, "500", "700"], env=env)
        subprocess.run(["xdotool", "windowmove", window, "100", "50"], env=env)
        check(wait_for(lambda: geometry(env, window) == (100, 50, 500, 700)), "window moved")
        page.evaluate("localStorage.setItem('pomu-gui-test', 'kept')")
        page.invoke("hide_to_tray")
        time.sleep(1.5)
        check(notification_summaries(env).count(hint) == 1, "the hint is not shown again")

        # The tray follows the service.
        check(wait_for(lambda: logged("tray: status 연결 안 됨")), "tray: not connected")
        service.state = app_state("connected", running=True, game_ping=37.5, node_ping=20)
        check(wait_for(lambda: logged("tray: status 리그 오브 레전드 연결됨 · 38ms")),
              "tray: connected with the game ping")
        check(logged("tray: stop enabled"), "tray: stop item enabled")
        check(logged("tray: tooltip Pomu · 리그 오브 레전드 연결됨 · 38ms"), "tray tooltip")
        check(wait_for(lambda: colour_count(env, (0x2F, 0x7C, 0xF6)) > 0),
              "the tray shows the blue badge")
        service.state = app_state("reconnecting", running=True)
        check(wait_for(lambda: logged("tray: status 리그 오브 레전드 다시 연결하는 중")),
              "tray: reconnecting")
        check(wait_for(lambda: colour_count(env, (0xE0, 0xA3, 0x41)) > 0
                       and colour_count(env, (0x2F, 0x7C, 0xF6)) == 0),
              "the badge turned amber")
        check(wait_for(lambda: "연결이 끊겼어요" in notification_summaries(env)),
              "the daemon shows the lost connection")
        service.state = app_state("connected", running=True, node_ping=20.4)
        check(wait_for(lambda: "다시 연결됐어요" in notification_summaries(env)),
              "the daemon shows the connection restored")

        # The tray's menu while the game runs: the page is asked, nothing is stopped.
        icon = tray_icon(env, window)
        check(icon is not None, "the tray icon is embedded in the tray host")
        requests_before = len(service.requests)
        check(tray_menu(env, icon, ["Down", "Down"],
                        os.path.join(BUILD, "artifacts", "pomu_tray_menu.png")), "tray menu opens")
        check(wait_for(lambda: "confirm-stop" in page.evaluate("window.__probe.events")),
              "disconnect while the game runs asks the page")
        check(wait_for(lambda: visible_windows(env) == [window]), "and shows the window")
        tray_menu(env, icon, ["Up"])
        check(wait_for(lambda: "confirm-quit" in page.evaluate("window.__probe.events")),
              "quit while the game runs asks the page")
        time.sleep(1)
        check(app.poll() is None and "stop" not in service.requests[requests_before:],
              "the client keeps running and stops nothing")
        page.invoke("hide_to_tray")
        check(wait_for(lambda: visible_windows(env) == []), "hidden again")
        subprocess.run(["xdotool", "mousemove", "--window", icon, "8", "8", "click", "1"], env=env)
        check(wait_for(lambda: visible_windows(env) == [window]), "a left click on the icon opens it")

        # Quitting from the tray with the service stopped still ends the client with 0.
        service.stop()
        check(wait_for(lambda: logged("tray: status 서비스에 연결하지 못했어요")),
              "tray: service unreachable")
        tray_menu(env, icon, ["Up"])
        try:
            code = app.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"the tray's quit ends the client with 0 (got {code})")

        log.clear()
        app = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
        threading.Thread(target=pump, daemon=True).start()
        page = Page(debug_port)
        check(page.invoke("started_hidden") == ["ok", False], "restarted without --hidden")
        windows = wait_for(lambda: visible_windows(env))
        check(len(windows) == 1 and geometry(env, windows[0]) == (100, 50, 500, 700),
              "the window is back where and as large as it was left")
        check(page.evaluate("localStorage.getItem('pomu-gui-test')") == "kept",
              "the page's storage persists")

        # A client that never gets to quit (the computer shuts down) still brings the window
        # back where the user last left it.
        window = windows[0] if windows else "0"
        subprocess.run(["xdotool", "windowsize", window, "460", "760"], env=env)
        subprocess.run(["xdotool", "windowmove", window, "300", "120"], env=env)
        check(wait_for(lambda: geometry(env, window) == (300, 120, 460, 760)), "window moved again")
        # Killed once the window's place is written down (half a second after it settled).
        state_file = os.path.join(root, "config", "gg.pomu.app", "window-state.json")

        def saved_geometry():
            try:
                saved = json.load(open(state_file))
            except (OSError, ValueError):
                return None
            return tuple(saved.get(k) for k in ("x", "y", "width", "height"))
        wait_for(lambda: saved_geometry() == (300, 120, 460, 760))
        app.kill()
        app.wait()
        log.clear()
        app = subprocess.Popen([APP], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                               text=True)
        threading.Thread(target=pump, daemon=True).start()
        page = Page(debug_port)
        windows = wait_for(lambda: visible_windows(env))
        check(len(windows) == 1 and geometry(env, windows[0]) == (300, 120, 460, 760),
              "after an end without quitting, the window is back where it was left")
        try:
            page.invoke("quit_app")
        except (RuntimeError, OSError):
            pass  # the page may go before its answer
        try:
            code = app.wait(timeout=PATIENCE)
        except subprocess.TimeoutExpired:
            code = None
        check(code == 0, f"quit_app with the service stopped ends the client with 0 (got {code})")
    finally:
        if app and app.poll() is None:
            app.kill()
            app.wait()
        if moveresize:
            moveresize.close()
        stop_children(children)
        shutil.rmtree(root, ignore_errors=True)

    if FAILURES:
        print(f"{len(FAILURES)} check(s) failed", file=sys.stderr)
        sys.exit(1)


if __name__ == "__main__":
    main()
