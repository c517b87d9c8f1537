#!/usr/bin/env python3
"""Independent overlay nodes that fill one running client's index and then
make it costly, while a paced node asks it for answers; written from the
datagram layouts alone.

Datagram := 0xE3, u8 type, payload                      (little-endian)
  string    := u16 length, bytes
  tag       := u8 type (2 text, 3 integer), string name, value
               (text: string; integer: u32)
  entry     := key (16), desc id (16), u32 n, tag[n]
  19 publish := entry                  -> 20 publish ack := key (16), u8 count
  16 search  := key (16), u8 1, expression, u16 start, u16 max
                                       -> 17 result := entry ... 18 end
  expression node := 0 compound: u8 0, u8 operator (1: or), node, node
                   | 1 word: u8 1, string word

Usage: index_flood.py CLIENT_PORT MODE SECONDS [--rate N] [--paced MS]
                      [--fill-seconds S] [--addresses N] [--quadratic]
                      [--far] [--forged N] [--below] [--late] [--honest-search]
                      [--log PATH (ignored)]
MODE search: a hundred sockets, each at an address of its own (127.0.1.1 ...),
  publish 5,000 entries of 40 text tags under one key in S s (default 5;
  a send the system refuses for a full buffer is tried again) and print
  "FILLED <acknowledged> <seconds waited for them>"; then one
  socket at 127.0.0.2 sends searches of that key at RATE a second (default
  5) for SECONDS, in turn a balanced or-tree of 120 words (2,878 bytes,
  more terms than a request may hold) and one of 32 words of 20 letters
  (798 bytes, the most terms it may hold); no word matches an entry.
  With --addresses N the searches come from N sockets, each at an address
  of its own (127.2.x.y), in turn. With --quadratic the entries hold 8 text
  tags of 128 'a' instead and every search is an or-tree of 32 words
  "aaaaaaaaaaaaaaab" (693 bytes); with --far every search is of one word
  from position 65,535. With --forged N the searches go out of one raw
  socket (root) instead, each forged from one of N sources (127.33.x.y,
  port 4000) in turn; nobody hears their answers. With --honest-search the
  paced node at 127.0.0.3 first publishes 20 entries under a small key of
  its own and then, in place of hellos and explores, sends a one-word
  search of that key every MS ms; it prints "PACED 16 <asked> <ended within
  1 s> <ended at all>" (each end is taken as that of the oldest search
  still unanswered and younger than 1 s).
MODE publish-full: the filling of MODE search (40 text tags), then N
  addresses (--addresses, default 4; 127.2.x.y) of two sockets each publish
  RATE (default 4,000) fresh entries of 2 text tags (62 bytes, one budget
  unit) a second in all under that key.
MODE share: ten addresses (127.3.0.x) publish 100 entries of 2 text tags
  under one key, a hundred others fill it to 5,000 with such entries, then
  one address (127.4.0.1, two sockets) publishes RATE (default 1,000) fresh
  ones a second under it; then 127.0.0.2 pages through the key for a word
  only the first 100 hold and prints "KEPT <found> of 100".
MODE seniority: ten addresses (127.3.0.x, address words of 1 to 10 in
  the top byte) publish 100 entries under one key; then N addresses
  (--addresses, default 1,000; 127.4.x.y) publish RATE (default 2,000) fresh
  entries a second in all under it for SECONDS, or with --forged N, N
  sources forged through a raw socket (root) publish one entry each at RATE
  a second, their address words above the ten's (127.5.x.y, last octet 11
  to 210) or, with --below, under them (127.x.y.0). Prints "KEPT <found> of
  100" as MODE share does; then the ten publish theirs again, and it prints
  "REFRESHED <found> of 100". With --late the flood comes first, from the
  addresses and waiting a second on a full buffer, and the ten publish after
  it, twice: each time it prints "KEPT <found> of 100, <n> acknowledged"
  (then "REFRESHED ..."), n counting the acknowledgements that came within
  3 s.
MODE publish: fifty sockets, each at an address of its own (127.0.1.1 ...),
  publish RATE entries a second in all (default 10,000) for SECONDS, each
  under a fresh key, in turn of 370 small integer tags and of 41 text tags.
MODE publish-text: the same with 41 text tags only.
Each datagram goes out within its socket's share of the rate (a few hundred
a second, within what one source may ask).

The paced node at 127.0.0.3 (hello_flood.py's) sends a hello or an explore
every MS ms from the start of the costly part to its end and prints for each
type "PACED <type> <asked> <answered within 1 s> <answered at all>".
Then "FLOOD <sent> <seconds> <answers to the flood>"; exits 0.
"""

