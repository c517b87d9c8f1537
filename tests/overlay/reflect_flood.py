#!/usr/bin/env python3
"""Requests with a forged source, sent to one running client as a stranger
on the same machine would send them, and what the client then sends to the
addresses they name (sockets that never asked anything); written from the
datagram layouts alone. Needs root (a raw socket forges the source).

Datagram := 0xE3, u8 type, payload                      (little-endian)
  node      := id (16 bytes), u32 ip (first octet lowest), u16 port, u8 failures
  10 boot    := node                    -> 11 boot nodes
  12 hello   := node                    -> 13 hello ack
  14 explore := u8 wanted, target (16)  -> 15 explore nodes := target, u8 n, node[n]
  27 firewall test := u16 door port     -> 28 firewall ip, and a TCP connect to the door
  33 suspect := node                    -> a hello (12) to that node, if the tree holds it

Usage: reflect_flood.py CLIENT_PORT KIND RATE SECONDS [--fill N] [--addresses A]
                        [--ports P] [--honest] [--log PATH (ignored)]
KIND is explore (asking for 255 nodes), boot, firewall or suspect.
First N hellos (default 0) from ten sockets at 127.0.0.2, paced within the
client's request budgets, fill its routing tree with nodes of random IDs;
"FILLED <nodes in an answer to an explore for 255>" tells how many an
honest asker then gets. The named sockets are bound at A addresses
(127.30.0.1, or 127.31.x.y from 127.31.0.1 on for A > 1), P ports each;
they never send, except that for suspect each one answers the client's
hellos (as a live node would) and first says hello with its own record, so
that the tree holds it. For firewall each address also listens for TCP.
Then RATE requests a second for SECONDS, each forged from the named sockets
in turn. Prints "FORGED <requests> <bytes> <seconds>", one line per second
"SECOND <i> <bytes to all> <bytes to the busiest address>", and at the end
"GOT <bytes> <bytes to the busiest address> <datagrams> <connects>"
(counted until a second after the last request); exits 0.
With --honest, meanwhile, for explore an honest node at 127.0.0.4 sends an
explore for 20 nodes every 0.5 s and prints "HONEST 14 <asked> <answered
within 1 s> <answered>"; for boot a new node at an address of its own
(127.40.x.y) comes every 0.5 s and sends a boot every second until its
answer holds more than 4 nodes, for at most 6 s: "HONEST 10 <new nodes>
<those that got them>".
"""

import argparse
import multiprocessing
import os
import resource
import select
import selectors
import socket
import struct
import sys
import time

MARKER = 0xE3
CLIENT = "127.0.0.1"
FILLER = "127.0.0.2"
ASKER = "127.0.0.4"


def ip_word(ip):
    return struct.unpack("<I", socket.inet_aton(ip))[0]


def record(node_id, ip, port):
    return node_id + struct.pack("<IHB", ip_word(ip), port, 0)


