#!/usr/bin/env python3
"""Writes the hand-made seeds of the fuzz corpora for the write side of the
client protocol (uploads, create folder, transfer requests), for the replies
to this server's own requests, and for the relay server's and the relay
agent's messages.

The requests are signed with the test tokens, uuid and account that the
targets install (tests/protocol/qn_test_services.h), so they reach the
handlers' whole road; the folder ids are those of the protocol target's
library. Run it from anywhere; it writes into corpus/ beside it, replacing
the files of the same names. Seeds found by fuzzing runs live beside these
under hashed names.
"""

import base64
import hashlib
import hmac
import json
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))

TOKENS = {
    1: "A1B2C3D4-E5F6-4A7B-8C9D-0E1F2A3B4C5D",
    2: "6f1c2a9e-3b4d-4c8e-9a70-1d2e3f405162",
    3: "11111111-2222-3333-4444-555555555555",
}
CLIENT_IDS = {1: "Tolvane-1.0", 2: "Android-1.0", 3: "iPad-1.0"}
UUID = "0F8E7D6C-5B4A-4938-A7B6-C5D4E3F2A1B0"
DB_VERSION = "1.3"
SALT = "user@example.com:Xr4ilOzQ4PCOq3aQ0qbuaQ=="
KEY = "0123456789abcdef0123456789abcdef"

# The protocol target's library.
LIB, SUB, FILE, MUSIC, UNKNOWN = 10, 11, 12, 4, 999


def be32(value):
    return struct.pack(">I", value)


def be64(value):
    return struct.pack(">Q", value & (2**64 - 1))


def signed(value):
    return str(value - 2**64 if value >= 2**63 else value)


def signature_base(client_type, uuid, extra, msg_type, value, fields):
    parts = [CLIENT_IDS[client_type]]
    if uuid:
        parts.append(uuid)
    if extra:
        parts.append(extra)
    parts += [str(msg_type), str(value)] + list(fields)
    return "&".join(parts)


def signature(client_type, base, key):
    digest = hmac.new(key.encode(), base.encode("latin-1"), hashlib.sha1).digest()
    return b"\xd2" + be32(22) + bytes([client_type, 1]) + digest


def request(msg_type, payload, fields, client_type=2, salt=SALT):
    head = DB_VERSION.encode().ljust(10, b"\0") + bytes([msg_type]) + be32(len(payload))
    base = signature_base(client_type, UUID, DB_VERSION, msg_type, len(payload), fields)
    return head + payload + signature(client_type, base, TOKENS[client_type] + salt)


def json_request(msg_type, document, client_type=2, salt=SALT):
    text = document if isinstance(document, bytes) else json.dumps(document, separators=(",", ":")).encode()
    return request(msg_type, text, [text.decode("latin-1")], client_type, salt)


def upload(name, size, folder=LIB, client_type=2, key=None, text=b"T" * 36):
    name = name.encode() if isinstance(name, str) else name
    payload = text + be64(size) + be64(folder)
    fields = [text.decode("latin-1"), signed(size), signed(folder)]
    salt = SALT
    if key is not None:
        payload += key.encode()
        fields.append(key)
        salt = key
    payload += name
    fields.append(name.decode("latin-1"))
    return request(0xD3 if key is not None else 0xC6, payload, fields, client_type, salt)


def plain(msg_type, payload=b""):
    return bytes([msg_type]) + be32(len(payload)) + payload


def complete(client_type=2):
    frame = plain(0xC9)
    if client_type != 2:
        frame += b"\xd2" + be32(22) + bytes([client_type, 1]) + b"\x5a" * 20
    return frame


def write(corpus, name, data):
    folder = os.path.join(HERE, "corpus", corpus)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as out:
        out.write(data)


