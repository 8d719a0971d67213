#!/usr/bin/env python3
"""Local stand-in of a home router's UPnP Internet gateway device (IGD).

Command line:

    python3 tests/fakes/igd_fake.py
        [--host 127.0.0.1] [--port 0] [--port-file FILE] [--log FILE] [--table-file FILE]
        [--external-ip ADDRESS]          the WAN address it reports (loopback or "" only)
        [--external-ip-error CODE]       GetExternalIPAddress answers this UPnP error
        [--entry PROTO,EXT,CLIENT,INT,DESCRIPTION]...   the table at start, in order
        [--truncate N]                   descriptions of added entries are cut to N characters
        [--conflict PROTO:PORT]...       AddPortMapping of that port answers 718
        [--conflict-all]                 every AddPortMapping answers 718
        [--add-error CODE[:COUNT]]       the first COUNT (default: every) AddPortMapping answer CODE
        [--delete-keeps]                 DeletePortMapping answers success but keeps the entry
        [--endless-table]                every index of the table holds an entry
        [--external-ip-file FILE]        when FILE exists, its first line is the WAN address
                                         (read at every GetExternalIPAddress: a test changes it)
        [--forward]                      TCP entries are forwarded: EXTERNAL-IP:EXT to CLIENT:INT
        [--description-reply HOW]        how the root description is sent (see below)
        [--soap-reply HOW]               how every SOAP reply is sent (see below)
        [--drip-interval SECONDS]        the pause between two bytes of a drip (default 1)
        [--huge-size BYTES]              the size of a huge reply (default 100 MiB)
        [--misbehave-file FILE]          the two reply modes apply only while FILE exists
        [--quiet]

It serves, over HTTP on HOST:PORT (port 0 picks a free one), the root
description "/rootDesc.xml" of an InternetGatewayDevice:1 with one
WANDevice:1, one WANConnectionDevice:1 and its WANIPConnection:1 service,
whose control URL "/ctl/IPConn" answers these SOAP actions:
    GetExternalIPAddress        NewExternalIPAddress, or --external-ip-error
    GetGenericPortMappingEntry  the entry at NewPortMappingIndex; past the end 713
    AddPortMapping              adds the entry, or replaces the entry of the same
                                protocol and external port when it is for the same
                                internal client; another client's entry is 718
    DeletePortMapping           removes the entry; none there is 714
    GetStatusInfo, GetConnectionTypeInfo   "Connected", "IP_Routed"
Any other action answers 401. A WANCommonInterfaceConfig:1 service at
"/ctl/CmnIfCfg" answers 401 to everything.

A router that stalls or floods (HOW): "normal" (the default); "drip", the
whole reply (status line, header and body) one byte at a time, with
--drip-interval between bytes; "huge-body", the header announcing and the
body carrying --huge-size bytes (the real reply, then blanks); "huge-headers",
header lines of --huge-size bytes in all before the real reply's. A reply
stops when the client closes its end. With --misbehave-file, the router
behaves until the test creates FILE.

With --forward, each TCP entry the table gains is served as a router would:
a listener on the WAN address and the external port whose connections are
piped, byte for byte, to the entry's internal client and port; deleting the
entry closes the listener.

It answers only what a router's HTTP and SOAP say; there is no SSDP (nothing
multicast), so a client is given the description URL. The external address
must be a loopback address (or empty), since a client may connect to it.

It prints "igd_fake listening on http://HOST:PORT/rootDesc.xml" and, with
--port-file, writes the port number into FILE (written whole, then renamed).
It serves until SIGINT or SIGTERM.

Action log (--log): one line per SOAP action, before the reply is sent:
    ACTION<TAB>RESULT<TAB>NAME=VALUE<TAB>NAME=VALUE ...
with RESULT 0 or the UPnP error code and the arguments in request order
(a tab or line break inside a value is written as a blank).

Table file (--table-file): the whole table after every change (written whole,
then renamed), one entry a line:
    PROTO EXT CLIENT INT DESCRIPTION
"""

