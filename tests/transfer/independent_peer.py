#!/usr/bin/env python3
"""An independent peer written from the peer protocol's byte layouts alone.

Usage: independent_peer.py PORT
       independent_peer.py --sets PORT FILE...
       independent_peer.py --hostile PORT GOFILE
       independent_peer.py --friend PORT
       independent_peer.py --ranges PORT FILE [ODDFILE GOFILE]
       independent_peer.py --chat call|wait PORT HASHBYTE OWNPORT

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

With --sets it hashes each FILE itself (MD4 through the openssl program:
16-byte part hashes of 9,728,000-byte parts, 8-byte crumb hashes of
486,400-byte crumbs, the file hash over the part hashes or, for one part,
over the bytes), waits until the client shares it, asks for its hash set
(81), crumb set (105) and status (79) and compares each answer byte for byte
with what it built; it prints "SETS OK <file hash>" per file.

With --hostile it instead sends what a hostile peer might: every opcode of
the table with every truncation of a well-formed payload and one byte more,
frames of no length, beyond any cap and with a wrong marker, every opcode as
a first frame and after a refused hello, requests without ever reading the
answers, and, once GOFILE exists (after "FLOODING"), a flood of 1,000
connections held open for three seconds ("FLOOD HELD" once made). It prints
"FLOOD OPEN <n>" (the connections neither closed nor reset: those the client
kept and those still waiting in its listening queue) and "HOSTILE DONE".

With --ranges it downloads from the client: it waits until FILE is shared,
asks for a slot (84) for it and for a hash nobody shares (answered 72),
waits for the slot (85), then sends range requests (71) of a table: asked
ranges, ranges past the end, reversed, all empty, one of 4 GiB - 1 bytes,
and one for the unshared hash. Every data frame (70) must carry only asked
bytes of that file and exactly them; asked ranges inside the file arrive
whole, the first frame of the slot with at most 512 bytes. With ODDFILE (a
shared file named "..\\x") it also asks for all of that file, whose data
frames must carry its bytes and no other file's (or a file-not-found
comes), then prints "UNSHARE", waits until GOFILE exists (the test has
removed the directory from sharing) and asks FILE again: a file-not-found
and no data must come. It prints "RANGE OK <case>" per row and "RANGES OK".

With --friend it says hello as a firewalled peer (low ID 0x000123, buddy
127.0.0.9:4000), sends a directory list (95) and a file list (96) that
nobody asked for, prints "UNASKED SENT" once the client has taken them, and
then stays until the client closes the connection.

With --chat it is a user of user hash 16 x HASHBYTE (hex) whose door port
is OWNPORT and sends the client one private message (78, "hello there"):
"call" connects to the client's door on PORT and says hello; "wait" listens
on 127.0.0.1:OWNPORT, prints "LISTENING", takes the client's call and its
hello, answers it and prints "CALLED". Then it prints "TAKEN" when only the
pong of a ping sent behind the text came back, "REFUSED" when a refusal (83,
nothing more) came first, and ends.

Frames: 0xE3, u32 payload length (counting the opcode), payload; all
integers little-endian.
"""
import os
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_protocol import (  # noqa: E402  the layouts every scripted peer shares
    ASK_SHARED_DIRS, ASK_SHARED_FILES, CRUMBSET_ANSWER, CRUMBSET_REQUEST, FILE_NAME_REQUEST, FILE_NOT_FOUND,
    FILE_REQUEST, FILE_STATUS, HASHSET_ANSWER, HASHSET_REQUEST, HELLO, HELLO_ANSWER, MESSAGE, NO_PARTNER,
    MESSAGE_REFUSED, PARTNER_REQUEST, PING, PONG, SHARED_DIRS, SHARED_FILES, Reader, fail, frame, hash_file,
    read_user, signed16, stamp)
SENDING_PART, REQUEST_PARTS, START_UPLOAD_REQ, SLOT_OPEN, QUEUE_RANK = 70, 71, 84, 85, 92


