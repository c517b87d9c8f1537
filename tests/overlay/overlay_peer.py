#!/usr/bin/env python3
"""An independent overlay node, written from the datagram layouts alone, that
questions one running client and checks its answers.

Datagram := 0xE3, u8 type, payload                      (little-endian)
  node   := id (16 bytes), u32 ip (first octet lowest), u16 port, u8 failures
  10 boot, 12 hello, 33 suspect := node
  11 boot nodes                 := u16 n, node[n]
  13 hello ack, 34 get buddies  := (nothing)
  14 explore                    := u8 wanted, target (16)
  15 explore nodes              := target (16), u8 n, node[n]
  16 search                     := hash (16), u8 0, u16 start, u16 max
  17 search result, 19 publish  := service id (16), desc id (16), u32 tags, tags
  18 search end                 := hash (16), u16 next, u16 total
  20 publish ack                := service id (16), u8 count
  31 stamped ping, 32 pong      := u32 1, node, u32 random[4], stamp (4)
  35 buddies                    := u32 count

Usage: overlay_peer.py CLIENT_PORT CLIENT_ID_HEX PORT_A PORT_B ID_A_HEX
The client's contact file lists this node as ID_A at 127.0.0.1:PORT_A, so
the client's first boot request comes to PORT_A. PORT_B is a second socket
on the same address. Prints "PASS <check>" or "FAIL <check>: <why>" per
check, "AWAITING CHECK" when it waits for the console's "check" to PORT_A,
and "DONE" at the end; exits 0 when every check passed.
"""

import math
import os
import socket
import struct
import sys

MARKER = 0xE3
LOOPBACK = "127.0.0.1"
# Far above what a loopback answer needs; only a broken client reaches it.
PATIENCE_S = 30.0

failures = []


def check(name, ok, why=""):
    if ok:
        print("PASS " + name, flush=True)
    else:
        print("FAIL %s: %s" % (name, why), flush=True)
        failures.append(name)


def ip_word(dotted):
    return struct.unpack("<I", socket.inet_aton(dotted))[0]


def node(node_id, ip, port, failures=0):
    return node_id + struct.pack("<IHB", ip_word(ip), port, failures)


def parse_node(data):
    node_id = data[:16]
    ip, port, fails = struct.unpack("<IHB", data[16:23])
    return node_id, socket.inet_ntoa(struct.pack("<I", ip)), port, fails


def stamp(block, seed=15):
    """Fills in the last four bytes of block (a bytearray) and answers
    whether they already held those values."""
    k = seed
    r = block[0]
    p = 0
    matched = True
    n = len(block)
    for i in range(n - 1):
        # The remainder takes the dividend's sign, as on signed integers.
        k = int(math.fmod(k * 4637 + 2803, 255))
        m = (block[i] + 7741) % 255
        r = ((((r + p) & 0xFF) ^ m) - k) & 0xFF
        p = r
        if i >= n - 5:
            if block[i + 1] != r:
                matched = False
            block[i + 1] = r
    return matched


def stamped(kind, own_node, words=(1, 2, 3, 4)):
    block = bytearray(bytes([MARKER, kind]) + struct.pack("<I", 1) + own_node + struct.pack("<4I", *words) + b"\0" * 4)
    stamp(block)
    return bytes(block)


class Peer:
    """One UDP socket of this node."""

    def __init__(self, port=0):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((LOOPBACK, port))
        self.port = self.sock.getsockname()[1]
        self.id = os.urandom(16)

    def record(self, ip=LOOPBACK):
        return node(self.id, ip, self.port)

    def send(self, to_port, kind, payload=b""):
        self.sock.sendto(bytes([MARKER, kind]) + payload, (LOOPBACK, to_port))

    def send_raw(self, to_port, data):
        self.sock.sendto(data, (LOOPBACK, to_port))

    def receive(self):
        """The next datagram as (type, payload, source port), or None."""
        self.sock.settimeout(PATIENCE_S)
        try:
            data, (host, port) = self.sock.recvfrom(4096)
        except socket.timeout:
            return None
        if len(data) < 2 or data[0] != MARKER:
            return (None, data, port)
        return (data[1], data[2:], port)

    def ask(self, to_port, kind, payload=b""):
        self.send(to_port, kind, payload)
        return self.receive()

    def buddies_barrier(self, to_port):
        """Asks for the buddy count and answers the first datagram that comes
        back. The client handles datagrams in arrival order, so anything it
        sent for an earlier datagram arrives before this answer."""
        return self.ask(to_port, 34)