import argparse
import ipaddress
import os
import signal
import socket
import sys
import threading
import time
import xml.etree.ElementTree as ElementTree
from xml.sax.saxutils import escape

import fake_http
from fake_process import end_with_parent

SERVICE = "urn:schemas-upnp-org:service:WANIPConnection:1"
CONTROL_PATH = "/ctl/IPConn"
COMMON_CONTROL_PATH = "/ctl/CmnIfCfg"
MAX_BODY = 1 << 16
REPLY_MODES = ("normal", "drip", "huge-body", "huge-headers")
FILL_BLOCK = 1 << 16

ROOT_DESCRIPTION = """<?xml version="1.0"?>
<root xmlns="urn:schemas-upnp-org:device-1-0">
<specVersion><major>1</major><minor>0</minor></specVersion>
<device>
<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>
<friendlyName>Quarnel test router</friendlyName>
<manufacturer>Quarnel tests</manufacturer>
<modelName>igd_fake</modelName>
<UDN>uuid:6a1f0b52-2d4e-4b8c-9f3a-5e7d8c9b0a11</UDN>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType>
<friendlyName>WAN device</friendlyName>
<UDN>uuid:6a1f0b52-2d4e-4b8c-9f3a-5e7d8c9b0a12</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANCommonIFC1</serviceId>
<SCPDURL>/WANCfg.xml</SCPDURL>
<controlURL>/ctl/CmnIfCfg</controlURL>
<eventSubURL>/evt/CmnIfCfg</eventSubURL>
</service>
</serviceList>
<deviceList>
<device>
<deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType>
<friendlyName>WAN connection device</friendlyName>
<UDN>uuid:6a1f0b52-2d4e-4b8c-9f3a-5e7d8c9b0a13</UDN>
<serviceList>
<service>
<serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>
<serviceId>urn:upnp-org:serviceId:WANIPConn1</serviceId>
<SCPDURL>/WANIPCn.xml</SCPDURL>
<controlURL>/ctl/IPConn</controlURL>
<eventSubURL>/evt/IPConn</eventSubURL>
</service>
</serviceList>
</device>
</deviceList>
</device>
</deviceList>
</device>
</root>
"""

ERROR_NAMES = {
    401: "Invalid Action",
    402: "Invalid Args",
    501: "Action Failed",
    713: "SpecifiedArrayIndexInvalid",
    714: "NoSuchEntryInArray",
    718: "ConflictInMappingEntry",
    724: "SamePortValuesRequired",
    725: "OnlyPermanentLeasesSupported",
    727: "ExternalPortOnlySupportsWildcard",
}


