#!/usr/bin/env python3
"""An independent GUI for the client's remote control, for tests.

Written from the remote-control protocol's layouts alone (Python standard
library). It logs in, sends any request, and decodes every packet the client
sends exactly: each packet must have its layout's length with no byte left
over and hold only the values the protocol allows; anything else raises
ProtocolError. Each decoded packet prints as one line.

Frames both ways: u8 0xE3, u32 payload length, payload (opcode first);
integers little-endian; a string is u16 count + bytes; a hash 16 bytes.

As a module: GuiClient (a connection), Decoder (the checks and the state
they need: the handles announced so far, file sizes), the request builders
(login_payload, request_payload and the named ones), read_frames.

As a program:
  gui_client.py --port P --user NAME --password PASS [--host H]
                [--send OP[:HEX]] ... [--seconds S]
      logs in, sends each request in order (requests joined by "," go out
      in one write), prints every packet received
      for S seconds (default 3) or until the client closes ("CLOSED").
  gui_client.py --decode FILE [FILE ...]
      decodes the frames stored one after another in each FILE, each file
      afresh (with several files, a line "== FILE" comes before each).
Exit status 0 when every packet decoded, 1 after a ProtocolError (its line
starts with "ERROR:"; with several files the next file is still decoded).
"""

import argparse
import socket
import struct
import sys
import time

MARKER = 0xE3
CRUMB = 486400
HASH_ZERO = bytes(16)

# Requests (GUI to client).
LOGIN = 100
QUIT = 101
COMMAND = 102
SEARCH = 202
SEARCH_MSG8 = 203
MSG7 = 204
SEARCH_MSG6 = 205
SEARCH_MSG9 = 206
DOWNLOAD_RESULT = 207
PAUSE = 208
RESUME = 209
CANCEL = 210
SET_PRIORITY = 211
NOP_212 = 212
NOP_214 = 214
GET_SHARED_DIRS = 215
LIST_216 = 216
DOWNLOAD_STATUS_ON = 217
DOWNLOAD_STATUS_OFF = 218
UPLOAD_STATUS_ON = 219
UPLOAD_STATUS_OFF = 220
GET_SHARED_FILES = 224
GET_OPTIONS = 225
DOWNLOAD_META = 226
GET_DOWNLOAD_PARTS = 227
GET_DISK_STATUS = 228
SHARED_PRIORITY = 229

# Packets (client to GUI).
FRIENDS_CHANGED = 0xAB
SHARED_DIRS = 0xAC
SHARED_FILES = 0xAD
DOWNLOAD_PARTS = 0xAE
DISK_STATUS = 0xAF
REPORT = 0xB4
ERROR = 0xB5
SEARCH_RESULT = 0xBA
DOWNLOAD = 0xBC
DOWNLOAD_REMOVED = 0xBD
UPLOAD_REMOVED = 0xC1
HASHING = 0xC3
DOWNLOAD_STATUS = 0xC5
OPTIONS = 0xC7
UPLOAD_STATUS = 0xC8
UPLOAD = 0xC9
NEVER_SENT = (0x38, 0xB6)


class ProtocolError(Exception):
    pass


# ---------------------------------------------------------------- writing

def string(text):
    data = text.encode() if isinstance(text, str) else bytes(text)
    if len(data) > 0xFFFF:
        raise ValueError("string too long")
    return struct.pack("<H", len(data)) + data


def frame(payload):
    return struct.pack("<BI", MARKER, len(payload)) + payload


def login_payload(name, password):
    return bytes([LOGIN]) + string(name) + string(password)


def request_payload(opcode, body=b""):
    return bytes([opcode]) + body


def command(line):
    return request_payload(COMMAND, string(line))


def by_hash(opcode, file_hash, extra=b""):
    if len(file_hash) != 16:
        raise ValueError("a hash is 16 bytes")
    return request_payload(opcode, bytes(file_hash) + extra)


def tag_record(type_code, name, value):
    """A tag record: u8 type, u16 name length, name, value bytes."""
    name = name.encode() if isinstance(name, str) else bytes(name)
    return struct.pack("<BH", type_code, len(name)) + name + value


def tag_string(name, text):
    return tag_record(2, name, string(text))


def tag_u32(name, value):
    return tag_record(3, name, struct.pack("<I", value))


def file_record(file_hash, tags):
    """A file record in network form: hash, u32 0, u16 0, u32 n, tags."""
    return bytes(file_hash) + struct.pack("<IHI", 0, 0, len(tags)) + b"".join(tags)


