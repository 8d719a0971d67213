"""The HTTP/1.x server side that the stand-ins need, on socketserver alone.

http.server would serve as well, but importing it (email, http.client and
what they pull in) costs a stand-in most of its start-up, and the tests
start one stand-in or more for each of many hundred test processes.

RequestHandler keeps the parts of http.server.BaseHTTPRequestHandler that the
stand-ins use: do_GET/do_POST dispatch, self.command, self.path, self.headers
(.get, case-insensitive), self.rfile/self.wfile, send_response, send_header,
end_headers, close_connection, log_message, protocol_version and persistent
connections under HTTP/1.1 (with "Expect: 100-continue" answered).
"""

import socketserver
import sys

MAX_LINE = 65536
MAX_HEADERS = 100

REASONS = {
    100: "Continue", 200: "OK", 400: "Bad Request", 401: "Unauthorized", 403: "Forbidden",
    404: "Not Found", 405: "Method Not Allowed", 413: "Payload Too Large", 414: "URI Too Long",
    431: "Request Header Fields Too Large", 500: "Internal Server Error", 501: "Not Implemented",
    503: "Service Unavailable",
}


class Headers(dict):
    """Header fields by lower-case name; the first of repeated fields wins,
    as with http.server's get."""

    def get(self, name, default=None):
        return dict.get(self, name.lower(), default)


class RequestHandler(socketserver.StreamRequestHandler):
    protocol_version = "HTTP/1.0"
    server_version = "fake_http/1"

    def handle(self):
        self.close_connection = True
        self.handle_one_request()
        while not self.close_connection:
            self.handle_one_request()

    def handle_one_request(self):
        self.close_connection = True
        self._headers_buffer = []
        self.command, self.path, self.request_version, self.requestline = None, "", "HTTP/1.0", ""
        line = self.rfile.readline(MAX_LINE + 1)
        if not line:
            return
        if len(line) > MAX_LINE:
            self.send_error(414)
            return
        self.requestline = line.decode("iso-8859-1").rstrip("\r\n")
        words = self.requestline.split()
        if len(words) != 3 or not words[2].startswith("HTTP/1."):
            self.send_error(400)
            return
        self.command, self.path, self.request_version = words
        if not self.read_headers():
            return
        self.close_connection = not self.keeps_alive()
        if self.headers.get("Expect", "").lower() == "100-continue" and self.both_speak_1_1():
            self.wfile.write(b"HTTP/1.1 100 Continue\r\n\r\n")
        method = getattr(self, "do_" + self.command, None)
        if method is None:
            self.send_error(501)
            return
        method()
        self.wfile.flush()

    def read_headers(self):
        self.headers = Headers()
        for _ in range(MAX_HEADERS + 1):
            line = self.rfile.readline(MAX_LINE + 1)
            if len(line) > MAX_LINE:
                self.send_error(431)
                return False
            text = line.decode("iso-8859-1").rstrip("\r\n")
            if not text:
                return bool(line)
            name, colon, value = text.partition(":")
            if not colon:
                self.send_error(400)
                return False
            self.headers.setdefault(name.strip().lower(), value.strip())
        self.send_error(431)
        return False

    def both_speak_1_1(self):
        return self.protocol_version >= "HTTP/1.1" and self.request_version >= "HTTP/1.1"

    def keeps_alive(self):
        connection = self.headers.get("Connection", "").lower()
        if connection == "close":
            return False
        if connection == "keep-alive":
            return self.protocol_version >= "HTTP/1.1"
        return self.both_speak_1_1()

    def send_response(self, code, message=None):
        self.log_message('"%s" %s', self.requestline, code)
        reason = message if message is not None else REASONS.get(code, "")
        self._headers_buffer.append(("%s %d %s\r\n" % (self.protocol_version, code, reason)).encode("latin-1"))
        self.send_header("Server", self.server_version)

    def send_header(self, name, value):
        self._headers_buffer.append(("%s: %s\r\n" % (name, value)).encode("latin-1"))
        if name.lower() == "connection":
            if value.lower() == "close":
                self.close_connection = True
            elif value.lower() == "keep-alive":
                self.close_connection = False

    def end_headers(self):
        self._headers_buffer.append(b"\r\n")
        self.wfile.write(b"".join(self._headers_buffer))
        self._headers_buffer = []

    def send_error(self, code):
        self.close_connection = True
        body = ("%d %s\n" % (code, REASONS.get(code, ""))).encode("latin-1")
        self.send_response(code)
        self.send_header("Content-Type", "text/plain")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Connection", "close")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, fmt, *args):
        sys.stderr.write(fmt % args + "\n")


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    """One thread per connection; a stand-in's port is free again at once
    after it ends."""

    daemon_threads = True
    allow_reuse_address = True