def protocol_frames():
    """Byte 0: the size of the reads (0: all at once); then the stream."""
    seeds = {
        "upload_whole": upload("photo.jpg", 12) + plain(0xC8, b"abcdef") + plain(0xC8, b"ghijkl") + complete(),
        "upload_ipad_signed_complete": upload("pad.txt", 3, client_type=3) + plain(0xC8, b"pad") + complete(3),
        "upload_resume": upload("resume.bin", 16) + plain(0xC8, b"012345") + complete(),
        "upload_temporary_larger": upload("big.bin", 20) + plain(0xC8, b"x" * 20) + complete(),
        "upload_name_taken": upload("taken.jpg", 4) + plain(0xC8, b"jpeg") + complete(),
        "upload_cancel": upload("gone.bin", 8) + plain(0xC8, b"1234") + plain(0xCB),
        "upload_overflow": upload("over.bin", 4) + plain(0xC8, b"12345678") + complete(),
        "upload_second_request": upload("one.bin", 4) + plain(0xC6, b"two.bin"),
        "upload_dot_dot": upload("..", 4) + plain(0xC8, b"1234") + complete(),
        "upload_short_payload": request(0xC6, b"T" * 40, ["T" * 40]),
        "upload_keyed": upload("keyed.bin", 4, key=KEY) + plain(0xC8, b"1234") + complete(),
        "upload_virtual_library": upload("music.mp3", 4, folder=MUSIC),
        "upload_no_space": upload("huge.bin", 2**62),
        "create_folder": json_request(0xD4, {"name": "new", "parentId": LIB}),
        "create_folder_existing": json_request(0xD4, {"name": "sub", "parentId": LIB}),
        "create_folder_dot": json_request(0xD4, {"name": ".", "parentId": LIB}),
        "create_folder_dot_dot": json_request(0xD4, {"name": "..", "parentId": LIB}),
        "create_folder_255": json_request(0xD4, {"name": "n" * 255, "parentId": LIB}),
        "create_folder_256": json_request(0xD4, {"name": "n" * 256, "parentId": LIB}),
        "create_folder_slash": json_request(0xD4, {"name": "a/b", "parentId": LIB}),
        "create_folder_in_file": json_request(0xD4, {"name": "x", "parentId": FILE}),
        "rename_folder": json_request(0xD4, {"resourceId": SUB, "name": "renamed", "parentId": LIB}),
        "rename_folder_into_itself": json_request(0xD4, {"resourceId": LIB, "name": "x", "parentId": SUB}),
        "rename_folder_dot_dot": json_request(0xD4, {"resourceId": SUB, "name": "..", "parentId": LIB}),
        "create_folder_keyed": json_request(0xD4, {"secretKey": KEY, "name": "k", "parentId": LIB}, salt=KEY),
        "create_folder_no_parent": json_request(0xD4, {"name": "x"}),
        "transfer": json_request(0xDC, {"uuid": UUID, "filename": "copy.bin", "sourceId": 5, "dbVersion": "1.3"}),
        "transfer_id_as_text": json_request(0xDC, {"uuid": UUID, "filename": "c", "sourceId": "5", "dbVersion": "1.3"}),
        "transfer_negative_id": json_request(0xDC, {"uuid": UUID, "filename": "c", "sourceId": -5, "dbVersion": "1"}),
        "transfer_not_json": json_request(0xDC, b"{\"uuid\":"),
    }
    for name, stream in seeds.items():
        write("protocol_frames", name, b"\0" + stream)
    write("protocol_frames", "upload_in_pieces", b"\x07" + seeds["upload_whole"])


def replies():
    """Byte 0: bit 0 download (else ping), bits 1-3 the name, bit 4 a file
    and bit 5 a folder of that name there before; byte 1 the size of the
    reads; then the stream. Signatures left as 20 zero bytes are filled in
    by the target."""
    zero_signature = b"\xd2" + be32(22) + b"\x01\x01" + b"\0" * 20

    def ping_reply(text=b'{"stat":"ok"}', sig=zero_signature):
        return plain(0xC0, text) + sig

    def details(size, resource=7, sig=zero_signature):
        return plain(0xC4, be64(resource) + be64(size)) + sig

    ping_base = signature_base(1, UUID, "", 0xC0, 13, ['{"stat":"ok"}'])
    seeds = {
        "ping": (0, ping_reply()),
        "ping_signed": (0, ping_reply(sig=signature(1, ping_base, TOKENS[1]))),
        "ping_wrong_hmac": (0, ping_reply(sig=zero_signature[:7] + b"\x01" * 20)),
        "ping_client_type_2": (0, ping_reply(sig=b"\xd2" + be32(22) + b"\x02\x01" + b"\0" * 20)),
        "ping_empty": (0, ping_reply(b"")),
        "ping_signature_length_21": (0, plain(0xC0, b"{}") + b"\xd2" + be32(21) + b"\x01\x01" + b"\0" * 19),
        "ping_error_107": (0, plain(0xFF, b"\x6b")),
        "ping_unknown_type": (0, plain(0x42, b"??") + ping_reply()),
        "ping_two_replies": (0, ping_reply() + ping_reply()),
        "ping_in_pieces": (0, ping_reply()),
        "download": (1, details(10) + plain(0xC5, b"0123") + plain(0xC5, b"456789")),
        "download_empty": (1, details(0) + plain(0xC5)),
        "download_overshoot": (1, details(5) + plain(0xC5, b"01234567")),
        "download_overwrite": (1 | 0x10, details(3) + plain(0xC5, b"new")),
        "download_folder_in_way": (1 | 0x20, details(3) + plain(0xC5, b"new")),
        "download_name_slash": (1 | (3 << 1), details(3) + plain(0xC5, b"new")),
        "download_name_long": (1 | (5 << 1), details(3) + plain(0xC5, b"new")),
        "download_chunk_first": (1, plain(0xC5, b"abc") + details(3) + plain(0xC5, b"abc")),
        "download_error_midway": (1, details(8) + plain(0xC5, b"0123") + plain(0xFF, b"\x6a") + plain(0xC5, b"4567")),
        "download_cut_short": (1, details(10) + plain(0xC5, b"0123")),
        "download_no_space": (1, details(2**63) + plain(0xC5, b"0")),
        "download_wrong_hmac": (1, details(3, sig=zero_signature[:7] + b"\x01" * 20) + plain(0xC5, b"abc")),
        "download_details_twice": (1, details(6) + plain(0xC5, b"abc") + details(6) + plain(0xC5, b"def")),
        "download_details_short": (1, plain(0xC4, be64(7)) + zero_signature + plain(0xC5, b"abc")),
    }
    pieces = {"ping_in_pieces": 3, "download_cut_short": 7}
    for name, (flags, stream) in seeds.items():
        write("protocol_replies", name, bytes([flags, pieces.get(name, 0)]) + stream)
    write("protocol_replies", "download_in_pieces", bytes([1, 1]) + seeds["download"][1])