def addresses(count):
    if count == 1:
        return ["127.30.0.1"]
    return ["127.31.%d.%d" % ((i + 1) // 256, (i + 1) % 256) for i in range(count)]


def fill(client_port, count):
    socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(10)]
    for sock in socks:
        sock.bind((FILLER, 0))
        sock.setblocking(False)
    start = time.monotonic()
    for i in range(count):
        # 900 a second: within the filler address's share.
        while time.monotonic() < start + i / 900.0:
            time.sleep(0.001)
        hello = bytes([MARKER, 12]) + record(os.urandom(16), FILLER, 20000 + i % 40000)
        socks[i % len(socks)].sendto(hello, (CLIENT, client_port))
        if i % 100 == 0:
            for sock in socks:
                try:
                    while True:
                        sock.recv(64)
                except BlockingIOError:
                    pass
    time.sleep(0.5)
    asker = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    asker.bind((ASKER, 0))
    asker.settimeout(2.0)
    asker.sendto(bytes([MARKER, 14, 255]) + os.urandom(16), (CLIENT, client_port))
    try:
        data = asker.recv(4096)
        nodes = data[18] if len(data) >= 19 and data[1] == 15 else -1
    except socket.timeout:
        nodes = -1
    print("FILLED %d" % nodes, flush=True)


def bind_victims(ips, ports, kind, client_port):
    socks = []
    listeners = []
    for ip in ips:
        for _ in range(ports):
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sock.bind((ip, 0))
            sock.setblocking(False)
            socks.append(sock)
        if kind == "firewall":
            listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            listener.bind((ip, 0))
            listener.listen(1024)
            listener.setblocking(False)
            listeners.append(listener)
    ids = [os.urandom(16) for _ in socks]
    if kind == "suspect":
        for sock, node_id in zip(socks, ids):
            sock.sendto(bytes([MARKER, 12]) + record(node_id, *sock.getsockname()), (CLIENT, client_port))
        time.sleep(0.5)
    return socks, listeners, ids


def request(kind, sock, node_id, door):
    ip, port = sock.getsockname()
    if kind == "explore":
        return bytes([MARKER, 14, 255]) + os.urandom(16)
    if kind == "boot":
        return bytes([MARKER, 10]) + record(os.urandom(16), ip, port)
    if kind == "firewall":
        return bytes([MARKER, 27]) + struct.pack("<H", door)
    return bytes([MARKER, 33]) + record(node_id, ip, port)


def honest_explores(client_port, seconds, every_s=0.5):
    """An honest node's lookups: an explore for 20 nodes every every_s; an
    answer is matched by its target."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    sock.bind((ASKER, 0))
    sent, asked, within, answered = {}, 0, 0, 0
    end = time.monotonic() + seconds
    due = time.monotonic()
    while time.monotonic() < end + 1.0:
        now = time.monotonic()
        if now >= due and now < end:
            target = os.urandom(16)
            sock.sendto(bytes([MARKER, 14, 20]) + target, (CLIENT, client_port))
            sent[target] = now
            asked += 1
            due += every_s
        ready, _, _ = select.select([sock], [], [], max(0.0, min(due, end + 1.0) - time.monotonic()))
        if not ready:
            continue
        data = sock.recv(4096)
        at = sent.pop(data[2:18], None) if len(data) >= 18 and data[1] == 15 else None
        if at is not None:
            answered += 1
            within += time.monotonic() - at <= 1.0
    print("HONEST 14 %d %d %d" % (asked, within, answered), flush=True)


def honest_boots(client_port, seconds, every_s=0.5, patience_s=6.0):
    """New nodes, one every every_s, each at an address of its own
    (127.40.x.y): each sends a boot, again every second until it holds more
    than 4 nodes or patience_s has passed."""
    nodes, asked, booted = [], 0, 0
    end = time.monotonic() + seconds
    due = time.monotonic()
    while nodes or time.monotonic() < end:
        now = time.monotonic()
        if now >= due and now < end:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.bind(("127.40.%d.%d" % (asked // 250, asked % 250 + 1), 0))
            sock.setblocking(False)
            nodes.append({"sock": sock, "born": now, "next": now})
            asked += 1
            due += every_s
        for node in list(nodes):
            sock = node["sock"]
            if now >= node["next"]:
                ip, port = sock.getsockname()
                sock.sendto(bytes([MARKER, 10]) + record(os.urandom(16), ip, port), (CLIENT, client_port))
                node["next"] = now + 1.0
            try:
                while True:
                    data = sock.recv(4096)
                    if len(data) >= 4 and data[1] == 11 and data[2] | (data[3] << 8) > 4:
                        node["done"] = True
            except BlockingIOError:
                pass
            if node.get("done") or now - node["born"] > patience_s:
                booted += bool(node.get("done"))
                sock.close()
                nodes.remove(node)
        time.sleep(0.01)
    print("HONEST 10 %d %d" % (asked, booted), flush=True)


def forged(src, dst_port, payload):
    (src_ip, src_port) = src
    udp = struct.pack("!HHHH", src_port, dst_port, 8 + len(payload), 0) + payload
    header = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 0, 0, 64, 17, 0, socket.inet_aton(src_ip),
                         socket.inet_aton(CLIENT))
    return header + udp


def count(socks, listeners, kind, client_port, until, shared):
    """Counts what arrives at the named sockets, per second from the start;
    for suspect, answers the client's hellos."""
    selector = selectors.DefaultSelector()
    for sock in socks + listeners:
        selector.register(sock, selectors.EVENT_READ)
    per_second = {}
    total = busiest = datagrams = connects = 0
    by_ip = {}
    start = shared["start"].value
    while time.monotonic() < until:
        for key, _ in selector.select(0.05):
            sock = key.fileobj
            if sock in listeners:
                try:
                    conn, _ = sock.accept()
                    conn.close()
                    connects += 1
                except BlockingIOError:
                    pass
                continue
            try:
                while True:
                    data = sock.recv(4096)
                    datagrams += 1
                    ip = sock.getsockname()[0]
                    second = int(time.monotonic() - start)
                    row = per_second.setdefault(second, {})
                    row[ip] = row.get(ip, 0) + len(data)
                    by_ip[ip] = by_ip.get(ip, 0) + len(data)
                    total += len(data)
                    if kind == "suspect" and len(data) >= 2 and data[1] == 12:
                        sock.sendto(bytes([MARKER, 13]), (CLIENT, client_port))
            except BlockingIOError:
                pass
    for second in sorted(per_second):
        row = per_second[second]
        print("SECOND %d %d %d" % (second, sum(row.values()), max(row.values())), flush=True)
    busiest = max(by_ip.values()) if by_ip else 0
    print("GOT %d %d %d %d" % (total, busiest, datagrams, connects), flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("client_port", type=int)
    parser.add_argument("kind", choices=["explore", "boot", "firewall", "suspect"])
    parser.add_argument("rate", type=float)
    parser.add_argument("seconds", type=float)
    parser.add_argument("--fill", type=int, default=0)
    parser.add_argument("--addresses", type=int, default=1)
    parser.add_argument("--ports", type=int, default=1)
    parser.add_argument("--honest", action="store_true")
    parser.add_argument("--log")
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    if args.fill:
        fill(args.client_port, args.fill)
    socks, listeners, ids = bind_victims(addresses(args.addresses), args.ports, args.kind, args.client_port)
    doors = {}
    for listener in listeners:
        doors[listener.getsockname()[0]] = listener.getsockname()[1]
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_RAW)
    packets = [forged(sock.getsockname(), args.client_port,
                      request(args.kind, sock, node_id, doors.get(sock.getsockname()[0], 0)))
               for sock, node_id in zip(socks, ids)]
    context = multiprocessing.get_context("fork")
    shared = {"start": context.Value("d", time.monotonic())}
    counter = context.Process(target=count, args=(socks, listeners, args.kind, args.client_port,
                                                  shared["start"].value + args.seconds + 1.0, shared))
    counter.start()
    honest = None
    if args.honest:
        target = honest_explores if args.kind == "explore" else honest_boots
        honest = context.Process(target=target, args=(args.client_port, args.seconds))
        honest.start()
    total = int(args.rate * args.seconds)
    sent_bytes = 0
    start = shared["start"].value
    for i in range(total):
        due = start + i / args.rate
        if i % 50 == 0:
            while time.monotonic() < due:
                time.sleep(0.0005)
        packet = packets[i % len(packets)]
        if args.kind == "explore":
            packet = packet[:-16] + os.urandom(16)
        raw.sendto(packet, (CLIENT, 0))
        sent_bytes += len(packet) - 28
    print("FORGED %d %d %.2f" % (total, sent_bytes, time.monotonic() - start), flush=True)
    counter.join()
    if honest:
        honest.join()
    return 0


if __name__ == "__main__":
    sys.exit(main())