class Router:
    """The table and the scripted misbehaviour, behind one lock."""

    def __init__(self, args):
        self.lock = threading.Lock()
        self.external_ip = args.external_ip
        self.external_ip_error = args.external_ip_error
        self.table = [parse_entry(text) for text in args.entry]
        self.truncate = args.truncate
        self.conflicts = {parse_conflict(text) for text in args.conflict}
        self.conflict_all = args.conflict_all
        self.add_error, self.add_error_count = parse_add_error(args.add_error)
        self.delete_keeps = args.delete_keeps
        self.endless = args.endless_table
        self.log_file = open(args.log, "a", encoding="utf-8") if args.log else None
        self.table_file = args.table_file
        self.external_ip_file = args.external_ip_file
        self.forward = args.forward
        self.forwards = {}
        self.write_table()

    def record(self, action, result, fields):
        if not self.log_file:
            return
        line = "\t".join([action, str(result)] + [name + "=" + flat(value) for name, value in fields])
        self.log_file.write(line + "\n")
        self.log_file.flush()

    def write_table(self):
        if not self.table_file:
            return
        temporary = self.table_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            for entry in self.table:
                out.write("%s %s %s %s %s\n" % (entry["protocol"], entry["external_port"], entry["client"],
                                                entry["internal_port"], entry["description"]))
        os.replace(temporary, self.table_file)

    def handle(self, action, fields):
        """The reply values of one action, or its UPnP error code."""
        arguments = dict(fields)
        with self.lock:
            handler = getattr(self, "do_" + action, None)
            result = handler(arguments) if handler else 401
            self.record(action, result if isinstance(result, int) else 0, fields)
            return result

    def do_GetExternalIPAddress(self, _):
        if self.external_ip_error:
            return self.external_ip_error
        return [("NewExternalIPAddress", self.current_external_ip())]

    def current_external_ip(self):
        if self.external_ip_file:
            try:
                with open(self.external_ip_file, encoding="utf-8") as source:
                    return loopback_or_empty(source.readline().strip())
            except (OSError, ValueError, argparse.ArgumentTypeError):
                pass
        return self.external_ip

    def do_GetStatusInfo(self, _):
        return [("NewConnectionStatus", "Connected"), ("NewLastConnectionError", "ERROR_NONE"),
                ("NewUptime", "1000")]

    def do_GetConnectionTypeInfo(self, _):
        return [("NewConnectionType", "IP_Routed"), ("NewPossibleConnectionTypes", "IP_Routed")]

    def do_GetGenericPortMappingEntry(self, arguments):
        try:
            index = int(arguments.get("NewPortMappingIndex", ""))
        except ValueError:
            return 402
        if self.endless:
            entry = {"protocol": "TCP", "external_port": str(10000 + index % 50000), "client": "127.0.0.9",
                     "internal_port": "80", "description": "endless"}
        elif 0 <= index < len(self.table):
            entry = self.table[index]
        else:
            return 713
        return [("NewRemoteHost", ""), ("NewExternalPort", entry["external_port"]),
                ("NewProtocol", entry["protocol"]), ("NewInternalPort", entry["internal_port"]),
                ("NewInternalClient", entry["client"]), ("NewEnabled", "1"),
                ("NewPortMappingDescription", entry["description"]), ("NewLeaseDuration", "0")]

    def find(self, protocol, external_port):
        for position, entry in enumerate(self.table):
            if entry["protocol"] == protocol and entry["external_port"] == external_port:
                return position
        return None

    def do_AddPortMapping(self, arguments):
        protocol = arguments.get("NewProtocol", "")
        external_port = arguments.get("NewExternalPort", "")
        if self.add_error and self.add_error_count != 0:
            self.add_error_count -= 1
            return self.add_error
        if self.conflict_all or (protocol, external_port) in self.conflicts:
            return 718
        entry = {"protocol": protocol, "external_port": external_port,
                 "client": arguments.get("NewInternalClient", ""),
                 "internal_port": arguments.get("NewInternalPort", ""),
                 "description": arguments.get("NewPortMappingDescription", "")}
        if self.truncate is not None:
            entry["description"] = entry["description"][:self.truncate]
        position = self.find(protocol, external_port)
        if position is not None:
            if self.table[position]["client"] != entry["client"]:
                return 718
            self.table[position] = entry
        else:
            self.table.append(entry)
        self.write_table()
        self.open_forward(entry)
        return []

    def do_DeletePortMapping(self, arguments):
        position = self.find(arguments.get("NewProtocol", ""), arguments.get("NewExternalPort", ""))
        if position is None:
            return 714
        if not self.delete_keeps:
            self.close_forward(self.table[position])
            del self.table[position]
            self.write_table()
        return []

    def open_forward(self, entry):
        key = (entry["protocol"], entry["external_port"])
        if not self.forward or entry["protocol"] != "TCP" or key in self.forwards:
            return
        try:
            forward = Forward(self.current_external_ip(), int(entry["external_port"]), entry["client"],
                              int(entry["internal_port"]))
        except (OSError, ValueError) as error:
            sys.stderr.write("igd_fake: cannot forward %s: %s\n" % (entry["external_port"], error))
            return
        self.forwards[key] = forward

    def close_forward(self, entry):
        forward = self.forwards.pop((entry["protocol"], entry["external_port"]), None)
        if forward:
            forward.close()