def relay_server():
    """Byte 0: bit 7 the handler accepts clients; bits 0-6 the size of the
    reads (0: all at once); then the stream."""
    grant = b"\x02\x00\x00\x4e\x20"
    announcement = b"\x06" + bytes(range(1, 9))
    accepting = 0x80
    seeds = {
        "grant": (0, grant),
        "grant_then_announcement": (accepting, grant + announcement),
        "two_announcements": (accepting, announcement + b"\x06" + b"\xff" * 8),
        "announcement_not_accepting": (0, grant + announcement),
        "refusal_16": (0, b"\x10"),
        "refusal_18_then_grant": (0, b"\x12" + grant),
        "grant_then_refusal": (0, grant + b"\x10"),
        "grant_twice": (0, grant + b"\x02\x00\x00\x4e\x21"),
        "grant_minus_one": (0, b"\x02\xff\xff\xff\xff"),
        "ignored_then_grant": (0, b"\x04" + grant),
        "unknown_type_swallows": (accepting, b"\x07\x01\x02" + grant + announcement),
        "announcement_cut": (accepting, grant + b"\x06\x01\x02\x03"),
        "in_pieces": (accepting | 1, grant + announcement + announcement),
    }
    for name, (flags, stream) in seeds.items():
        write("net_relay_server", name, bytes([flags]) + stream)


def relay_agent():
    """Byte 0: bit 7 every answer fails to send; bits 0-6 the size of the
    reads (0: all at once); then the stream."""

    def message(document):
        text = document if isinstance(document, bytes) else json.dumps(document, separators=(",", ":")).encode()
        return be32(len(text)) + text

    challenge = message({"message_type": 1, "value": base64.b64encode(bytes(range(16))).decode()})
    accepted = message({"message_type": 3, "value": 0})
    servers = message({"message_type": 7, "rs_list": ["127.0.0.3", "127.0.0.4"]})
    seeds = {
        "dialogue": (0, challenge + accepted + servers),
        "dialogue_in_pieces": (3, challenge + accepted + servers),
        "dialogue_send_fails": (0x80, challenge + accepted + servers),
        "list_without_challenge": (0, servers),
        "proof_refused": (0, challenge + message({"message_type": 3, "value": -1}) + servers),
        "result_value_text": (0, challenge + message({"message_type": 3, "value": "-1"}) + servers),
        "result_without_value": (0, challenge + message({"message_type": 3}) + servers),
        "list_one_string": (0, message({"message_type": 7, "rs_list": "127.0.0.3"})),
        "list_empty": (0, message({"message_type": 7, "rs_list": []})),
        "list_mixed": (0, message({"message_type": 7, "rs_list": ["127.0.0.3", 5, None]})),
        "challenge_not_base64": (0, message({"message_type": 1, "value": "***"}) + servers),
        "challenge_number": (0, message({"message_type": 1, "value": 12}) + servers),
        "challenge_empty": (0, message({"message_type": 1, "value": ""}) + servers),
        "type_as_text": (0, message({"message_type": "1", "value": "AAAA"}) + servers),
        "empty_message": (0, be32(0) + servers),
        "not_json": (0, message(b"message_type=1") + servers),
        "length_over_cap": (0, be32(0x00100000) + b"{}"),
        "deep_nesting": (0, message(b"[" * 2000 + b"]" * 2000) + servers),
        "many_challenges": (0, challenge * 20),
    }
    for name, (flags, stream) in seeds.items():
        write("net_relay_agent", name, bytes([flags]) + stream)


if __name__ == "__main__":
    protocol_frames()
    replies()
    relay_server()
    relay_agent()