def explore_ids(peer, client_port, wanted=40):
    got = peer.ask(client_port, 14, bytes([wanted]) + b"\0" * 16)
    if got is None or got[0] != 15:
        return None
    payload = got[1]
    n = payload[16]
    return [parse_node(payload[17 + 23 * i: 40 + 23 * i]) for i in range(n)]


def main():
    client_port = int(sys.argv[1])
    client_id = bytes.fromhex(sys.argv[2])
    a = Peer(int(sys.argv[3]))
    a.id = bytes.fromhex(sys.argv[5])
    b = Peer(int(sys.argv[4]))
    c = Peer()
    d = Peer()
    print("LISTENING", flush=True)

    # The client boots from its contact file: its request comes to A.
    got = a.receive()
    check("boot request arrives", got is not None and got[0] == 10 and len(got[1]) == 23, repr(got))
    if got is None:
        return
    req_id, req_ip, req_port, _ = parse_node(got[1])
    check("boot request carries the own node", req_id == client_id and req_port == client_port,
          "%s %s %d" % (req_id.hex(), req_ip, req_port))

    # An answer from the asked ip but another port matches nothing.
    strangers = [os.urandom(16) for _ in range(5)]
    answer = struct.pack("<H", len(strangers)) + b"".join(node(s, LOOPBACK, 1) for s in strangers)
    b.send(client_port, 11, answer)
    ids = explore_ids(c, client_port)
    check("a boot answer from another port adds nothing", ids is not None and
          not any(i[0] in strangers for i in ids), repr(ids))
    # The same answer from the asked address is taken.
    a.send(client_port, 11, answer)
    ids = explore_ids(c, client_port)
    check("a boot answer from the asked address adds its nodes",
          ids is not None and all(any(i[0] == s for i in ids) for s in strangers), repr(ids))

    # Hello: acknowledged, the sender offered as carried.
    got = c.ask(client_port, 12, c.record())
    check("hello is acknowledged", got is not None and got[0] == 13 and got[1] == b"", repr(got))
    ids = explore_ids(c, client_port)
    check("hello puts the sender into the tree", ids is not None and
          any(i[0] == c.id and i[2] == c.port for i in ids), repr(ids))

    # A hello cut short has no effect at all: no answer, no node.
    cut = Peer()
    cut.send(client_port, 12, cut.record()[:10])
    got = cut.buddies_barrier(client_port)
    check("a short hello gets no answer", got is not None and got[0] == 35, repr(got))
    ids = explore_ids(c, client_port)
    check("a short hello offers no node", ids is not None and not any(i[0] == cut.id for i in ids), repr(ids))

    # Boot: the sender goes in with the datagram's source address, and the
    # answer holds contacts and the own node last.
    got = d.ask(client_port, 10, d.record("127.0.0.9"))
    ok = got is not None and got[0] == 11
    n = struct.unpack("<H", got[1][:2])[0] if ok else 0
    check("boot is answered with nodes", ok and n >= 2 and len(got[1]) == 2 + 23 * n, repr(got))
    if ok and n:
        last = parse_node(got[1][2 + 23 * (n - 1):])
        check("the boot answer ends with the own node", last[0] == client_id and last[2] == client_port, repr(last))
    ids = explore_ids(c, client_port)
    check("boot puts the sender in with its source address",
          ids is not None and any(i[0] == d.id and i[1] == LOOPBACK and i[2] == d.port for i in ids), repr(ids))

    # Explore: wanted 0 gets no nodes, wanted 3 three.
    target = os.urandom(16)
    got = c.ask(client_port, 14, bytes([0]) + target)
    check("explore for 0 nodes is answered with none",
          got is not None and got[0] == 15 and got[1][:16] == target and got[1][16] == 0 and len(got[1]) == 17,
          repr(got))
    got = c.ask(client_port, 14, bytes([3]) + target)
    check("explore for 3 nodes is answered with 3",
          got is not None and got[0] == 15 and got[1][16] == 3 and len(got[1]) == 17 + 3 * 23, repr(got))

    # Publish while the firewall state is undecided: accepted, then found.
    service_id, desc_id = os.urandom(16), os.urandom(16)
    record = service_id + desc_id + struct.pack("<I", 0)
    got = c.ask(client_port, 19, record)
    check("a publish is acknowledged with the count under its key",
          got is not None and got[0] == 20 and got[1] == service_id + bytes([1]), repr(got))
    c.send(client_port, 16, service_id + bytes([0]) + struct.pack("<HH", 0, 100))
    result = c.receive()
    end = c.receive()
    check("a search is answered with the entry", result is not None and result[0] == 17 and
          result[1][:32] == service_id + desc_id, repr(result))
    check("and then its end with next and total", end is not None and end[0] == 18 and
          end[1][:16] == service_id and struct.unpack("<HH", end[1][16:20])[1] == 1, repr(end))
    unknown = os.urandom(16)
    got = c.ask(client_port, 16, unknown + bytes([0]) + struct.pack("<HH", 0, 100))
    check("a search without hits still gets its end", got is not None and got[0] == 18 and
          got[1][:16] == unknown and struct.unpack("<HH", got[1][16:20]) == (0, 0), repr(got))

    # Stamped ping: a valid stamp is answered with a stamped pong carrying
    # the own node; a wrong one is not answered.
    got = c.ask(client_port, 31, stamped(31, c.record())[2:])
    ok = got is not None and got[0] == 32 and len(got[1]) == 47
    check("a stamped ping is answered with a pong", ok, repr(got))
    if ok:
        pong = bytearray(bytes([MARKER, 32]) + got[1])
        check("the pong's stamp is valid", stamp(pong), pong.hex())
        check("the pong carries the own node", parse_node(got[1][4:27])[0] == client_id, got[1].hex())
    # The stamp follows the last eight bytes before it (each step doubles the
    # running byte, so earlier ones are shifted out): change the last of them.
    bad = bytearray(stamped(31, c.record()))
    bad[44] ^= 0x01
    c.send_raw(client_port, bytes(bad))
    got = c.buddies_barrier(client_port)
    check("a ping with a wrong stamp gets no answer", got is not None and got[0] == 35, repr(got))
    c.send_raw(client_port, stamped(32, c.record()))
    got = c.buddies_barrier(client_port)
    check("a pong gets no answer", got is not None and got[0] == 35, repr(got))

    # The buddy count: none yet.
    got = c.ask(client_port, 34)
    check("the buddy count is answered", got is not None and got[0] == 35 and got[1] == struct.pack("<I", 0),
          repr(got))

    # A report that D is silent: the client greets D before it believes it.
    c.send(client_port, 33, d.record())
    got = d.receive()
    check("a suspect report makes the client greet the node", got is not None and got[0] == 12 and
          parse_node(got[1])[0] == client_id, repr(got))
    if got is not None:
        d.send(client_port, 13)

    # The console's check sends a stamped ping here; the test types it once
    # this line is read.
    print("AWAITING CHECK", flush=True)
    got = a.receive()
    ok = got is not None and got[0] == 31 and len(got[1]) == 47
    check("check sends a stamped ping", ok, repr(got))
    if ok:
        ping = bytearray(bytes([MARKER, 31]) + got[1])
        check("the ping's stamp is valid", stamp(ping), ping.hex())
        check("the ping carries the own node", parse_node(got[1][4:27])[0] == client_id, got[1].hex())

    print("DONE", flush=True)


if __name__ == "__main__":
    main()
    sys.exit(1 if failures else 0)