def download_meta(result):
    """Request 226 for a decoded SEARCH_RESULT: a file record whose hash is
    the result's description ID (a file's hash) with the result's tags."""
    return request_payload(DOWNLOAD_META, result["desc"] + struct.pack("<IH", 0, 0) + result["tag_bytes"])


# Search expressions in their wire form:
#   Node := u8 0, u8 operator, Node left, Node right   -- compound
#         | u8 1, string word                         -- a text tag holds it
#         | u8 2, string text, string tag name        -- that tag holds it
#         | u8 3, u32 value, u8 operator, string tag name
#         | u8 4                                      -- every record
def keyword_search(word):
    return bytes([1]) + string(word)


def tag_search(text, tag_name):
    return bytes([2]) + string(text) + string(tag_name)


def compound_search(operator, left, right):
    return bytes([0, operator]) + left + right


# ---------------------------------------------------------------- reading

class Reader:
    """Fields from a payload, each checked against what is left."""

    def __init__(self, data, what):
        self.data = bytes(data)
        self.pos = 0
        self.what = what

    def take(self, n):
        if n < 0 or self.pos + n > len(self.data):
            raise ProtocolError("%s: short by %d bytes at offset %d"
                                % (self.what, self.pos + n - len(self.data), self.pos))
        self.pos += n
        return self.data[self.pos - n:self.pos]

    def unpack(self, fmt):
        return struct.unpack("<" + fmt, self.take(struct.calcsize("<" + fmt)))[0]

    u8 = lambda self: self.unpack("B")
    u16 = lambda self: self.unpack("H")
    u32 = lambda self: self.unpack("I")
    u64 = lambda self: self.unpack("Q")
    f32 = lambda self: self.unpack("f")

    def hash(self):
        return self.take(16)

    def string(self):
        n = self.u16()
        if n == 0xFFFF:
            raise ProtocolError("%s: string length 0xFFFF" % self.what)
        return self.take(n).decode("utf-8", "replace")

    def end(self):
        if self.pos != len(self.data):
            raise ProtocolError("%s: %d bytes left over" % (self.what, len(self.data) - self.pos))


def read_tag(r):
    """One tag record; answers (name bytes, type, value)."""
    kind = r.u8()
    name = r.take(r.u16())
    if kind == 1:
        value = r.hash().hex()
    elif kind == 2:
        value = r.take(r.u16()).decode("utf-8", "replace")
    elif kind == 3:
        value = r.u32()
    elif kind == 4:
        value = r.f32()
    elif kind == 5:
        value = r.u8()
    elif kind == 6:
        bits = r.u16()
        value = r.take((bits >> 3) + 1).hex() if bits else ""
    elif kind == 7:
        value = r.take(r.u32()).hex()
    elif kind == 8:
        value = r.u64()
    else:
        raise ProtocolError("%s: tag type %d" % (r.what, kind))
    return name, kind, value


def read_tags(r):
    return [read_tag(r) for _ in range(r.u32())]


def tag_value(tags, wire_name, kind):
    for name, k, value in tags:
        if name == wire_name and k == kind:
            return value
    return None


def read_file(r):
    """A file record: hash, u32 0, u16 0, tags."""
    file_hash = r.hash()
    if r.u32() != 0 or r.u16() != 0:
        raise ProtocolError("%s: file record without its zero fields" % r.what)
    tags = read_tags(r)
    return {"hash": file_hash, "tags": tags,
            "name": tag_value(tags, b"\x01", 2), "size": tag_value(tags, b"\x02", 3)}


def read_user(r):
    user_hash = r.hash()
    ident = r.u32()
    port = r.u16()
    tags = read_tags(r)
    return {"hash": user_hash, "id": ident, "port": port, "tags": tags,
            "name": tag_value(tags, b"\x01", 2)}


def show(text):
    """A text on one line."""
    return repr(text)


