#!/usr/bin/env python3
"""An honest user that asks a client for its lists, from the byte layouts
(peer_protocol.py beside this file).

Usage: list_asker.py --dir NAME [--tries T] [--every S] [--deadline D] PORT

Connects to the door on 127.0.0.1:PORT, says hello as a user of its own and
waits for the hello answer; then T times (default 10), one every S seconds
(default 2), asks in turn for the shared directories (93) and for the files
of the directory NAME (94, a shared directory as the list of directories
shows it), reading everything the client sends, and waits at most D seconds
(default 5) for the list asked: 95 or 96. Prints a line per try, "TRY <i>
ANSWERED <ms>", "TRY <i> DENIED <ms>" (97 came instead) or "TRY <i> MISSED
<why>", and at the end "answered=<k> tries=<T> slowest=<ms>".

Frames: 0xE3, u32 payload length (counting the opcode), payload; all
integers little-endian.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_protocol import HELLO, HELLO_ANSWER, fail, frame, script_args, signed16, stamp, tag_name, user_record  # noqa: E402

ASK_SHARED_DIRS, ASK_SHARED_FILES = 93, 94
SHARED_DIRS, SHARED_FILES, SHARED_DENIED = 95, 96, 97
PORT_CLAIMED = 29999


def hello():
    user_hash = bytes([0x5A]) * 16
    body = bytearray(bytes([HELLO, 0x10]) + user_record(user_hash, 0x0100007F, PORT_CLAIMED, [tag_name(b"honest")]) +
                     struct.pack("<IH", 0, 0) + b"\0\0\0\0")
    stamp(body, signed16(PORT_CLAIMED))
    return frame(bytes(body))


def ask(i, directory):
    if i % 2 == 0:
        return frame(bytes([ASK_SHARED_DIRS])), SHARED_DIRS
    return frame(bytes([ASK_SHARED_FILES]) + struct.pack("<H", len(directory)) + directory), SHARED_FILES


class Inbox:
    """Frames from a socket read with a time-out, kept whole across reads."""

    def __init__(self, sock):
        self.sock, self.data = sock, b""

    def next(self, until):
        """The next frame's payload, or None when until (monotonic) passed first."""
        while True:
            if len(self.data) >= 5:
                if self.data[0] != 0xE3:
                    fail("marker %02x" % self.data[0])
                length = struct.unpack_from("<I", self.data, 1)[0]
                if len(self.data) >= 5 + length:
                    payload, self.data = self.data[5:5 + length], self.data[5 + length:]
                    return payload
            left = until - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(1 << 16)
            except socket.timeout:
                continue
            if not chunk:
                fail("the client closed the connection")
            self.data += chunk


def one_try(inbox, i, directory, deadline_s):
    """(line, answered ms or None) of one ask on the open connection."""
    request, wanted = ask(i, directory)
    began = time.monotonic()
    inbox.sock.sendall(request)
    while True:
        payload = inbox.next(began + deadline_s)
        if payload is None:
            return "TRY %d MISSED no list within %.0f s" % (i, deadline_s), None
        ms = int((time.monotonic() - began) * 1000)
        if payload[:1] == bytes([wanted]):
            return "TRY %d ANSWERED %d" % (i, ms), ms
        if payload[:1] == bytes([SHARED_DENIED]):
            return "TRY %d DENIED %d" % (i, ms), None


def main():
    args = script_args()
    options = {"--dir": None, "--tries": "10", "--every": "2", "--deadline": "5"}
    while args and args[0] in options:
        options[args[0]] = args[1]
        args = args[2:]
    if len(args) != 1 or options["--dir"] is None:
        fail("usage: list_asker.py --dir NAME [--tries T] [--every S] [--deadline D] PORT")
    port, directory = int(args[0]), options["--dir"].encode()
    tries, every, deadline_s = int(options["--tries"]), float(options["--every"]), float(options["--deadline"])
    sock = socket.create_connection(("127.0.0.1", port), timeout=30)
    sock.sendall(hello())
    inbox = Inbox(sock)
    answer = inbox.next(time.monotonic() + 30)
    if not answer or answer[0] != HELLO_ANSWER:
        fail("no hello answer")
    answered, slowest = 0, 0
    for i in range(tries):
        began = time.monotonic()
        line, ms = one_try(inbox, i, directory, deadline_s)
        print(line, flush=True)
        if ms is not None:
            answered += 1
            slowest = max(slowest, ms)
        time.sleep(max(0.0, began + every - time.monotonic()))
    print("answered=%d tries=%d slowest=%d" % (answered, tries, slowest), flush=True)


if __name__ == "__main__":
    main()