def check_examples():
    for seed, want in ((4662, b"\xd3\x41\xdb\x2a"), (4663, b"\x3d\x99\x54\x06"), (-1, b"\xc1\xa0\xec\x9a")):
        b = bytearray(b"abc\0\0\0\0")
        stamp(b, seed)
        if bytes(b[3:]) != want:
            fail("stamp example %d gives %s" % (seed, b[3:].hex()))
    print("STAMP OK", flush=True)


class Peer:
    def __init__(self, port, sock=None):
        if sock is not None:
            self.sock = sock
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            return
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

    # The hello (or, answering, the hello answer) of a user; a low ID (at most
    # 0xFFFFFF) says it is firewalled and reached through the buddy whose
    # address follows the user record.
    def hello(self, hash_byte=0x77, port=4321, name=b"scripted", answer=False, ident=0x0100007F,
              buddy_ip=0, buddy_port=0):
        user = bytes([hash_byte]) * 16 + struct.pack("<IH", ident, port)
        user += struct.pack("<I", 1) + bytes([2]) + struct.pack("<H", 1) + b"\x01" + struct.pack("<H", len(name)) + name
        head = bytes([HELLO_ANSWER]) if answer else bytes([HELLO, 0x10])
        body = bytearray(head + user + struct.pack("<IH", buddy_ip, buddy_port) + b"\0\0\0\0")
        stamp(body, signed16(port))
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

    # The answer to one request (the ping behind it tells when there is
    # none: then None).
    def answer(self, request):
        self.send(request)
        self.send(bytes([PING]))
        got = self.frame()
        if got == bytes([PONG]):
            return None
        if self.frame() != bytes([PONG]):
            fail("no pong after the answer to %d" % request[0])
        return got

    def sets(self, path):
        h, parts, crumbs = hash_file(path)
        # The client hashes the file after it was shared: ask until it knows it.
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            got = self.answer(bytes([HASHSET_REQUEST]) + h)
            if got != bytes([FILE_NOT_FOUND]) + h:
                break
            time.sleep(0.1)
        held = parts if len(parts) >= 2 else []
        want = bytes([HASHSET_ANSWER]) + h + struct.pack("<H", len(held)) + b"".join(held)
        want += bytes(16 * (len(parts) - len(held)))
        expect(got, want, "hash set")
        want = bytes([CRUMBSET_ANSWER]) + h
        if len(parts) >= 2:
            want += b"\x01" + b"".join(parts)
        if len(crumbs) >= 2:
            want += b"\x01" + b"".join(crumbs)
        expect(self.answer(bytes([CRUMBSET_REQUEST]) + h), want, "crumb set")
        # A complete shared file: a map of no bits, which means all of it.
        expect(self.answer(bytes([FILE_REQUEST]) + h), bytes([FILE_STATUS]) + h + b"\0\0\0", "file status")
        print("SETS OK " + h.hex(), flush=True)

    # Frames after a request: pings until a pong follows no data frame and
    # `want` bytes arrived, or a file-not-found came (with refused: only
    # that, or a slot opened anew, after which a downloader asks again).
    # Answers the data frames and the other opcodes.
    def collect(self, want, refused=False):
        data, other = [], []
        for _ in range(400):
            self.send(bytes([PING]))
            fresh = 0
            while True:
                got = self.frame()
                if got is None:
                    fail("closed while collecting")
                if got == bytes([PONG]):
                    break
                if got[0] == SENDING_PART:
                    data.append(got)
                    fresh += 1
                else:
                    other.append(got[0])
            enough = sum(len(d) - 25 for d in data) >= want and not refused
            if fresh == 0 and (enough or FILE_NOT_FOUND in other or (refused and SLOT_OPEN in other)):
                return data, other
        fail("frames never settled: %d data frames, other opcodes %s" % (len(data), other))

    # Waits until the client knows the file of hash h.
    def await_shared(self, h):
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline:
            if self.answer(bytes([HASHSET_REQUEST]) + h) != bytes([FILE_NOT_FOUND]) + h:
                return
            time.sleep(0.1)
        fail("never shared: " + h.hex())

    # With odd (a shared file named "..\\x") and go: rows for that file and,
    # last, one after the test removed the directory from sharing ("u"): it
    # prints "UNSHARE" and waits until go exists.
    def ranges(self, path, odd=None, go=None):
        with open(path, "rb") as f:
            content = f.read()
        n = len(content)
        h = hash_file(path)[0]
        self.await_shared(h)
        nobody = bytes([0xEE]) * 16
        expect(self.answer(bytes([START_UPLOAD_REQ]) + nobody), bytes([FILE_NOT_FOUND]) + nobody, "unshared slot request")
        self.send(bytes([START_UPLOAD_REQ]) + h)
        while True:
            got = self.frame()
            if got is None:
                fail("no slot")
            if got == bytes([SLOT_OPEN]):
                break
            if got[0] != QUEUE_RANK:
                fail("before the slot: %s" % got.hex())
        # Whether every asked byte must come: "whole", none "none" (a
        # file-not-found instead), or either: "either".
        table = [
            # name, file hash, its bytes, ranges, what must come
            ("asked bytes", h, content, [(0, 1000)], "whole"),
            ("three ranges", h, content, [(2000, 2600), (3000, 3100), (n - 1, n)], "whole"),
            ("past the end", h, content, [(n - 10, n + 10)], "either"),
            ("reversed", h, content, [(600, 100)], "either"),
            ("all empty", h, content, [(0, 0), (0, 0), (0, 0)], "either"),
            ("4 GiB - 1 bytes", h, content, [(0, 0xFFFFFFFF)], "either"),
            ("unshared hash", nobody, b"", [(0, 100)], "none"),
        ]
        if odd is not None:
            with open(odd, "rb") as f:
                odd_content = f.read()
            odd_hash = hash_file(odd)[0]
            self.await_shared(odd_hash)
            # Only that file's bytes; a file-not-found is allowed too, the
            # bytes of another file never.
            table.append(("named ..\\x", odd_hash, odd_content, [(0, len(odd_content))], "either"))
        first = True
        for name, fh, bytes_of, asked, must in table:
            first = self.ask_ranges(name, fh, bytes_of, asked, must, first)
        if go is not None:
            print("UNSHARE", flush=True)
            while not os.path.exists(go):
                time.sleep(0.05)
            self.ask_ranges("removed with u", h, content, [(0, 1000)], "none", False)
        print("RANGES OK", flush=True)

    # One range request (71) of the table, checked; answers whether the next
    # data frame is still the slot's first.
    def ask_ranges(self, name, fh, content, asked, must, first):
        n = len(content)
        asked = (asked + [(0, 0)] * 3)[:3]
        request = bytes([REQUEST_PARTS]) + fh + b"".join(struct.pack("<I", a) for a, _ in asked) + \
            b"".join(struct.pack("<I", b) for _, b in asked)
        self.send(request)
        want = sum(b - a for a, b in asked if a < b) if must == "whole" else 0
        data, other = self.collect(want, must == "none")
        # The slot may have ended and opened again in between (the request
        # then met no upload): asked once more, as a downloader does.
        if must == "none" and FILE_NOT_FOUND not in other and SLOT_OPEN in other:
            self.send(request)
            more, other = self.collect(want, True)
            data += more
        got = bytearray()
        for d in data:
            r = Reader(d[1:])
            fhash, start, end = r.take(16), r.u32(), r.u32()
            body = d[25:]
            if fhash != fh or end - start != len(body) or end > n:
                fail("%s: a frame for %s %d-%d" % (name, fhash.hex(), start, end))
            if not any(a <= start and end <= b for a, b in asked if a < b):
                fail("%s: bytes %d-%d were not asked" % (name, start, end))
            if body != content[start:end]:
                fail("%s: bytes %d-%d are not the file's" % (name, start, end))
            if first and len(body) > 512:
                fail("%s: a first frame of %d bytes" % (name, len(body)))
            first = False
            got += body
        if must == "whole" and len(got) != want:
            fail("%s: %d of %d bytes" % (name, len(got), want))
        if must == "none" and (data or FILE_NOT_FOUND not in other):
            fail("%s: %d data frames, file-not-found %s" % (name, len(data), FILE_NOT_FOUND in other))
        if must == "either" and not data and FILE_NOT_FOUND not in other and any(a < b <= n for a, b in asked):
            fail("%s: neither bytes nor file-not-found" % name)
        print("RANGE OK " + name, flush=True)
        return first

    # A directory list and a file list nobody asked for; the pong of the
    # ping behind them says the client has taken both.
    def unasked_lists(self):
        name = b"unasked"
        self.send(bytes([SHARED_DIRS]) + struct.pack("<I", 1) + struct.pack("<H", len(name)) + name)
        self.send(bytes([SHARED_FILES]) + struct.pack("<H", len(name)) + name + struct.pack("<I", 0))
        self.send(bytes([PING]))
        if self.frame() != bytes([PONG]):
            fail("no pong after the unasked lists")
        print("UNASKED SENT", flush=True)

    def serve(self):
        while True:
            payload = self.frame()
            if payload is None:
                print("CLOSED", flush=True)
                return
            if payload == bytes([PING]):
                self.send(bytes([PONG]))
                print("GOT PING", flush=True)