class Decoder:
    """Decodes the client's packets in the order they came, keeping what
    later packets are checked against."""

    def __init__(self):
        self.downloads = {}     # handle -> {"hash", "size", "name", "path"}
        self.uploads = set()    # upload-slot handles
        self.packets = []       # every decoded packet, as dicts

    def decode(self, payload):
        if not payload:
            raise ProtocolError("empty payload")
        op = payload[0]
        r = Reader(payload[1:], "packet 0x%02X" % op)
        handler = self.HANDLERS.get(op)
        if handler is None:
            raise ProtocolError("opcode 0x%02X is never sent" % op if op in NEVER_SENT
                                else "unknown opcode 0x%02X" % op)
        packet = handler(self, r)
        r.end()
        packet["op"] = op
        self.packets.append(packet)
        return packet

    def options(self, r):
        p = {"kind": "OPTIONS"}
        if r.u16() != 512:
            raise ProtocolError("OPTIONS without 512")
        p["down"], p["up"] = r.f32(), r.f32()
        p["door"], p["maxcon16"] = r.u16(), r.u16()
        p["name"], p["temp"], p["incoming"] = r.string(), r.string(), r.string()
        if r.take(3) != bytes(3):
            raise ProtocolError("OPTIONS without its three zero bytes")
        p["pm"], p["savecor"], p["verify"] = r.u8(), r.u8(), r.u8()
        if p["pm"] > 2 or p["savecor"] > 1 or p["verify"] > 1:
            raise ProtocolError("OPTIONS flag out of range")
        p["admin"], p["maxcon"], p["date"] = r.u16(), r.u32(), r.u32()
        if p["maxcon16"] != p["maxcon"] & 0xFFFF:
            raise ProtocolError("OPTIONS connection limits differ")
        p["line"], p["pid"] = r.f32(), r.u32()
        return p

    def download(self, r):
        record = read_file(r)
        priority = r.u8()
        if priority > 3:
            raise ProtocolError("DOWNLOAD priority %d" % priority)
        path = r.string()
        handle = r.u32()
        self.downloads[handle] = {"hash": record["hash"], "size": record["size"],
                                  "name": record["name"], "path": path}
        return {"kind": "DOWNLOAD", "handle": handle, "hash": record["hash"], "name": record["name"],
                "size": record["size"], "priority": priority, "path": path, "tags": record["tags"]}

    def upload(self, r):
        handle = r.u32()
        name = r.string()
        user = read_user(r)
        file_hash = r.hash()
        self.uploads.add(handle)
        return {"kind": "UPLOAD", "handle": handle, "file": name, "user": user, "hash": file_hash}

    def download_status(self, r):
        rows = []
        for _ in range(r.u16()):
            row = {"handle": r.u32(), "status": r.u8(), "speed": r.f32(), "done": r.u32(),
                   "avail": r.u8(), "sources": r.u8()}
            if row["handle"] not in self.downloads:
                raise ProtocolError("DOWNLOAD_STATUS handle %d never announced" % row["handle"])
            if row["status"] > 14 or row["avail"] > 100:
                raise ProtocolError("DOWNLOAD_STATUS status %d availability %d"
                                    % (row["status"], row["avail"]))
            rows.append(row)
        return {"kind": "DOWNLOAD_STATUS", "rows": rows}

    def upload_status(self, r):
        rows = []
        for _ in range(r.u16()):
            row = {"handle": r.u32(), "rate": r.f32()}
            if row["handle"] not in self.uploads:
                raise ProtocolError("UPLOAD_STATUS handle %d never announced" % row["handle"])
            rows.append(row)
        return {"kind": "UPLOAD_STATUS", "rows": rows}

    def download_parts(self, r):
        handle = r.u32()
        if handle not in self.downloads:
            raise ProtocolError("DOWNLOAD_PARTS handle %d never announced" % handle)
        runs = [(r.u32(), r.u32(), r.u16()) for _ in range(r.u16())]
        size = self.downloads[handle]["size"]
        at = 0
        for i, (start, end, _) in enumerate(runs):
            last = i == len(runs) - 1
            if start != at or end <= start or (not last and end % CRUMB):
                raise ProtocolError("DOWNLOAD_PARTS run %d [%d, %d) does not tile" % (i, start, end))
            at = end
        if size is not None and at != size:
            raise ProtocolError("DOWNLOAD_PARTS runs end at %d, the file at %d" % (at, size))
        return {"kind": "DOWNLOAD_PARTS", "handle": handle, "runs": runs}

    def disk_status(self, r):
        p = {"kind": "DISK_STATUS", "temp": r.f32(), "incoming": r.f32()}
        if r.u32() != 0:
            raise ProtocolError("DISK_STATUS without its zero word")
        p["id"], p["connections"], p["queued"] = r.u32(), r.u16(), r.u16()
        return p

    def shared_dirs(self, r):
        return {"kind": "SHARED_DIRS", "dirs": [r.string() for _ in range(r.u16())]}

    def shared_files(self, r):
        return {"kind": "SHARED_FILES", "files": [read_file(r) for _ in range(r.u32())]}

    def search_result(self, r):
        service, desc = r.hash(), r.hash()
        start = r.pos
        tags = read_tags(r)
        return {"kind": "SEARCH_RESULT", "service": service, "desc": desc, "tags": tags,
                "tag_bytes": r.data[start:r.pos],
                "name": tag_value(tags, b"\x01", 2), "size": tag_value(tags, b"\x02", 3)}

    def download_removed(self, r):
        file_hash = r.hash()
        for handle in [h for h, d in self.downloads.items() if d["hash"] == file_hash]:
            del self.downloads[handle]
        return {"kind": "DOWNLOAD_REMOVED", "hash": file_hash}

    def upload_removed(self, r):
        handle = r.u32()
        self.uploads.discard(handle)
        return {"kind": "UPLOAD_REMOVED", "handle": handle}

    def text(kind):
        return lambda self, r: {"kind": kind, "text": r.string()}

    HANDLERS = {
        OPTIONS: options, DOWNLOAD: download, UPLOAD: upload, DOWNLOAD_STATUS: download_status,
        UPLOAD_STATUS: upload_status, DOWNLOAD_PARTS: download_parts, DISK_STATUS: disk_status,
        SHARED_DIRS: shared_dirs, SHARED_FILES: shared_files, SEARCH_RESULT: search_result,
        DOWNLOAD_REMOVED: download_removed, UPLOAD_REMOVED: upload_removed,
        FRIENDS_CHANGED: lambda self, r: {"kind": "FRIENDS_CHANGED"},
        REPORT: text("REPORT"), ERROR: text("ERROR"), HASHING: text("HASHING"),
    }


