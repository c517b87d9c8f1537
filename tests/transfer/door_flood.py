#!/usr/bin/env python3
"""Strangers at a client's peer door, and honest peers trying to get in
between them. Written from the peer protocol's layouts (peer_protocol.py
beside this file).

  door_flood.py --port P [--hold N] [--sources A] [--hello | --byte] [--tries T]
                [--every S] [--deadline D] [--delay W]
  door_flood.py --port P --unread N [--sources A] [--bytes B]

Silent flood (the first form): holds N connections open to 127.0.0.1:P, from
A loopback addresses taken in turn (127.1.0.2 on; default 0: all from
127.0.0.1, the honest peers' address), that never send a byte (with --hello:
that send a stamped hello, each of a user of its own, and then nothing but
read what comes; with --byte: that send the first byte of a hello, its
marker, and then nothing), and opens a new one at once whenever the client
closes one
(refused or dropped). Once the client answered every connect of the N
(within 30 s; "FLOOD up=<0|1> after <ms>"), and two seconds of it after
that, T honest peers (default 10)
try, one every S seconds (default 6): each connects, waits W seconds
(default 0), sends a stamped hello of a user of its own and waits at most D
seconds (default 5) from its connect for the hello answer, whose opcode and
stamp it checks. Prints a line per try, "TRY <i> ANSWERED <ms>" or "TRY <i>
MISSED <why> after <ms>", and at the end "answered=<k> tries=<T> reopened=<n>
slowest=<ms>" (the flood's connections the client closed meanwhile, and the
slowest answer taken).

Unread flood (the second form): opens N connections (from A addresses, as
above) and sends on each small frames (an opcode no peer uses and one byte)
while the client's side takes them in (what was sent has left this side
within 100 ms), up to B bytes (default 64 KiB, below what a receive buffer
takes, so that the end of the stream is not held back behind a closed
window); then closes them all and prints "CLOSED <n> sent=<bytes>". The
client has those frames to read after their sender has gone.
"""

import argparse
import fcntl
import os
import selectors
import socket
import struct
import sys
import termios
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_protocol import HELLO, HELLO_ANSWER, Reader, frame, read_user, signed16, stamp, tag_name, \
    user_record  # noqa: E402

LOCALHOST = 0x0100007F  # 127.0.0.1 as the ID word


