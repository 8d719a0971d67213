#!/usr/bin/env python3
"""Local stand-in of a STUN server (RFC 5389 binding requests over UDP).

Command line:

    python3 tests/fakes/stun_fake.py --mapped-address ADDRESS
        [--host 127.0.0.1] [--port 3478] [--ready-file FILE]

Every binding request is answered, from the socket it came to, with a
binding success response whose XOR-MAPPED-ADDRESS is ADDRESS and the
request's own source port: what a STUN server says to a host that is its
own public address (no NAT, nothing filtered). Anything else is ignored.

It serves the test router (miniupnpd, which takes its external address from
STUN) inside the router's own network namespace, so ADDRESS must be a
loopback address or one of the documentation range 192.0.2.0/24, routed
nowhere; the socket listens on a loopback address only.

With --ready-file it writes "ready" into FILE (written whole, then renamed)
once the socket is bound. It serves until SIGINT or SIGTERM.
"""

import argparse
import ipaddress
import os
import signal
import socket
import struct
import sys

from fake_process import end_with_parent

MAGIC_COOKIE = 0x2112A442
BINDING_REQUEST = 0x0001
BINDING_SUCCESS = 0x0101
XOR_MAPPED_ADDRESS = 0x0020
FAMILY_IPV4 = 0x01
HEADER = struct.Struct("!HHI12s")
DOCUMENTATION = ipaddress.ip_network("192.0.2.0/24")


def mapped_address(text):
    address = ipaddress.ip_address(text)
    if address.version != 4 or not (address.is_loopback or address in DOCUMENTATION):
        raise argparse.ArgumentTypeError("a loopback address or one of 192.0.2.0/24 only: " + text)
    return text


def loopback(text):
    if not ipaddress.ip_address(text).is_loopback:
        raise argparse.ArgumentTypeError("the stand-in listens on a loopback address only: " + text)
    return text


def answer(request, source_port, address):
    """The binding success response to a request, or None."""
    if len(request) < HEADER.size:
        return None
    kind, _, cookie, transaction = HEADER.unpack_from(request)
    if kind != BINDING_REQUEST or cookie != MAGIC_COOKIE:
        return None
    value = struct.pack("!BBHI", 0, FAMILY_IPV4, source_port ^ (MAGIC_COOKIE >> 16),
                        struct.unpack("!I", socket.inet_aton(address))[0] ^ MAGIC_COOKIE)
    attribute = struct.pack("!HH", XOR_MAPPED_ADDRESS, len(value)) + value
    return HEADER.pack(BINDING_SUCCESS, len(attribute), MAGIC_COOKIE, transaction) + attribute


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--host", type=loopback, default="127.0.0.1")
    parser.add_argument("--port", type=int, default=3478)
    parser.add_argument("--mapped-address", type=mapped_address, required=True)
    parser.add_argument("--ready-file")
    args = parser.parse_args()
    end_with_parent()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as server:
        server.bind((args.host, args.port))
        if args.ready_file:
            temporary = args.ready_file + ".tmp"
            with open(temporary, "w", encoding="utf-8") as out:
                out.write("ready\n")
            os.replace(temporary, args.ready_file)
        while True:
            request, peer = server.recvfrom(2048)
            reply = answer(request, peer[1], args.mapped_address)
            if reply:
                server.sendto(reply, peer)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        pass
