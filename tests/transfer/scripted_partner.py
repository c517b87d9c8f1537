#!/usr/bin/env python3
"""A scripted horde partner written from the peer protocol's byte layouts alone.

Usage: scripted_partner.py FILE --door PORT [options]

It connects to a downloading client's door on 127.0.0.1 as --users distinct
users (each its own user hash and claimed port, nothing listening there), says
hello with the integer tag "pr" 1 and at once asks for partnership
(ICLT_PARTNER_REQUEST with the file hash). It holds the crumbs of --hold of
FILE: it answers the file-name, file and crumb-set requests, and serves every
range request with data frames (a range outside the file or outside the held
crumbs is logged "OUTSIDE <start> <end>" and not served). It logs every
ICLT_CRUMB_DONE and, on a connection whose partnership was accepted, asks the
announcer for each announced crumb (whole, one after the other); each data
frame that comes back is compared with FILE ("BAD <start> <end>" when it
differs), and "GOT <crumb>" follows once all of a crumb came right. It prints
"READY <file hash>" once hashed and "DONE <users kept>" when every user has had its answer.

Every frame is a line of the log (--log): "<ms> <conn> <dir> <op> <fields>",
dir IN or OUT:
  IN 102 / IN 103          the answer to the partner request
  IN 71 <s0> <s1> <s2> <e0> <e1> <e2>    a range request of the client
  IN 106 <crumb>           a crumb notice
  IN 85                    a slot opened (a partner needs none)
  OUT 71 <start> <end>     its own range request

Options:
  --go PATH     wait until PATH exists before connecting (the client
                downloads the file by then)
  --ask PATH    ask for no announced crumb until PATH exists (the notices
                are logged and kept meanwhile)
  --users N     users to connect as (default 1)
  --hold A-B    held crumbs, first to last (default: all)
  --log PATH    the frame log
  --hostile     each connection also sends ICLT_CRUMB_DONE with the crumb
                count, 0xFFFFFFFF and 200 repeats of one crumb, unasked
                ICLT_YES_PARTNER and ICLT_NO_PARTNER, and a file status of a
                wrong size (3 bits for the first user, then 2, 8, 10, 20,
                65535 and round again); users after the first leave right
                after their answer (reconnecting under new claimed ports)
"""
import argparse
import os
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_protocol import (  # noqa: E402  the layouts every scripted peer shares
    CRUMB_SIZE, CRUMBSET_ANSWER, CRUMBSET_REQUEST, FILE_NAME_REQUEST, FILE_REQUEST, FILE_STATUS, HELLO,
    HELLO_ANSWER, Log, NO_PARTNER, PARTNER_REQUEST, PING, PONG, bits_map, hash_file, signed16, stamp, tag_int,
    tag_name, user_record)

SENDING_PART, REQUEST_PARTS, SLOT_OPEN, YES_PARTNER, CRUMB_DONE = 70, 71, 85, 103, 106
FILE_NAME_ANSWER = 89
LOCALHOST = 0x0100007F  # 127.0.0.1, first octet in the lowest byte
FIRST_PORT = 30000      # claimed ports: nothing listens there
WRONG_MAP_SIZES = (3, 2, 8, 10, 20, 65535)  # neither 0, nor parts, nor crumbs of a nine-crumb file


class Partner:
    def __init__(self, args):
        self.args = args
        with open(args.file, "rb") as f:
            self.data = f.read()
        self.name = os.path.basename(args.file).encode()
        self.hash, self.part_hashes, self.crumb_hashes = hash_file(args.file)
        count = len(self.crumb_hashes)
        first, last = (0, count - 1) if args.hold is None else (int(x) for x in args.hold.split("-"))
        self.held = [first <= c <= last for c in range(count)]
        self.log = Log(args.log)
        self.connections = []
        self.may_ask = threading.Event()
        if not args.ask:
            self.may_ask.set()

    def open_gate(self):
        """Once the --ask file exists, every connection asks for its crumbs."""
        while not os.path.exists(self.args.ask):
            time.sleep(0.05)
        self.may_ask.set()
        for conn in list(self.connections):
            conn.ask_next()


