"""The peer protocol's byte layouts, shared by the scripted peers of the tests.

Written from the layouts alone, never from the client's code: frames (0xE3,
u32 payload length counting the opcode, payload), the hello stamp, tags and
user records, and the MD4 hashes of a file (through the openssl program).
All integers little-endian.
"""
import struct
import subprocess
import sys
import threading
import time

HELLO, HELLO_ANSWER = 1, 76
FILE_NOT_FOUND, FILE_REQUEST, HASHSET_REQUEST, FILE_NAME_REQUEST = 72, 79, 81, 88
FILE_STATUS, HASHSET_ANSWER, CRUMBSET_ANSWER = 80, 82, 104
PART_SIZE, CRUMB_SIZE = 9728000, 486400
ASK_SHARED_DIRS, ASK_SHARED_FILES, SHARED_DIRS, SHARED_FILES = 93, 94, 95, 96
PING, PONG, PARTNER_REQUEST, NO_PARTNER, CRUMBSET_REQUEST = 98, 99, 101, 102, 105
MESSAGE, MESSAGE_REFUSED = 78, 83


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


def frame(payload, marker=0xE3):
    return bytes([marker]) + struct.pack("<I", len(payload)) + payload


def script_args():
    """The script's arguments without the harness's "--log PATH" (for peers that write no frame log)."""
    args = sys.argv[1:]
    if "--log" in args:
        at = args.index("--log")
        del args[at:at + 2]
    return args


def read_exact(sock, n):
    """n bytes from a blocking socket, or None when the connection ended first."""
    data = b""
    while len(data) < n:
        chunk = sock.recv(n - len(data))
        if not chunk:
            return None
        data += chunk
    return data


def read_frame(sock):
    """The next frame's payload from a blocking socket, or None when the connection ended."""
    head = read_exact(sock, 5)
    if head is None:
        return None
    if head[0] != 0xE3:
        fail("marker %02x" % head[0])
    return read_exact(sock, struct.unpack_from("<I", head, 1)[0])




def tag_int(name, value):
    """An integer tag (type 3) with a text name."""
    return bytes([3]) + struct.pack("<H", len(name)) + name + struct.pack("<I", value)


def tag_name(name):
    """The well-known name tag (id 1) holding a user name."""
    return bytes([2]) + struct.pack("<H", 1) + b"\x01" + struct.pack("<H", len(name)) + name


def user_record(user_hash, ident, port, tags):
    """A user record in network form: hash, u32 ID, u16 port, u32 tag count, tags."""
    return user_hash + struct.pack("<IH", ident, port) + struct.pack("<I", len(tags)) + b"".join(tags)

def md4(data):
    return subprocess.run(["openssl", "dgst", "-md4", "-provider", "legacy", "-provider", "default", "-binary"],
                          input=data, capture_output=True, check=True).stdout


def hash_file(path):
    """The file hash, the part hashes and the crumb hashes of a file."""
    with open(path, "rb") as f:
        data = f.read()
    chunks = lambda size: [data[i:i + size] for i in range(0, len(data), size)]
    parts = [md4(p) for p in chunks(PART_SIZE)]
    crumbs = [md4(c)[:8] for c in chunks(CRUMB_SIZE)]
    return (md4(b"".join(parts)) if len(parts) >= 2 else md4(data)), parts, crumbs


class Log:
    """The frame log: one line "<ms> <conn> <text>" per event, any thread."""

    def __init__(self, path):
        self.out = open(path, "a") if path else None
        self.lock = threading.Lock()

    def line(self, conn, text):
        if self.out is None:
            return
        with self.lock:
            self.out.write("%.3f %d %s\n" % (time.time() * 1000, conn, text))
            self.out.flush()


def bits_map(bits):
    """A bit map: u16 bit count n, (n >> 3) + 1 bytes, bit i under 1 << (i & 7)."""
    out = bytearray((len(bits) >> 3) + 1)
    for i, bit in enumerate(bits):
        if bit:
            out[i >> 3] |= 1 << (i & 7)
    return struct.pack("<H", len(bits)) + bytes(out)
