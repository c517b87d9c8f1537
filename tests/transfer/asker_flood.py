#!/usr/bin/env python3
"""Hostile peers that ask a client for its shared directories and files
again and again, from the byte layouts (peer_protocol.py beside this file).

Usage: asker_flood.py [--parts HASH END | --files LIST END | --dir NAME] [--deaf] [--sources A]
                      [--rcvbuf B] [--reopen] PORT CONNECTIONS SECONDS

Each of CONNECTIONS users (user hash from its number, a name of 100
characters, claimed port 20000 + i where nothing listens) connects to the
door on 127.0.0.1:PORT, says hello and then, for SECONDS, keeps asking for
the shared directories (93) and for the files of a directory (94, a name of
200 characters that changes with every request), as fast as the client
takes the requests, reading and dropping every answer so that it is never
behind.

With --parts each user instead asks once for an upload slot for HASH (84,
32 hex digits) and then keeps repeating one range request (71) for its
bytes 0 to END. With --files each user goes through the hashes listed in
the file LIST (32 hex digits a line) in turn, one range request for bytes 0
to END of each, starting over after the last (a slot is asked for the
first). With --dir every request for the files of a directory names NAME
(a shared directory as the list of directories shows it), so each is
answered with its whole file list. With --deaf the users read nothing at all, so whatever the
client answers waits in its queues; deaf users are numbered from 500, so a
deaf flood and a reading one side by side are different users (a second
connection of one user waits until the first goes). With --sources the
connections come from A loopback addresses in turn (127.2.0.2 on; default:
all from 127.0.0.1); with --rcvbuf each asks for a receive buffer of B bytes
before it connects; with --reopen a connection the client closed is opened
again at once, as the same user. At the end it prints

  ASKED <requests sent> ANSWERS <frames read> OPEN <connections still open> REOPENED <n>

or "FAIL <why>" (then it exits 1).

Frames: 0xE3, u32 payload length (counting the opcode), payload; all
integers little-endian.
"""
import os
import selectors
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_protocol import HELLO, fail, frame, script_args, signed16, stamp, tag_name, user_record  # noqa: E402

ASK_SHARED_DIRS, ASK_SHARED_FILES = 93, 94
REQUEST_PARTS, START_UPLOAD_REQ = 71, 84
BATCH = 32


def hello(i):
    port = 20000 + i
    user_hash = struct.pack("<I", i) + bytes([0xA5]) * 12
    ident = 0x7F | (1 << 24)  # 127.0.0.1, first octet lowest
    name = (b"asker%03d-" % i).ljust(100, b"x")
    body = bytearray(bytes([HELLO, 0x10]) + user_record(user_hash, ident, port, [tag_name(name)]) +
                     struct.pack("<IH", 0, 0) + b"\0\0\0\0")
    stamp(body, signed16(port))
    return frame(bytes(body))


def range_request(file_hash, end):
    return frame(bytes([REQUEST_PARTS]) + file_hash + struct.pack("<6I", 0, 0, 0, end, 0, 0))


def requests(n, parts, directory=None):
    """BATCH requests: with parts (hashes, end) range requests for the
    hashes in turn (batch n starting where batch n - 1 ended), else every
    other one for a directory: the one given, or one named after n."""
    if parts:
        hashes, end = parts
        return b"".join(range_request(hashes[(n * BATCH + k) % len(hashes)], end) for k in range(BATCH))
    out = []
    for k in range(BATCH):
        if k % 2:
            name = directory or (b"dir%d-%d-" % (n, k)).ljust(200, b"d")
            out.append(frame(bytes([ASK_SHARED_FILES]) + struct.pack("<H", len(name)) + name))
        else:
            out.append(frame(bytes([ASK_SHARED_DIRS])))
    return b"".join(out)


class Asker:
    def __init__(self, i, sock):
        self.i, self.sock = i, sock
        self.pending = b""
        self.inbox = b""
        self.answers = 0
        self.open = True


