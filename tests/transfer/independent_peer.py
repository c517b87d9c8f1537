#!/usr/bin/env python3
"""An independent peer written from the peer protocol's byte layouts alone.

Usage: independent_peer.py PORT

Connects to the client's peer door on 127.0.0.1:PORT, says hello with a
stamp of its own, checks the hello answer field by field, then sends
requests of the message table and decodes every answer with exactly its
declared length. It prints one line per step for the test to follow:

  STAMP OK        the stamp code reproduces the worked examples
  ANSWER OK <name>  the hello answer, its layout and its stamp
  TABLE OK        every request got the answer its row calls for
  GOT PING        the client's ping arrived (and was answered)
  CLOSED          the client closed the connection
  FAIL <why>      anything else (the peer then exits 1)

Frames: 0xE3, u32 payload length (counting the opcode), payload; all
integers little-endian.
"""
import socket
import struct
import sys
import time

HELLO, HELLO_ANSWER = 1, 76
FILE_NOT_FOUND, FILE_REQUEST, HASHSET_REQUEST, FILE_NAME_REQUEST = 72, 79, 81, 88
ASK_SHARED_DIRS, ASK_SHARED_FILES, SHARED_DIRS = 93, 94, 95
PING, PONG, PARTNER_REQUEST, NO_PARTNER, CRUMBSET_REQUEST = 98, 99, 101, 102, 105
MESSAGE = 78


def fail(why):
    print("FAIL " + why, flush=True)
    sys.exit(1)


def int32(x):
    return ((x + 2**31) % 2**32) - 2**31


def trunc_mod(a, n):
    r = abs(a) % n
    return -r if a < 0 else r


def stamp(b, seed):
    """Writes the stamp over the last four bytes of b; True when they held it."""
    k, r, p, matched = seed, b[0], 0, True
    n = len(b)
    for i in range(n - 1):
        k = trunc_mod(int32(k * 4637 + 2803), 255)
        m = (b[i] + 7741) % 255
        r = ((((r + p) & 0xFF) ^ m) - (k & 0xFF)) & 0xFF
        p = r
        if i >= n - 5:
            if b[i + 1] != r:
                matched = False
            b[i + 1] = r
    return matched


def signed16(v):
    return v - 65536 if v >= 32768 else v


def check_examples():
    for seed, want in ((4662, b"\xd3\x41\xdb\x2a"), (4663, b"\x3d\x99\x54\x06"), (-1, b"\xc1\xa0\xec\x9a")):
        b = bytearray(b"abc\0\0\0\0")
        stamp(b, seed)
        if bytes(b[3:]) != want:
            fail("stamp example %d gives %s" % (seed, b[3:].hex()))
    print("STAMP OK", flush=True)


class Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, n):
        if self.at + n > len(self.data):
            fail("field beyond the payload at %d (+%d of %d)" % (self.at, n, len(self.data)))
        out = self.data[self.at:self.at + n]
        self.at += n
        return out

    def u8(self):
        return self.take(1)[0]

    def u16(self):
        return struct.unpack("<H", self.take(2))[0]

    def u32(self):
        return struct.unpack("<I", self.take(4))[0]

    def left(self):
        return len(self.data) - self.at


# Value sizes of the tag types: 1 16 bytes, 2 string, 3 u32, 4 float,
# 5 one byte, 6 bit array, 7 blob, 8 u64.
def read_tag(r):
    kind = r.u8()
    name = r.take(r.u16())
    if kind == 1:
        value = r.take(16)
    elif kind == 2:
        value = r.take(r.u16())
    elif kind in (3, 4):
        value = r.take(4)
    elif kind == 5:
        value = r.take(1)
    elif kind == 6:
        bits = r.u16()
        value = r.take((bits >> 3) + 1)
    elif kind == 7:
        value = r.take(r.u32())
    elif kind == 8:
        value = r.take(8)
    else:
        fail("tag type %d" % kind)
    return name, value


def read_user(r):
    user_hash, ident, port = r.take(16), r.u32(), r.u16()
    tags = dict(read_tag(r) for _ in range(r.u32()))
    return user_hash, ident, port, tags


