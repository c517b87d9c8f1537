#!/usr/bin/env python3
"""A GUI that floods the client with one command line (request 102) as fast
as the connection takes it, for tests and benchmarks of what a GUI can make
the client hold. Written from the remote-control layouts (gui_client.py
beside this file builds the frames).

  gui_flood.py --port P --user NAME --password PASS --command LINE
               [--seconds S] [--deaf] [--drain D] [--host H]

Logs in, then for S seconds (default 10) sends the command again and again
(non-blocking, so a client that stops reading never stalls the flood's own
clock). A reading GUI reads everything the client sends and checks every
frame's marker and length; with --deaf it never reads a byte. After the
flood it reads for up to D seconds (default 0) to learn whether the client
has closed the connection (what the client had queued, then the end).

Prints one line at the end:
  sent=<requests> received=<bytes> frames=<n> closed=<0|1> at=<seconds>
where at is when the end was seen (since the login; -1 when open). A frame
with a wrong marker prints "ERROR: ..." and exits with 1.
"""

import argparse
import errno
import os
import select
import socket
import struct
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_client as g  # noqa: E402

BATCH = 64


class Flood:
    def __init__(self, args):
        self.sock = socket.create_connection((args.host, args.port), timeout=10)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.sock.sendall(g.frame(g.login_payload(args.user, args.password)))
        self.sock.setblocking(False)
        self.request = g.frame(g.command(args.command))
        self.pending = b""
        self.inbox = bytearray()
        self.sent = 0
        self.received = 0
        self.frames = 0
        self.closed_at = -1.0
        self.start = time.monotonic()

    def ended(self):
        if self.closed_at < 0:
            self.closed_at = time.monotonic() - self.start

    def send_some(self):
        if not self.pending:
            self.pending = self.request * BATCH
            self.sent += BATCH
        try:
            n = self.sock.send(self.pending)
            self.pending = self.pending[n:]
        except BlockingIOError:
            pass
        except OSError as e:
            if e.errno not in (errno.EAGAIN, errno.EWOULDBLOCK):
                self.ended()

    def read_some(self):
        try:
            chunk = self.sock.recv(1 << 20)
        except BlockingIOError:
            return
        except OSError:
            self.ended()
            return
        if not chunk:
            self.ended()
            return
        self.received += len(chunk)
        self.inbox += chunk
        at = 0
        while len(self.inbox) - at >= 5:
            marker, length = struct.unpack_from("<BI", self.inbox, at)
            if marker != g.MARKER or length == 0:
                raise g.ProtocolError("frame with marker 0x%02X, length %d" % (marker, length))
            if len(self.inbox) - at < 5 + length:
                break
            at += 5 + length
            self.frames += 1
        del self.inbox[:at]

    def run(self, seconds, deaf):
        deadline = self.start + seconds
        while self.closed_at < 0 and time.monotonic() < deadline:
            wanted = select.POLLOUT | (0 if deaf else select.POLLIN)
            poller = select.poll()
            poller.register(self.sock, wanted)
            for _, events in poller.poll(100):
                if events & select.POLLIN:
                    self.read_some()
                if events & (select.POLLERR | select.POLLHUP) and deaf:
                    self.ended()
                elif events & select.POLLOUT:
                    self.send_some()

    def drain(self, seconds):
        deadline = time.monotonic() + seconds
        while self.closed_at < 0 and time.monotonic() < deadline:
            ready, _, _ = select.select([self.sock], [], [], 0.1)
            if ready:
                self.read_some()


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--host", default="127.0.0.1")
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--user", default="")
    ap.add_argument("--password", default="")
    ap.add_argument("--command", default="vo")
    ap.add_argument("--seconds", type=float, default=10.0)
    ap.add_argument("--deaf", action="store_true")
    ap.add_argument("--drain", type=float, default=0.0)
    args = ap.parse_args(argv)
    flood = Flood(args)
    try:
        flood.run(args.seconds, args.deaf)
        flood.drain(args.drain)
    except g.ProtocolError as e:
        print("ERROR: %s" % e, flush=True)
        return 1
    print("sent=%d received=%d frames=%d closed=%d at=%.2f" %
          (flood.sent, flood.received, flood.frames, 1 if flood.closed_at >= 0 else 0, flood.closed_at),
          flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