def take_option(args, name, default=None):
    """The value after name in args (both removed), or default."""
    if name not in args:
        return default
    at = args.index(name)
    value = args[at + 1]
    del args[at:at + 2]
    return value


def take_flag(args, name):
    if name not in args:
        return False
    args.remove(name)
    return True


def source_of(i, sources):
    if not sources:
        return "127.0.0.1"
    k = i % sources
    return "127.2.%d.%d" % (k // 250, k % 250 + 2)


def connect(port, i, sources, rcvbuf):
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.settimeout(30)
    if rcvbuf:
        sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, rcvbuf)
    try:
        sock.bind((source_of(i, sources), 0))
        sock.connect(("127.0.0.1", port))
    except OSError as e:
        sock.close()
        fail("connection %d: %s" % (i, e))
    return sock


def main():
    args = script_args()  # the harness's frame log: none written
    parts = None
    deaf = take_flag(args, "--deaf")
    reopen = take_flag(args, "--reopen")
    sources = int(take_option(args, "--sources", "0"))
    rcvbuf = int(take_option(args, "--rcvbuf", "0"))
    if args[:1] == ["--parts"]:
        parts = ([bytes.fromhex(args[1])], int(args[2]))
        args = args[3:]
    directory = None
    if args[:1] == ["--dir"]:
        directory = args[1].encode()
        args = args[2:]
    elif args[:1] == ["--files"]:
        with open(args[1]) as listed:
            parts = ([bytes.fromhex(line.strip()) for line in listed if line.strip()], int(args[2]))
        args = args[3:]
    if len(args) != 3 or (parts and not parts[0]):
        fail("usage: asker_flood.py [--parts HASH END | --files LIST END | --dir NAME] [--deaf] [--sources A] "
             "[--rcvbuf B] [--reopen] PORT CONNECTIONS SECONDS")
    port, count, seconds = int(args[0]), int(args[1]), float(args[2])
    selector = selectors.DefaultSelector()
    askers = []

    def start(i):
        sock = connect(port, i, sources, rcvbuf)
        sock.sendall(hello(i) + (frame(bytes([START_UPLOAD_REQ]) + parts[0][0]) if parts else b""))
        sock.setblocking(False)
        asker = Asker(i, sock)
        selector.register(sock, selectors.EVENT_WRITE if deaf else selectors.EVENT_READ | selectors.EVENT_WRITE, asker)
        return asker

    first = 500 if deaf else 0
    askers = [start(i) for i in range(first, first + count)]
    asked = 0
    batches = 0
    reopened = 0
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline and any(a.open for a in askers):
        if reopen:
            for k, a in enumerate(askers):
                if not a.open:
                    a.sock.close()
                    askers[k] = start(a.i)
                    reopened += 1
        for key, events in selector.select(timeout=0.1):
            a = key.data
            if events & selectors.EVENT_READ:
                try:
                    chunk = a.sock.recv(1 << 16)
                except (BlockingIOError, InterruptedError):
                    chunk = None
                except OSError:
                    chunk = b""
                if chunk == b"":
                    a.open = False
                    selector.unregister(a.sock)
                    continue
                if chunk:
                    a.inbox += chunk
                    while len(a.inbox) >= 5:
                        length = struct.unpack_from("<I", a.inbox, 1)[0]
                        if len(a.inbox) < 5 + length:
                            break
                        a.answers += 1
                        a.inbox = a.inbox[5 + length:]
            if events & selectors.EVENT_WRITE:
                if not a.pending:
                    batches += 1
                    a.pending = requests(batches, parts, directory)
                    asked += BATCH
                try:
                    a.pending = a.pending[a.sock.send(a.pending):]
                except (BlockingIOError, InterruptedError):
                    pass
                except OSError:
                    a.open = False
                    selector.unregister(a.sock)
    print("ASKED %d ANSWERS %d OPEN %d REOPENED %d" % (asked, sum(a.answers for a in askers),
                                                       sum(a.open for a in askers), reopened), flush=True)


if __name__ == "__main__":
    main()