def line(p):
    """One line for a decoded packet."""
    k = p["kind"]
    if k == "OPTIONS":
        return ("OPTIONS down=%g up=%g door=%d maxcon=%d name=%s temp=%s incoming=%s pm=%d savecor=%d "
                "verify=%d admin=%d date=%d line=%g pid=%d"
                % (p["down"], p["up"], p["door"], p["maxcon"], show(p["name"]), show(p["temp"]),
                   show(p["incoming"]), p["pm"], p["savecor"], p["verify"], p["admin"], p["date"],
                   p["line"], p["pid"]))
    if k == "DOWNLOAD":
        return ("DOWNLOAD handle=%d hash=%s name=%s size=%s priority=%d path=%s"
                % (p["handle"], p["hash"].hex(), show(p["name"]), p["size"], p["priority"], show(p["path"])))
    if k == "UPLOAD":
        return ("UPLOAD handle=%d file=%s user=%s hash=%s"
                % (p["handle"], show(p["file"]), show(p["user"]["name"]), p["hash"].hex()))
    if k == "DOWNLOAD_STATUS":
        return "DOWNLOAD_STATUS n=%d%s" % (len(p["rows"]), "".join(
            " [%d status=%d speed=%g done=%d avail=%d sources=%d]"
            % (w["handle"], w["status"], w["speed"], w["done"], w["avail"], w["sources"]) for w in p["rows"]))
    if k == "UPLOAD_STATUS":
        return "UPLOAD_STATUS n=%d%s" % (len(p["rows"]), "".join(
            " [%d rate=%g]" % (w["handle"], w["rate"]) for w in p["rows"]))
    if k == "DOWNLOAD_PARTS":
        return "DOWNLOAD_PARTS handle=%d runs=%d%s" % (p["handle"], len(p["runs"]), "".join(
            " [%d,%d)=%d" % run for run in p["runs"]))
    if k == "DISK_STATUS":
        return ("DISK_STATUS temp=%d incoming=%d id=%d connections=%d queued=%d"
                % (p["temp"], p["incoming"], p["id"], p["connections"], p["queued"]))
    if k == "SHARED_DIRS":
        return "SHARED_DIRS n=%d%s" % (len(p["dirs"]), "".join(" " + show(d) for d in p["dirs"]))
    if k == "SHARED_FILES":
        return "SHARED_FILES n=%d%s" % (len(p["files"]), "".join(
            " [%s %s %s]" % (f["hash"].hex(), show(f["name"]), f["size"]) for f in p["files"]))
    if k == "SEARCH_RESULT":
        return ("SEARCH_RESULT service=%s desc=%s name=%s size=%s"
                % (p["service"].hex(), p["desc"].hex(), show(p["name"]), p["size"]))
    if k == "DOWNLOAD_REMOVED":
        return "DOWNLOAD_REMOVED hash=%s" % p["hash"].hex()
    if k == "UPLOAD_REMOVED":
        return "UPLOAD_REMOVED handle=%d" % p["handle"]
    if k in ("REPORT", "ERROR", "HASHING"):
        return "%s %s" % (k, show(p["text"]))
    return k


