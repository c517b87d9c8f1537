#!/usr/bin/env python3
"""Silent connections at the client's remote-control door, each opened again
at once when the client closes it, while the owner logs in now and then.
Written from the remote-control layouts (gui_client.py beside this file
builds the frames).

  silent_logins.py --port P [--silent N] [--sources A] [--byte] [--every E]
                   [--seconds S] [--within W] [--user U] [--password W]

Opens N connections that never send a byte (default 8; with --byte: that
send one, the frame marker, and nothing more), from A loopback
addresses taken in turn (127.1.0.2 on; default 0: from 127.0.0.1, the
owner's address), and keeps them open: one the client closes is opened again
at once. Once they are all open, a
right login every E seconds (default 5) for S seconds (default 25): it
counts as attached when the client's first bytes (the options it sends to
an attached GUI) come within W seconds (default 5); it is then closed, so
the next one may attach. Prints one line per login,
  LOGIN <n> attached=<0|1> ms=<time from connect to the first bytes, -1 without>
and at the end
  logins=<n> attached=<k> reopened=<silent connections opened again>
"""

import argparse
import os
import select
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_client as g  # noqa: E402


def source(k, sources):
    """The address the k-th silent connection comes from."""
    if not sources:
        return "127.0.0.1"
    i = k % sources
    return "127.1.%d.%d" % (i // 250, i % 250 + 2)


def opened(port, address):
    """A connection from the address, its connect under way."""
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind((address, 0))
    sock.setblocking(False)
    sock.connect_ex(("127.0.0.1", port))
    return sock


def ended(sock):
    """True when the client closed the connection."""
    try:
        return sock.recv(4096) == b""
    except BlockingIOError:
        return False
    except OSError:
        return True


class Silent:
    """N silent connections, each opened again as soon as it is closed."""

    def __init__(self, port, count, sources, byte):
        self.port, self.sources, self.byte = port, sources, byte
        self.socks = [opened(port, source(k, sources)) for k in range(count)]
        # With byte: those whose marker waits for their connect.
        self.unsaid = set(self.socks) if byte else set()
        self.reopened = 0
        self.stop = threading.Event()

    def run(self):
        while not self.stop.is_set():
            ready, writable, _ = select.select(self.socks, list(self.unsaid), [], 0.05)
            for sock in writable:
                self.unsaid.discard(sock)
                try:
                    sock.send(bytes([g.MARKER]))
                except OSError:
                    pass
            for sock in ready:
                if not ended(sock):
                    continue
                sock.close()
                self.unsaid.discard(sock)
                at = self.socks.index(sock)
                self.socks[at] = opened(self.port, source(at, self.sources))
                if self.byte:
                    self.unsaid.add(self.socks[at])
                self.reopened += 1
        for sock in self.socks:
            sock.close()


def login(port, user, password, within):
    """Milliseconds from connect to the client's first bytes; None when the
    connect failed, or the client closed the connection or sent nothing, within
    the time."""
    start = time.monotonic()
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=within) as sock:
            sock.sendall(g.frame(g.login_payload(user, password)))
            got = sock.recv(1)
    except OSError:
        return None
    return (time.monotonic() - start) * 1000.0 if got else None


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--silent", type=int, default=8)
    ap.add_argument("--sources", type=int, default=0)
    ap.add_argument("--byte", action="store_true")
    ap.add_argument("--every", type=float, default=5.0)
    ap.add_argument("--seconds", type=float, default=25.0)
    ap.add_argument("--within", type=float, default=5.0)
    ap.add_argument("--user", default="zor")
    ap.add_argument("--password", default="mivutar")
    args = ap.parse_args(argv)
    silent = Silent(args.port, args.silent, args.sources, args.byte)
    worker = threading.Thread(target=silent.run, daemon=True)
    worker.start()
    time.sleep(0.5)  # the client has taken what it takes of them
    logins = attached = 0
    start = time.monotonic()
    while logins * args.every < args.seconds:
        due = start + logins * args.every
        time.sleep(max(0.0, due - time.monotonic()))
        ms = login(args.port, args.user, args.password, args.within)
        logins += 1
        attached += ms is not None
        print("LOGIN %d attached=%d ms=%.0f" % (logins, ms is not None, -1 if ms is None else ms), flush=True)
    silent.stop.set()
    worker.join()
    print("logins=%d attached=%d reopened=%d" % (logins, attached, silent.reopened), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
