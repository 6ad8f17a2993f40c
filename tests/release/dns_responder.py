#!/usr/bin/env python3
"""A DNS server for tests: answers A queries for the names it is given, over UDP.

    dns_responder.py ADDRESS NAME=IPV4...

Listens on ADDRESS port 53, answers each name given with its IPv4 address, every other
question about those names with no records, and all other names with "no such name".
Prints "ready" once listening; runs until killed.
"""
import socket
import struct
import sys


def question(packet):
    """The query's name (lower case), type and the question's bytes."""
    labels, at = [], 12
    while packet[at]:
        size = packet[at]
        labels.append(packet[at + 1:at + 1 + size].decode("ascii", "replace"))
        at += 1 + size
    end = at + 5
    qtype = struct.unpack("!H", packet[at + 1:at + 3])[0]
    return ".".join(labels).lower(), qtype, packet[12:end]


def answer(packet, names):
    ident, flags = struct.unpack("!HH", packet[:4])
    name, qtype, asked = question(packet)
    records = b""
    count = 0
    rcode = 0 if name in names else 3
    if name in names and qtype == 1:
        # A pointer to the name in the question, type A, class IN, 60 s, 4 bytes.
        records = struct.pack("!HHHIH", 0xC00C, 1, 1, 60, 4) + socket.inet_aton(names[name])
        count = 1
    reply_flags = 0x8000 | (flags & 0x0100) | 0x0080 | rcode
    return struct.pack("!HHHHHH", ident, reply_flags, 1, count, 0, 0) + asked + records


def main():
    address = sys.argv[1]
    names = dict(arg.lower().split("=", 1) for arg in sys.argv[2:])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((address, 53))
    print("ready", flush=True)
    while True:
        packet, peer = sock.recvfrom(4096)
        try:
            sock.sendto(answer(packet, names), peer)
        except (IndexError, struct.error):
            pass  # not a query: no answer


main()
