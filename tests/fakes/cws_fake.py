#!/usr/bin/env python3
"""Local stand-in of the cloud web service (CWS) that quarnel logs into.

Command line (every option may be repeated where it says so):

    python3 tests/fakes/cws_fake.py --token TOKEN
        [--host 127.0.0.1] [--port 0] [--port-file FILE] [--log FILE]
        [--account EMAIL=DIGEST]...        known accounts (DIGEST: Base64 MD5 of the password)
        [--share KEYHEX=ADDR[,ADDR...]]... shared keys (64 hex digits) and their recipients
        [--ip ADDRESS]                     the public address "/getip" hands out (loopback only)
        [--mode ENDPOINT=MODE[:ARG]]...    scripted misbehaviour, see MODES; ENDPOINT "*" means all
        [--quiet]

It listens on HOST:PORT (port 0 picks a free one), prints
"cws_fake listening on http://HOST:PORT" on standard output and, with
--port-file, writes the port number into FILE (written whole, then renamed, so a
reader never sees half a number). It serves until SIGINT or SIGTERM.

Demo: start it with the token of the daemon's configuration,
    python3 tests/fakes/cws_fake.py --token 0f8b...-... --account user@example.org=X03MO1qnZdYdgyfeuILPmQ==
and set "CwsURL=http://127.0.0.1:PORT" and the same "CwsClientToken" in quarnel.conf.
"--account" is optional: "/register" creates accounts too.

What it checks, as the real service does:
  * every request is a POST of an application/x-www-form-urlencoded body whose
    fields are in byte-wise order of their names, each value percent-encoded
    (A-Z a-z 0-9 - _ . ~ kept, every other byte %XX with upper-case digits);
    the body is decoded and encoded again, and a body that differs from its own
    canonical form is refused ("malformed form"): this catches "+" for a blank,
    lower-case hex and fields out of order;
  * "cid" is "Tolvane-1.0" and "sig" is Base64(HMAC-SHA1(token + salt, form
    without "sig")), where salt is Base64(MD5(pass)) for "/login" and
    "/register" and the "sid" field (empty when absent) for everything else;
    otherwise the reply is {"stat":"fail","msg":"bad signature"};
  * "sid" and "uid" name a live session for every endpoint but "/login" and
    "/register".

State: accounts (e-mail -> digest, uid), sessions (sid -> uid), server records
per uid keyed by "tnid", shares (32-byte key -> recipients).

Every address it hands out is on loopback: "/getip" answers --ip (which must
be a loopback address), and "/server/getserver" lists each registered address
that is not loopback, empty or 0.0.0.0 as 127.0.0.1.

Request log: each request, before its reply is sent, becomes one line of the
log file (and of GET /_fake/log):
    ENDPOINT VERDICT NAME=VALUE NAME=VALUE ...
with the fields in the order of the body, each value percent-encoded as above
(so a line never holds a blank inside a value), and VERDICT one of "ok"
(signature valid), "bad-sig", "bad-cid", "malformed".

MODES (set with --mode, or at run time by POST /_fake/mode with the form
fields "endpoint", "mode" and "arg"; "mode=normal" undoes it):
    normal            the real behaviour
    refuse            {"stat":"fail","msg":"refused by stand-in"}
    http500           the normal reply, sent with HTTP status 500
    nonjson           a plain-text body that is not JSON
    empty             an empty body (status 200)
    truncated         the normal reply cut in half
    stat1             the normal reply with "stat":1 (a number)
    uidnumber         the normal reply with "uid":42 (a number)
    sidctl:lf|cr|nul  the normal reply with a sid holding a line feed, a
                      carriage return or a NUL ("uidctl:..." likewise for uid)
    dupuuid           "/server/getserver": every record twice, the second copy
                      with " (later)" after its "hname"
    notcp             "/server/getserver": the records without "tcp"
    raw:TEXT          TEXT as the body, whatever was asked
    huge:N            a valid JSON reply padded to N bytes
    deep:N            {"stat":"ok","x": N nested arrays}
    delay:S           the normal reply after S seconds (a fraction is allowed)
    silent            read the request and never answer
    close             read the request and close the connection without a reply
Other run-time controls (POST, form fields): /_fake/account (email, digest),
/_fake/share (key: 64 hex digits, recipients: comma-separated), /_fake/ip
(ip: the address "/getip" answers from now on), /_fake/listing (tnid, and any
of lip, lport, eip, eport, rip, rport: what "/server/getserver" lists for that
server from now on in place of what it registered, addresses loopback only).
They are not signed, not logged, and served on loopback only like everything
else.
"""