class Connection:
    def __init__(self, partner, number):
        self.p, self.number = partner, number
        self.sock = socket.create_connection(("127.0.0.1", partner.args.door), timeout=30)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.settimeout(None)  # a partner may hear nothing for a while
        self.port = FIRST_PORT + number
        self.user_hash = os.urandom(16)
        self.lock = threading.Lock()
        self.answer = None
        self.answered = threading.Event()
        self.asked, self.wanted, self.missing = set(), [], 0
        self.asking = threading.RLock()  # the reader and the --ask gate both ask
        self.pending = False

    def log(self, text):
        self.p.log.line(self.number, text)

    def send(self, payload, note=""):
        with self.lock:
            self.sock.sendall(bytes([0xE3]) + struct.pack("<I", len(payload)) + payload)
        self.log("OUT %d%s" % (payload[0], note))

    def exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                raise EOFError
            out += chunk
        return out

    def frame(self):
        marker, length = struct.unpack("<BI", self.exact(5))
        if marker != 0xE3 or length == 0 or length > 1 << 24:
            raise EOFError
        return self.exact(length)

    def hello(self):
        tags = [tag_name(("partner%d" % self.number).encode()), tag_int(b"pr", 1)]
        body = bytearray(bytes([HELLO, 0x10]) + user_record(self.user_hash, LOCALHOST, self.port, tags))
        body += struct.pack("<IH", 0, 0) + bytes(4)
        stamp(body, signed16(self.port))
        self.send(bytes(body))

    def run(self):
        try:
            while True:
                self.handle(self.frame())
        except (EOFError, OSError):
            self.log("CLOSED")
            self.answered.set()

    def handle(self, payload):
        op, p = payload[0], self.p
        if op == REQUEST_PARTS and len(payload) == 41:
            ranges = struct.unpack("<6I", payload[17:41])
            self.log("IN 71 " + " ".join(str(v) for v in ranges))
            for start, end in zip(ranges[:3], ranges[3:]):
                if end != 0:
                    self.serve(start, end)
            return
        if op == SENDING_PART and len(payload) >= 25:
            start, end = struct.unpack("<II", payload[17:25])
            good = end <= len(p.data) and payload[25:] == p.data[start:end]
            if not good:
                self.log("BAD %d %d" % (start, end))
            self.received(start, end, good)
            return
        if op == CRUMB_DONE and len(payload) == 21:
            crumb = struct.unpack("<I", payload[17:21])[0]
            self.log("IN 106 %d" % crumb)
            if self.answer == YES_PARTNER and crumb < len(p.crumb_hashes) and crumb not in self.asked:
                with self.asking:
                    self.asked.add(crumb)
                    self.wanted.append(crumb)
                self.ask_next()
            return
        self.log("IN %d" % op)
        if op in (YES_PARTNER, NO_PARTNER) and self.answer is None:
            self.answer = op
            self.answered.set()
        elif op == PING:
            self.send(bytes([PONG]))
        elif op == FILE_NAME_REQUEST:
            self.send(bytes([FILE_NAME_ANSWER]) + p.hash + struct.pack("<H", len(p.name)) + p.name)
        elif op == FILE_REQUEST:
            self.send(bytes([FILE_STATUS]) + p.hash + bits_map(p.held))
        elif op == CRUMBSET_REQUEST:
            answer = bytes([CRUMBSET_ANSWER]) + p.hash
            if len(p.part_hashes) >= 2:
                answer += b"\x01" + b"".join(p.part_hashes)
            if len(p.crumb_hashes) >= 2:
                answer += b"\x01" + b"".join(p.crumb_hashes)
            self.send(answer)

    def ask_next(self):
        """Asks the announcer for the oldest announced crumb not yet back,
        unless a request is out or the --ask gate is still shut."""
        with self.asking:
            if not self.wanted or self.pending or not self.p.may_ask.is_set():
                return
            self.pending = True
            start = self.wanted[0] * CRUMB_SIZE
            end = min(start + CRUMB_SIZE, len(self.p.data))
            self.missing = end - start
            self.send(bytes([REQUEST_PARTS]) + self.p.hash + struct.pack("<6I", start, 0, 0, end, 0, 0),
                      " %d %d" % (start, end))

    def received(self, start, end, good):
        """Counts the bytes of the crumb asked for; "GOT <crumb>" once all came right."""
        with self.asking:
            if not self.wanted or not good:
                return
            first = self.wanted[0] * CRUMB_SIZE
            if first <= start and end <= first + CRUMB_SIZE:
                self.missing -= end - start
                if self.missing <= 0:
                    self.log("GOT %d" % self.wanted.pop(0))
                    self.pending = False
        self.ask_next()

    def serve(self, start, end):
        p = self.p
        first, last = start // CRUMB_SIZE, (end - 1) // CRUMB_SIZE
        if start >= end or end > len(p.data) or not all(p.held[first:last + 1]):
            self.log("OUTSIDE %d %d" % (start, end))
            return
        self.send(bytes([SENDING_PART]) + p.hash + struct.pack("<II", start, end) + p.data[start:end],
                  " %d %d" % (start, end))

    def hostile(self):
        p = self.p
        count = len(p.crumb_hashes)
        for crumb in [count, 0xFFFFFFFF] + [0] * 200:
            self.send(bytes([CRUMB_DONE]) + p.hash + struct.pack("<I", crumb), " %d" % crumb)
        self.send(bytes([YES_PARTNER]) + p.hash)
        self.send(bytes([NO_PARTNER]) + p.hash)
        bits = WRONG_MAP_SIZES[(self.number - 1) % len(WRONG_MAP_SIZES)]
        self.send(bytes([FILE_STATUS]) + p.hash + bits_map([True] * bits), " %d" % bits)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("file")
    parser.add_argument("--door", type=int, required=True)
    parser.add_argument("--users", type=int, default=1)
    parser.add_argument("--hold")
    parser.add_argument("--log")
    parser.add_argument("--hostile", action="store_true")
    parser.add_argument("--go")
    parser.add_argument("--ask")
    args = parser.parse_args()
    partner = Partner(args)
    print("READY " + partner.hash.hex(), flush=True)
    while args.go and not os.path.exists(args.go):
        time.sleep(0.05)
    if args.ask:
        threading.Thread(target=partner.open_gate, daemon=True).start()
    kept = []
    for number in range(1, args.users + 1):
        try:
            conn = Connection(partner, number)
        except OSError:
            partner.log.line(number, "REFUSED")
            continue
        partner.connections.append(conn)
        threading.Thread(target=conn.run, daemon=True).start()
        try:
            conn.hello()
            conn.send(bytes([PARTNER_REQUEST]) + partner.hash)
            conn.answered.wait(30)
            if args.hostile:
                conn.hostile()
                if number > 1:
                    conn.sock.close()
                    continue
        except OSError:
            conn.log("DROPPED")
            continue
        kept.append(conn)
    print("DONE %d" % len(kept), flush=True)
    while True:
        time.sleep(1)


if __name__ == "__main__":
    main()