def flood_source(k, sources):
    """The address the flood's k-th connection comes from."""
    if not sources:
        return "127.0.0.1"
    i = k % sources
    return "127.1.%d.%d" % (i // 250, i % 250 + 2)


def id_word(address):
    return struct.unpack("<I", socket.inet_aton(address))[0]
JUNK = frame(bytes([0xEE, 0]))
# The longest the honest tries wait for the flood's connects to be answered.
FLOOD_UP_LIMIT_S = 30


def hello_payload(hash_byte, port, user_hash=None, ident=LOCALHOST):
    user_hash = user_hash or bytes([hash_byte]) * 16
    user = user_record(user_hash, ident, port, [tag_name(b"honest%d" % hash_byte)])
    body = bytearray(bytes([HELLO, 0x10]) + user + struct.pack("<IH", 0, 0) + b"\0\0\0\0")
    stamp(body, signed16(port))
    return bytes(body)


def exact(sock, n, deadline):
    out = b""
    while len(out) < n:
        left = deadline - time.monotonic()
        if left <= 0:
            raise TimeoutError("no answer in time")
        sock.settimeout(left)
        chunk = sock.recv(n - len(out))
        if not chunk:
            raise ConnectionError("closed by the client")
        out += chunk
    return out


def honest_try(port, i, deadline_s, delay_s):
    """A hello sent delay_s after the connect and its checked answer within
    the deadline; the answer's ms from the connect."""
    start = time.monotonic()
    deadline = start + deadline_s
    with socket.create_connection(("127.0.0.1", port), timeout=deadline_s) as sock:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        time.sleep(delay_s)
        sock.sendall(frame(hello_payload(0x40 + i, 20000 + i)))
        head = exact(sock, 5, deadline)
        if head[0] != 0xE3:
            raise ValueError("marker %02x" % head[0])
        payload = exact(sock, struct.unpack("<I", head[1:])[0], deadline)
    if payload[0] != HELLO_ANSWER:
        raise ValueError("opcode %d instead of the hello answer" % payload[0])
    r = Reader(payload)
    r.u8()
    _, _, their_port, _ = read_user(r)
    if not stamp(bytearray(payload), signed16(their_port)):
        raise ValueError("answer stamp")
    return (time.monotonic() - start) * 1000


class SilentFlood:
    """N connections that say nothing (or only hello), each opened again
    once it is closed."""

    def __init__(self, port, hold, hello, sources, byte=False):
        self.port, self.reopened, self.stop, self.hello, self.made = port, 0, False, hello, 0
        self.byte = byte
        self.sources = sources
        # Connects answered (taken or refused), the first hold ones counted.
        self.answered, self.hold = 0, hold
        self.selector = selectors.DefaultSelector()
        for _ in range(hold):
            self.open()

    def open(self):
        source = flood_source(self.made, self.sources)
        s = socket.socket()
        s.bind((source, 0))
        s.setblocking(False)
        s.connect_ex(("127.0.0.1", self.port))
        self.made += 1
        # Each a user of its own: another hash and port (a high ID and a
        # port already listed would be the same user).
        hello = (self.hello or self.byte) and frame(hello_payload(0xF0, 30000 + self.made % 30000,
                                                                  struct.pack("<I", self.made) * 4, id_word(source)))
        if self.byte:
            hello = hello[:1]
        # Watched for its connect's answer first: then it says what it says.
        self.selector.register(s, selectors.EVENT_WRITE, (hello or b"", self.made <= self.hold))

    def connect_answered(self, key):
        said, counted = key.data
        try:
            if said:
                key.fileobj.sendall(said)
        except OSError:
            pass
        self.answered += counted
        self.selector.modify(key.fileobj, selectors.EVENT_READ, None)

    def up(self):
        """Whether every connection first opened had its connect answered."""
        return self.answered >= self.hold

    def run(self):
        while not self.stop:
            for key, _ in self.selector.select(0.1):
                s = key.fileobj
                if key.data:
                    self.connect_answered(key)
                    continue
                try:
                    if s.recv(4096):
                        continue
                except BlockingIOError:
                    continue
                except OSError:
                    pass
                self.selector.unregister(s)
                s.close()
                self.reopened += 1
                self.open()


def silent(args):
    flood = SilentFlood(args.port, args.hold, args.hello, args.sources, args.byte)
    worker = threading.Thread(target=flood.run, daemon=True)
    began = time.monotonic()
    worker.start()
    # The flood at the door before the first try, however slowly a busy
    # machine lets it open: two seconds of it once every connect is answered.
    while not flood.up() and time.monotonic() - began < FLOOD_UP_LIMIT_S:
        time.sleep(0.05)
    print("FLOOD up=%d after %.0f ms" % (flood.up(), (time.monotonic() - began) * 1000), flush=True)
    time.sleep(2)
    answered, slowest = 0, 0.0
    for i in range(args.tries):
        began = time.monotonic()
        try:
            ms = honest_try(args.port, i, args.deadline, args.delay)
            answered += 1
            slowest = max(slowest, ms)
            print("TRY %d ANSWERED %.0f" % (i, ms), flush=True)
        except (OSError, ValueError) as e:
            print("TRY %d MISSED %s after %.0f ms" % (i, e or type(e).__name__, (time.monotonic() - began) * 1000),
                  flush=True)
        time.sleep(max(0.0, args.every - (time.monotonic() - began)))
    flood.stop = True
    worker.join()
    print("answered=%d tries=%d reopened=%d slowest=%.0f" % (answered, args.tries, flood.reopened, slowest),
          flush=True)


def unsent(s):
    return struct.unpack("i", fcntl.ioctl(s.fileno(), termios.TIOCOUTQ, b"\0\0\0\0"))[0]


def left_this_side(s):
    deadline = time.monotonic() + 0.1
    while unsent(s) != 0:
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.005)
    return True


def unread(args):
    socks, sent = [], 0
    for k in range(args.unread):
        socks.append(socket.create_connection(("127.0.0.1", args.port), timeout=10,
                                              source_address=(flood_source(k, args.sources), 0)))
    batch = JUNK * 1024
    for s in socks:
        mine = 0
        while mine < args.bytes and left_this_side(s):
            s.sendall(batch)
            mine += len(batch)
        sent += mine
    for s in socks:
        s.close()
    print("CLOSED %d sent=%d" % (len(socks), sent), flush=True)


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--hold", type=int, default=30)
    ap.add_argument("--sources", type=int, default=0)
    ap.add_argument("--tries", type=int, default=10)
    ap.add_argument("--every", type=float, default=6.0)
    ap.add_argument("--deadline", type=float, default=5.0)
    ap.add_argument("--delay", type=float, default=0.0)
    ap.add_argument("--hello", action="store_true")
    ap.add_argument("--byte", action="store_true")
    ap.add_argument("--unread", type=int, default=0)
    ap.add_argument("--bytes", type=int, default=64 << 10)
    args = ap.parse_args(argv)
    if args.unread:
        unread(args)
    else:
        silent(args)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
