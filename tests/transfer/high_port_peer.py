#!/usr/bin/env python3
"""A peer whose door is on a port above 32,767, written from the peer
protocol's layouts (peer_protocol.py beside this file).

  high_port_peer.py [--log PATH]

Listens on 127.0.0.1 at a port the system picks from its ephemeral range
(taken again until it is above 32,767), prints "LISTENING <port>", then takes
every call: reads the caller's hello, answers it with a stamped hello answer
of its own user (door port = that port) and keeps the connection open,
reading whatever comes, until it is stopped. Prints "CALLED" per answered
hello. --log is accepted and ignored (the harness passes it).
"""

import argparse
import os
import socket
import struct
import sys
import threading

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_protocol import HELLO, HELLO_ANSWER, frame, read_exact, signed16, stamp, tag_name, user_record  # noqa: E402


def listen_high():
    while True:
        door = socket.socket()
        door.bind(("127.0.0.1", 0))
        if door.getsockname()[1] > 32767:
            door.listen(8)
            return door
        door.close()


def serve(sock, port):
    with sock:
        head = read_exact(sock, 5)
        if head is None or head[0] != 0xE3:
            return
        hello = read_exact(sock, struct.unpack("<I", head[1:])[0])
        if hello is None or hello[:2] != bytes([HELLO, 0x10]):
            return
        user = user_record(b"\x5a" * 16, 0x0100007F, port, [tag_name(b"highport")])
        answer = bytearray(bytes([HELLO_ANSWER]) + user + struct.pack("<IH", 0, 0) + b"\0\0\0\0")
        stamp(answer, signed16(port))
        sock.sendall(frame(bytes(answer)))
        print("CALLED", flush=True)
        while sock.recv(65536):
            pass


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--log")
    ap.parse_args(argv)
    door = listen_high()
    port = door.getsockname()[1]
    print("LISTENING %d" % port, flush=True)
    while True:
        sock, _ = door.accept()
        threading.Thread(target=serve, args=(sock, port), daemon=True).start()


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