def chat(mode, port, hash_byte, own_port):
    name = b"chat%02x" % hash_byte
    if mode == "wait":
        door = socket.socket()
        door.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        door.bind(("127.0.0.1", own_port))
        door.listen(1)
        door.settimeout(60)
        print("LISTENING", flush=True)
        try:
            peer = Peer(port, door.accept()[0])
        except OSError:
            fail("no call")
        call = peer.frame()
        if call is None or call[:2] != bytes([HELLO, 0x10]):
            fail("no hello from the caller")
        peer.hello(hash_byte, own_port, name, answer=True)
        print("CALLED", flush=True)
    else:
        peer = Peer(port)
        peer.hello(hash_byte, own_port, name)
        if (peer.frame() or b"\0")[0] != HELLO_ANSWER:
            fail("no hello answer")
    text = b"hello there"
    got = peer.answer(bytes([MESSAGE]) + struct.pack("<H", len(text)) + text)
    if got is None:
        print("TAKEN", flush=True)
    elif got == bytes([MESSAGE_REFUSED]):
        print("REFUSED", flush=True)
    else:
        fail("answer to a text: %s" % got.hex())


def expect(got, want, what):
    if got != want:
        fail("%s: %s, not %s" % (what, got and got.hex(), want.hex()))


def raw_connect(port):
    sock = socket.create_connection(("127.0.0.1", port), timeout=10)
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def hello_bytes(user_port, mark=0x10):
    user = bytes([user_port & 0xFF]) * 16 + struct.pack("<IH", 0x0100007F, user_port)
    name = b"%s%n%x\x1b[2J"
    user += struct.pack("<I", 1) + bytes([2]) + struct.pack("<H", 1) + b"\x01" + struct.pack("<H", len(name)) + name
    body = bytearray(bytes([HELLO, mark]) + user + struct.pack("<IH", 0, 0) + b"\0\0\0\0")
    stamp(body, signed16(user_port))
    return bytes(body)


