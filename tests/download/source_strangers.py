#!/usr/bin/env python3
"""Strangers that name themselves sources of a client's downloads, from the
byte layouts (peer_protocol.py in tests/transfer).

Usage: source_strangers.py [--flood OPCODE SECONDS [--random-ranks] | --stay [--asked] | --idle]
                           [--sources A] [--high] PORT FIRST COUNT HASHES

Each of COUNT users (numbers FIRST, FIRST + 1, ...; user hash from the
number, a low ID of number + 1 with no buddy, so that nothing can reach
it) connects to the door on 127.0.0.1:PORT, says hello, waits for the hello
answer, sends "new source" (91) for every file hash listed in the file
HASHES (32 hex digits a line) and one queue rank (92), then a ping (98), and
waits for the pong, so that the client has taken every frame before it.

Without --flood each user then closes its connection at once. With --flood
the users stay and, for SECONDS, write frames of OPCODE (92 with a rank, or
85, which has no payload) as fast as their sockets take them, reading and
dropping whatever comes; then they close, leaving whatever the client has not
read in its socket buffers. With --random-ranks each 92 tells another rank
(so that none is a repeat the client may pass over).

With --stay the users send no queue rank and stay connected after the pong,
reading and answering nothing until they are stopped. With --idle they name
nothing: each says hello, then pings every 30 s and drops what comes; one
whose connection the client closes connects and says hello again at once.

With --asked the staying users read what comes and print "ASKED <user>
<ms>" at the first file request (79) each one reads, ms after its pong.

--sources A: the users connect from A loopback addresses in turn (127.1.0.2,
127.1.0.3, ...), else all from 127.0.0.1.

--high: the hello gives the address the user connects from as a high ID
(its port 20000 + number % 1000), so that once the user has left the client
dials it: each such source costs a real connect, which nothing answers.

It prints "SOURCES <users> <new-source frames>" once every user's pong
came (--idle: once every hello was answered), "FLOODED <frames written>"
after a flood, or "FAIL <why>" (exit 1).

Frames: 0xE3, u32 payload length (counting the opcode), payload; all
integers little-endian.
"""
import os
import random
import selectors
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "transfer"))
from peer_protocol import (FILE_REQUEST, HELLO, HELLO_ANSWER, PING, PONG, fail, frame, read_frame,  # noqa: E402
                           script_args, signed16, stamp, tag_name, user_record)

NEW_SOURCE, QUEUE_RANK, SLOT_OPEN = 91, 92, 85


def hello(i, ident):
    port = 20000 + i % 1000
    user_hash = struct.pack("<I", i) + bytes([0x5C]) * 12
    name = b"stranger%04d" % i
    body = bytearray(bytes([HELLO, 0x10]) + user_record(user_hash, ident, port, [tag_name(name)]) +
                     struct.pack("<IH", 0, 0) + b"\0\0\0\0")
    stamp(body, signed16(port))
    return frame(bytes(body))


def wait_for(sock, opcode, what):
    while True:
        payload = read_frame(sock)
        if payload is None:
            fail("connection closed before the %s" % what)
        if payload and payload[0] == opcode:
            return


def source_address(i, sources):
    if not sources:
        return "127.0.0.1"
    k = i % sources
    return "127.1.%d.%d" % (k // 250, k % 250 + 2)


def ident_of(i, sources, high):
    """A low ID of i + 1 with no buddy, or with high the connecting address (first octet lowest)."""
    if not high:
        return i + 1
    return struct.unpack("<I", socket.inet_aton(source_address(i, sources)))[0]


def say_hello(i, port, sources, again=False, high=False):
    """A connection whose hello was answered; None when again and it was not."""
    try:
        sock = socket.create_connection(("127.0.0.1", port), timeout=10 if again else 60,
                                        source_address=(source_address(i, sources), 0))
        sock.sendall(hello(i, ident_of(i, sources, high)))
        while True:
            payload = read_frame(sock)
            if payload is None:
                raise OSError("closed before the hello answer")
            if payload[:1] == bytes([HELLO_ANSWER]):
                return sock
    except OSError as e:
        if not again:
            fail("connection %d: %s" % (i, e))
        return None


def name_sources(i, port, hashes, sources=0, rank=True, high=False):
    sock = say_hello(i, port, sources, high=high)
    named = b"".join(frame(bytes([NEW_SOURCE]) + h) for h in hashes)
    if rank:
        named += frame(bytes([QUEUE_RANK]) + struct.pack("<I", 1 + i))
    sock.sendall(named + frame(bytes([PING])))
    wait_for(sock, PONG, "pong")
    return sock


def report_asks(socks, since):
    """socks: number -> socket. Prints ASKED for each user's first file
    request, reading and dropping the rest; until stopped."""
    selector = selectors.DefaultSelector()
    buffers = {}
    for i, sock in socks.items():
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, i)
        buffers[i] = b""
    while True:
        for key, _ in selector.select(timeout=1.0):
            i = key.data
            try:
                got = key.fileobj.recv(1 << 16)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                got = b""
            if not got:
                selector.unregister(key.fileobj)
                continue
            buffers[i] += got
            while len(buffers[i]) >= 5:
                length = struct.unpack("<I", buffers[i][1:5])[0]
                if len(buffers[i]) < 5 + length:
                    break
                payload, buffers[i] = buffers[i][5:5 + length], buffers[i][5 + length:]
                if payload[:1] == bytes([FILE_REQUEST]) and i in since:
                    print("ASKED %d %d" % (i, (time.monotonic() - since.pop(i)) * 1000), flush=True)


