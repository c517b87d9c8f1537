#!/usr/bin/env python3
"""Logins with a wrong password at the client's remote-control door, one
after another, each waiting until the client closes its connection. Written
from the remote-control layouts (gui_client.py beside this file builds the
frames).

  wrong_logins.py --port P --count N [--seconds S] [--user U] [--password W]

Spreads the N logins evenly over S seconds (default 0: as fast as the client
refuses them). Prints one line at the end:
  refused=<logins the client closed without a byte> answered=<logins that got bytes> at=<seconds>
"""

import argparse
import os
import socket
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import gui_client as g  # noqa: E402


def one_login(port, user, password):
    """True when the client closed the connection without sending a byte."""
    with socket.create_connection(("127.0.0.1", port), timeout=10) as sock:
        sock.sendall(g.frame(g.login_payload(user, password)))
        try:
            return sock.recv(1) == b""
        except ConnectionResetError:
            return True


def main(argv):
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--count", type=int, required=True)
    ap.add_argument("--seconds", type=float, default=0.0)
    ap.add_argument("--user", default="zor")
    ap.add_argument("--password", default="wrong")
    args = ap.parse_args(argv)
    start = time.monotonic()
    refused = answered = 0
    for i in range(args.count):
        wait = start + args.seconds * i / args.count - time.monotonic()
        if wait > 0:
            time.sleep(wait)
        if one_login(args.port, args.user, args.password):
            refused += 1
        else:
            answered += 1
    print("refused=%d answered=%d at=%.2f" % (refused, answered, time.monotonic() - start), flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