class Peer:
    def __init__(self, port):
        # The client opens its door once it has started: try for a while.
        for _ in range(300):
            try:
                self.sock = socket.create_connection(("127.0.0.1", port), timeout=60)
                break
            except OSError:
                time.sleep(0.1)
        else:
            fail("no door on port %d" % port)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def send(self, payload):
        self.sock.sendall(b"\xe3" + struct.pack("<I", len(payload)) + payload)

    def exact(self, n):
        out = b""
        while len(out) < n:
            chunk = self.sock.recv(n - len(out))
            if not chunk:
                return None
            out += chunk
        return out

    def frame(self):
        head = self.exact(5)
        if head is None:
            return None
        if head[0] != 0xE3:
            fail("marker %02x" % head[0])
        return self.exact(struct.unpack("<I", head[1:])[0])

    def hello(self):
        user = bytes([0x77]) * 16 + struct.pack("<IH", 0x0100007F, 4321)
        name = b"scripted"
        user += struct.pack("<I", 1) + bytes([2]) + struct.pack("<H", 1) + b"\x01" + struct.pack("<H", len(name)) + name
        body = bytearray(bytes([HELLO, 0x10]) + user + struct.pack("<IH", 0, 0) + b"\0\0\0\0")
        stamp(body, signed16(4321))
        self.send(bytes(body))

    def check_answer(self):
        payload = self.frame()
        if payload is None:
            fail("no hello answer")
        r = Reader(payload)
        if r.u8() != HELLO_ANSWER:
            fail("answer opcode %d" % payload[0])
        _, _, port, tags = read_user(r)
        r.u32()
        r.u16()
        r.take(4)
        if r.left() != 0:
            fail("%d bytes after the stamp" % r.left())
        if not stamp(bytearray(payload), signed16(port)):
            fail("answer stamp")
        print("ANSWER OK " + tags.get(b"\x01", b"?").decode("latin-1"), flush=True)

    # One request; expect: an exact payload, or None for "no answer" (the
    # pong of a ping sent behind it comes first).
    def ask(self, request, expect):
        self.send(request)
        self.send(bytes([PING]))
        got = self.frame()
        if expect is None:
            if got != bytes([PONG]):
                fail("answer to %d where none is due: %s" % (request[0], got and got.hex()))
            return
        if got != expect:
            fail("answer to %d: %s, not %s" % (request[0], got and got.hex(), expect.hex()))
        if self.frame() != bytes([PONG]):
            fail("no pong after the answer to %d" % request[0])

    def table(self):
        h = bytes(range(16))
        self.ask(bytes([FILE_REQUEST]) + h, bytes([FILE_NOT_FOUND]) + h)
        self.ask(bytes([HASHSET_REQUEST]) + h, bytes([FILE_NOT_FOUND]) + h)
        self.ask(bytes([CRUMBSET_REQUEST]) + h, bytes([FILE_NOT_FOUND]) + h)
        self.ask(bytes([FILE_NAME_REQUEST]) + h, None)
        self.ask(bytes([PARTNER_REQUEST]) + h, bytes([NO_PARTNER]) + h)
        # A shared-directory list decoded with its declared length: a count
        # and that many strings, nothing after them.
        self.send(bytes([ASK_SHARED_DIRS]))
        dirs = Reader(self.frame() or fail("no directory list"))
        if dirs.u8() != SHARED_DIRS:
            fail("directory list opcode")
        for _ in range(dirs.u32()):
            dirs.take(dirs.u16())
        if dirs.left() != 0:
            fail("bytes after the directory list")
        self.ask(bytes([ASK_SHARED_FILES]) + struct.pack("<H", 3) + b"nop", None)
        self.ask(bytes([MESSAGE]) + struct.pack("<H", 5) + b"hello", None)
        print("TABLE OK", flush=True)

    def serve(self):
        while True:
            payload = self.frame()
            if payload is None:
                print("CLOSED", flush=True)
                return
            if payload == bytes([PING]):
                self.send(bytes([PONG]))
                print("GOT PING", flush=True)


def main():
    check_examples()
    peer = Peer(int(sys.argv[1]))
    peer.hello()
    peer.check_answer()
    peer.table()
    peer.serve()


if __name__ == "__main__":
    main()