def stay_idle(users, port, sources):
    """users: number -> socket. Pings every 30 s, drops what comes, says
    hello again over a new connection when one closes; until stopped."""
    selector = selectors.DefaultSelector()
    for i, sock in users.items():
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ, i)
    next_ping = time.monotonic() + 30
    closed = []
    while True:
        for key, _ in selector.select(timeout=1.0):
            try:
                if key.fileobj.recv(1 << 16):
                    continue
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                pass
            selector.unregister(key.fileobj)
            key.fileobj.close()
            closed.append(key.data)
        for i in closed[:]:
            sock = say_hello(i, port, sources, again=True)
            if sock:
                closed.remove(i)
                sock.setblocking(False)
                selector.register(sock, selectors.EVENT_READ, i)
        if time.monotonic() >= next_ping:
            next_ping += 30
            for key in list(selector.get_map().values()):
                try:
                    key.fileobj.send(frame(bytes([PING])))
                except OSError:
                    pass


def flood(socks, opcode, seconds, random_ranks):
    def framed(rank):
        return frame(bytes([opcode]) + (struct.pack("<I", rank) if opcode == QUEUE_RANK else b""))
    size = len(framed(3))
    chunk = b"".join(framed(random.randrange(1, 5000) if random_ranks else 3) for _ in range(65536 // size))
    selector = selectors.DefaultSelector()
    pending = {}
    for sock in socks:
        sock.setblocking(False)
        selector.register(sock, selectors.EVENT_READ | selectors.EVENT_WRITE)
        pending[sock] = b""
    written = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and pending:
        for key, events in selector.select(timeout=0.1):
            sock = key.fileobj
            try:
                if events & selectors.EVENT_READ and sock.recv(1 << 16) == b"":
                    raise OSError("closed")
                if events & selectors.EVENT_WRITE:
                    if not pending[sock]:
                        pending[sock] = chunk
                    sent = sock.send(pending[sock])
                    written += sent
                    pending[sock] = pending[sock][sent:]
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                selector.unregister(sock)
                del pending[sock]
    return written // size


def main():
    args = script_args()  # the harness's frame log: none written
    flooding, mode, sources, random_ranks, high, asked = None, None, 0, False, False, False
    while args[:1] and args[0].startswith("--"):
        if args[0] == "--random-ranks":
            random_ranks = True
            args = args[1:]
        elif args[0] == "--high":
            high = True
            args = args[1:]
        elif args[0] == "--asked":
            asked = True
            args = args[1:]
        elif args[0] == "--flood":
            flooding = (int(args[1]), float(args[2]))
            args = args[3:]
        elif args[0] == "--sources":
            sources = int(args[1])
            args = args[2:]
        else:
            mode = args[0]
            args = args[1:]
    if len(args) != 4 or mode not in (None, "--stay", "--idle") or (asked and mode != "--stay"):
        fail("usage: source_strangers.py [--flood OPCODE SECONDS [--random-ranks] | --stay [--asked] | --idle] "
             "[--sources A] [--high] PORT FIRST COUNT HASHES")
    port, first, count = int(args[0]), int(args[1]), int(args[2])
    with open(args[3]) as listed:
        hashes = [bytes.fromhex(line.strip()) for line in listed if line.strip()]
    if mode == "--idle":
        users = {i: say_hello(i, port, sources, high=high) for i in range(first, first + count)}
        print("SOURCES %d 0" % count, flush=True)
        stay_idle(users, port, sources)
    socks, ponged = {}, {}
    for i in range(first, first + count):
        sock = name_sources(i, port, hashes, sources, rank=mode is None, high=high)
        ponged[i] = time.monotonic()
        if flooding or mode:
            socks[i] = sock
        else:
            sock.close()
    print("SOURCES %d %d" % (count, count * len(hashes)), flush=True)
    if mode == "--stay":
        if asked:
            report_asks(socks, ponged)
        while True:
            time.sleep(60)
    if flooding:
        written = flood(list(socks.values()), flooding[0], flooding[1], random_ranks)
        for sock in socks.values():
            sock.close()
        print("FLOODED %d" % written, flush=True)


if __name__ == "__main__":
    main()
