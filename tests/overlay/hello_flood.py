#!/usr/bin/env python3
"""An independent overlay node that floods one running client with hellos
while a second node, at another address, asks it for answers; written from
the datagram layouts alone.

Datagram := 0xE3, u8 type, payload                      (little-endian)
  node      := id (16 bytes), u32 ip (first octet lowest), u16 port, u8 failures
  10 boot    := node                 -> 11 boot nodes := u16 n, node[n]
  12 hello   := node                 -> 13 hello ack
  14 explore := u8 wanted, target (16) -> 15 explore nodes := target (16), u8 n, node[n]
  19 publish := service id (16), desc id (16), u32 count, tag[count] -> 20 publish ack
  tag       := u8 type (2: text), u16 name length, name, u16 text length, text

Usage: hello_flood.py CLIENT_PORT COUNT SECONDS [--sockets N] [--paced MS]
                      [--publish TAGS] [--mixed] [--log PATH (ignored)]
The flood sends COUNT hellos from 127.0.0.2, spread evenly over SECONDS
(0: as fast as it can), from N sockets in turn (default 1), in a process of
its own so that the second node's timing does not wait on it. With
--publish TAGS it sends publishes instead, each under a fresh key with TAGS
text tags of 24 characters: requests that cost the client far more than a
hello, while the index it fills stays within its bounds. With --mixed each
socket is at an address of its own (127.0.0.2 on) and sends in turn a
boot, a hello, an explore for 20 nodes and a one-word search of a random
key; the second node is then at 127.0.0.60.

The second node at 127.0.0.3 starts once a quarter of the flood is sent.
By default it sends a hello, an explore and a boot in turn, each as soon as
the one before was answered; an unanswered request is sent again every
250 ms and its time counts from the first send. Prints one line per
answered request, "PROBE <type> <ms>", "LOST <type>" for one without an
answer after 5 s.
With --paced MS it sends instead, once each and never again, a hello or an
explore (in turn) every MS ms until the flood ends, and prints for each type
"PACED <type> <asked> <answered within 1 s> <answered at all>". Explore
answers are matched by their target; hello acknowledgements carry nothing,
so each is taken as the answer to the oldest hello still unanswered and
younger than 1 s.
Then, in both modes, "FLOOD <sent> <seconds> <answers to the flood>"; exits 0.
"""

import argparse
import multiprocessing
import os
import select
import socket
import struct
import sys
import time

MARKER = 0xE3
CLIENT = "127.0.0.1"
FLOODER = "127.0.0.2"
ASKER = "127.0.0.3"
MIXED_ASKER = "127.0.0.60"
RESEND_S = 0.25
GIVE_UP_S = 5.0
ANSWERED_S = 1.0
DRAIN_EVERY = 200
ANSWERS = {12: 13, 14: 15, 10: 11}


def bound(ip):
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((ip, 0))
    return sock


def record(sock):
    ip, port = sock.getsockname()
    return os.urandom(16) + struct.pack("<IHB", struct.unpack("<I", socket.inet_aton(ip))[0], port, 0)


def drain(socks):
    got = 0
    for sock in socks:
        try:
            while True:
                sock.recv(4096)
                got += 1
        except BlockingIOError:
            pass
    return got


def publish_tail(tags):
    """The publish's desc id and tags; the key goes in front of each one."""
    out = os.urandom(16) + struct.pack("<I", tags)
    for t in range(tags):
        name = b"t%d" % t
        text = os.urandom(12).hex().encode()
        out += struct.pack("<BH", 2, len(name)) + name + struct.pack("<H", len(text)) + text
    return out


def mixed_requests(sock, i):
    """A boot, a hello, an explore for 20 nodes or a one-word search, in
    turn."""
    kind = i % 4
    if kind == 0:
        return bytes([MARKER, 10]) + record(sock)
    if kind == 1:
        return bytes([MARKER, 12]) + record(sock)
    if kind == 2:
        return bytes([MARKER, 14, 20]) + os.urandom(16)
    word = b"mixed"
    return bytes([MARKER, 16]) + os.urandom(16) + bytes([1, 1]) + struct.pack("<H", len(word)) + word + \
        struct.pack("<HH", 0, 100)


