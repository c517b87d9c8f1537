#!/usr/bin/env python3
"""A live overlay node that answers every boot request, written from the
datagram layouts alone.

Datagram := 0xE3, u8 type, payload                      (little-endian)
  node          := id (16 bytes), u32 ip (first octet lowest), u16 port, u8 failures
  10 boot        := node
  11 boot nodes  := u16 n, node[n]

Usage: boot_answerer.py PORT [--log PATH (ignored)]
Listens on 127.0.0.1:PORT; prints "LISTENING", then "BOOT <ip>:<port>" for
every boot request and answers it with eight made-up nodes (IDs spread over
the whole space, at 127.0.0.1 ports 9 to 16, where nothing answers) and
itself last. Runs until it is stopped.
"""

import os
import socket
import struct
import sys

MARKER = 0xE3
LOOPBACK = "127.0.0.1"


def node(node_id, port):
    return node_id + struct.pack("<IHB", struct.unpack("<I", socket.inet_aton(LOOPBACK))[0], port, 0)


def main():
    port = int(sys.argv[1])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((LOOPBACK, port))
    own = node(os.urandom(16), port)
    others = [node(bytes([i * 32]) + os.urandom(15), 9 + i) for i in range(8)]
    answer = bytes([MARKER, 11]) + struct.pack("<H", len(others) + 1) + b"".join(others) + own
    print("LISTENING", flush=True)
    while True:
        data, sender = sock.recvfrom(4096)
        if len(data) >= 2 and data[0] == MARKER and data[1] == 10:
            print("BOOT %s:%d" % sender, flush=True)
            sock.sendto(answer, sender)


if __name__ == "__main__":
    sys.exit(main())