def split_frames(data):
    """Payloads of the frames stored one after another in data; a cut
    frame at the end raises."""
    payloads = []
    at = 0
    while at < len(data):
        if len(data) - at < 5:
            raise ProtocolError("frame header cut at offset %d" % at)
        marker, length = struct.unpack_from("<BI", data, at)
        if marker != MARKER:
            raise ProtocolError("marker 0x%02X at offset %d" % (marker, at))
        if at + 5 + length > len(data):
            raise ProtocolError("frame at offset %d cut" % at)
        payloads.append(data[at + 5:at + 5 + length])
        at += 5 + length
    return payloads


# ---------------------------------------------------------------- a connection

class GuiClient:
    """One connection to the client's remote-control door."""

    def __init__(self, port, host="127.0.0.1", timeout=10.0):
        self.sock = socket.create_connection((host, port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buffer = b""
        self.decoder = Decoder()
        self.closed = False

    def send_payload(self, payload):
        self.sock.sendall(frame(payload))

    def login(self, name, password):
        self.send_payload(login_payload(name, password))

    def request(self, opcode, body=b""):
        self.send_payload(request_payload(opcode, body))

    def receive(self, seconds):
        """Decoded packets that arrive within seconds (fewer when the client
        closes; closed is then set). Raises ProtocolError."""
        packets = []
        deadline = time.monotonic() + seconds
        while not self.closed:
            payloads = self._complete_frames()
            for payload in payloads:
                packets.append(self.decoder.decode(payload))
            left = deadline - time.monotonic()
            if left <= 0:
                break
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(65536)
            except socket.timeout:
                break
            except ConnectionError:
                chunk = b""
            if not chunk:
                self.closed = True
            self.buffer += chunk
        for payload in self._complete_frames():
            packets.append(self.decoder.decode(payload))
        return packets

    def wait_for(self, kind, seconds, predicate=lambda p: True):
        """Packets up to and including the first of this kind that the
        predicate accepts; raises TimeoutError when none comes in time."""
        seen = []
        deadline = time.monotonic() + seconds
        while time.monotonic() < deadline and not self.closed:
            for p in self.receive(min(0.2, max(0.0, deadline - time.monotonic()))):
                seen.append(p)
                if p["kind"] == kind and predicate(p):
                    return seen
        raise TimeoutError("no %s within %g s (got %s)" % (kind, seconds, [p["kind"] for p in seen]))

    def _complete_frames(self):
        payloads = []
        while len(self.buffer) >= 5:
            marker, length = struct.unpack_from("<BI", self.buffer, 0)
            if marker != MARKER:
                raise ProtocolError("marker 0x%02X" % marker)
            if len(self.buffer) < 5 + length:
                break
            payloads.append(self.buffer[5:5 + length])
            self.buffer = self.buffer[5 + length:]
        return payloads

    def close(self):
        self.sock.close()


def parse_send(spec):
    """"OP" or "OP:HEX" -> payload."""
    op, _, body = spec.partition(":")
    return request_payload(int(op, 0), bytes.fromhex(body))


def decode_file(path):
    """Prints a line per frame stored in the file; False after an error."""
    decoder = Decoder()
    try:
        with open(path, "rb") as f:
            for payload in split_frames(f.read()):
                print(line(decoder.decode(payload)), flush=True)
        return True
    except ProtocolError as e:
        print("ERROR: %s" % e, flush=True)
        return False


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--decode", nargs="+")
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--send", action="append", default=[])
    ap.add_argument("--seconds", type=float, default=3.0)
    args = ap.parse_args(argv)
    if args.decode:
        failed = False
        for path in args.decode:
            if len(args.decode) > 1:
                print("== %s" % path, flush=True)
            failed = not decode_file(path) or failed
        return 1 if failed else 0
    try:
        client = GuiClient(args.port, args.host)
        client.login(args.user, args.password)
        for spec in args.send:
            client.sock.sendall(b"".join(frame(parse_send(part)) for part in spec.split(",")))
        deadline = time.monotonic() + args.seconds
        while not client.closed and time.monotonic() < deadline:
            for p in client.receive(min(0.2, max(0.0, deadline - time.monotonic()))):
                print(line(p), flush=True)
        if client.closed:
            print("CLOSED", flush=True)
        return 0
    except ProtocolError as e:
        print("ERROR: %s" % e, flush=True)
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
