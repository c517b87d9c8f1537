#!/usr/bin/env python3
"""An independent overlay node that floods one running client with hellos
from one socket while a second node, at another address, asks it for a
hello, an explore and a boot again and again; written from the datagram
layouts alone.

Datagram := 0xE3, u8 type, payload                      (little-endian)
  node      := id (16 bytes), u32 ip (first octet lowest), u16 port, u8 failures
  10 boot    := node                 -> 11 boot nodes := u16 n, node[n]
  12 hello   := node                 -> 13 hello ack
  14 explore := u8 wanted, target (16) -> 15 explore nodes

Usage: hello_flood.py CLIENT_PORT COUNT SECONDS [--log PATH (ignored)]
The flood sends COUNT hellos from 127.0.0.2, spread evenly over SECONDS.
From its first quarter on, the second node at 127.0.0.3 sends a hello, an
explore and a boot in turn, each as soon as the one before was answered;
an unanswered request is sent again every 250 ms and its time counts from
the first send. Prints one line per answered request, "PROBE <type> <ms>",
"LOST <type>" for one without an answer after 5 s, then
"FLOOD <sent> <seconds> <answers to the flood>"; exits 0.
"""

import os
import socket
import struct
import sys
import threading
import time

MARKER = 0xE3
CLIENT = "127.0.0.1"
FLOODER = "127.0.0.2"
ASKER = "127.0.0.3"
RESEND_S = 0.25
GIVE_UP_S = 5.0
ANSWERS = {12: 13, 14: 15, 10: 11}


def bound(ip):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((ip, 0))
    return sock


def record(sock):
    ip, port = sock.getsockname()
    return os.urandom(16) + struct.pack("<IHB", struct.unpack("<I", socket.inet_aton(ip))[0], port, 0)


def flood(client_port, count, seconds, state):
    sock = bound(FLOODER)
    sock.setblocking(False)
    hello = bytes([MARKER, 12]) + record(sock)
    start = time.monotonic()
    for i in range(count):
        due = start + seconds * i / count
        while time.monotonic() < due:
            time.sleep(0.001)
        sock.sendto(hello, (CLIENT, client_port))
        state["sent"] = i + 1
        try:
            while True:
                sock.recv(4096)
                state["answers"] += 1
        except BlockingIOError:
            pass
    state["seconds"] = time.monotonic() - start
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        try:
            sock.recv(4096)
            state["answers"] += 1
        except BlockingIOError:
            time.sleep(0.01)
    state["done"] = True


def ask(sock, client_port, kind, payload):
    first = time.monotonic()
    while time.monotonic() - first < GIVE_UP_S:
        sock.sendto(bytes([MARKER, kind]) + payload, (CLIENT, client_port))
        sent = time.monotonic()
        while time.monotonic() - sent < RESEND_S:
            sock.settimeout(max(0.001, RESEND_S - (time.monotonic() - sent)))
            try:
                data = sock.recv(4096)
            except socket.timeout:
                break
            if len(data) >= 2 and data[0] == MARKER and data[1] == ANSWERS[kind]:
                return (time.monotonic() - first) * 1000.0
    return None


def main():
    client_port, count, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
    state = {"sent": 0, "answers": 0, "seconds": 0.0, "done": False}
    flooder = threading.Thread(target=flood, args=(client_port, count, seconds, state))
    flooder.start()
    asker = bound(ASKER)
    own = record(asker)
    requests = [(12, own), (14, struct.pack("<B", 4) + os.urandom(16)), (10, own)]
    while state["sent"] < count // 4:
        time.sleep(0.005)
    turn = 0
    while state["sent"] < count:
        kind, payload = requests[turn % len(requests)]
        turn += 1
        took = ask(asker, client_port, kind, payload)
        if took is None:
            print("LOST %d" % kind, flush=True)
        else:
            print("PROBE %d %.1f" % (kind, took), flush=True)
    flooder.join()
    print("FLOOD %d %.2f %d" % (state["sent"], state["seconds"], state["answers"]), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