def flood(client_port, count, seconds, sockets, shared, tags=0, mixed=False):
    socks = [bound("127.0.0.%d" % (2 + k) if mixed else FLOODER) for k in range(sockets)]
    hellos = []
    for sock in socks:
        sock.setblocking(False)
        hellos.append(bytes([MARKER, 12]) + record(sock))
    if tags > 0:
        tail = publish_tail(tags)
        hellos = None
    answers = 0
    start = time.monotonic()
    for i in range(count):
        due = start + seconds * i / count
        while time.monotonic() < due:
            time.sleep(0.001)
        k = i % sockets
        request = (mixed_requests(socks[k], i // sockets) if mixed else
                   hellos[k] if hellos else bytes([MARKER, 19]) + os.urandom(16) + tail)
        try:
            socks[k].sendto(request, (CLIENT, client_port))
        except BlockingIOError:
            pass
        shared["sent"].value = i + 1
        if i % DRAIN_EVERY == 0:
            # Only the sockets used since the last drain can have answers.
            answers += drain(socks if sockets <= DRAIN_EVERY else [socks[(i - j) % sockets] for j in range(DRAIN_EVERY)])
    finish(shared, start, socks, answers)


def finish(shared, start, socks, answers):
    """Notes the flood's length, then counts the answers that still come
    for a second."""
    shared["seconds"].value = time.monotonic() - start
    end = time.monotonic() + 1.0
    while time.monotonic() < end:
        answers += drain(socks)
        time.sleep(0.01)
    shared["answers"].value = answers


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


def ask_in_turn(client_port, count, shared):
    asker = bound(ASKER)
    own = record(asker)
    requests = [(12, own), (14, struct.pack("<B", 4) + os.urandom(16)), (10, own)]
    turn = 0
    while shared["sent"].value < count:
        kind, payload = requests[turn % len(requests)]
        turn += 1
        took = ask(asker, client_port, kind, payload)
        if took is None:
            print("LOST %d" % kind, flush=True)
        else:
            print("PROBE %d %.1f" % (kind, took), flush=True)


class Paced:
    """The requests of the paced node and what came back for them."""

    def __init__(self):
        self.asked = {12: 0, 14: 0}
        self.within = {12: 0, 14: 0}
        self.answered = {12: 0, 14: 0}
        self.hellos = []  # send times of hellos still unanswered, oldest first
        self.explores = {}  # target -> send time

    def sent(self, kind, at, target=None):
        self.asked[kind] += 1
        if kind == 12:
            self.hellos.append(at)
        else:
            self.explores[target] = at

    def got(self, data, now):
        if len(data) < 2 or data[0] != MARKER:
            return
        if data[1] == 13:
            while self.hellos and now - self.hellos[0] > ANSWERED_S:
                self.hellos.pop(0)
            self.count(12, self.hellos.pop(0) if self.hellos else None, now)
        elif data[1] == 15 and len(data) >= 18:
            self.count(14, self.explores.pop(data[2:18], None), now)

    def count(self, kind, sent_at, now):
        self.answered[kind] += 1
        if sent_at is not None and now - sent_at <= ANSWERED_S:
            self.within[kind] += 1


def ask_paced(client_port, count, every_s, shared, at=ASKER):
    asker = bound(at)
    own = record(asker)
    paced = Paced()
    turn = 0
    due = time.monotonic()
    end_after = None
    while True:
        now = time.monotonic()
        if end_after is None and shared["sent"].value >= count:
            end_after = now + ANSWERED_S + 0.5
        if end_after is not None and now >= end_after:
            break
        if end_after is None and now >= due:
            kind = 12 if turn % 2 == 0 else 14
            turn += 1
            if kind == 12:
                asker.sendto(bytes([MARKER, 12]) + own, (CLIENT, client_port))
                paced.sent(12, now)
            else:
                target = os.urandom(16)
                asker.sendto(bytes([MARKER, 14, 4]) + target, (CLIENT, client_port))
                paced.sent(14, now, target)
            due += every_s
        wait = max(0.0, min(due, end_after or due) - time.monotonic())
        ready, _, _ = select.select([asker], [], [], wait)
        if ready:
            paced.got(asker.recv(4096), time.monotonic())
    for kind in (12, 14):
        print("PACED %d %d %d %d" % (kind, paced.asked[kind], paced.within[kind], paced.answered[kind]), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client_port", type=int)
    parser.add_argument("count", type=int)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--sockets", type=int, default=1)
    parser.add_argument("--paced", type=float, default=0)
    parser.add_argument("--publish", type=int, default=0)
    parser.add_argument("--mixed", action="store_true")
    parser.add_argument("--log")
    args = parser.parse_args()
    context = multiprocessing.get_context("fork")
    shared = {"sent": context.Value("i", 0), "answers": context.Value("i", -1), "seconds": context.Value("d", 0.0)}
    flooder = context.Process(target=flood,
                              args=(args.client_port, args.count, args.seconds, max(1, args.sockets), shared,
                                    args.publish, args.mixed))
    flooder.start()
    while shared["sent"].value < args.count // 4 and flooder.is_alive():
        time.sleep(0.005)
    if args.paced > 0:
        ask_paced(args.client_port, args.count, args.paced / 1000.0, shared, MIXED_ASKER if args.mixed else ASKER)
    else:
        ask_in_turn(args.client_port, args.count, shared)
    flooder.join()
    print("FLOOD %d %.2f %d" % (shared["sent"].value, shared["seconds"].value, shared["answers"].value), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