def send_quietly(sock, data):
    try:
        sock.sendall(data)
    except OSError:
        pass


def well_formed():
    h = bytes(range(16))
    s = lambda t: struct.pack("<H", len(t)) + t
    u32 = lambda v: struct.pack("<I", v)
    out = [bytes([op]) for op in (5, 83, 85, 86, 87, 93, 97, 98, 99, 100, 107)]
    out += [bytes([op]) + h for op in (72, 73, 79, 81, 84, 88, 91, 101, 102, 103, 105)]
    out += [
        bytes([70]) + h + u32(1000) + u32(1010) + bytes(10),
        bytes([71]) + h + struct.pack("<6I", 0, 10, 20, 5, 15, 25),
        bytes([77]) + u32(0x123456) + u32(0x04030201),
        bytes([78]) + s(b"hi %s%n"),
        bytes([80]) + h + struct.pack("<H", 3) + b"\x05",
        bytes([82]) + h + struct.pack("<H", 2) + bytes(32),
        bytes([89]) + h + s(b"name.bin"),
        bytes([90]) + u32(0x0100007F) + struct.pack("<H", 4662),
        bytes([92]) + u32(3),
        bytes([94]) + s(b"dir"),
        bytes([95]) + u32(2) + s(b"a") + s(b"\x1b[31m"),
        bytes([95]) + u32(0x7FFFFFFF) + s(b"a"),
        bytes([96]) + s(b"d") + u32(0xFFFFFFFF),
        bytes([104]) + h + b"\x01" + bytes(32) + b"\x01" + bytes(160),
        bytes([106]) + h + u32(5),
    ]
    return out