class Forward:
    """One forwarded port: accepts on the WAN side and pipes each connection
    to the internal client, both directions, until either side closes."""

    def __init__(self, wan_address, wan_port, client, client_port):
        if not loopback_or_empty(client):
            raise ValueError("no internal client")
        self.target = (client, client_port)
        self.listener = socket.create_server((wan_address, wan_port))
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while True:
            try:
                inside, _ = self.listener.accept()
            except OSError:
                return
            try:
                outside = socket.create_connection(self.target, timeout=5)
                outside.settimeout(None)
            except OSError:
                inside.close()
                continue
            for source, sink in ((inside, outside), (outside, inside)):
                threading.Thread(target=pipe, args=(source, sink), daemon=True).start()

    def close(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


def pipe(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    finally:
        for end in (sink, source):
            try:
                end.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def flat(value):
    """The value on one log line: tabs and line breaks become blanks."""
    return value.translate(str.maketrans("\t\r\n", "   "))


def parse_entry(text):
    parts = text.split(",", 4)
    if len(parts) != 5:
        raise argparse.ArgumentTypeError("an entry is PROTO,EXT,CLIENT,INT,DESCRIPTION: " + text)
    protocol, external_port, client, internal_port, description = parts
    return {"protocol": protocol, "external_port": external_port, "client": client,
            "internal_port": internal_port, "description": description}


def parse_conflict(text):
    protocol, _, port = text.partition(":")
    return (protocol, port)


def parse_add_error(text):
    if not text:
        return 0, 0
    code, _, count = text.partition(":")
    return int(code), int(count) if count else -1


def soap_envelope(body):
    return ('<?xml version="1.0"?>\r\n'
            '<s:Envelope xmlns:s="http://schemas.xmlsoap.org/soap/envelope/" '
            's:encodingStyle="http://schemas.xmlsoap.org/soap/encoding/"><s:Body>'
            + body + "</s:Body></s:Envelope>\r\n")


def soap_reply(action, values):
    inner = "".join("<%s>%s</%s>" % (name, escape(value), name) for name, value in values)
    return soap_envelope('<u:%sResponse xmlns:u="%s">%s</u:%sResponse>' % (action, SERVICE, inner, action))


def soap_fault(code):
    return soap_envelope(
        "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
        '<UPnPError xmlns="urn:schemas-upnp-org:control-1-0"><errorCode>%d</errorCode>'
        "<errorDescription>%s</errorDescription></UPnPError></detail></s:Fault>" % (code, ERROR_NAMES.get(code, "")))


def parse_action(body):
    """(action, [(name, value)]) of a SOAP request, or None."""
    try:
        envelope = ElementTree.fromstring(body)
    except ElementTree.ParseError:
        return None
    for element in envelope.iter():
        if element.tag.endswith("}Body") and len(element):
            call = element[0]
            action = call.tag.rpartition("}")[2]
            return action, [(child.tag.rpartition("}")[2], child.text or "") for child in call]
    return None


class Handler(fake_http.RequestHandler):
    router = None
    quiet = False
    description_reply = "normal"
    soap_reply = "normal"
    drip_interval = 1.0
    huge_size = 100 << 20
    misbehave_file = None

    def log_message(self, fmt, *args):
        if not self.quiet:
            sys.stderr.write("igd_fake: " + (fmt % args) + "\n")

    def send_text(self, status, text, content_type, how="normal"):
        if self.misbehave_file and not os.path.exists(self.misbehave_file):
            how = "normal"
        data = text.encode("utf-8")
        length = len(data) + (self.huge_size if how == "huge-body" else 0)
        head = ("%s %d %s\r\nContent-Type: %s\r\nContent-Length: %d\r\nConnection: close\r\n"
                % (self.protocol_version, status, fake_http.REASONS.get(status, ""), content_type,
                   length)).encode("latin-1")
        self.log_message('"%s" %s', self.requestline, status)
        try:
            if how == "drip":
                self.drip(head + b"\r\n" + data)
                return
            self.wfile.write(head)
            if how == "huge-headers":
                self.fill(b"X-Filler: " + b"f" * (FILL_BLOCK - 12) + b"\r\n")
            self.wfile.write(b"\r\n" + data)
            if how == "huge-body":
                self.fill(b" " * FILL_BLOCK)
        except OSError:
            pass  # the client has gone, as it should against such a router

    def drip(self, data):
        for position in range(len(data)):
            self.wfile.write(data[position:position + 1])
            self.wfile.flush()
            time.sleep(self.drip_interval)

    def fill(self, block):
        for _ in range(self.huge_size // len(block)):
            self.wfile.write(block)

    def do_GET(self):
        if self.path == "/rootDesc.xml":
            self.send_text(200, ROOT_DESCRIPTION, 'text/xml; charset="utf-8"', self.description_reply)
        else:
            self.send_text(404, "not found\n", "text/plain")

    def do_POST(self):
        length = int(self.headers.get("Content-Length") or 0)
        if length < 0 or length > MAX_BODY:
            self.send_text(413, "too large\n", "text/plain")
            return
        parsed = parse_action(self.rfile.read(length))
        if self.path not in (CONTROL_PATH, COMMON_CONTROL_PATH) or parsed is None:
            self.send_text(500, soap_fault(401), 'text/xml; charset="utf-8"')
            return
        action, fields = parsed
        result = self.router.handle(action, fields) if self.path == CONTROL_PATH else 401
        if isinstance(result, int):
            self.send_text(500, soap_fault(result), 'text/xml; charset="utf-8"', self.soap_reply)
        else:
            self.send_text(200, soap_reply(action, result), 'text/xml; charset="utf-8"', self.soap_reply)


class Server(fake_http.Server):
    request_queue_size = 64


def loopback_or_empty(text):
    if text and not ipaddress.ip_address(text).is_loopback:
        raise argparse.ArgumentTypeError("the stand-in hands out loopback addresses only: " + text)
    return text


def loopback(text):
    if not loopback_or_empty(text):
        raise argparse.ArgumentTypeError("a host address is needed")
    return text


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", type=loopback, default="127.0.0.1")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--port-file")
    parser.add_argument("--log")
    parser.add_argument("--table-file")
    parser.add_argument("--external-ip", type=loopback_or_empty, default="127.0.0.2")
    parser.add_argument("--external-ip-error", type=int, default=0)
    parser.add_argument("--entry", action="append", default=[])
    parser.add_argument("--truncate", type=int)
    parser.add_argument("--conflict", action="append", default=[])
    parser.add_argument("--conflict-all", action="store_true")
    parser.add_argument("--add-error")
    parser.add_argument("--delete-keeps", action="store_true")
    parser.add_argument("--endless-table", action="store_true")
    parser.add_argument("--external-ip-file")
    parser.add_argument("--forward", action="store_true")
    parser.add_argument("--description-reply", choices=REPLY_MODES, default="normal")
    parser.add_argument("--soap-reply", choices=REPLY_MODES, default="normal")
    parser.add_argument("--drip-interval", type=float, default=1.0)
    parser.add_argument("--huge-size", type=int, default=100 << 20)
    parser.add_argument("--misbehave-file")
    parser.add_argument("--quiet", action="store_true")
    args = parser.parse_args()
    end_with_parent()

    Handler.router = Router(args)
    Handler.quiet = args.quiet
    Handler.description_reply = args.description_reply
    Handler.soap_reply = args.soap_reply
    Handler.drip_interval = args.drip_interval
    Handler.huge_size = args.huge_size
    Handler.misbehave_file = args.misbehave_file
    server = Server((args.host, args.port), Handler)
    port = server.server_address[1]

    def stop(*_):
        threading.Thread(target=server.shutdown, daemon=True).start()

    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    if args.port_file:
        temporary = args.port_file + ".tmp"
        with open(temporary, "w", encoding="utf-8") as out:
            out.write("%d\n" % port)
        os.replace(temporary, args.port_file)
    if not args.quiet:
        print("igd_fake listening on http://%s:%d/rootDesc.xml" % (args.host, port), flush=True)
    server.serve_forever()
    server.server_close()


if __name__ == "__main__":
    main()
