#!/usr/bin/python3
"""Pomu's test backend: the service's HTTPS counterpart for tests and the demonstration.

Serves the backend API (/api/...), the update manifest (/version.json), a DNS-over-HTTPS
JSON endpoint (/dns-query) and the driver package (/driver/<name>) over HTTPS with a CA and
server certificate of its own, made at start-up. Tests steer it through /control/...
(see README.md) and read back every request it received.

Debian's Python only: http.server, ssl and python3-cryptography.
"""

import argparse
import base64
import datetime
import hashlib
import ipaddress
import json
import os
import secrets
import ssl
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

ERROR_CODES = ("email_taken", "invalid_email", "weak_password", "invalid_credentials",
               "device_limit", "signups_paused", "too_many_attempts")


def make_certificates(state_dir, names, ips):
    """A CA and a server certificate for `names` and `ips`; returns the file paths."""
    now = datetime.datetime.now(datetime.timezone.utc)
    start, end = now - datetime.timedelta(days=1), now + datetime.timedelta(days=30)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "Pomu test backend CA")])
    ca = (x509.CertificateBuilder().subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key()).serial_number(x509.random_serial_number())
          .not_valid_before(start).not_valid_after(end)
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(False, False, False, False, False, True, True, False,
                                       False), critical=True)
          .sign(ca_key, hashes.SHA256()))
    key = ec.generate_private_key(ec.SECP256R1())
    alt = [x509.DNSName(n) for n in names] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, names[0])]))
            .issuer_name(ca_name).public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName(alt), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([x509.oid.ExtendedKeyUsageOID.SERVER_AUTH]),
                           critical=False)
            .sign(ca_key, hashes.SHA256()))
    paths = {n: os.path.join(state_dir, n) for n in ("ca.pem", "server.pem", "server.key")}
    with open(paths["ca.pem"], "wb") as f:
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.pem"], "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
        f.write(ca.public_bytes(serialization.Encoding.PEM))
    with open(paths["server.key"], "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM,
                                  serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return paths


def redact_password(text):
    """The body as sent, with the password's value (only) replaced by "<password>"."""
    try:
        value = json.loads(text)
    except ValueError:
        return text
    if isinstance(value, dict) and isinstance(value.get("password"), str):
        encoded = json.dumps(value["password"], ensure_ascii=False)
        text = text.replace('"password":' + encoded, '"password":"<password>"')
    return text


class State:
    """Everything the backend knows; one lock for all of it."""

    def __init__(self, args, base):
        self.lock = threading.Lock()
        self.base = base
        self.accounts = {}       # email -> password
        # (email, device name) -> device dict. The service makes a new key pair for every
        # login, so a device waiting for approval is known by its name, not its key.
        self.devices = {}
        self.tokens = {}         # token -> device dict
        self.requests = []
        self.log_path = os.path.join(args.state_dir, "requests.jsonl")
        self.next_host = 2
        self.package = b""
        if args.driver_package:
            with open(args.driver_package, "rb") as f:
                self.package = f.read()
        catalog = '{"version":1,"games":[]}'
        if args.catalog:
            with open(args.catalog, encoding="utf-8") as f:
                catalog = f.read()
        self.config = {
            "autoApprove": args.auto_approve,
            "signupsPaused": False,
            "deviceLimit": 5,
            "relay": {
                "publicKey": args.relay_public_key,
                "endpoint": args.relay_endpoint,
                "pool": args.address_pool,
                "dns": args.dns,
                "mtu": args.mtu,
                "keepalive": args.keepalive,
            },
            # Heartbeat replies; null endpoint/api means "the current relay / this backend".
            "heartbeat": {"catalogVersion": 1, "endpoint": None, "api": None},
            "catalog": catalog,
            "manifest": None,          # {"version":..., "url":...} or null (404)
            # name (or "<path> <name>" for one endpoint) -> list of answers, or a raw reply
            # {"status": n, "body": "..."}; every path below /dns-query is an endpoint.
            "doh": {},
            "driver": {},              # path -> "good" | "corrupt" | "fail" | "hang"
            "errors": {},              # path -> {"status": n, "code": "..."} for every request
            "replies": {},             # path -> {"status": n, "body": "..."} raw reply
            "hang": [],                # paths that are never answered
        }

    def record(self, entry):
        with self.lock:
            self.requests.append(entry)
            with open(self.log_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")

    def address_for(self):
        pool = ipaddress.ip_network(self.config["relay"]["pool"], strict=False)
        address = pool.network_address + self.next_host
        self.next_host += 1
        # A plain address: the service takes the device's tunnel address as dotted IPv4.
        return str(address)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "PomuTestBackend/1"

    def log_message(self, fmt, *args):
        if self.server.verbose:
            sys.stderr.write("[backend] " + (fmt % args) + "\n")

    # --- plumbing ---------------------------------------------------------------------

    def reply(self, status, body, content_type="application/json"):
        if isinstance(body, (dict, list)):
            body = json.dumps(body, ensure_ascii=False)
        if isinstance(body, str):
            body = body.encode("utf-8")
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def error(self, status, code):
        self.reply(status, {"error": code})

    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(length) if length else b""

    def hang(self):
        # Never answer; the client's deadline ends the exchange.
        while not self.server.stopping.wait(1):
            pass
        self.close_connection = True

    def bearer(self):
        value = self.headers.get("Authorization", "")
        if not value.startswith("Bearer "):
            return None
        with self.server.state.lock:
            return self.server.state.tokens.get(value[len("Bearer "):])

    def do_GET(self):
        self.handle_any("GET", b"")

    def do_POST(self):
        self.handle_any("POST", self.read_body())

    def handle_any(self, method, body):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        state = self.server.state
        if path.startswith("/control/"):
            return self.control(method, path, body)
        headers = {}
        for name, value in self.headers.items():
            if name.lower() == "authorization" and value.startswith("Bearer "):
                value = "Bearer <token>"
            headers[name] = value
        state.record({"method": method, "path": path, "query": url.query, "headers": headers,
                      "body": redact_password(body.decode("utf-8", "replace"))})
        with state.lock:
            config = state.config
            hang = path in config["hang"]
            forced = config["errors"].get(path)
            raw = config["replies"].get(path)
        if hang:
            return self.hang()
        if forced:
            return self.error(forced.get("status", 400), forced["code"])
        if raw:
            if "bodyBase64" in raw:
                return self.reply(raw.get("status", 200), base64.b64decode(raw["bodyBase64"]))
            return self.reply(raw.get("status", 200), raw.get("body", ""))
        route = ROUTES.get((method, path))
        if route:
            return route(self, body, url)
        if method == "GET" and path.startswith("/driver/"):
            return self.driver(path)
        if method == "GET" and path.startswith("/dns-query"):
            return self.doh(body, url)
        self.error(404, "not_found")

    def json_body(self, body):
        try:
            value = json.loads(body.decode("utf-8"))
            return value if isinstance(value, dict) else None
        except ValueError:
            return None

    # --- the API ---------------------------------------------------------------------

    def signup(self, body, _url):
        state = self.server.state
        request = self.json_body(body)
        if request is None:
            return self.error(400, "bad_request")
        email, password = request.get("email", ""), request.get("password", "")
        with state.lock:
            if state.config["signupsPaused"]:
                return self.error(403, "signups_paused")
            if "@" not in email or email.startswith("@") or email.endswith("@"):
                return self.error(400, "invalid_email")
            if len(password) < 8:
                return self.error(400, "weak_password")
            if email in state.accounts:
                return self.error(409, "email_taken")
            state.accounts[email] = password
        self.reply(201, {"ok": True})

    def login(self, body, _url):
        state = self.server.state
        request = self.json_body(body)
        if request is None:
            return self.error(400, "bad_request")
        email, password = request.get("email", ""), request.get("password", "")
        key, name = request.get("publicKey", ""), request.get("name", "")
        with state.lock:
            if state.accounts.get(email) != password:
                return self.error(401, "invalid_credentials")
            device = state.devices.get((email, name))
            if device is None:
                count = sum(1 for (e, _k) in state.devices if e == email)
                if count >= state.config["deviceLimit"]:
                    return self.error(403, "device_limit")
                device = {"email": email, "publicKey": key, "name": name,
                          "status": "approved" if state.config["autoApprove"] else "pending",
                          "deviceId": secrets.token_hex(8), "address": state.address_for()}
                state.devices[(email, name)] = device
            if device["status"] == "pending":
                return self.error(403, "pending")
            if device["status"] == "rejected":
                return self.error(403, "rejected")
            device["publicKey"] = key
            token = secrets.token_urlsafe(24)
            state.tokens[token] = device
            relay = state.config["relay"]
            # The relays learn the device's key and preshared key from the control interface
            # (/control/devices), as the real deployment provisions its nodes.
            device["presharedKey"] = base64.b64encode(secrets.token_bytes(32)).decode()
            reply = {
                "deviceId": device["deviceId"], "token": token, "email": email,
                "address": device["address"], "dns": relay["dns"], "mtu": relay["mtu"],
                "keepalive": relay["keepalive"], "serverPublicKey": relay["publicKey"],
                "presharedKey": device["presharedKey"],
                "endpoint": relay["endpoint"],
            }
        self.reply(200, reply)

    def leave(self, body, _url):
        state = self.server.state
        if self.bearer() is None:
            return self.error(401, "unauthorized")
        token = self.headers["Authorization"][len("Bearer "):]
        with state.lock:
            device = state.tokens.pop(token, None)
            if device is not None:
                state.devices.pop((device["email"], device["name"]), None)
        self.reply(200, {"ok": True})

    def assist(self, body, _url):
        if self.bearer() is None:
            return self.error(401, "unauthorized")
        request = self.json_body(body)
        if request is None or not isinstance(request.get("duplicate"), bool):
            return self.error(400, "bad_request")
        self.reply(200, {"ok": True})

    def heartbeat(self, body, _url):
        state = self.server.state
        if self.bearer() is None:
            return self.error(401, "unauthorized")
        with state.lock:
            beat = state.config["heartbeat"]
            endpoint = beat["endpoint"]
            api = beat["api"]
            reply = {"catalogVersion": beat["catalogVersion"],
                     "endpoint": state.config["relay"]["endpoint"] if endpoint is None else endpoint,
                     "api": state.base if api is None else api}
        self.reply(200, reply)

    def catalog(self, body, _url):
        if self.bearer() is None:
            return self.error(401, "unauthorized")
        with self.server.state.lock:
            text = self.server.state.config["catalog"]
        self.reply(200, text)

    def manifest(self, body, _url):
        with self.server.state.lock:
            manifest = self.server.state.config["manifest"]
        if manifest is None:
            return self.error(404, "not_found")
        self.reply(200, manifest)

    def doh(self, body, url):
        query = urllib.parse.parse_qs(url.query)
        name = query.get("name", [""])[0]
        with self.server.state.lock:
            answers = self.server.state.config["doh"]
            answer = answers.get(url.path + " " + name, answers.get(name))
        if isinstance(answer, dict):
            return self.reply(answer.get("status", 200), answer.get("body", ""))
        reply = {"Status": 0 if answer else 3, "Question": [{"name": name, "type": 1}]}
        if answer:
            reply["Answer"] = answer
        self.reply(200, reply, "application/dns-json")

    def driver(self, path):
        state = self.server.state
        with state.lock:
            mode = state.config["driver"].get(path, "good")
            package = state.package
        if mode == "hang":
            return self.hang()
        if mode == "fail":
            return self.error(503, "unavailable")
        if mode == "corrupt" and package:
            package = bytes([package[0] ^ 0xFF]) + package[1:]
        self.reply(200, package, "application/octet-stream")

    # --- control -----------------------------------------------------------------------

    def control(self, method, path, body):
        state = self.server.state
        request = self.json_body(body) if method == "POST" else {}
        if request is None:
            return self.reply(400, {"error": "expected a JSON object"})
        with state.lock:
            if path == "/control/requests":
                return self.reply(200, state.requests)
            if path == "/control/clear-requests":
                state.requests.clear()
                return self.reply(200, {"ok": True})
            if path == "/control/config":
                for key, value in request.items():
                    if key not in state.config:
                        return self.reply(400, {"error": "unknown key " + key})
                    if isinstance(state.config[key], dict) and key in ("relay", "heartbeat"):
                        state.config[key].update(value)
                    else:
                        state.config[key] = value
                return self.reply(200, state.config)
            if path == "/control/devices":
                return self.reply(200, [
                    {k: v for k, v in d.items()} for d in state.devices.values()])
            if path in ("/control/approve", "/control/reject"):
                status = "approved" if path.endswith("approve") else "rejected"
                changed = 0
                for device in state.devices.values():
                    if request.get("email") in (None, device["email"]) and \
                            device["status"] == "pending":
                        device["status"] = status
                        changed += 1
                return self.reply(200, {"changed": changed})
            if path == "/control/status":
                return self.reply(200, {
                    "base": state.base,
                    "packageSha256": hashlib.sha256(state.package).hexdigest(),
                    "accounts": sorted(state.accounts),
                })
        self.reply(404, {"error": "unknown control " + path})


ROUTES = {
    ("POST", "/api/signup"): Handler.signup,
    ("POST", "/api/login"): Handler.login,
    ("POST", "/api/leave"): Handler.leave,
    ("POST", "/api/assist"): Handler.assist,
    ("POST", "/api/heartbeat"): Handler.heartbeat,
    ("GET", "/api/catalog"): Handler.catalog,
    ("GET", "/version.json"): Handler.manifest,
}


class Server(ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def __init__(self, address, context):
        self.context = context
        self.stopping = threading.Event()
        super().__init__(address, Handler)

    def handle_error(self, request, client_address):
        # Clients that give up (deadlines, resets) are part of the tests: stay quiet.
        if self.verbose:
            super().handle_error(request, client_address)

    def get_request(self):
        sock, address = self.socket.accept()
        # The handshake runs on the connection's own thread, so a client that never
        # finishes it holds up nobody else.
        return self.context.wrap_socket(sock, server_side=True,
                                        do_handshake_on_connect=False), address


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--listen", default="127.0.0.1", help="address to listen on")
    parser.add_argument("--port", type=int, default=0, help="0 picks a free port")
    parser.add_argument("--state-dir", required=True,
                        help="folder for ca.pem, the server's key, requests.jsonl, ready.json")
    parser.add_argument("--name", action="append", default=[],
                        help="extra DNS name for the server certificate (repeatable)")
    parser.add_argument("--ip", action="append", default=[],
                        help="extra IP address for the server certificate (repeatable)")
    parser.add_argument("--auto-approve", action="store_true",
                        help="enrol new devices at once instead of leaving them pending")
    parser.add_argument("--relay-public-key", default=base64.b64encode(bytes(32)).decode())
    parser.add_argument("--relay-endpoint", default="127.0.0.1:51820")
    parser.add_argument("--address-pool", default="10.77.0.0/24")
    parser.add_argument("--dns", default="1.1.1.1")
    parser.add_argument("--mtu", type=int, default=1420)
    parser.add_argument("--keepalive", type=int, default=25)
    parser.add_argument("--driver-package", help="the package served under /driver/")
    parser.add_argument("--catalog", help="the catalog text served by /api/catalog")
    parser.add_argument("--verbose", action="store_true")
    args = parser.parse_args()

    os.makedirs(args.state_dir, exist_ok=True)
    names = ["localhost"] + args.name
    ips = sorted({"127.0.0.1", "::1", args.listen, *args.ip} - {"0.0.0.0", "::"})
    paths = make_certificates(args.state_dir, names, ips)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(paths["server.pem"], paths["server.key"])

    server = Server((args.listen, args.port), context)
    host = args.listen if ":" not in args.listen else "[%s]" % args.listen
    base = "https://%s:%d" % (host, server.server_address[1])
    server.state = State(args, base)
    server.verbose = args.verbose
    ready = {"base": base, "port": server.server_address[1], "ca": paths["ca.pem"],
             "requests": server.state.log_path}
    tmp = os.path.join(args.state_dir, "ready.json.tmp")
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(ready, f)
    os.replace(tmp, os.path.join(args.state_dir, "ready.json"))
    print("pomu test backend listening on %s" % base, flush=True)
    try:
        server.serve_forever()
    except KeyboardInterrupt:
        pass
    finally:
        server.stopping.set()
        server.server_close()


if __name__ == "__main__":
    main()