import argparse
import multiprocessing
import os
import resource
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from hello_flood import ask_paced, bound, drain, finish  # noqa: E402
from reflect_flood import forged  # noqa: E402

MARKER = 0xE3
CLIENT = "127.0.0.1"
SEARCHER = "127.0.0.2"
FILLERS = 100
FILL_ENTRIES = 5000
FILL_SECONDS = 5.0
FILL_PATIENCE_S = 60.0
LATE_PATIENCE_S = 3.0
PUBLISHERS = 50
LETTERS = b"abcdefghijklmnopqrstuvwxyz"


def text(n, seed):
    return bytes(LETTERS[(seed * 7 + i * 13) % 26] for i in range(n))


def string(data):
    return struct.pack("<H", len(data)) + data


def text_tag(name, value):
    return bytes([2]) + string(name) + string(value)


def int_tag(name, value):
    return bytes([3]) + string(name) + struct.pack("<I", value)


def entry(key, desc, tags):
    return bytes([MARKER, 19]) + key + desc + struct.pack("<I", len(tags)) + b"".join(tags)


def text_tags(count, seed):
    # Names and values of the letters a to p only: no search word below
    # (which starts with "zq") is found in them.
    return [text_tag(bytes([0x61 + i % 16]), text(60, seed + i).replace(b"q", b"a").replace(b"z", b"b"))
            for i in range(count)]


def int_tags(count):
    return [int_tag(bytes([0x61 + i % 26]), i) for i in range(count)]


def word_node(word):
    return bytes([1]) + string(word)


def or_tree(words):
    if len(words) == 1:
        return word_node(words[0])
    half = len(words) // 2
    return bytes([0, 1]) + or_tree(words[:half]) + or_tree(words[half:])


def search(key, words):
    return bytes([MARKER, 16]) + key + bytes([1]) + or_tree(words) + struct.pack("<HH", 0, 100)


def small_entry(key, desc, value):
    """An entry of two 7-letter text tags: 62 bytes of payload."""
    return entry(key, desc, [text_tag(b"a", value), text_tag(b"b", value)])


def quadratic_searches(key):
    return [search(key, [b"a" * 15 + b"b"] * 32)]


def far_searches(key):
    return [bytes([MARKER, 16]) + key + bytes([1]) + word_node(b"zqxw") + struct.pack("<HH", 65535, 100)]


