#!/usr/bin/env python3
"""One user waiting for an upload slot at a client's peer door, from the
byte layouts.

Usage: upload_waiter.py PORT INDEX HASH

The user (hello of leecher_flood.py's user INDEX, name "leech<INDEX>",
address 127.0.0.1) listens on a port of its own and claims it in its hello
to the door on 127.0.0.1:PORT, asks for an upload slot (84) for HASH (32
hex digits) and from then on says nothing on that connection: it prints
"SLOT OPEN <n>" at the n-th slot opening (85) and "RANK <r>" for each queue
rank (92). When the client calls it at its own port (a restarted client
reaching the user of a saved request), it accepts, prints "CALLED <n>" and
never answers, so the client's slot keeps waiting for it. Runs until killed.

Frames: 0xE3, u32 payload length (counting the opcode), payload; all
integers little-endian.
"""
import os
import selectors
import socket
import struct
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from leecher_flood import QUEUE_RANK, SLOT_OPEN, START_UPLOAD_REQ, connect, hello  # noqa: E402
from peer_protocol import frame, script_args  # noqa: E402


def main():
    args = script_args()  # the harness's frame log: none written
    port, index, wanted = int(args[0]), int(args[1]), bytes.fromhex(args[2])
    door = socket.socket()
    door.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    door.bind(("127.0.0.1", 0))
    door.listen(8)
    sock = connect(port)
    sock.sendall(hello(index, door.getsockname()[1], ident=0x0100007F) + frame(bytes([START_UPLOAD_REQ]) + wanted))
    selector = selectors.DefaultSelector()
    selector.register(door, selectors.EVENT_READ, "door")
    selector.register(sock, selectors.EVENT_READ, "asked")
    got, opens, calls = b"", 0, 0
    while True:
        for key, _ in selector.select():
            if key.data == "door":
                called, _ = door.accept()
                calls += 1
                print("CALLED %d" % calls, flush=True)
                selector.register(called, selectors.EVENT_READ, "called")
                continue
            chunk = key.fileobj.recv(65536)
            if not chunk:
                selector.unregister(key.fileobj)
                key.fileobj.close()
                continue
            if key.data == "called":
                continue  # the client's hello: never answered
            got += chunk
            while len(got) >= 5 and len(got) >= 5 + struct.unpack("<I", got[1:5])[0]:
                length = struct.unpack("<I", got[1:5])[0]
                opcode = got[5] if length else -1
                if opcode == SLOT_OPEN:
                    opens += 1
                    print("SLOT OPEN %d" % opens, flush=True)
                elif opcode == QUEUE_RANK and length >= 5:
                    print("RANK %d" % struct.unpack("<I", got[6:10])[0], flush=True)
                got = got[5 + length:]


if __name__ == "__main__":
    main()
