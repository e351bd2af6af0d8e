#!/usr/bin/env python3
"""Asks the multicast DNS responders on this link for one TXT record (a legacy unicast query,
so the answer comes straight back) and prints its entries in wire order, one per line.

    mdns_txt.py <instance>._korvel._tcp.local
"""
import socket
import struct
import sys


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        raw = label.encode()
        out += bytes([len(raw)]) + raw
    return out + b"\0"


def skip_name(data, pos):
    while True:
        length = data[pos]
        if length == 0:
            return pos + 1
        if length & 0xC0 == 0xC0:
            return pos + 2
        pos += 1 + length


def main():
    name = sys.argv[1]
    query = struct.pack(">HHHHHH", 0x1234, 0, 1, 0, 0, 0) + encode_name(name) + struct.pack(">HH", 16, 1)
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.settimeout(3)
    # The test namespace has no route for multicast: send on the loopback interface.
    sock.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("127.0.0.1"))
    sock.sendto(query, ("224.0.0.251", 5353))
    data, _ = sock.recvfrom(9000)
    _, _, qd, an, _, _ = struct.unpack(">HHHHHH", data[:12])
    pos = 12
    for _ in range(qd):
        pos = skip_name(data, pos) + 4
    for _ in range(an):
        pos = skip_name(data, pos)
        rtype, _, _, rdlength = struct.unpack(">HHIH", data[pos:pos + 10])
        pos += 10
        rdata = data[pos:pos + rdlength]
        pos += rdlength
        if rtype != 16:
            continue
        i = 0
        while i < len(rdata):
            n = rdata[i]
            print(rdata[i + 1:i + 1 + n].decode())
            i += 1 + n
        return 0
    return 1


if __name__ == "__main__":
    sys.exit(main())
