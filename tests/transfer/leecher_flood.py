#!/usr/bin/env python3
"""A flood of leechers against one client's peer door, from the byte layouts.

Usage: leecher_flood.py PORT USERS SHARED_HASH UNSHARED_HASH
       leecher_flood.py --hold PORT USERS SHARED_HASH OPENS
       leecher_flood.py --queue PORT USERS SHARED_HASH

Each scripted user i (0, 1, ...) connects to the door on
127.0.0.1:PORT, says hello as a user of its own (user hash from i, high ID
127.77.x.y, which the client replaces with the socket's 127.0.0.1, claimed
port 10000 + i: nothing listens there) and asks for an
upload slot (84) for SHARED_HASH, every seventh for UNSHARED_HASH (32 hex
digits each), with a ping behind. It leaves once the pong came back, so the
client has taken the request; an unshared hash must have been answered with
file-not-found (72) before the pong. A window of users is open at a time.
At the end it prints

  FLOOD DONE <users> <asked unshared> <answered not found> <ranks seen>

or "FAIL <why>" (then it exits 1).

With --hold it instead keeps USERS users connected: each says hello (claimed
port 60000 + i), asks for a slot for SHARED_HASH and from then on says
nothing (it reads and drops what comes), not even once told a slot is open. It prints "HOLDING <slot
opens> <connections kept>" once OPENS slot openings arrived (or after a
minute), then stays until killed.

With --queue it instead queues USERS users for SHARED_HASH (they ask in
batches and leave once the pong came back) that listen where they claim
to be: when
the client calls one to give it a slot, it answers the hello and then says
nothing. It prints "QUEUED <n>" once all asked, then stays until killed.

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
from peer_protocol import (  # noqa: E402  the layouts every scripted peer shares
    FILE_NOT_FOUND, HELLO, HELLO_ANSWER, PING, PONG, fail, frame, script_args, signed16, stamp, tag_name, user_record)

START_UPLOAD_REQ, SLOT_OPEN, QUEUE_RANK = 84, 85, 92
WINDOW = 64


def hello(i, port, ident=None, answer=False):
    """The hello (or hello answer) of user i: its own hash and address
    (127.77.x.y unless given), and the port it claims."""
    user_hash = struct.pack("<I", i) + bytes([0x5A]) * 12
    if ident is None:
        ident = 0x7F | (77 << 8) | (((i >> 8) & 0xFF) << 16) | ((i & 0xFF) << 24)
    head = bytes([HELLO_ANSWER]) if answer else bytes([HELLO, 0x10])
    body = bytearray(head + user_record(user_hash, ident, port, [tag_name(b"leech%d" % i)]) +
                     struct.pack("<IH", 0, 0) + b"\0\0\0\0")
    stamp(body, signed16(port))
    return frame(bytes(body))


class User:
    def __init__(self, i, sock, unshared):
        self.i, self.sock, self.unshared = i, sock, unshared
        self.got = b""
        self.ops = []

    # The opcodes of the whole frames read so far; True once the pong came
    # or the client closed.
    def read(self):
        try:
            chunk = self.sock.recv(65536)
        except (BlockingIOError, InterruptedError):
            return False
        except OSError:
            chunk = b""
        if not chunk:
            self.ops.append(None)
            return True
        self.got += chunk
        while len(self.got) >= 5:
            length = struct.unpack("<I", self.got[1:5])[0]
            if len(self.got) < 5 + length:
                break
            self.ops.append(self.got[5] if length else -1)
            self.got = self.got[5 + length:]
        return PONG in self.ops


def connect(port):
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline:
        try:
            return socket.create_connection(("127.0.0.1", port), timeout=30)
        except OSError:
            time.sleep(0.05)
    fail("no door on port %d" % port)


def flood(port, users, shared, unshared):
    selector = selectors.DefaultSelector()
    asked_unshared = not_found = ranks = 0
    started = 0
    open_users = 0
    while started < users or open_users:
        while started < users and open_users < WINDOW:
            i = started
            started += 1
            user = User(i, connect(port), i % 7 == 0)
            want = unshared if user.unshared else shared
            user.sock.sendall(hello(i, 10000 + i % 50000) + frame(bytes([START_UPLOAD_REQ]) + want) + frame(bytes([PING])))
            user.sock.setblocking(False)
            selector.register(user.sock, selectors.EVENT_READ, user)
            open_users += 1
        for key, _ in selector.select(timeout=30):
            user = key.data
            if not user.read():
                continue
            selector.unregister(user.sock)
            user.sock.close()
            open_users -= 1
            if PONG not in user.ops:
                fail("user %d: closed before the pong (%s)" % (user.i, user.ops))
            ranks += user.ops.count(QUEUE_RANK)
            if user.unshared:
                asked_unshared += 1
                before = user.ops[:user.ops.index(PONG)]
                if FILE_NOT_FOUND in before:
                    not_found += 1
    print("FLOOD DONE %d %d %d %d" % (users, asked_unshared, not_found, ranks), flush=True)


def hold(port, users, shared, opens):
    """Users that ask for a slot and then stay connected without a word."""
    held = []
    for i in range(users):
        sock = connect(port)
        sock.sendall(hello(100000 + i, 60000 + i % 5000) + frame(bytes([START_UPLOAD_REQ]) + shared))
        sock.setblocking(False)
        held.append(User(100000 + i, sock, False))
    # Waits until `opens` of them were told a slot is open, or a minute.
    deadline = time.time() + 60
    while time.time() < deadline and sum(u.ops.count(SLOT_OPEN) for u in held) < opens:
        for user in held:
            if None not in user.ops:
                user.read()
        time.sleep(0.05)
    for user in held:
        if None not in user.ops:
            user.read()
    kept = sum(1 for u in held if None not in u.ops)
    print("HOLDING %d %d" % (sum(u.ops.count(SLOT_OPEN) for u in held), kept), flush=True)
    while True:
        for user in held:
            if None not in user.ops:
                user.read()
                user.ops = [op for op in user.ops if op is None]
                user.got = user.got[-65536:]
        time.sleep(0.5)


def queue(port, users, shared):
    """Users queued for a slot that listen where they claim to be: each
    answers the client's hello when it calls, then never says a word."""
    doors = []
    # In batches that stay connected until all of a batch asked: a user that
    # leaves gives up a slot it was just given, and the slot calls the next.
    for first in range(0, users, WINDOW // 2):
        batch = []
        for i in range(first, min(users, first + WINDOW // 2)):
            door = socket.socket()
            door.bind(("127.0.0.1", 0))
            door.listen(4)
            doors.append(door)
            sock = connect(port)
            sock.sendall(hello(200000 + i, door.getsockname()[1], ident=0x0100007F) +
                         frame(bytes([START_UPLOAD_REQ]) + shared) + frame(bytes([PING])))
            batch.append(User(200000 + i, sock, False))
        for user in batch:
            while not user.read():
                pass
        for user in batch:
            user.sock.close()
    print("QUEUED %d" % users, flush=True)
    selector = selectors.DefaultSelector()
    for i, door in enumerate(doors):
        door.setblocking(False)
        selector.register(door, selectors.EVENT_READ, (i, None))
    while True:
        for key, _ in selector.select():
            i, user = key.data
            if user is None:
                try:
                    sock, _ = key.fileobj.accept()
                except OSError:
                    continue
                sock.setblocking(False)
                selector.register(sock, selectors.EVENT_READ, (i, User(200000 + i, sock, False)))
                continue
            user.read()
            if None in user.ops:
                selector.unregister(user.sock)
                user.sock.close()
            elif HELLO in user.ops:
                user.sock.sendall(hello(200000 + i, doors[i].getsockname()[1], ident=0x0100007F, answer=True))
            user.ops = []


def main():
    args = script_args()  # the harness's frame log: none written
    if args[0] == "--queue":
        queue(int(args[1]), int(args[2]), bytes.fromhex(args[3]))
        return
    if args[0] == "--hold":
        hold(int(args[1]), int(args[2]), bytes.fromhex(args[3]), int(args[4]))
        return
    flood(int(args[0]), int(args[1]), bytes.fromhex(args[2]), bytes.fromhex(args[3]))


if __name__ == "__main__":
    main()