def hostile(port, go_file):
    user_port = 20000
    listed = None

    def fresh():
        nonlocal user_port
        user_port += 1
        sock = raw_connect(port)
        send_quietly(sock, frame(hello_bytes(user_port)))
        return sock

    for whole in well_formed():
        for cut in [whole[:n] for n in range(1, len(whole))] + [whole + b"\xab"]:
            if listed is None:
                listed = fresh()
            send_quietly(listed, frame(cut))
            # The client drops a peer whose frame it cannot read: start again.
            listed.setblocking(False)
            try:
                if listed.recv(65536) == b"":
                    listed.close()
                    listed = None
            except BlockingIOError:
                pass
            except OSError:
                listed.close()
                listed = None
            if listed is not None:
                listed.setblocking(True)
    for raw in (b"\xe3\0\0\0\0", b"\xe3\xff\xff\xff\xff\x62", frame(bytes([98]), 0xE4)):
        sock = fresh()
        send_quietly(sock, raw)
        sock.close()
    for refused_first in (False, True):
        for op in range(256):
            sock = raw_connect(port)
            if refused_first:
                send_quietly(sock, frame(hello_bytes(7000, 0x11)))
            send_quietly(sock, frame(bytes([op]) + bytes(30)))
            sock.close()
    # Asks for lists and hash sets without ever reading.
    sock = fresh()
    sock.setblocking(False)
    asks = frame(bytes([94]) + struct.pack("<H", 3) + b"dir") + frame(bytes([81]) + bytes(16))
    for _ in range(20000):
        try:
            sock.send(asks)
        except (BlockingIOError, OSError):
            break
    sock.close()
    if listed is not None:
        listed.close()
    print("FLOODING", flush=True)
    deadline = time.monotonic() + 60
    while not os.path.exists(go_file) and time.monotonic() < deadline:
        time.sleep(0.1)
    # Connects are not waited for: a door that leaves newcomers in its
    # listening queue fills it, and the system then drops the rest's SYNs.
    flood = []
    for _ in range(1000):
        sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        sock.setblocking(False)
        sock.connect_ex(("127.0.0.1", port))
        flood.append(sock)
    print("FLOOD HELD", flush=True)
    time.sleep(3)
    still = 0
    for sock in flood:
        sock.setblocking(False)
        try:
            if sock.recv(1) != b"":
                still += 1
        except BlockingIOError:
            still += 1
        except OSError:
            pass
        sock.close()
    print("FLOOD OPEN %d" % still, flush=True)
    print("HOSTILE DONE", flush=True)


def main():
    if sys.argv[1] == "--chat":
        chat(sys.argv[2], int(sys.argv[3]), int(sys.argv[4], 16), int(sys.argv[5]))
        return
    if sys.argv[1] == "--hostile":
        hostile(int(sys.argv[2]), sys.argv[3])
        return
    if sys.argv[1] == "--friend":
        peer = Peer(int(sys.argv[2]))
        peer.hello(ident=0x000123, buddy_ip=0x0900007F, buddy_port=4000)
        peer.check_answer()
        peer.unasked_lists()
        peer.serve()
        return
    if sys.argv[1] == "--ranges":
        peer = Peer(int(sys.argv[2]))
        peer.hello()
        peer.check_answer()
        peer.ranges(*sys.argv[3:6])
        return
    if sys.argv[1] == "--sets":
        peer = Peer(int(sys.argv[2]))
        peer.hello()
        peer.check_answer()
        for path in sys.argv[3:]:
            peer.sets(path)
        return
    check_examples()
    peer = Peer(int(sys.argv[1]))
    peer.hello()
    peer.check_answer()
    peer.table()
    peer.serve()


if __name__ == "__main__":
    main()