import argparse
import base64
import hashlib
import hmac
import ipaddress
import json
import os
import secrets
import signal
import sys
import threading
import time
import urllib.parse

import fake_http
from fake_process import end_with_parent

CLIENT_ID = "Tolvane-1.0"
UNRESERVED = frozenset(b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.~")
LOGIN_ENDPOINTS = ("/login", "/register")
ENDPOINTS = ("/login", "/register", "/logout", "/getip", "/server/create",
             "/server/getserver", "/share/check")
MAX_BODY = 1 << 20


def encode(value: bytes) -> str:
    """The project's URL encoding: unreserved bytes kept, others %XX upper case."""
    return "".join(chr(b) if b in UNRESERVED else "%%%02X" % b for b in value)


def decode(text: str) -> bytes:
    """Percent-decoding only: a "+" stays a "+" (the form never uses it for a blank)."""
    return urllib.parse.unquote_to_bytes(text)


def url_form(fields) -> str:
    return "&".join(name + "=" + encode(value) for name, value in fields)


def signature(token: str, salt: bytes, message: str) -> str:
    key = token.encode() + salt
    digest = hmac.new(key, message.encode("latin-1"), hashlib.sha1).digest()
    return base64.b64encode(digest).decode()


LISTED_ADDRESSES = ("lip", "eip", "rip")
LISTED_PORTS = ("lport", "eport", "rport")


def is_loopback(address: str) -> bool:
    try:
        return ipaddress.ip_address(address).is_loopback
    except ValueError:
        return False


class State:
    """Everything the service remembers, behind one lock."""

    def __init__(self, token, public_ip):
        self.lock = threading.Lock()
        self.token = token
        self.public_ip = public_ip
        self.accounts = {}   # email -> {"digest": str, "uid": str}
        self.sessions = {}   # sid -> uid
        self.servers = {}    # uid -> {tnid: record}
        self.shares = {}     # 32-byte key -> [recipient]
        self.listings = {}   # tnid -> {endpoint field: value} listed over the registration
        self.modes = {}      # endpoint or "*" -> (mode, arg)
        self.next_uid = 1000
        self.next_share_id = 1
        self.log_lines = []
        self.log_file = None
        self.silent_release = threading.Event()

    def add_account(self, email, digest):
        with self.lock:
            return self._add_account_locked(email, digest)

    def _add_account_locked(self, email, digest):
        self.next_uid += 1
        record = {"digest": digest, "uid": str(self.next_uid)}
        self.accounts[email] = record
        return record

    def set_public_ip(self, address):
        """What "/getip" answers from now on (loopback or empty only)."""
        if address and not is_loopback(address):
            raise ValueError("the stand-in hands out loopback addresses only: " + address)
        with self.lock:
            self.public_ip = address

    def add_share(self, key_hex, recipients):
        key = bytes.fromhex(key_hex)
        if len(key) != 32:
            raise ValueError("a shared key has 32 bytes (64 hex digits)")
        with self.lock:
            self.shares[key] = [r for r in recipients if r]

    def set_listing(self, tnid, fields):
        for name in LISTED_ADDRESSES:
            if name in fields and not is_loopback(fields[name]):
                raise ValueError("the stand-in hands out loopback addresses only: " + fields[name])
        for name in LISTED_PORTS:
            if name in fields:
                int(fields[name])
        with self.lock:
            self.listings.setdefault(tnid, {}).update(
                {n: v for n, v in fields.items() if n in LISTED_ADDRESSES + LISTED_PORTS})

    def mode_for(self, endpoint):
        with self.lock:
            return self.modes.get(endpoint) or self.modes.get("*") or ("normal", "")

    def set_mode(self, endpoint, mode, arg):
        with self.lock:
            if mode == "normal":
                self.modes.pop(endpoint, None)
            else:
                self.modes[endpoint] = (mode, arg)

    def record(self, endpoint, verdict, fields):
        line = " ".join([endpoint, verdict] + [n + "=" + encode(v) for n, v in fields])
        with self.lock:
            self.log_lines.append(line)
            if self.log_file:
                self.log_file.write(line + "\n")
                self.log_file.flush()


def parse_form(body: bytes):
    """Fields in body order as (name, bytes); None when the body is no form."""
    if not body:
        return []
    try:
        text = body.decode("ascii")
    except UnicodeDecodeError:
        return None
    fields = []
    for part in text.split("&"):
        name, sep, value = part.partition("=")
        if not sep or not name:
            return None
        fields.append((name, decode(value)))
    return fields


def parse_mode(text):
    mode, _, arg = text.partition(":")
    return mode, arg


class Handler(fake_http.RequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "cws_fake/1"
    state: State = None
    quiet = False

    def log_message(self, fmt, *args):
        if not self.quiet:
            sys.stderr.write("cws_fake: " + (fmt % args) + "\n")

    # -- transport -------------------------------------------------------
    def read_body(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            return None
        return self.rfile.read(length)

    def send(self, status, body: bytes, content_type="application/json"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def send_json(self, obj, status=200):
        self.send(status, json.dumps(obj, separators=(",", ":")).encode())

    def do_GET(self):
        if self.path == "/_fake/log":
            with self.state.lock:
                text = "".join(line + "\n" for line in self.state.log_lines)
            self.send(200, text.encode(), "text/plain")
        else:
            self.send_json({"stat": "fail", "msg": "POST only"}, 405)

    def do_POST(self):
        body = self.read_body()
        if body is None:
            self.send_json({"stat": "fail", "msg": "body too large"}, 413)
            return
        path = self.path
        if path.startswith("/_fake/"):
            self.control(path, body)
            return
        if path not in ENDPOINTS:
            self.send_json({"stat": "fail", "msg": "unknown endpoint"}, 404)
            return
        fields = parse_form(body)
        verdict = self.verify(path, body, fields)
        self.state.record(path, verdict, fields or [])
        mode, arg = self.state.mode_for(path)

        if mode == "delay":
            time.sleep(float(arg or "1"))
        elif mode == "silent":
            self.state.silent_release.wait()
            self.close_connection = True
            return
        elif mode == "close":
            self.close_connection = True
            return

        if verdict == "malformed":
            reply = {"stat": "fail", "msg": "malformed form"}
        elif verdict != "ok":
            reply = {"stat": "fail", "msg": "bad signature"}
        elif mode == "refuse":
            reply = {"stat": "fail", "msg": "refused by stand-in"}
        else:
            reply = self.serve(path, dict(fields), mode)
        self.answer(reply, mode, arg)

    # -- signature ---------------------------------------------------------
    def verify(self, path, body, fields):
        if fields is None or len({n for n, _ in fields}) != len(fields):
            return "malformed"
        canonical = url_form(sorted(fields, key=lambda f: f[0].encode()))
        if canonical.encode() != body:
            return "malformed"
        values = dict(fields)
        if values.get("cid") != CLIENT_ID.encode():
            return "bad-cid"
        if "sig" not in values:
            return "bad-sig"
        unsigned = [(n, v) for n, v in sorted(fields, key=lambda f: f[0].encode()) if n != "sig"]
        if path in LOGIN_ENDPOINTS:
            salt = base64.b64encode(hashlib.md5(values.get("pass", b"")).digest())
        else:
            salt = values.get("sid", b"")
        expected = signature(self.state.token, salt, url_form(unsigned))
        return "ok" if hmac.compare_digest(expected.encode(), values["sig"]) else "bad-sig"

    # -- the service -------------------------------------------------------
    def session_uid(self, values):
        sid = values.get("sid", b"").decode("latin-1")
        uid = values.get("uid", b"").decode("latin-1")
        with self.state.lock:
            return uid if sid and self.state.sessions.get(sid) == uid else None

    def new_session(self, uid):
        sid = secrets.token_hex(16)
        with self.state.lock:
            self.state.sessions[sid] = uid
        return sid

    def serve(self, path, values, mode):
        st = self.state
        text = {k: v.decode("latin-1") for k, v in values.items()}
        if path == "/login":
            with st.lock:
                account = st.accounts.get(text.get("email", ""))
            if not account or account["digest"] != text.get("pass"):
                return {"stat": "fail", "msg": "Invalid email or password"}
            return {"stat": "ok", "sid": self.new_session(account["uid"]), "uid": account["uid"]}
        if path == "/register":
            email = text.get("email", "")
            with st.lock:
                if not email or email in st.accounts:
                    return {"stat": "fail", "msg": "Email already registered"}
                account = st._add_account_locked(email, text.get("pass", ""))
            return {"stat": "ok", "msg": "Welcome", "sid": self.new_session(account["uid"]),
                    "uid": account["uid"]}

        uid = self.session_uid(values)
        if uid is None:
            return {"stat": "fail", "msg": "invalid session"}
        if path == "/logout":
            with st.lock:
                st.sessions.pop(text["sid"], None)
            return {"stat": "ok"}
        if path == "/getip":
            return {"stat": "ok", "ip": st.public_ip}
        if path == "/server/create":
            tnid = text.get("tnid", "")
            if not tnid:
                return {"stat": "fail", "msg": "tnid missing"}
            with st.lock:
                records = st.servers.setdefault(uid, {})
                first = not records or records.get(tnid, {}).get("is_default", False)
                records[tnid] = {**text, "is_default": first}
            return {"stat": "ok"}
        if path == "/server/getserver":
            with st.lock:
                records = [{**r, **st.listings.get(r.get("tnid", ""), {})}
                           for r in st.servers.get(uid, {}).values()]
            servers = []
            for r in records:
                server = server_element(r)
                if mode == "notcp":
                    server.pop("tcp")
                servers.append(server)
                if mode == "dupuuid":
                    servers.append({**server, "hname": server["hname"] + " (later)"})
            return {"stat": "ok", "servers": servers}
        if path == "/share/check":
            with st.lock:
                recipients = st.shares.get(values.get("pass", b""))
                if recipients is None:
                    return {"stat": "fail", "msg": "unknown share"}
                share_id = st.next_share_id
                st.next_share_id += 1
            return {"stat": "ok", "id": share_id,
                    "recipients": [{"recipient_address": r} for r in recipients]}
        return {"stat": "fail", "msg": "unknown endpoint"}

    def answer(self, reply, mode, arg):
        status = 200
        if mode == "http500":
            status = 500
        elif mode == "stat1":
            reply["stat"] = 1
        elif mode == "uidnumber" and "uid" in reply:
            reply["uid"] = 42
        elif mode in ("sidctl", "uidctl"):
            field = mode[:3]
            if field in reply:
                reply[field] = reply[field][:4] + {"lf": "\n", "cr": "\r", "nul": "\0"}[arg or "lf"] + \
                    "RootFolder=/"
        if mode == "nonjson":
            self.send(status, b"Service temporarily unavailable", "text/plain")
        elif mode == "empty":
            self.send(status, b"")
        elif mode == "raw":
            self.send(status, arg.encode("latin-1"))
        elif mode == "truncated":
            text = json.dumps(reply, separators=(",", ":")).encode()
            self.send(status, text[:len(text) // 2])
        elif mode == "huge":
            size = int(arg or str(8 << 20))
            head = json.dumps(reply, separators=(",", ":"))[:-1] + ',"pad":"'
            pad = max(0, size - len(head) - 2)
            self.send(status, (head + "x" * pad + '"}').encode())
        elif mode == "deep":
            depth = int(arg or "100000")
            self.send(status, b'{"stat":"ok","x":' + b"[" * depth + b"]" * depth + b"}")
        else:
            self.send_json(reply, status)

    # -- run-time controls ---------------------------------------------------
    def control(self, path, body):
        values = {n: v.decode("latin-1") for n, v in (parse_form(body) or [])}
        try:
            if path == "/_fake/mode":
                self.state.set_mode(values["endpoint"], values["mode"], values.get("arg", ""))
            elif path == "/_fake/account":
                self.state.add_account(values["email"], values["digest"])
            elif path == "/_fake/share":
                self.state.add_share(values["key"], values.get("recipients", "").split(","))
            elif path == "/_fake/ip":
                self.state.set_public_ip(values["ip"])
            elif path == "/_fake/listing":
                self.state.set_listing(values["tnid"], values)
            else:
                self.send_json({"stat": "fail", "msg": "unknown control"}, 404)
                return
        except (KeyError, ValueError) as error:
            self.send_json({"stat": "fail", "msg": str(error)}, 400)
            return
        self.send_json({"stat": "ok"})


def loopback_only(address):
    """Addresses handed out stay on this machine: a registered address that is
    neither loopback nor "no address" ("" or 0.0.0.0) comes back as 127.0.0.1."""
    if address in ("", "0.0.0.0") or is_loopback(address):
        return address
    return "127.0.0.1"


def server_element(record):
    def number(name):
        try:
            return int(record.get(name, "0"))
        except ValueError:
            return 0
    return {
        "hname": record.get("hname", ""), "uuid": record.get("tnid", ""),
        "lip": loopback_only(record.get("lip", "")), "lport": number("lport"),
        "eip": loopback_only(record.get("eip", "")), "eport": str(number("eport")),
        "rip": loopback_only(record.get("rip", "")), "rport": number("rport"),
        "features": record.get("features", ""), "pc_type": record.get("pctype", ""),
        "is_default": bool(record.get("is_default")), "is_free": False,
        "tcp": record.get("istcp") == "1",
    }


def main():
    parser = argparse.ArgumentParser(description="Local stand-in of the cloud web service.")
    parser.add_argument("--token", required=True, help="the client token both sides know")
    parser.add_argument("--host", default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--account", action="append", default=[])
    parser.add_argument("--share", action="append", default=[])
    parser.add_argument("--ip", default="127.0.0.1")
    parser.add_argument("--mode", action="append", default=[])
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    end_with_parent()

    if not is_loopback(args.host) or not is_loopback(args.ip):
        parser.error("--host and --ip must be loopback addresses")

    state = State(args.token, args.ip)
    for item in args.account:
        email, _, digest = item.partition("=")
        state.add_account(email, digest)
    for item in args.share:
        key, _, recipients = item.partition("=")
        state.add_share(key, recipients.split(","))
    for item in args.mode:
        endpoint, _, mode = item.partition("=")
        state.set_mode(endpoint, *parse_mode(mode))
    if args.log:
        state.log_file = open(args.log, "a", encoding="latin-1")

    Handler.state = state
    Handler.quiet = args.quiet
    server = fake_http.Server((args.host, args.port), Handler)
    port = server.server_address[1]

    def stop(_signum, _frame):
        state.silent_release.set()
        threading.Thread(target=server.shutdown, daemon=True).start()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    print("cws_fake listening on http://%s:%d" % (args.host, port), flush=True)
    if args.port_file:
        partial = args.port_file + ".part"
        with open(partial, "w") as out:
            out.write("%d\n" % port)
        os.replace(partial, args.port_file)
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