def at_addresses(count, first_octets, per_address=1):
    """count addresses first_octets.x.y, per_address sockets each; the
    sockets come in turn of address, so consecutive sends change address."""
    socks = []
    for _ in range(per_address):
        for i in range(count):
            sock = bound("%s.%d.%d" % (first_octets, i // 250, i % 250 + 1))
            sock.setblocking(False)
            socks.append(sock)
    return socks


def costly_searches(key):
    short = [b"zq" + text(17, i) for i in range(120)]
    most = [b"zq" + text(18, i) for i in range(32)]
    return [search(key, short), search(key, most)]


class Forger:
    """Sends as a socket would, from a forged source (an address and a
    port); never receives."""

    def __init__(self, raw, source, port=4672):
        self.raw, self.source, self.port = raw, source, port

    def sendto(self, data, address):
        self.raw.sendto(forged((self.source, self.port), address[1], data), (CLIENT, 0))

    def recv(self, _):
        raise BlockingIOError


def raw_socket():
    return socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)


HONEST_KEY = b"\x5c" * 16
HONEST = "127.0.0.3"


def search_paced(client_port, count, every_s, shared):
    """The honest node: its own entries first, then one search every
    every_s until the flood ends."""
    sock = bound(HONEST)
    sock.settimeout(1.0)
    for d in range(20):
        sock.sendto(small_entry(HONEST_KEY, b"\x44" * 12 + struct.pack("<I", d), b"honest1"), (CLIENT, client_port))
        try:
            sock.recv(4096)
        except socket.timeout:
            pass
    request = bytes([MARKER, 16]) + HONEST_KEY + bytes([1]) + word_node(b"honest1") + struct.pack("<HH", 0, 100)
    pending, asked, within, ended = [], 0, 0, 0
    due, end_after = time.monotonic(), None
    while True:
        now = time.monotonic()
        if end_after is None and shared["sent"].value >= count:
            end_after = now + 1.5
        if end_after is not None and now >= end_after:
            break
        if end_after is None and now >= due:
            sock.sendto(request, (CLIENT, client_port))
            pending.append(now)
            asked += 1
            due += every_s
        wait = max(0.0, min(due, end_after or due) - time.monotonic())
        ready, _, _ = select.select([sock], [], [], wait)
        if not ready:
            continue
        data = sock.recv(4096)
        if len(data) < 2 or data[1] != 18:
            continue
        now = time.monotonic()
        while pending and now - pending[0] > 1.0:
            pending.pop(0)
        ended += 1
        if pending:
            pending.pop(0)
            within += 1
    print("PACED 16 %d %d %d" % (asked, within, ended), flush=True)


def publishers(count):
    socks = []
    for i in range(count):
        sock = bound("127.0.1.%d" % (i + 1))
        sock.setblocking(False)
        socks.append(sock)
    return socks


def send_paced(socks, datagrams, seconds, client_port, shared=None, patient=False):
    """Sends the datagrams (an iterable of count items) spread evenly over
    seconds, the sockets in turn; answers (sent, answers drained). A flood
    lets a send the system refuses go; a patient sender tries it again for
    up to a second."""
    datagrams = list(datagrams) if not callable(datagrams) else datagrams
    count = shared["count"] if shared else len(datagrams)
    start = time.monotonic()
    answers = 0
    for i in range(count):
        due = start + seconds * i / count
        while time.monotonic() < due:
            time.sleep(0.0005)
        data = datagrams(i) if callable(datagrams) else datagrams[i]
        give_up = time.monotonic() + (1.0 if patient else 0.0)
        while True:
            try:
                socks[i % len(socks)].sendto(data, (CLIENT, client_port))
                break
            except BlockingIOError:
                if time.monotonic() >= give_up:
                    break
                time.sleep(0.001)
        if shared:
            shared["sent"].value = i + 1
        if i % 200 == 0:
            answers += drain(socks)
    return count, answers


def fill(client_port, seconds, body=None, key=b"\x5a" * 16, datagrams=None, socks=None):
    """Publishes the entries; answers the key and the sockets, which stay
    open: acknowledgements to closed ports would come back as errors."""
    body = body or text_tags(40, 3)
    datagrams = datagrams or [entry(key, struct.pack("<I", d) + b"\x11" * 12, body) for d in range(FILL_ENTRIES)]
    socks = socks or publishers(FILLERS)
    # The costly part starts once the client has taken them all.
    acks, waited = acknowledged(socks, datagrams, seconds, client_port, FILL_PATIENCE_S)
    print("FILLED %d %.1f" % (acks, waited), flush=True)
    return key, socks


def acknowledged(socks, datagrams, seconds, client_port, patience):
    """Publishes the datagrams patiently over seconds; answers the
    acknowledgements that came while sending or within patience s after
    (sooner once every one came), and the seconds waited after sending."""
    _, acks = send_paced(socks, datagrams, seconds, client_port, patient=True)
    sent = time.monotonic()
    while acks < len(datagrams) and time.monotonic() < sent + patience:
        time.sleep(0.05)
        acks += drain(socks)
    return acks, time.monotonic() - sent


def flood_search(client_port, seconds, rate, shared, options):
    quadratic = [text_tag(bytes([0x61 + t]), b"a" * 128) for t in range(8)]
    key, fillers = fill(client_port, shared["fill_seconds"], quadratic if options.quadratic else None)
    if options.forged:
        raw = raw_socket()
        socks = [Forger(raw, "127.33.%d.%d" % (i // 250, i % 250 + 1), 4000) for i in range(options.forged)]
    elif options.addresses > 1:
        socks = at_addresses(options.addresses, "127.2")
    else:
        socks = [bound(SEARCHER)]
        socks[0].setblocking(False)
    searches = (far_searches(key) if options.far else
                quadratic_searches(key) if options.quadratic else costly_searches(key))
    shared["started"].value = 1
    start = time.monotonic()
    sent, answers = send_paced(socks, lambda i: searches[i % len(searches)], seconds, client_port, shared)
    drain(fillers)
    finish(shared, start, socks, answers)


def fresh_small(key, value):
    return lambda i: small_entry(key, os.urandom(16), value)


def flood_publish_full(client_port, seconds, rate, shared, options):
    key, fillers = fill(client_port, shared["fill_seconds"])
    socks = at_addresses(options.addresses or 4, "127.2", per_address=2)
    shared["started"].value = 1
    start = time.monotonic()
    sent, answers = send_paced(socks, fresh_small(key, b"fresh00"), seconds, client_port, shared)
    drain(fillers)
    finish(shared, start, socks, answers)


def page_through(client_port, key, word):
    """The DescIDs of the entries under key that hold word, page by page."""
    sock = bound(SEARCHER)
    found, start, tries = set(), 0, 0
    while tries < 50:
        tries += 1
        request = bytes([MARKER, 16]) + key + bytes([1]) + word_node(word) + struct.pack("<HH", start, 100)
        sock.sendto(request, (CLIENT, client_port))
        end = None
        sock.settimeout(1.0)
        try:
            while end is None:
                data = sock.recv(4096)
                if len(data) >= 34 and data[1] == 17:
                    found.add(data[18:34])
                elif len(data) >= 22 and data[1] == 18:
                    end = struct.unpack("<HH", data[18:22])
        except socket.timeout:
            time.sleep(0.2)
            continue
        if end[0] >= end[1]:
            break
        start = end[0]
    return found


def flood_share(client_port, seconds, rate, shared, options):
    key = b"\x5b" * 16
    kept = [small_entry(key, b"\x22" * 12 + struct.pack("<I", d), b"keepme1") for d in range(100)]
    fill(client_port, 2.0, key=key, datagrams=kept, socks=at_addresses(10, "127.3"))
    others = [small_entry(key, b"\x33" * 12 + struct.pack("<I", d), b"others1") for d in range(FILL_ENTRIES - 100)]
    _, fillers = fill(client_port, shared["fill_seconds"], key=key, datagrams=others)
    socks = at_addresses(1, "127.4", per_address=2)
    shared["started"].value = 1
    start = time.monotonic()
    sent, answers = send_paced(socks, fresh_small(key, b"fresh01"), seconds, client_port, shared)
    drain(fillers)
    finish(shared, start, socks, answers)
    print("KEPT %d of 100" % len(page_through(client_port, key, b"keepme1")), flush=True)


def forged_sources(count, below):
    if below:
        return ["127.%d.%d.0" % (6 + i // 250, i % 250) for i in range(count)]
    return ["127.5.%d.%d" % (i // 200, 11 + i % 200) for i in range(count)]


def flood_seniority(client_port, seconds, rate, shared, options):
    key = b"\x5c" * 16
    kept = [small_entry(key, b"\x22" * 12 + struct.pack("<I", d), b"keepme1") for d in range(100)]
    honest = at_addresses(10, "127.3")
    if options.late:
        return honest_after_flood(client_port, seconds, shared, options, key, kept, honest)
    fill(client_port, 2.0, key=key, datagrams=kept, socks=honest)
    if options.forged:
        raw = raw_socket()
        socks = [Forger(raw, source) for source in forged_sources(options.forged, options.below)]
    else:
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        socks = at_addresses(options.addresses or 1000, "127.4")
    shared["started"].value = 1
    start = time.monotonic()
    sent, answers = send_paced(socks, fresh_small(key, b"fresh02"), seconds, client_port, shared)
    finish(shared, start, socks, answers)
    print("KEPT %d of 100" % len(page_through(client_port, key, b"keepme1")), flush=True)
    fill(client_port, 2.0, key=key, datagrams=kept, socks=honest)
    print("REFRESHED %d of 100" % len(page_through(client_port, key, b"keepme1")), flush=True)


def honest_after_flood(client_port, seconds, shared, options, key, kept, honest):
    hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    socks = at_addresses(options.addresses or 1000, "127.4")
    shared["started"].value = 1
    start = time.monotonic()
    sent, answers = send_paced(socks, fresh_small(key, b"fresh02"), seconds, client_port, shared, patient=True)
    finish(shared, start, socks, answers)
    for label in ("KEPT", "REFRESHED"):
        acks, _ = acknowledged(honest, kept, 2.0, client_port, LATE_PATIENCE_S)
        found = len(page_through(client_port, key, b"keepme1"))
        print("%s %d of 100, %d acknowledged" % (label, found, acks), flush=True)


def flood_publish(client_port, seconds, rate, shared, kinds):
    socks = publishers(PUBLISHERS)
    bodies = {"int": b"".join(int_tags(370)), "text": b"".join(text_tags(41, 5))}
    counts = {"int": 370, "text": 41}

    def publish(i):
        kind = kinds[i % len(kinds)]
        key = os.urandom(16)
        return bytes([MARKER, 19]) + key + key + struct.pack("<I", counts[kind]) + bodies[kind]

    shared["started"].value = 1
    start = time.monotonic()
    sent, answers = send_paced(socks, publish, seconds, client_port, shared)
    finish(shared, start, socks, answers)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client_port", type=int)
    parser.add_argument("mode", choices=["search", "publish", "publish-text", "publish-full", "share", "seniority"])
    parser.add_argument("seconds", type=float)
    parser.add_argument("--rate", type=float, default=0)
    parser.add_argument("--paced", type=float, default=50)
    parser.add_argument("--fill-seconds", type=float, default=FILL_SECONDS)
    parser.add_argument("--addresses", type=int, default=0)
    parser.add_argument("--quadratic", action="store_true")
    parser.add_argument("--far", action="store_true")
    parser.add_argument("--forged", type=int, default=0)
    parser.add_argument("--below", action="store_true")
    parser.add_argument("--late", action="store_true")
    parser.add_argument("--honest-search", action="store_true")
    parser.add_argument("--log")
    args = parser.parse_args()
    rate = args.rate or {"search": 5, "publish-full": 4000, "share": 1000, "seniority": 2000}.get(args.mode, 10000)
    count = int(rate * args.seconds)
    context = multiprocessing.get_context("fork")
    shared = {"sent": context.Value("i", 0), "answers": context.Value("i", -1), "seconds": context.Value("d", 0.0),
              "started": context.Value("i", 0), "count": count, "fill_seconds": args.fill_seconds}
    modes = {"search": flood_search, "publish-full": flood_publish_full, "share": flood_share,
             "seniority": flood_seniority}
    if args.mode in modes:
        target, extra = modes[args.mode], (args,)
    else:
        target, extra = flood_publish, (["int", "text"] if args.mode == "publish" else ["text"],)
    flooder = context.Process(target=target, args=(args.client_port, args.seconds, rate, shared) + extra)
    flooder.start()
    while not shared["started"].value and flooder.is_alive():
        time.sleep(0.005)
    print("STARTED", flush=True)
    if args.honest_search:
        search_paced(args.client_port, count, args.paced / 1000.0, shared)
    else:
        ask_paced(args.client_port, count, args.paced / 1000.0, shared)
    flooder.join()
    print("FLOOD %d %.2f %d" % (shared["sent"].value, shared["seconds"].value, shared["answers"].value), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
