#!/usr/bin/env python3
"""An independent overlay node, written from the datagram layouts alone, that
sends one running client a known number of requests of each kind.

Datagram := 0xE3, u8 type, payload                      (little-endian)
  node        := id (16 bytes), u32 ip (first octet lowest), u16 port, u8 failures
  12 hello    := node                    -> 13 hello ack
  14 explore  := u8 wanted, target (16)  -> 15 explore nodes
  16 search   := hash (16), u8 0, u16 start, u16 max -> 17 results, 18 end
  19 publish  := service id (16), desc id (16), u32 tags (0) -> 20 ack

Usage: request_driver.py CLIENT_PORT HELLOS SEARCHES PUBLISHES EXPLORES
Sends the publishes, searches and explores, then the hellos one by one, each
hello waiting for its acknowledgement: the client handles its datagrams in
the order they come, so the last acknowledgement follows every request.
Prints "SENT <hellos> <searches> <publishes> <explores>" and exits 0, or
exits 1 when a hello goes unanswered.
"""

import os
import socket
import struct
import sys

MARKER = 0xE3
LOOPBACK = "127.0.0.1"
PATIENCE_S = 30.0


def main():
    client_port = int(sys.argv[1])
    hellos, searches, publishes, explores = (int(a) for a in sys.argv[2:6])
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((LOOPBACK, 0))
    sock.settimeout(PATIENCE_S)
    own_id = os.urandom(16)
    ip = struct.unpack("<I", socket.inet_aton(LOOPBACK))[0]
    record = own_id + struct.pack("<IHB", ip, sock.getsockname()[1], 0)

    def send(kind, payload):
        sock.sendto(bytes([MARKER, kind]) + payload, (LOOPBACK, client_port))

    for _ in range(publishes):
        send(19, os.urandom(16) + os.urandom(16) + struct.pack("<I", 0))
    for _ in range(searches):
        send(16, os.urandom(16) + struct.pack("<BHH", 0, 0, 100))
    for _ in range(explores):
        send(14, struct.pack("<B", 4) + os.urandom(16))
    for _ in range(hellos):
        send(12, record)
        while True:
            try:
                data, _ = sock.recvfrom(2048)
            except socket.timeout:
                print("FAIL hello unanswered", flush=True)
                return 1
            if len(data) >= 2 and data[0] == MARKER and data[1] == 13:
                break
    print("SENT %d %d %d %d" % (hellos, searches, publishes, explores), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
