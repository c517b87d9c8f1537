#!/usr/bin/env python3
"""A scripted uploader written from the peer protocol's byte layouts alone.

Usage: scripted_uploader.py FILE... [options]

Listens on 127.0.0.1 and serves each FILE to the clients that connect to it as a
source: it answers their hello (its stamp good or failing, with the integer
tag "pr" 1 or without it), the file-name request, the file request (a map of
no bits for the whole file, or one bit per crumb or per part), the hash-set
and crumb-set requests, the start-upload request (a queue rank or an open
slot; one for all its files), a partner request (never: it downloads
nothing) and every range request with data frames (a range asked again
on the same connection, beside newer ones, is not sent twice). It hashes each FILE itself (MD4
through the openssl program) and prints "PORT <port>" and then
"READY <file hash>..." once it listens. Requests about other files are
answered as by a peer that does not have them.

Every frame in and out is one line of the log (--log), "<ms> <conn> <dir>
<op> <fields>", ms of the system clock with three decimals, conn the number of
the connection (1, 2, ...), dir IN or OUT; fields of the frames the tests
read:
  IN 71 <s0> <s1> <s2> <e0> <e1> <e2>     a range request
  OUT 70 <start> <end> <sent bytes>       a data frame
  OUT 92 <rank> / OUT 85                  queue rank / slot open
  OUT 80 <bits> <map as 0 and 1>          file status
Other lines: "<ms> <conn> OPEN", "CLOSED" (the client closed), "CLOSE" (the
uploader closed), "FLIP <crumb>", "HOSTILE <kind> <start> <end>",
"OUTSIDE <start> <end>" (a range not inside the parts it announced).

Options:
  --port N          the port (0, the default: a free one)
  --log PATH        the frame log
  --name TEXT       the user name in its hello answer
  --stamp good|bad  a matching stamp, or one with its last byte changed
  --pr              send "pr" 1 in the hello answer
  --parts LIST      hold only these parts (0-based, comma-separated)
  --status KIND     auto (no bits when it holds every part, else crumbs for a
                    "pr" 1 client and parts for others), empty, crumb, part
  --frames K        split the data of every range into K frames
  --frame-gap MS    wait MS after every data frame (a slower line)
  --flip-crumb N    the first data frame that carries bytes of crumb N has
                    one of them flipped (only the first time)
  --rank R          answer the start-upload request with queue rank R
  --open-after MS   with --rank: open the slot MS later, connecting to the
                    client's door when the client closed the connection
  --half-close      answer the first range request with half of its first
                    range in several frames, then close and stop listening
  --silent          accept connections and never send anything
  --stall-after N,M the first connection that gets data stops sending (logs
                    "STALL"; it still answers all but range requests) after
                    N data frames, the second after M, and so on
  --go PATH         with --stall-after: a stalled connection only pauses
                    until PATH exists; when it holds a crumb index, that
                    crumb goes once more with other bytes ("HOSTILE
                    overwrite"), then the newest range request is served
  --hostile KINDS   before the honest data of the first range request send
                    one bad frame of each kind: short, long (fewer or more
                    bytes than the range), reversed, past (beyond the file
                    size), crumb (zeros from the start of the file to past
                    its first crumb), foreign (the first
                    1,000 bytes of the file of --foreign-hash)
  --foreign-hash H  32 hex digits, the hash of a download it is no source of
  --plain-rate      only measure: send FILE's bytes in 184,320-byte data
                    frames into a plain socket reader of its own and print
                    "PLAIN <MB/s>"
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
    CRUMB_SIZE, CRUMBSET_ANSWER, CRUMBSET_REQUEST, FILE_NAME_REQUEST, FILE_NOT_FOUND, FILE_REQUEST, FILE_STATUS,
    HASHSET_ANSWER, HASHSET_REQUEST, HELLO, HELLO_ANSWER, NO_PARTNER, PART_SIZE, PARTNER_REQUEST, PING, PONG, Log,
    Reader, bits_map, hash_file,
    read_user, signed16, stamp, tag_int, tag_name, user_record)

SENDING_PART, REQUEST_PARTS, START_UPLOAD_REQ, SLOT_OPEN, QUEUE_RANK = 70, 71, 84, 85, 92
FILE_NAME_ANSWER = 89
BLOCK = 184320
LOCALHOST = 0x0100007F  # 127.0.0.1, first octet in the lowest byte


class Shared:
    """One file it serves: its bytes, hashes and the parts it says it holds."""

    def __init__(self, path, parts):
        self.name = os.path.basename(path).encode()
        with open(path, "rb") as f:
            self.data = f.read()
        self.size = len(self.data)
        self.hash, self.part_hashes, self.crumb_hashes = hash_file(path)
        count = len(self.part_hashes)
        self.parts = set(range(count)) if parts is None else {int(p) for p in parts.split(",") if p}
        self.crumbs = [(c * CRUMB_SIZE) // PART_SIZE in self.parts for c in range(len(self.crumb_hashes))]


class Uploader:
    def __init__(self, args):
        self.args = args
        self.files = [Shared(path, args.parts) for path in args.files]
        self.by_hash = {f.hash: f for f in self.files}
        self.log = Log(args.log)
        self.lock = threading.Lock()
        self.flipped = args.flip_crumb is None
        self.half_done = False
        self.hostile_left = [k for k in (args.hostile or "").split(",") if k]
        self.conns = 0
        self.stalls = [int(n) for n in (args.stall_after or "").split(",") if n]
        self.user_hash = os.urandom(16)
        self.listener = socket.socket()
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind(("127.0.0.1", args.port))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]

    # ------------------------------------------------------------- the hello

    def hello_body(self, opcode):
        tags = [tag_name(self.args.name.encode())]
        if self.args.pr:
            tags.append(tag_int(b"pr", 1))
        body = bytearray(bytes([opcode]) + (b"\x10" if opcode == HELLO else b""))
        body += user_record(self.user_hash, LOCALHOST, self.port, tags) + struct.pack("<IH", 0, 0) + bytes(4)
        stamp(body, signed16(self.port))
        if self.args.stamp == "bad":
            body[-1] ^= 0x5A
        return bytes(body)

    def serve_forever(self):
        print("PORT %d" % self.port, flush=True)
        print("READY " + " ".join(f.hash.hex() for f in self.files), flush=True)
        while True:
            try:
                sock, _ = self.listener.accept()
            except OSError:
                return
            with self.lock:
                self.conns += 1
                number = self.conns
            threading.Thread(target=Connection(self, sock, number).run, daemon=True).start()

    def stop_listening(self):
        try:
            self.listener.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.listener.close()


class Connection:
    def __init__(self, up, sock, number):
        self.up, self.sock, self.number = up, sock, number
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.send_lock = threading.Lock()
        self.client_pr = 0
        self.client_port = 0
        self.requests = 0
        self.closed = False
        self.sent = set()
        self.frames_left = None  # data frames before this connection stalls; None: not yet known
        self.serving = threading.Lock()  # the reader and a paused connection's waker take turns
        self.paused = False
        self.last = None  # the newest range request: what a paused connection serves when woken

    def log(self, text):
        self.up.log.line(self.number, text)

    def exact(self, n):
        out = bytearray()
        while len(out) < n:
            try:
                chunk = self.sock.recv(n - len(out))
            except OSError:
                return None
            if not chunk:
                return None
            out += chunk
        return bytes(out)

    def frame(self):
        head = self.exact(5)
        if head is None or head[0] != 0xE3:
            return None
        return self.exact(struct.unpack("<I", head[1:])[0])

    def send(self, payload, note):
        with self.send_lock:
            try:
                self.sock.sendall(b"\xe3" + struct.pack("<I", len(payload)) + payload)
            except OSError:
                return False
        self.log("OUT %d%s" % (payload[0], note))
        return True

    def close(self):
        self.log("CLOSE")
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()

    def run(self):
        self.log("OPEN")
        while True:
            payload = self.frame()
            if payload is None:
                self.closed = True
                self.log("CLOSED")
                return
            if self.up.args.silent:
                self.log("IN %d" % payload[0])
                continue
            if not self.handle(payload):
                return

    # ------------------------------------------------------------- requests

    def handle(self, payload):
        op, up = payload[0], self.up
        if op == REQUEST_PARTS and len(payload) == 41:
            ranges = struct.unpack("<6I", payload[17:41])
            self.log("IN 71 " + " ".join(str(v) for v in ranges))
            f = up.by_hash.get(payload[1:17])
            if f is None:
                return True
            with self.serving:
                return self.ranges(f, list(zip(ranges[:3], ranges[3:])))
        self.log("IN %d" % op)
        if op == HELLO:
            self.take_hello(Reader(payload[2:]))
            self.send(up.hello_body(HELLO_ANSWER), "")
        elif op == HELLO_ANSWER:
            self.take_hello(Reader(payload[1:]))
        elif op == PING:
            self.send(bytes([PONG]), "")
        elif op == PARTNER_REQUEST:
            # It downloads nothing: never a horde partner.
            self.send(bytes([NO_PARTNER]) + payload[1:17], "")
        elif op in (FILE_NAME_REQUEST, FILE_REQUEST, HASHSET_REQUEST, CRUMBSET_REQUEST, START_UPLOAD_REQ):
            f = up.by_hash.get(payload[1:17])
            if f is not None:
                self.about(op, f)
            elif op != FILE_NAME_REQUEST:
                self.send(bytes([FILE_NOT_FOUND]) + payload[1:17], "")
        return True

    def about(self, op, f):
        """The answer to a request about a file it serves."""
        if op == FILE_NAME_REQUEST:
            self.send(bytes([FILE_NAME_ANSWER]) + f.hash + struct.pack("<H", len(f.name)) + f.name, "")
        elif op == FILE_REQUEST:
            self.send_status(f)
        elif op == HASHSET_REQUEST:
            held = f.part_hashes if len(f.part_hashes) >= 2 else []
            answer = f.hash + struct.pack("<H", len(held)) + b"".join(held)
            self.send(bytes([HASHSET_ANSWER]) + answer + bytes(16 * (len(f.part_hashes) - len(held))), "")
        elif op == CRUMBSET_REQUEST:
            answer = bytes([CRUMBSET_ANSWER]) + f.hash
            if len(f.part_hashes) >= 2:
                answer += b"\x01" + b"".join(f.part_hashes)
            if len(f.crumb_hashes) >= 2:
                answer += b"\x01" + b"".join(f.crumb_hashes)
            self.send(answer, "")
        else:
            self.start_upload()

    def take_hello(self, r):
        _, _, port, tags = read_user(r)
        self.client_port = port
        pr = tags.get(b"pr")
        self.client_pr = struct.unpack("<I", pr)[0] if pr is not None and len(pr) == 4 else 0

    def send_status(self, f):
        kind = self.up.args.status
        whole = len(f.parts) == len(f.part_hashes)
        if kind == "auto":
            kind = "empty" if whole else ("crumb" if self.client_pr == 1 else "part")
        if kind == "empty":
            bits = []
        elif kind == "crumb":
            bits = f.crumbs
        else:
            bits = [p in f.parts for p in range(len(f.part_hashes))]
        self.send(bytes([FILE_STATUS]) + f.hash + bits_map(bits),
                  " %d map=%s" % (len(bits), "".join("1" if b else "0" for b in bits)))

    def start_upload(self):
        args = self.up.args
        if args.rank is None:
            self.send(bytes([SLOT_OPEN]), "")
            return
        self.send(bytes([QUEUE_RANK]) + struct.pack("<I", args.rank), " %d" % args.rank)
        if args.open_after is not None:
            threading.Timer(args.open_after / 1000.0, self.open_later).start()

    def open_later(self):
        """Opens the slot on this connection, or on a new one to the client's door."""
        if not self.closed and self.send(bytes([SLOT_OPEN]), ""):
            return
        up = self.up
        try:
            sock = socket.create_connection(("127.0.0.1", self.client_port), timeout=60)
        except OSError:
            self.log("NO DOOR %d" % self.client_port)
            return
        with up.lock:
            up.conns += 1
            number = up.conns
        conn = Connection(up, sock, number)
        conn.log("OPEN %d" % self.client_port)
        conn.send(up.hello_body(HELLO), "")
        answer = conn.frame()
        if answer is None or answer[0] != HELLO_ANSWER:
            conn.log("NO ANSWER")
            return
        conn.log("IN 76")
        conn.take_hello(Reader(answer[1:]))
        conn.send(bytes([SLOT_OPEN]), "")
        threading.Thread(target=conn.run, daemon=True).start()

    # ------------------------------------------------------------- data

    def ranges(self, f, ranges):
        up = self.up
        self.requests += 1
        wanted = [(s, e) for s, e in ranges if e != 0]
        if up.args.half_close:
            return self.half_close(f, wanted)
        self.last = (f, ranges)
        if self.paused:
            return True
        if self.requests == 1:
            self.hostile(f, wanted)
        for start, end in wanted:
            if (f.hash, start, end) in self.sent:
                continue  # asked again beside newer ranges: sent already
            if self.stalled():
                return True
            self.sent.add((f.hash, start, end))
            if not self.inside(f, start, end):
                self.log("OUTSIDE %d %d" % (start, end))
                continue
            if not self.send_range(f, start, end):
                return False
        return True

    @staticmethod
    def inside(f, start, end):
        if not start < end <= f.size:
            return False
        return all(p in f.parts for p in range(start // PART_SIZE, (end - 1) // PART_SIZE + 1))

    def send_range(self, f, start, end):
        frames = max(1, self.up.args.frames)
        step = max(1, -(-(end - start) // frames))
        for at in range(start, end, step):
            if not self.data_frame(f, at, min(end, at + step)):
                return False
            if self.up.args.frame_gap:
                time.sleep(self.up.args.frame_gap / 1000.0)
        return True

    def stalled(self):
        """Whether this connection sends no more (for now, with --go)."""
        if self.frames_left is None:
            with self.up.lock:
                self.frames_left = self.up.stalls.pop(0) if self.up.stalls else -1
        if self.frames_left == 0:
            self.log("STALL")
            self.frames_left = -2
            if self.up.args.go:
                self.paused = True
                threading.Thread(target=self.wake_on_go, daemon=True).start()
        return self.frames_left == -2

    def wake_on_go(self):
        while not os.path.exists(self.up.args.go):
            time.sleep(0.05)
        with open(self.up.args.go) as go:
            crumb = go.read().strip()
        with self.serving:
            self.log("GO")
            self.paused = False
            self.frames_left = -1
            f, ranges = self.last
            if crumb.isdigit():
                start = int(crumb) * CRUMB_SIZE
                end = min(f.size, start + CRUMB_SIZE)
                self.log("HOSTILE overwrite %d %d" % (start, end))
                self.data_frame(f, start, end, bytes(b ^ 0x55 for b in f.data[start:end]))
            self.ranges(f, ranges)

    def data_frame(self, f, start, end, body=None, file_hash=None):
        if self.frames_left is not None and self.frames_left > 0:
            self.frames_left -= 1
        if body is None:
            body = self.flip(start, f.data[start:end])
        payload = bytes([SENDING_PART]) + (file_hash or f.hash) + struct.pack("<II", start, end) + body
        return self.send(payload, " %d %d %d" % (start, end, len(body)))

    def flip(self, start, body):
        up = self.up
        with up.lock:
            if up.flipped:
                return body
            crumb = up.args.flip_crumb
            at = max(start, crumb * CRUMB_SIZE)
            if at >= start + len(body) or at >= (crumb + 1) * CRUMB_SIZE:
                return body
            up.flipped = True
        self.log("FLIP %d" % crumb)
        changed = bytearray(body)
        changed[at - start] ^= 0xFF
        return bytes(changed)

    def half_close(self, f, wanted):
        up = self.up
        with up.lock:
            first = not up.half_done
            up.half_done = True
        if first and wanted:
            start, end = wanted[0]
            half = start + (end - start) // 2
            step = max(1, -(-(half - start) // 4))
            for at in range(start, half, step):
                self.data_frame(f, at, min(half, at + step))
            # Closed and logged before the listener goes: the process ends
            # with its accepting thread, daemon threads and all.
            self.close()
            up.stop_listening()
            return False
        self.close()
        return False

    # ------------------------------------------------------------- hostile frames

    def hostile(self, f, wanted):
        up = self.up
        if not up.hostile_left or not wanted:
            return
        start, end = wanted[0]
        foreign = bytes.fromhex(up.args.foreign_hash) if up.args.foreign_hash else os.urandom(16)
        frames = {
            "short": lambda: (start, end, f.data[start:end - 1]),
            "long": lambda: (start, end, f.data[start:end] + b"\xab"),
            "reversed": lambda: (end, start, f.data[start:end]),
            "past": lambda: (f.size - 1, f.size + 9, f.data[-1:] + bytes(9)),
            "crumb": lambda: (0, min(f.size, CRUMB_SIZE + 1000), bytes(min(f.size, CRUMB_SIZE + 1000))),
            "foreign": lambda: (0, 1000, bytes(1000)),
        }
        for kind in up.hostile_left:
            s, e, body = frames[kind]()
            self.log("HOSTILE %s %d %d" % (kind, s, e))
            self.data_frame(f, s, e, body, foreign if kind == "foreign" else None)
        up.hostile_left = []


def plain_rate(path):
    """MB/s of sending the file in data frames into a socket that only reads."""
    with open(path, "rb") as f:
        data = f.read()
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    got = [0]

    def reader():
        sock, _ = listener.accept()
        while True:
            chunk = sock.recv(1 << 20)
            if not chunk:
                return
            got[0] += len(chunk)

    thread = threading.Thread(target=reader)
    thread.start()
    out = socket.create_connection(listener.getsockname())
    head = bytes(16)
    began = time.monotonic()
    for at in range(0, len(data), BLOCK):
        body = data[at:at + BLOCK]
        out.sendall(b"\xe3" + struct.pack("<IB", len(body) + 25, SENDING_PART) + head +
                    struct.pack("<II", at, at + len(body)) + body)
    out.close()
    thread.join()
    took = time.monotonic() - began
    print("PLAIN %.2f" % (len(data) / took / 1e6), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("files", nargs="+")
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--log")
    parser.add_argument("--name", default="uploader")
    parser.add_argument("--stamp", choices=("good", "bad"), default="good")
    parser.add_argument("--pr", action="store_true")
    parser.add_argument("--parts")
    parser.add_argument("--status", choices=("auto", "empty", "crumb", "part"), default="auto")
    parser.add_argument("--frames", type=int, default=1)
    parser.add_argument("--frame-gap", type=int, default=0)
    parser.add_argument("--flip-crumb", type=int)
    parser.add_argument("--rank", type=int)
    parser.add_argument("--open-after", type=int)
    parser.add_argument("--half-close", action="store_true")
    parser.add_argument("--silent", action="store_true")
    parser.add_argument("--stall-after")
    parser.add_argument("--go")
    parser.add_argument("--hostile")
    parser.add_argument("--foreign-hash")
    parser.add_argument("--plain-rate", action="store_true")
    args = parser.parse_args()
    if args.plain_rate:
        plain_rate(args.files[0])
        return
    Uploader(args).serve_forever()


if __name__ == "__main__":
    main()
